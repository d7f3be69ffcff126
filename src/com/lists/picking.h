#pragma once
// The picking order of a list's merged tracks: tracks a device has not played for a
// long time first, banned tracks last, each half shuffled; and a shuffle of key lists.
// The queue payloads themselves are List::EventsPayLoad (list.h).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zelvoh::com {

// Track uid to a number.
using Occurrences = std::map<std::string, int64_t>;

// What the picking reads of a device's activity synthesis (kept by the player
// channel, which hands these three maps over).
struct PickingActivity {
  Occurrences LastReadings;  // Unix seconds of the last play
  Occurrences Counters;      // plays
  Occurrences Banned;        // 1 for a track banned on the device
};

class Tracks;
// What the picking reads of each merged track, laid out flat (picking.cpp).
class PickingIndex;

// A list's picking index, kept only for lists the store holds: the picking walks every
// merged track at each queue, and walking the track map was most of its cost. Stored
// lists change only through the store, which forgets the index whenever it changes one;
// a copy starts empty and not kept, so a list copied and then changed elsewhere never
// reads a stale index.
class PickingIndexSlot {
 public:
  PickingIndexSlot() = default;
  PickingIndexSlot(const PickingIndexSlot&) noexcept {}
  PickingIndexSlot& operator=(const PickingIndexSlot&) noexcept {
    Forget();
    return *this;
  }
  ~PickingIndexSlot() { Forget(); }

  // The store keeps an index for this list from now on (built at its first picking).
  void Keep() { keep_ = true; }
  // The index is built again at the next picking. With no picking running on the list
  // (the store's exclusive lock).
  void Forget();
  // The kept index of these tracks, built at the first call; when none is kept, one
  // made for this call and owned by scratch. Concurrent callers are fine.
  const PickingIndex& For(const Tracks& all, std::unique_ptr<const PickingIndex>& scratch) const;

 private:
  bool keep_ = false;
  mutable std::atomic<const PickingIndex*> index_{nullptr};
};

// A uniform Fisher–Yates shuffle in place, drawn from the process generator
// (com/core/random.h, seeded once at start); returns the values.
std::vector<int64_t>& Shuffle(std::vector<int64_t>& values);

}  // namespace zelvoh::com
