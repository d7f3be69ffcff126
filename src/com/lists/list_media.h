#pragma once
// The repository files a list stands for: the media of its merged tracks in a variant
// ("/stocks/catalogs/..."; ".missing" appended for those absent) and their artworks
// ("/stocks/artworks/{catalogue}/x/...", the default image for those absent). The
// per-list queries and the quality warnings are List members (list.h).
#include <string>
#include <vector>

#include "com/core/error.h"
#include "com/lists/list.h"

namespace zelvoh::com {

// The picture players are given for a track without artwork; the helper writes it into
// every repository that lacks it.
inline const std::string DefaultArtworkPath = "/stocks/artworks/_default/x/missing-artwork.png";
inline const std::string QAWarningPrefix = "🌧|QA warning: ";

// The repository-relative path of a track's media as its access names it, ".missing"
// appended when the file is absent; an error when the access names no media file of
// the repository.
Result<std::string> MediaRelativePathOf(const ListTrack& track);

// For each list and each variant but "x", the media paths of its merged tracks in
// position order, duplicates kept; lists missing in a variant are skipped. Takes the
// store's lock once per lookup: never call it with the lock held. Never fails.
Result<std::vector<std::string>> GetAllMediasRelativePathsFor(const ListPointers& lists,
                                                              const std::vector<std::string>& variantIds,
                                                              ListsStorage& store = SharedListsStorage());
Result<std::vector<std::string>> GetAllMediasRelativePathsFor(const std::vector<List>& lists,
                                                              const std::vector<std::string>& variantIds,
                                                              ListsStorage& store = SharedListsStorage());
// The artwork paths of the lists' merged tracks; the default image at most once. Never fails.
Result<std::vector<std::string>> GetAllArtworksPathsFor(const ListPointers& lists);
Result<std::vector<std::string>> GetAllArtworksPathsFor(const std::vector<List>& lists);

}  // namespace zelvoh::com
