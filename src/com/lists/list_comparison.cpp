/*
 * Compares lists by the ids of their own tracks, leaving merged tracks out. DiffLists does the
 * counting, and both List::Diff and List::SimilarLists pass the current list as A, so the
 * percentage is relative to its size and changes when the two lists are swapped.
 */
#include "com/lists/list_comparison.h"

#include <algorithm>
#include <unordered_set>

#include "com/lists/lists_storage.h"

namespace zelvoh::com {

void JsonFields(JsonIo& io, ListsDiff& v) {
  io("ListAName", v.ListAName);
  io("lidA", v.LidA);
  io("ListACatalog", v.ListACatalog);
  io("listBName", v.ListBName);
  io("lidB", v.LidB);
  io("ListBCatalog", v.ListBCatalog);
  io("commonTracks", v.CommonTracks);
  io("privateTracks", v.PrivateTracks);
  io("externalTracks", v.ExternalTracks);
  io("distance", v.Distance);
  io("proximityPercentage", v.ProximityPercentage);
}

bool ListsDiffs::Less(const ListsDiff& a, const ListsDiff& b) {
  return a.ProximityPercentage < b.ProximityPercentage;
}

void ListsDiffs::Sort() { std::stable_sort(begin(), end(), Less); }

// Reversing a stable ascending sort also reverses ties: among equal percentages, the later entry
// comes first.
ListsDiffs ListsDiffs::ReverseSort() const {
  ListsDiffs sorted = *this;
  sorted.Sort();
  return ListsDiffs(sorted.rbegin(), sorted.rend());
}

ListsDiff DiffLists(const List& listA, const List& listB) {
  const auto idsA = listA.TrackIds();
  const auto idsB = listB.TrackIds();
  const std::unordered_set<std::string> inA(idsA.begin(), idsA.end());
  const std::unordered_set<std::string> inB(idsB.begin(), idsB.end());

  ListsDiff d;
  d.ListAName = listA.Name;
  d.LidA = listA.Lid;
  d.ListACatalog = listA.Catalog();
  d.ListBName = listB.Name;
  d.LidB = listB.Lid;
  d.ListBCatalog = listB.Catalog();
  // The sets only answer membership; counting runs over the vectors, so ids x, x, y against x give
  // 2 common and 1 private.
  for (const auto& id : idsA) (inB.contains(id) ? d.CommonTracks : d.PrivateTracks)++;
  for (const auto& id : idsB)
    if (!inA.contains(id)) d.ExternalTracks++;
  d.Distance = d.PrivateTracks + d.ExternalTracks;
  // Multiplying before dividing keeps the integer result useful: 2 common out of 3 gives 200 / 3 =
  // 66.
  if (!idsA.empty()) d.ProximityPercentage = 100 * d.CommonTracks / static_cast<int64_t>(idsA.size());
  return d;
}

ListsDiff List::Diff(const List& b) const { return DiffLists(*this, b); }

ListsDiffs List::SimilarLists(int64_t percentThreshold, int64_t limit, ListsStorage& store) const {
  ListsDiffs kept;
  // The store's lock is held only while the copies are taken.
  for (const auto& other : store.AllLists(NoVariantIdStringList)) {
    if (other.Lid == Lid) continue;
    ListsDiff d = DiffLists(*this, other);
    // Strictly above: a threshold of 0 drops lists sharing nothing, and an empty list then matches
    // none.
    if (d.ProximityPercentage > percentThreshold) kept.push_back(std::move(d));
  }
  if (limit <= 0) return kept;
  ListsDiffs closest = kept.ReverseSort();
  // Only ever shrinks; a larger limit would pad the result with blank comparisons.
  if (limit < static_cast<int64_t>(closest.size())) closest.resize(static_cast<size_t>(limit));
  return closest;
}

}  // namespace zelvoh::com
