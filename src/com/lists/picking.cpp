#include "com/lists/picking.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "com/core/random.h"
#include "com/lists/list.h"

namespace zelvoh::com {

namespace {

constexpr int64_t kScoreScale = 1'000'000'000;
// Elapsed times are clamped here (about 292 years) so that elapsed × kScoreScale stays
// within 64 bits whatever last-play times a device reports.
constexpr int64_t kMaxElapsed = std::numeric_limits<int64_t>::max() / kScoreScale;

// |now - last|, clamped to kMaxElapsed, without overflowing on far-off times.
int64_t elapsedSeconds(int64_t now, int64_t last) {
  const __int128 difference = static_cast<__int128>(now) - last;
  const __int128 magnitude = difference < 0 ? -difference : difference;
  return magnitude > kMaxElapsed ? kMaxElapsed : static_cast<int64_t>(magnitude);
}

struct indexStat {
  std::string uid;
  int64_t index = 0;
  int64_t elapsedTime = 0;
  int64_t readCounter = 0;
  bool banned = false;
  int64_t positionInPreviousSpace = -1;
  int64_t score = 0;
  int64_t scoreRank = 0;
};

struct pickingResult {
  std::vector<int64_t> indexes;
  std::map<std::string, indexStat> stats;  // by uid
  std::chrono::microseconds elapsed{0};
};

int64_t lookup(const Occurrences& values, const std::string& uid, int64_t fallback) {
  auto it = values.find(uid);
  return it == values.end() ? fallback : it->second;
}

// Scores every merged track, splits them into the better half (the higher scores) and
// the rest, and shuffles each half.
pickingResult createIndexesAndStats(const Tracks& all, const std::vector<int64_t>& previousSpace,
                                    const PickingActivity& activity, const Clock& clock) {
  const auto started = std::chrono::steady_clock::now();
  const int64_t c = static_cast<int64_t>(all.size());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();

  std::map<std::string, int64_t> previousPosition;
  for (size_t p = 0; p < previousSpace.size(); p++) {
    auto it = all.find(previousSpace[p]);
    if (it != all.end()) previousPosition[it->second.UIDString()] = static_cast<int64_t>(p);
  }

  std::vector<indexStat> stats;
  stats.reserve(all.size());
  int64_t max = 0;
  for (int64_t i = 0; i < c; i++) {
    auto it = all.find(i);
    if (it == all.end()) continue;
    indexStat s;
    s.uid = it->second.UIDString();
    s.index = i;
    const bool played = activity.LastReadings.contains(s.uid);
    const int64_t last = lookup(activity.LastReadings, s.uid, 0);
    s.elapsedTime = elapsedSeconds(now, last);
    s.readCounter = played ? lookup(activity.Counters, s.uid, 0) : 0;
    s.banned = activity.Banned.contains(s.uid);
    if (auto p = previousPosition.find(s.uid); p != previousPosition.end()) s.positionInPreviousSpace = p->second;
    if (played) max = std::max(max, s.elapsedTime);
    stats.push_back(std::move(s));
  }
  for (auto& s : stats) {
    if (s.positionInPreviousSpace >= 0)
      s.score = (c - s.positionInPreviousSpace) * kScoreScale / c;
    else if (s.banned)
      s.score = -kScoreScale;
    else if (max > 0)
      s.score = std::max<int64_t>(0, s.elapsedTime * kScoreScale / max);
    else
      s.score = 0;
  }
  // Equal scores (every track of a fresh device) come in a random order, so that the
  // better half is not always the same tracks.
  std::vector<int64_t> order(stats.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<int64_t>(i);
  Shuffle(order);
  std::vector<indexStat> shuffled;
  shuffled.reserve(stats.size());
  for (int64_t i : order) shuffled.push_back(std::move(stats[static_cast<size_t>(i)]));
  stats = std::move(shuffled);
  std::stable_sort(stats.begin(), stats.end(),
                   [](const indexStat& a, const indexStat& b) { return a.score < b.score; });

  pickingResult result;
  std::vector<int64_t> better, rest;
  const int64_t half = static_cast<int64_t>(stats.size()) / 2;
  int64_t rank = 0;
  for (auto it = stats.rbegin(); it != stats.rend(); ++it, ++rank) {
    it->scoreRank = rank;
    (rank < half ? better : rest).push_back(it->index);
    result.stats[it->uid] = *it;
  }
  Shuffle(better);
  Shuffle(rest);
  result.indexes = std::move(better);
  result.indexes.insert(result.indexes.end(), rest.begin(), rest.end());
  result.elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  return result;
}

void printPickingTable(const List& list, const pickingResult& picked, int64_t n, bool shuffle,
                       const std::string& from, size_t previousLength, int64_t loopCounter) {
  std::string out;
  out += "\n";
  out += fmt::format("-- \"{}\" Picking Space.\n", list.Name);
  out += fmt::format("Loop number: {}\n", loopCounter);
  out += fmt::format("Previous space length: {}\n", previousLength);
  out += fmt::format("Shuffle: {}\n", shuffle);
  out += fmt::format("Number: {}\n", n);
  out += fmt::format("From: {}\n", from);
  out += fmt::format("Elapsed: {} Microseconds\n", picked.elapsed.count());
  out += "Index\tScrRnk\tScore\t   RCount\t  Elapsed\tLine1\tLine2\n";
  int row = 0;
  for (int64_t key : picked.indexes) {
    auto t = list.AllTracks.find(key);
    if (t == list.AllTracks.end()) continue;
    indexStat s;
    if (auto it = picked.stats.find(t->second.UIDString()); it != picked.stats.end()) s = it->second;
    out += fmt::format("{:03}#\t{:03}\t{:013}\t{:03}\t -{:010}\t{} {}\n", row++, s.scoreRank, s.score,
                       s.readCounter, s.elapsedTime, t->second.Line1, t->second.Line2);
  }
  std::fputs(out.c_str(), stderr);
}

}  // namespace

std::vector<int64_t>& Shuffle(std::vector<int64_t>& values) { return ShuffleValues(values); }

std::vector<int64_t> List::PickingSpaceIndexes(int64_t n, bool shuffle, const std::string& fromTrackWithAccess,
                                               const std::vector<int64_t>& previousSpace, bool debug,
                                               int64_t loopCounter, const PickingActivity& activity,
                                               const Clock& clock) const {
  pickingResult picked;
  if (shuffle) {
    picked = createIndexesAndStats(AllTracks, previousSpace, activity, clock);
  } else {
    picked.indexes = AllTracks.SortedIndexes();
  }
  if (debug && !AllTracks.empty())
    printPickingTable(*this, picked, n, shuffle, fromTrackWithAccess, previousSpace.size(), loopCounter);
  return picked.indexes;
}

std::string List::EventsPayLoad(int64_t n, bool shuffle, const std::string& fromTrackWithAccess,
                                const PickingActivity& activity, const Clock& clock) const {
  std::vector<int64_t> order = PickingSpaceIndexes(n, shuffle, fromTrackWithAccess, {}, false, 0, activity, clock);
  const int64_t c = static_cast<int64_t>(order.size());
  const int64_t nb = n == -1 ? c : n;

  int64_t start = 0;
  if (!fromTrackWithAccess.empty()) {
    const std::string uid = UIDOfAccess(fromTrackWithAccess);
    for (int64_t k = 0; k < c; k++) {
      auto it = AllTracks.find(k);
      if (it != AllTracks.end() && it->second.UIDString() == uid) start = k;
    }
  }
  if (AllTracks.empty() || nb <= 0) return "[]";

  std::string payload = "[";
  int64_t count = 0;
  int64_t loopCounter = 0;
  while (count < nb) {
    const int64_t before = count;
    for (int64_t k : order) {
      if (k < start) continue;
      if (count >= nb) break;
      auto it = AllTracks.find(k);
      if (it == AllTracks.end()) continue;
      if (count > 0) payload += ",";
      payload += it->second.EventPayLoad();
      count++;
    }
    if (count >= nb) break;
    if (count == before && start == 0) break;  // keys that cannot be taken: no endless loop
    if (shuffle) {
      loopCounter++;
      order = PickingSpaceIndexes(n, shuffle, fromTrackWithAccess, order, false, loopCounter, activity, clock);
    }
    start = 0;
  }
  return payload + "]";
}

Result<ListTrack> List::TrackWithAccess(const std::string& access) const {
  for (const auto& [index, track] : AllTracks)
    if (track.Access == access) return {track, {}};
  return {ListTrack{}, Error(ErrTrackNotFound)};
}

}  // namespace zelvoh::com
