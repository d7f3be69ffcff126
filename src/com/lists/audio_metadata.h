#pragma once
// The audio metadata of media files: tags read from ID3v1/ID3v2 (MP3), MP4 atoms
// (M4A, MP4), Vorbis comments (FLAC, OGG), with the embedded cover picture, and the
// plain JSON metadata file written beside the uploaded media:
// {root}/stocks/catalogs/{catalogue}/o/{name}.json.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "com/core/error.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {

// The metadata file's record; every key is always written.
struct Audio {
  std::string Format;    // the tag block: "ID3v1", "ID3v2.2", "ID3v2.3", "ID3v2.4", "MP4", "VORBIS"
  std::string FileType;  // "MP3", "FLAC", "OGG", or an MP4 file's brand ("M4A", "isom", ...)
  std::string Title;
  std::string Album;
  std::string Artist;
  std::string AlbumArtist;
  std::string Composer;
  int64_t Year = 0;
  std::string Genre;
  std::string Lyrics;
  std::string Comment;

  bool operator==(const Audio&) const = default;
};
ZELVOH_JSON_RECORD(Audio)

// An embedded picture: the front cover when the file marks one, else the first.
struct AudioPicture {
  std::string MimeType;
  std::string Data;  // the image file's bytes
  bool Empty() const { return Data.empty(); }
};

struct AudioTags {
  com::Audio Audio;
  AudioPicture Picture;
};

// Reads the tags of a media file opened through the file system; "no tags found" when
// the file holds no tag block the reader recognises.
Result<AudioTags> ReadAudioTags(const std::string& path);

// The tags of the first media file named mediaBase followed by one of
// ValidMediaExtensions, and that file's path. Errors: "No valid media candidate for
// <base> ...", "Unable to open <path> ...", "Unable to read tags from <path> ...".
struct CandidateAudioTags {
  std::string Path;
  AudioTags Tags;
};
Result<CandidateAudioTags> ReadCandidateAudioTags(const std::string& mediaBase);

// Writes the metadata file of {root}/stocks/catalogs/{catalog}/{variant}/{fileName}
// (found under the first of ValidMediaExtensions that exists) and returns its path.
// Without forced an existing metadata file is kept as it is. An existing file is
// replaced only once the new tags have been read, so a media file that cannot be read
// keeps the metadata it had.
Result<std::string> ExtractAudioMetadata(const std::string& catalog, const std::string& variant,
                                         const std::string& fileName, bool forced);

}  // namespace zelvoh::com
