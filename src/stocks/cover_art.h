#pragma once
// The artwork of a catalogue track: the picture embedded in the media's tags, written
// as a JPEG in the artwork variant "x" of the catalogue's artwork folder.
#include <string>

#include "com/core/error.h"

namespace zelvoh::stocks {

// Answers the artwork's path. Without forced, a picture stored beside the media is
// answered instead of the embedded one (and becomes the artwork file when that file is
// missing); with forced that picture is removed and the embedded picture extracted.
Result<std::string> ExtractArtwork(const std::string& catalog, const std::string& variant,
                                   const std::string& fileName, bool forced);

}  // namespace zelvoh::stocks
