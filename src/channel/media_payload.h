#pragma once
// The media payload text of queue events: an array of track entries, each an array of
// eight values ["access","line 1","line 2",[start,end],loops,interruptible,intensity].
// Dosages and sequences read the list side's text back, mix and shuffle the entries and
// write them again; players read the text as it is sent.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "com/core/json_fields.h"
#include "com/lists/track.h"

namespace zelvoh::channel {

struct MediaPayload {
  std::string Access;  // repository-relative path of the media file
  std::string Line1;   // title
  std::string Line2;   // artist
  com::TrackRange Range{0, 0};
  int64_t Loops = 0;
  int64_t Interruptible = 0;
  int64_t Intensity = 0;

  // The entry's text. The range is always written [0,-1] (the whole media); a double
  // quote, backslash or line break in a line becomes a blank; the access is written
  // unchanged but for line breaks (blanks) and batch separators (see EventText).
  std::string EventPayLoad() const;

  bool operator==(const MediaPayload&) const = default;
};
ZELVOH_JSON_RECORD(MediaPayload)

class MediaPayloads : public std::vector<MediaPayload> {
 public:
  using std::vector<MediaPayload>::vector;

  // "[" + the entries joined by " ," + "]"; "[]" when empty.
  std::string EventPayLoads() const;
  // Reorders the entries in place, every order equally likely; returns the list.
  MediaPayloads& Shuffle();
};

// The complete entries of a media payload text, in text order; never fails. Lines may
// hold the escapes the list side writes (\" \\ and the other JSON escapes). Numbers
// that do not read as decimal 64-bit integers take their defaults: range 0 and 0,
// loops 1, interruptible 1, intensity 0.
MediaPayloads ParseMediaPayloadsFromString(std::string_view text);

}  // namespace zelvoh::channel
