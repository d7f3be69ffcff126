#include "com/lists/list_exports.h"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "com/core/file_system.h"
#include "com/core/ids.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/spreadsheet_cells.h"
#include "com/core/storage.h"
#include "com/core/tar.h"
#include "com/core/utf8.h"
#include "com/lists/list_media.h"
#include "com/lists/lists_storage.h"

namespace zelvoh::com {

namespace {

// A player can open it: the extension, in any letter case, is a media one.
bool playable(const std::string& name) { return ValidMediaExtensions.Contains(ToLowerAscii(ExtensionOf(name))); }

// A title on one line: a line break would add an entry of its own to the playlist.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

struct PlaylistEntry {
  const ListTrack* track;
  std::string name;  // the media as the playlist names it
};

std::string m3uText(const std::vector<PlaylistEntry>& entries) {
  std::string text = "#EXTM3U\n";
  for (const auto& [track, name] : entries) {
    int64_t seconds = track->DurationInSeconds();
    if (seconds < 1) seconds = -1;
    text += fmt::format("#EXTINF:{},{} - {}\n{}\n", seconds, oneLine(track->Line1), oneLine(track->Line2), name);
  }
  return text;
}

}  // namespace

std::string ArchiveEntryName(int64_t n, const std::string& fileName) {
  return fmt::format("{:04d}{}", n, ExtensionOf(fileName));
}

Result<std::string> List::OrderedM3U() const {
  std::vector<PlaylistEntry> entries;
  for (const auto& [position, track] : AllTracks) {
    if (!playable(track.Access)) continue;
    entries.push_back({&track, "medias/" + ArchiveEntryName(position + 1, track.Access)});
  }
  return {m3uText(entries), {}};
}

CSVRows List::ToCSV() const {
  CSVRows rows = {{"Rank", "Title", "Artist", "Url", "Notes"}};
  rows.reserve(AllTracks.size() + 1);
  for (const auto& [position, track] : AllTracks)
    // Titles and artists come from uploaded tags: never a formula in a spreadsheet.
    rows.push_back({std::to_string(position + 1), SheetText(track.Line1), SheetText(track.Line2),
                    fmt::format("{}/e/t/track/{}/{}", SharedMainHost, Lid, position), ""});
  return rows;
}

Result<std::string> List::CreateNormalizedArchive(bool addM3UFile, ListsStorage& store) const {
  const std::string tmp = RepositoryPath + "/tmp";
  auto [archive, pathErr] = JoinPartsUnder(tmp, {Lid + ".tar"});
  if (pathErr) return {archive, pathErr};
  auto [normalized, listErr] = store.GetListVariant(Lid, NormalizedVariantIdString);
  if (listErr) return {archive, listErr};

  // The media in list order; a track whose access names no repository media has no entry.
  struct Entry {
    std::string path;
    std::string name;
    const ListTrack* track;
  };
  std::vector<Entry> entries;
  int64_t counter = 0;
  for (const auto& [position, track] : normalized.AllTracks) {
    auto [relative, err] = MediaRelativePathOf(track);
    if (err) continue;
    const std::string name = ArchiveEntryName(++counter, std::string(BaseName(relative)));
    entries.push_back({RepositoryPath + relative, addM3UFile ? "medias/" + name : name, &track});
  }

  // This export's own files; the archive takes its place only when whole.
  const std::string own = NewUID("");
  const std::string partial = archive + "." + own + ".part";
  std::string playlist;
  if (addM3UFile) {
    std::vector<PlaylistEntry> inPlaylist;
    for (const auto& e : entries)
      if (playable(e.name)) inPlaylist.push_back({e.track, e.name});
    auto [path, err] = JoinPartsUnder(tmp, {Lid, "playlist-" + own + ".m3u"});
    if (err) return {archive, err};
    if (auto werr = WriteBytesAndCreateFileTree(m3uText(inPlaylist), path)) {
      FS().Remove(path);
      return {archive, werr};
    }
    playlist = path;
    entries.push_back({playlist, "playlist.m3u", nullptr});
  }

  std::map<int, std::string> paths;
  std::map<std::string, std::string> names;
  for (const auto& e : entries) {
    paths[static_cast<int>(paths.size())] = e.path;
    names[e.path] = e.name;
  }
  Error err = Tar(paths, partial, [&names](const std::string& path) { return names.at(path); });
  if (!err) err = FS().Rename(partial, archive);
  if (err) FS().Remove(partial);
  if (!playlist.empty()) {
    // The last playlist stays beside the archives, as the last archive does.
    if (err || FS().Rename(playlist, tmp + "/" + Lid + "/playlist.m3u")) FS().Remove(playlist);
  }
  return {archive, err};
}

}  // namespace zelvoh::com
