// Track removal from a list: every rank of a list of 5,000 and of 50,000 tracks removed at
// once (the edit the removal route makes: ranks checked, each merged track's own track
// found and dropped). Goals: the larger list under one second of CPU time, and at most 15
// times the smaller one's (the cost grows with the list, not with its square). Prints
// both and exits 1 when a goal is missed.
//
// Both sizes are measured alike: a removal of each first, not counted, then samples taken
// in turn, one size then the other, so that a change in the machine's load meets both;
// each sample removes 50,000 tracks (the smaller list ten times over) and the median
// sample gives the time of one removal.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "com/lists/list.h"
#include "stocks/list_edit.h"

namespace {

using namespace zelvoh;

constexpr int64_t kSmall = 5000;
constexpr int64_t kLarge = 50000;
constexpr int kSamples = 11;

double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

com::List listOf(int64_t tracks) {
  com::List list;
  list.Lid = "0.bench.L";
  list.Access = "/bench/o/0.bench.L.json";
  for (int64_t i = 0; i < tracks; ++i) {
    com::ListTrack track;
    track.Access = "/bench/o/0.bench.t" + std::to_string(i) + ".mp3";
    track.Line1 = "Title " + std::to_string(i);
    track.Line2 = "Artist";
    list.Tracks[i] = track;
  }
  list.AllTracks = list.Tracks;
  return list;
}

// A list and all its ranks (1-based, as the list page sends them).
struct Subject {
  com::List list;
  std::vector<int64_t> ranks;

  explicit Subject(int64_t tracks) : list(listOf(tracks)), ranks(static_cast<size_t>(tracks)) {
    for (int64_t i = 0; i < tracks; ++i) ranks[static_cast<size_t>(i)] = i + 1;
  }
};

// The CPU time of one removal of every rank, over a sample of kLarge tracks; a negative
// time when a removal left a track. The results are freed once the time is taken.
double sampleSeconds(const Subject& subject) {
  const size_t tracks = subject.ranks.size();
  const size_t repeats = static_cast<size_t>(kLarge) / tracks;
  std::vector<stocks::RanksRemoval> removals;
  removals.reserve(repeats);
  const double start = cpuSeconds();
  for (size_t i = 0; i < repeats; ++i) removals.push_back(stocks::RemoveRanks(subject.list, subject.ranks, 1));
  const double spent = cpuSeconds() - start;
  for (const auto& removal : removals) {
    if (!removal.Next.Tracks.empty() || removal.Removed.size() != tracks) {
      std::fprintf(stderr, "removal of %zu ranks left %zu tracks\n", tracks, removal.Next.Tracks.size());
      return -1;
    }
  }
  return spent / static_cast<double>(repeats);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  // The allocator keeps the pages it frees and serves every block from them: each size
  // then reuses its memory from one removal to the next. Left to itself it maps blocks
  // above a size that moves with what was freed last, afresh at each removal, and the
  // page faults of that (ten times dearer on a loaded virtual machine) would weigh on one
  // size and not the other.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const Subject small(kSmall), large(kLarge);
  sampleSeconds(small);
  sampleSeconds(large);
  std::vector<double> smallTimes, largeTimes;
  for (int i = 0; i < kSamples; ++i) {
    smallTimes.push_back(sampleSeconds(small));
    largeTimes.push_back(sampleSeconds(large));
  }
  if (*std::min_element(smallTimes.begin(), smallTimes.end()) < 0 ||
      *std::min_element(largeTimes.begin(), largeTimes.end()) < 0)
    return 1;
  const double smallTime = median(smallTimes);
  const double largeTime = median(largeTimes);
  const double ratio = largeTime / std::max(smallTime, 1e-6);
  std::printf("removal of every rank  5,000 tracks %.2f ms  50,000 tracks %.2f ms  ratio %.1f"
              " (medians of %d; goals: 50,000 under 1000 ms, ratio at most 15)\n",
              smallTime * 1e3, largeTime * 1e3, ratio, kSamples);
  return largeTime < 1.0 && ratio <= 15.0 ? 0 : 1;
}
