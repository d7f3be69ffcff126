#include "com/lists/picking.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "base/log.h"
#include "com/core/random.h"
#include "com/lists/list.h"

namespace zelvoh::com {

// The merged tracks under the keys 0 to size - 1, in key order, each with its uid, and
// the tracks of each uid found through a flat hash table; the tracks are those of the
// list the index was made for.
class PickingIndex {
 public:
  struct entry {
    std::string_view uid;
    int64_t key;
    const ListTrack* track;
    size_t hash;
    int32_t nextOfUid = -1;     // the next entry of the same uid
    std::string_view payload;  // empty when not written
  };

  // A kept index also holds each track's queue payload element, written once for the
  // many queues taken from the list.
  PickingIndex(const Tracks& all, bool withPayloads) {
    // The uids are copied side by side: a lookup compares them, and reading each in its
    // own track made most of a lookup's time.
    const int64_t c = static_cast<int64_t>(all.size());
    const auto first = all.lower_bound(0);
    std::vector<size_t> payloadEnds;
    size_t length = 0;
    for (auto it = first; it != all.end() && it->first < c; ++it) {
      length += UIDViewOfAccess(it->second.Access).size();
      if (withPayloads) {
        it->second.AppendEventPayLoad(payloads_);
        payloadEnds.push_back(payloads_.size());
      }
    }
    uids_.reserve(length);
    entries.reserve(all.size());
    for (auto it = first; it != all.end() && it->first < c; ++it) {
      const std::string_view uid = UIDViewOfAccess(it->second.Access);
      const size_t at = uids_.size();
      uids_.append(uid);
      entries.push_back({std::string_view(uids_).substr(at, uid.size()), it->first, &it->second,
                         std::hash<std::string_view>{}(uid), -1, {}});
      if (withPayloads) {
        const size_t k = entries.size() - 1, from = k == 0 ? 0 : payloadEnds[k - 1];
        entries.back().payload = std::string_view(payloads_).substr(from, payloadEnds[k] - from);
      }
    }
    size_t capacity = 16;
    while (capacity < entries.size() * 2) capacity <<= 1;
    table_.assign(capacity, -1);
    mask_ = capacity - 1;
    // Walked backwards so that each uid's chain runs in key order.
    for (size_t k = entries.size(); k-- > 0;) {
      entry& e = entries[k];
      for (size_t i = e.hash & mask_;; i = (i + 1) & mask_) {
        if (table_[i] < 0) {
          table_[i] = static_cast<int32_t>(k);
          break;
        }
        const entry& first = entries[static_cast<size_t>(table_[i])];
        if (first.hash == e.hash && first.uid == e.uid) {
          e.nextOfUid = table_[i];
          table_[i] = static_cast<int32_t>(k);
          break;
        }
      }
    }
  }

  // Calls visit with the position of each entry whose uid is uid.
  template <typename Visit>
  void ForEachOfUid(std::string_view uid, Visit&& visit) const {
    const size_t hash = std::hash<std::string_view>{}(uid);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      if (table_[i] < 0) return;
      const entry& first = entries[static_cast<size_t>(table_[i])];
      if (first.hash == hash && first.uid == uid) {
        for (int32_t k = table_[i]; k >= 0; k = entries[static_cast<size_t>(k)].nextOfUid)
          visit(static_cast<size_t>(k));
        return;
      }
    }
  }

  std::vector<entry> entries;

 private:
  std::string uids_;
  std::string payloads_;
  std::vector<int32_t> table_;  // entry positions, -1 for none
  size_t mask_ = 0;
};

void PickingIndexSlot::Forget() { delete index_.exchange(nullptr, std::memory_order_acq_rel); }

const PickingIndex& PickingIndexSlot::For(const Tracks& all, std::unique_ptr<const PickingIndex>& scratch) const {
  if (keep_) {
    const PickingIndex* index = index_.load(std::memory_order_acquire);
    if (index == nullptr) {
      auto made = std::make_unique<const PickingIndex>(all, true);
      if (index_.compare_exchange_strong(index, made.get(), std::memory_order_acq_rel)) index = made.release();
    }
    return *index;  // forgotten by the store whenever the tracks change
  }
  scratch = std::make_unique<const PickingIndex>(all, false);
  return *scratch;
}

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

// A track's line of the debug table.
struct indexStat {
  int64_t elapsedTime = 0;
  int64_t readCounter = 0;
  int64_t score = 0;
  int64_t scoreRank = 0;
};

// A merged track in picking order.
struct pickedTrack {
  int64_t key = 0;
  const ListTrack* track = nullptr;
  std::string_view payload;  // the track's payload element when already written
};

struct pickingResult {
  std::vector<pickedTrack> order;
  std::map<std::string, indexStat> stats;  // by uid, for the debug table only
  std::chrono::microseconds elapsed{0};
};

// Scores every merged track (keys 0 to size - 1), splits them into the better half (the
// higher scores, equal scores in random order) and the rest, and shuffles each half.
// Only the first `wanted` places of the order are drawn at random: a queue of 256 taken
// from thousands of tracks needs neither a sort of the whole list nor a shuffle of it.
// With keepStats the whole order is drawn and ranked, for the debug table.
pickingResult createIndexesAndStats(const PickingIndex& index, const Tracks& all,
                                    const std::vector<int64_t>& previousSpace, const PickingActivity& activity,
                                    const Clock& clock, size_t wanted, bool keepStats) {
  const auto started = std::chrono::steady_clock::now();
  const int64_t c = static_cast<int64_t>(all.size());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();

  // The device's activity reaches the tracks through the index: a few hundred readings
  // are looked up rather than thousands of tracks. Per-call figures stay small, so that
  // nothing of a picking is big enough for the allocator to map fresh pages for it.
  struct trackFacts {
    int64_t last = 0;
    int64_t previous = -1;
    bool played = false;
    bool banned = false;
  };
  const size_t n = index.entries.size(), half = n / 2;
  std::vector<trackFacts> facts(n);
  for (const auto& [uid, seconds] : activity.LastReadings)
    index.ForEachOfUid(uid, [&facts, seconds = seconds](size_t k) {
      facts[k].played = true;
      facts[k].last = seconds;
    });
  for (const auto& [uid, flag] : activity.Banned) index.ForEachOfUid(uid, [&facts](size_t k) { facts[k].banned = true; });
  for (size_t p = 0; p < previousSpace.size(); p++) {
    auto it = all.find(previousSpace[p]);
    if (it == all.end()) continue;
    index.ForEachOfUid(UIDViewOfAccess(it->second.Access),
                       [&facts, p](size_t k) { facts[k].previous = static_cast<int64_t>(p); });
  }
  int64_t max = 0;
  for (const auto& f : facts)
    if (f.played) max = std::max(max, elapsedSeconds(now, f.last));

  // Equal scores (every track of a fresh device) are drawn in a random order, so that
  // the better half is not always the same tracks.
  struct ranked {
    int64_t score;
    size_t entry;
  };
  BatchRandom random;
  std::vector<ranked> order(n);
  for (size_t k = 0; k < n; k++) {
    const trackFacts& f = facts[k];
    int64_t score = 0;
    if (f.previous >= 0)
      score = (c - f.previous) * kScoreScale / c;
    else if (f.banned)
      score = -kScoreScale;
    else if (max > 0)
      score = std::max<int64_t>(0, elapsedSeconds(now, f.played ? f.last : 0) * kScoreScale / max);
    order[k] = {score, k};
  }
  const auto higher = [](const ranked& a, const ranked& b) { return a.score > b.score; };
  pickingResult result;
  if (keepStats) {
    std::sort(order.begin(), order.end(), higher);
    for (auto run = order.begin(); run != order.end();) {
      const auto end = std::find_if(run, order.end(), [&run](const ranked& r) { return r.score != run->score; });
      ShufflePrefix(&*run, static_cast<size_t>(end - run), static_cast<size_t>(end - run), random);
      run = end;
    }
    for (size_t rank = 0; rank < n; rank++) {
      const size_t k = order[rank].entry;
      const trackFacts& f = facts[k];
      const std::string uid(index.entries[k].uid);
      indexStat s;
      s.elapsedTime = elapsedSeconds(now, f.played ? f.last : 0);
      if (f.played)
        if (auto counter = activity.Counters.find(uid); counter != activity.Counters.end()) s.readCounter = counter->second;
      s.score = order[rank].score;
      s.scoreRank = static_cast<int64_t>(rank);
      result.stats[uid] = s;
    }
    wanted = n;
  } else if (half > 0) {
    // The better half by score alone; then the tracks scoring as much as the half's
    // boundary are drawn at random for the places left in it.
    const auto middle = order.begin() + static_cast<std::ptrdiff_t>(half);
    std::nth_element(order.begin(), middle, order.end(), higher);
    const int64_t boundary = middle->score;
    const auto ties = std::partition(order.begin(), middle, [boundary](const ranked& r) { return r.score > boundary; });
    const auto tiesEnd = std::partition(middle, order.end(), [boundary](const ranked& r) { return r.score == boundary; });
    ShufflePrefix(&*ties, static_cast<size_t>(tiesEnd - ties), static_cast<size_t>(middle - ties), random);
  }
  ShufflePrefix(order.data(), half, std::min(wanted, half), random);
  if (wanted > half) ShufflePrefix(order.data() + half, n - half, wanted - half, random);

  result.order.reserve(n);
  for (const ranked& r : order) {
    const auto& e = index.entries[r.entry];
    result.order.push_back({e.key, e.track, e.payload});
  }
  if (keepStats)
    result.elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  return result;
}

// The merged tracks in the order they are taken: ascending keys without shuffle, else
// the picking order (see createIndexesAndStats).
pickingResult pickingOrder(const List& list, bool shuffle, const std::vector<int64_t>& previousSpace,
                           const PickingActivity& activity, const Clock& clock, size_t wanted, bool keepStats) {
  if (shuffle) {
    std::unique_ptr<const PickingIndex> scratch;
    const PickingIndex& index = list.Picking.For(list.AllTracks, scratch);
    return createIndexesAndStats(index, list.AllTracks, previousSpace, activity, clock, wanted, keepStats);
  }
  pickingResult result;
  result.order.reserve(list.AllTracks.size());
  for (const auto& [key, track] : list.AllTracks) result.order.push_back({key, &track, {}});
  return result;
}

std::vector<int64_t> keysOf(const std::vector<pickedTrack>& order) {
  std::vector<int64_t> keys;
  keys.reserve(order.size());
  for (const auto& p : order) keys.push_back(p.key);
  return keys;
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
  for (const auto& [key, track, payload] : picked.order) {
    indexStat s;
    if (auto it = picked.stats.find(track->UIDString()); it != picked.stats.end()) s = it->second;
    out += fmt::format("{:03}#\t{:03}\t{:013}\t{:03}\t -{:010}\t{} {}\n", row++, s.scoreRank, s.score,
                       s.readCounter, s.elapsedTime, track->Line1, track->Line2);
  }
  base::WritePendingLog();
  std::fputs(out.c_str(), stderr);
}

}  // namespace

std::vector<int64_t>& Shuffle(std::vector<int64_t>& values) { return ShuffleValues(values); }

std::vector<int64_t> List::PickingSpaceIndexes(int64_t n, bool shuffle, const std::string& fromTrackWithAccess,
                                               const std::vector<int64_t>& previousSpace, bool debug,
                                               int64_t loopCounter, const PickingActivity& activity,
                                               const Clock& clock) const {
  const pickingResult picked = pickingOrder(*this, shuffle, previousSpace, activity, clock, AllTracks.size(), debug);
  if (debug && !AllTracks.empty())
    printPickingTable(*this, picked, n, shuffle, fromTrackWithAccess, previousSpace.size(), loopCounter);
  return keysOf(picked.order);
}

std::string List::EventsPayLoad(int64_t n, bool shuffle, const std::string& fromTrackWithAccess,
                                const PickingActivity& activity, const Clock& clock) const {
  std::string payload;
  AppendEventsPayLoad(payload, n, shuffle, fromTrackWithAccess, activity, clock);
  return payload;
}

void List::AppendEventsPayLoad(std::string& payload, int64_t n, bool shuffle, const std::string& fromTrackWithAccess,
                               const PickingActivity& activity, const Clock& clock) const {
  if (AllTracks.empty() || n == 0 || n < -1) {
    payload += "[]";
    return;
  }
  // Only the places a first pass takes are drawn at random; a pass from a start track
  // skips places it cannot foresee, so it draws the whole order.
  const size_t whole = AllTracks.size();
  size_t wanted = n == -1 || !fromTrackWithAccess.empty() ? whole : std::min(static_cast<size_t>(n), whole);
  std::vector<pickedTrack> order = pickingOrder(*this, shuffle, {}, activity, clock, wanted, false).order;
  const int64_t c = static_cast<int64_t>(order.size());
  const int64_t nb = n == -1 ? c : n;
  if (nb <= 0) {
    payload += "[]";
    return;
  }

  int64_t start = 0;
  if (!fromTrackWithAccess.empty()) {
    const std::string_view uid = UIDViewOfAccess(fromTrackWithAccess);
    for (int64_t k = 0; k < c; k++) {
      auto it = AllTracks.find(k);
      if (it != AllTracks.end() && UIDViewOfAccess(it->second.Access) == uid) start = k;
    }
  }

  payload.reserve(payload.size() + static_cast<size_t>(std::min(nb, c)) * 96 + 2);
  payload += '[';
  int64_t count = 0;
  while (count < nb) {
    const int64_t before = count;
    for (const auto& picked : order) {
      if (picked.key < start) continue;
      if (count >= nb) break;
      if (count > 0) payload += ',';
      if (picked.payload.empty())
        picked.track->AppendEventPayLoad(payload);
      else
        payload += picked.payload;
      count++;
    }
    if (count >= nb) break;
    if (count == before && start == 0) break;  // keys that cannot be taken: no endless loop
    if (shuffle) {
      wanted = static_cast<size_t>(std::min(nb - count, c));
      order = pickingOrder(*this, shuffle, keysOf(order), activity, clock, wanted, false).order;
    }
    start = 0;
  }
  payload += ']';
}

Result<ListTrack> List::TrackWithAccess(const std::string& access) const {
  for (const auto& [index, track] : AllTracks)
    if (track.Access == access) return {track, {}};
  return {ListTrack{}, Error(ErrTrackNotFound)};
}

}  // namespace zelvoh::com
