// Track removal from a list: every rank of a list of 5,000 and of 50,000 tracks removed at
// once (the edit the removal route makes: ranks checked, each merged track's own track
// found and dropped). Goals: the larger list under one second of CPU time, and at most 15
// times the smaller one's (the cost grows with the list, not with its square). Prints
// both and exits 1 when a goal is missed.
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

// The best CPU time of a few removals of every rank (1-based, as the list page sends them).
double removalSeconds(int64_t tracks) {
  const com::List list = listOf(tracks);
  std::vector<int64_t> ranks(static_cast<size_t>(tracks));
  for (int64_t i = 0; i < tracks; ++i) ranks[static_cast<size_t>(i)] = i + 1;
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    const double start = cpuSeconds();
    const stocks::RanksRemoval removal = stocks::RemoveRanks(list, ranks, 1);
    const double spent = cpuSeconds() - start;
    if (!removal.Next.Tracks.empty() || removal.Removed.size() != static_cast<size_t>(tracks)) {
      std::fprintf(stderr, "removal of %lld ranks left %zu tracks\n", static_cast<long long>(tracks),
                   removal.Next.Tracks.size());
      return 1e9;
    }
    best = std::min(best, spent);
  }
  return best;
}

}  // namespace

int main() {
  const double small = removalSeconds(5000);
  const double large = removalSeconds(50000);
  const double ratio = large / std::max(small, 1e-6);
  std::printf("removal of every rank  5,000 tracks %.2f ms  50,000 tracks %.2f ms  ratio %.1f"
              " (goals: 50,000 under 1000 ms, ratio at most 15)\n",
              small * 1e3, large * 1e3, ratio);
  return large < 1.0 && ratio <= 15.0 ? 0 : 1;
}
