#pragma once
// Comparing lists by their own tracks: how many tracks of a list A another list B also
// holds, and the stored lists closest to a given one (List::Diff, List::SimilarLists).
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/lists/list.h"

namespace zelvoh::com {

struct ListsDiff {
  std::string ListAName;
  com::Lid LidA;
  std::string ListACatalog;
  std::string ListBName;
  com::Lid LidB;
  std::string ListBCatalog;
  int64_t CommonTracks = 0;    // tracks of A whose id B holds too
  int64_t PrivateTracks = 0;   // tracks of A whose id B lacks
  int64_t ExternalTracks = 0;  // tracks of B whose id A lacks
  int64_t Distance = 0;        // private plus external
  int64_t ProximityPercentage = 0;  // 100 × common / A's tracks, truncated; 0 for an empty A
};
ZELVOH_JSON_RECORD(ListsDiff)

class ListsDiffs : public std::vector<ListsDiff> {
 public:
  using std::vector<ListsDiff>::vector;

  // By proximity, ascending.
  static bool Less(const ListsDiff& a, const ListsDiff& b);
  void Sort();
  // Sorted, then read from the last to the first: closest first.
  ListsDiffs ReverseSort() const;
};

// listA compared with listB by their own tracks; an id held twice counts twice.
ListsDiff DiffLists(const List& listA, const List& listB);

}  // namespace zelvoh::com
