#pragma once
// A list leaving the system (members of List, list.h):
// - CreateNormalizedArchive: "{root}/tmp/{lid}.tar" holding the normalized media of the
//   merged tracks in list order, named by a counter from 1 zero-padded to four digits
//   with the media's extension ("0001.m4a"); with the playlist, the media are under
//   "medias/" and "playlist.m3u" comes last, naming exactly those entries. Each export
//   builds its files under names of its own and puts the archive in place only once it
//   is whole, so concurrent exports never mix and a failed one leaves nothing behind.
// - OrderedM3U: the same playlist, entries named by track position ("medias/0003.mp3").
// - ToCSV: the rows of the table the file service writes with CSVText (csv.h).
#include <string>

namespace zelvoh::com {

// The name of the archive entry numbered n: n zero-padded to four digits, then the
// extension of the file name (nothing when it has none).
std::string ArchiveEntryName(int64_t n, const std::string& fileName);

}  // namespace zelvoh::com
