// Updating and preparing the lists store at the sizes shops reach:
// - one list of 20,000 tracks updated with a new state that names the same media at new
//   positions (matching every track with its previous state, saving, archiving, merging), with
//   the longest a reader beside it waits for the store's lock (lock_held_max_ms);
// - a store of 2,000 lists of 300 tracks each loaded and prepared as the preflight does
//   (load, then every list's tracks registered from its "n" variant).
// - the stored form of a 20,000-track list, its media looked up afresh.
// - a list document of 5,000 to 80,000 tracks decoded (time per track, flat when linear).
// The tracks draw on a catalogue of media files that exist.
//
//   bash scripts/bench.sh && build-bench/bench/lists/bench_lists_update
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/lists/lists_storage.h"
#include "com/lists/media_memo.h"
#include "com/lists/tracks_storage.h"

namespace {

using namespace zelvoh::com;
namespace fs = std::filesystem;

constexpr int kCatalogue = 20000;

struct Repository {
  std::string root;
  Coder coder = NewRandomCoder().first;

  Repository() {
    char pattern[] = "/tmp/zelvoh-bench-update-XXXXXX";
    root = mkdtemp(pattern);
    SharedDurableCoder = coder;
    SetRepositoryPaths(root);
    fs::create_directories(root + "/stocks/catalogs/pop/o");
    fs::create_directories(root + "/stocks/catalogs/pop/n");
    for (int m = 0; m < kCatalogue; m++) {
      std::ofstream(fmt::format("{}/stocks/catalogs/pop/o/m{}.mp3", root, m));
      std::ofstream(fmt::format("{}/stocks/catalogs/pop/n/m{}.mp3", root, m));
    }
  }
  ~Repository() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

List MakeList(int l, int tracks, int shift) {
  List list;
  list.Lid = fmt::format("0.list{}", l);
  list.Access = fmt::format("/folder{}/{}.json", l % 50, list.Lid);
  list.Name = fmt::format("List number {}", l);
  const auto inserted = RealClock().Now();
  list.LastChange = inserted;
  for (int t = 0; t < tracks; t++) {
    ListTrack track;
    track.Access = fmt::format("/pop/o/m{}.mp3", (l * 37 + (t + shift) * 101) % kCatalogue);
    track.Line1 = fmt::format("Title of track {}", t);
    track.Line2 = "Some Artist";
    track.Loops = 1;
    track.Lid = list.Lid;
    track.Uploader = "0.acc.g0-0.m0";
    track.InsertionDate = inserted;
    list.Tracks[t] = track;
  }
  return list;
}

// One list of 20,000 tracks; each update brings a state whose tracks are shifted by one
// position. The stride is coprime to a catalogue as large as the list, so every state
// names the very same media: each track is kept from the previous state at a new index,
// none is new to it or to the registry, and all share one insertion date and uploader.
void BM_UpdateLargeList(benchmark::State& state) {
  Repository repo;
  TracksStorage tracks;
  ListsStorage store(RealClock(), &tracks);
  const int n = int(state.range(0));
  List first = MakeList(0, n, 0);
  store.CommitList(first);
  // Registered as at start-up: the updates then bring no track the registry lacks.
  tracks.RegisterAllTracks(store);
  int shift = 0;
  // A reader beside the updates: the longest it waits for the store's lock is how long
  // an update holds it.
  std::atomic<bool> done{false};
  std::atomic<int64_t> longestWaitNs{0};
  std::thread reader([&] {
    while (!done) {
      const auto asked = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(store.Count());
      const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - asked).count();
      if (waited > longestWaitNs) longestWaitNs = waited;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  for (auto _ : state) {
    state.PauseTiming();
    List next = MakeList(0, n, ++shift);
    state.ResumeTiming();
    if (auto err = store.UpdateListsWithState(std::move(next), true, false)) state.SkipWithError(err.Text().c_str());
  }
  done = true;
  reader.join();
  state.counters["lock_held_max_ms"] = double(longestWaitNs) / 1e6;
}
BENCHMARK(BM_UpdateLargeList)->ArgName("tracks")->Arg(20000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stored form of a list of 20,000 tracks whose media are looked up afresh (each
// iteration under a new memo, as an update is): one reading of the catalogue folder
// instead of a look-up per candidate name.
void BM_OriginalsOfALargeList(benchmark::State& state) {
  Repository repo;
  const List list = MakeList(0, int(state.range(0)), 0);
  for (auto _ : state) {
    MediaMemo memo;
    List stored = list.Originals();
    benchmark::DoNotOptimize(stored.Tracks.size());
  }
  state.counters["ns/track"] = benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                                              benchmark::Counter::kInvert);
}
BENCHMARK(BM_OriginalsOfALargeList)->ArgName("tracks")->Arg(20000)->Unit(benchmark::kMillisecond);

// A list document of that many tracks read back into a list: the time per track stays
// the same as the list grows (the reader finds keys through a hash, never in key order).
void BM_DecodeLargeList(benchmark::State& state) {
  const int n = int(state.range(0));
  auto [json, err] = CompactJson(MakeList(0, n, 0));
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  for (auto _ : state) {
    List list;
    if (auto derr = DecodeJson(json, list)) state.SkipWithError(derr.Text().c_str());
    benchmark::DoNotOptimize(list.Tracks.size());
  }
  state.counters["ns/track"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
  state.counters["MB"] = double(json.size()) / 1e6;
}
BENCHMARK(BM_DecodeLargeList)->ArgName("tracks")->Arg(5000)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

// 2,000 lists of 300 tracks: load, then the tracks registered from the "n" variants.
void BM_StoreOfManyLists(benchmark::State& state) {
  Repository repo;
  constexpr int kLists = 2000, kTracks = 300;
  for (int l = 0; l < kLists; l++) {
    List list = MakeList(l, kTracks, 0);
    if (auto err = SaveToCipheredJsonFileAndCreateFileTree(list, ListsFolder() + list.Access, SharedDurableCoder)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  for (auto _ : state) {
    ListsStorage store;
    TracksStorage tracks;
    if (auto err = store.Load(false)) state.SkipWithError(err.Text().c_str());
    state.PauseTiming();
    if (store.Count() != kLists) state.SkipWithError("lists missing");
    state.ResumeTiming();
    tracks.RegisterAllTracks(store);
  }
  state.counters["lists/s"] = benchmark::Counter(double(kLists), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StoreOfManyLists)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
