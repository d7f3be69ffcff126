#include "com/lists/list_media.h"

#include <algorithm>

#include "com/core/file_in_repo.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/utils.h"
#include "com/lists/lists_storage.h"
#include "com/lists/media_memo.h"

namespace zelvoh::com {

namespace {

std::string withoutRoot(const std::string& path) { return path.substr(std::min(path.size(), RepositoryPath.size())); }

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "name" followed by a blank, as the warnings quote a list.
std::string quotedName(const List& list) { return "\"" + list.Name + "\" "; }

}  // namespace

namespace {

Result<std::string> mediaRelativePathAt(const std::string& path) {
  auto [file, err] = FileInRepoFromLocalPath(path);
  if (err) return {std::string(), err};
  return {FileExists(path) ? file.RelativePath() : file.RelativePath() + ".missing", {}};
}

}  // namespace

Result<std::string> MediaRelativePathOf(const ListTrack& track) { return mediaRelativePathAt(track.AbsolutePath()); }

Result<std::vector<std::string>> GetAllMediasRelativePathsFor(const ListPointers& lists,
                                                              const std::vector<std::string>& variantIds,
                                                              ListsStorage& store) {
  std::vector<std::string> paths;
  std::vector<std::string> media;
  for (const List* list : lists) {
    for (const auto& variant : variantIds) {
      if (variant == "x") continue;
      // Only the paths are made under the store's lock; the files are looked up after.
      media.clear();
      auto err = store.ReadListVariant(list->Lid, variant, [&media](const List& stored) {
        // The positions from 0 below the number of tracks, in order.
        const auto count = static_cast<int64_t>(stored.AllTracks.size());
        media.reserve(stored.AllTracks.size());
        for (auto it = stored.AllTracks.lower_bound(0); it != stored.AllTracks.end() && it->first < count; ++it)
          media.push_back(it->second.AbsolutePath());
      });
      if (err) continue;
      for (const auto& absolute : media) {
        auto [path, perr] = mediaRelativePathAt(absolute);
        if (!perr) paths.push_back(std::move(path));
      }
    }
  }
  return {paths, {}};
}

Result<std::vector<std::string>> GetAllMediasRelativePathsFor(const std::vector<List>& lists,
                                                              const std::vector<std::string>& variantIds,
                                                              ListsStorage& store) {
  return GetAllMediasRelativePathsFor(PointersTo(lists), variantIds, store);
}

Result<std::vector<std::string>> GetAllArtworksPathsFor(const std::vector<List>& lists) {
  return GetAllArtworksPathsFor(PointersTo(lists));
}

Result<std::vector<std::string>> GetAllArtworksPathsFor(const ListPointers& lists) {
  std::vector<std::string> paths;
  // Once the default is in, it stays: the search runs once, not for every such track.
  bool defaultIn = false;
  auto addDefault = [&paths, &defaultIn] {
    if (defaultIn) return;
    defaultIn = true;
    if (!StringSliceContains(paths, DefaultArtworkPath)) paths.push_back(DefaultArtworkPath);
  };
  for (const List* list : lists) {
    for (const auto& [index, track] : list->AllTracks) {
      auto [file, err] = FileInRepoFromLocalPath(track.AbsolutePath());
      if (err) {
        addDefault();
        continue;
      }
      std::string folder;
      folder.reserve(24 + file.Zone.size());
      folder.append("/stocks/artworks/").append(file.Zone).append("/x/");
      const std::string stem = WithoutExtension(file.FileName);
      std::string base;
      base.reserve(RepositoryPath.size() + folder.size() + stem.size());
      base.append(RepositoryPath).append(folder).append(stem);
      auto [found, ferr] = CandidateFileExistence(base, ArtworksExtensions);
      if (ferr) {
        addDefault();
        continue;
      }
      folder.append(baseName(found));
      paths.push_back(std::move(folder));
    }
  }
  return {paths, {}};
}

namespace {

// One pass over the merged tracks in the variant: the paths of the media found and the
// accesses of those missing, both as far as the pass went when a path fails.
struct MediaPaths {
  std::vector<std::string> Existing;
  std::vector<std::string> Missing;
};

Result<MediaPaths> mediasRelativePathsOf(const List& list, const std::string& variant) {
  MediaPaths paths;
  if (!StringSliceContains(SupportedVariantsStrings, variant))
    return {paths, Error("List.relativePaths unsupported variant string: " + variant)};
  for (const auto& [index, track] : list.AllTracks) {
    // A web address is no repository file: it is skipped before its path is resolved.
    if (ContainsHttpScheme(track.Access)) continue;
    const std::string path = track.AbsolutePath();
    auto [file, err] = FileInRepoFromLocalPath(path);
    if (err) return {paths, err};
    if (IsWeb(path)) {
      // A missing web link counts as not normalized, shown by its access like the others.
      if (FileExists(path)) {
        paths.Existing.push_back(withoutRoot(path));
      } else {
        paths.Missing.push_back(track.Access);
      }
      continue;
    }
    auto [found, ferr] = FindMediaFile(file.Transform(variant, "").AbsolutePath(), ValidMediaExtensions);
    if (!ferr) {
      paths.Existing.push_back(withoutRoot(found));
    } else {
      paths.Missing.push_back(track.Access);
    }
  }
  return {paths, {}};
}

}  // namespace

Result<std::vector<std::string>> List::mediasRelativePaths(const std::string& variant, bool existent) const {
  auto [paths, err] = mediasRelativePathsOf(*this, variant);
  return {existent ? std::move(paths.Existing) : std::move(paths.Missing), err};
}

Result<std::vector<std::string>> List::NotNormalizedMediasRelativePaths() const {
  return mediasRelativePaths(NormalizedVariantIdString, false);
}

Result<std::vector<std::string>> List::ExistingNormalizedMediasRelativePaths() const {
  return mediasRelativePaths(NormalizedVariantIdString, true);
}

void List::LogQAWarnings(bool verbose, bool ignoreOriginals) const {
  const std::string& prefix = QAWarningPrefix;
  for (const auto& [index, track] : Tracks) {
    if (track.Access.find("/n/") != std::string::npos || track.Access.find("/x/") != std::string::npos)
      LogJoined(prefix, quotedName(*this), Access, " contains ", track.Access);
    if (ignoreOriginals || ContainsHttpScheme(track.Access)) continue;
    // An access that leads out of the repository names no original.
    const std::string path = track.AbsolutePath();
    const bool inside = AbsolutePathIsInRepository(path);
    if (!inside || !FileExists(path))
      LogJoined(prefix, track.Access, " original is missing in ", quotedName(*this), Access);
    else if (FileIsTooSmall(path))
      LogJoined(prefix, track.Access, " original file is too small ", quotedName(*this), Access);
  }

  // A track whose path cannot be resolved is reported and the checks go on: the
  // start-up must not end on one faulty list. One pass gives both sides.
  auto [media, err] = mediasRelativePathsOf(*this, NormalizedVariantIdString);
  const std::vector<std::string>& notNormalized = media.Missing;
  if (err) {
    LogJoined(prefix, Access, " error on  NotNormalizedMediasRelativePaths ", quotedName(*this), Access);
  } else if (!notNormalized.empty()) {
    Log(prefix, notNormalized.size(), "/", Tracks.size(), " medias are not normalized in ", quotedName(*this),
        Access);
    if (verbose)
      for (const auto& entry : notNormalized) Log(prefix, entry, " is not normalized in ", quotedName(*this), Access);
  }

  std::vector<std::string> normalized = err ? std::vector<std::string>() : std::move(media.Existing);
  for (const auto& entry : normalized) {
    const std::string path = RepositoryPath + entry;
    if (path.starts_with("https://") || path.starts_with("http://")) continue;
    if (FileIsTooSmall(path)) LogJoined(prefix, entry, " normalized file is too small ", Access, " ", Name);
  }
}

}  // namespace zelvoh::com
