#pragma once
// Writes a repository of a chosen size for the start-up benchmark and for the tests that
// compare start-up output: accounts with groups, members, sites and devices; track lists
// spread over folders, some including shared children; media present, normalized, too
// small or absent; plain files for the hash index. Everything is derived from the shape
// (no randomness), so the same shape always gives the same files.
//
// Files go through the process-wide file system (the helper's scrambled names when it is
// in use); accounts are sealed with DurableCoder, lists with SharedDurableCoder.
#include <string>

#include "com/core/error.h"

namespace zelvoh::bench {

struct RepositoryShape {
  int Accounts = 10;
  int MembersPerAccount = 4;
  int DevicesPerAccount = 6;
  int Lists = 50;
  int TracksPerList = 20;
  int Folders = 5;
  // One list in ChildrenEvery includes two of the first Lists/10 lists (0: none).
  int ChildrenEvery = 4;
  // Distinct media the tracks draw on.
  int Catalogue = 200;
  // One media in N exists as uploaded / normalized; one existing file in N is under 8
  // bytes (0: never).
  int OriginalsEvery = 0;
  int NormalizedEvery = 0;
  int TooSmallEvery = 0;
  // One track in N is a web stream, one in N names the normalized variant (0: never).
  int StreamsEvery = 0;
  int NormalizedAccessEvery = 0;
  // Plain files for the hash index, besides the records.
  int IndexFiles = 0;
};

// The media id of track t of list l, and the catalogue it lies in.
int MediaOf(const RepositoryShape& shape, int list, int track);
std::string ZoneOf(int media);

Error GenerateRepository(const std::string& root, const RepositoryShape& shape);

}  // namespace zelvoh::bench
