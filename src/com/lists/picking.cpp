#include "com/lists/picking.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <unordered_map>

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
  std::string_view uid;  // in the track's access text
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

// Scores every merged track, splits them into the better half (the higher scores) and
// the rest, and shuffles each half. The stats by uid are kept only for the debug table.
pickingResult createIndexesAndStats(const Tracks& all, const std::vector<int64_t>& previousSpace,
                                    const PickingActivity& activity, const Clock& clock, bool keepStats) {
  const auto started = std::chrono::steady_clock::now();
  const int64_t c = static_cast<int64_t>(all.size());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();

  std::map<std::string, int64_t> previousPosition;
  for (size_t p = 0; p < previousSpace.size(); p++) {
    auto it = all.find(previousSpace[p]);
    if (it != all.end()) previousPosition[it->second.UIDString()] = static_cast<int64_t>(p);
  }

  // The played tracks' last reading and count hashed by uid: every track of a list of
  // thousands is looked up. Both maps are sorted by uid: one walk joins them.
  struct played {
    int64_t last = 0;
    int64_t count = 0;
  };
  std::unordered_map<std::string_view, played> readings;
  readings.reserve(activity.LastReadings.size());
  auto counter = activity.Counters.begin();
  for (const auto& [uid, seconds] : activity.LastReadings) {
    while (counter != activity.Counters.end() && counter->first < uid) ++counter;
    const bool counted = counter != activity.Counters.end() && counter->first == uid;
    readings.emplace(uid, played{seconds, counted ? counter->second : 0});
  }

  std::vector<indexStat> stats;
  stats.reserve(all.size());
  int64_t max = 0;
  // The keys 0 to c - 1, in order, walked rather than looked up one by one.
  for (auto it = all.lower_bound(0); it != all.end() && it->first < c; ++it) {
    indexStat s;
    s.uid = UIDViewOfAccess(it->second.Access);
    s.index = it->first;
    const auto reading = readings.find(s.uid);
    const bool played = reading != readings.end();
    s.elapsedTime = elapsedSeconds(now, played ? reading->second.last : 0);
    s.readCounter = played ? reading->second.count : 0;
    s.banned = !activity.Banned.empty() && activity.Banned.contains(std::string(s.uid));
    if (!previousPosition.empty()) {
      if (auto p = previousPosition.find(std::string(s.uid)); p != previousPosition.end()) {
        s.positionInPreviousSpace = p->second;
      }
    }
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
  // The positions are sorted, not the stats themselves.
  std::vector<int64_t> order(stats.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<int64_t>(i);
  Shuffle(order);
  std::stable_sort(order.begin(), order.end(), [&stats](int64_t a, int64_t b) {
    return stats[static_cast<size_t>(a)].score < stats[static_cast<size_t>(b)].score;
  });

  pickingResult result;
  std::vector<int64_t> better, rest;
  const int64_t half = static_cast<int64_t>(stats.size()) / 2;
  better.reserve(static_cast<size_t>(half));
  rest.reserve(stats.size() - static_cast<size_t>(half));
  int64_t rank = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it, ++rank) {
    indexStat& s = stats[static_cast<size_t>(*it)];
    s.scoreRank = rank;
    (rank < half ? better : rest).push_back(s.index);
    if (keepStats) result.stats[std::string(s.uid)] = s;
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
    picked = createIndexesAndStats(AllTracks, previousSpace, activity, clock, debug);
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
