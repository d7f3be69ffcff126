#pragma once
// The picking order of a list's merged tracks: tracks a device has not played for a
// long time first, banned tracks last, each half shuffled; and the shuffle it uses.
// The queue payloads themselves are List::EventsPayLoad (list.h).
#include <cstdint>
#include <map>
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

// A uniform Fisher–Yates shuffle in place, drawn from the process generator
// (com/core/random.h, seeded once at start); returns the values.
std::vector<int64_t>& Shuffle(std::vector<int64_t>& values);

}  // namespace zelvoh::com
