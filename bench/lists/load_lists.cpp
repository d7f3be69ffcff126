// Loading the lists store: 5,000 generated sealed lists of 200 tracks each, spread over
// 50 folders, loaded through the store (deciphering, JSON, ancestors, merged tracks and
// the search of each track's media as uploaded). The tracks draw on a catalogue of
// 20,000 media files that exist, as in a repository, or on none at all, when every
// search tries each media extension in vain.
//
//   bash scripts/bench.sh && build-bench/bench/lists/bench_lists
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/lists/lists_storage.h"

namespace {

using namespace zelvoh::com;
namespace fs = std::filesystem;

constexpr int kLists = 5000;
constexpr int kTracksPerList = 200;
constexpr int kFolders = 50;
constexpr int kCatalogue = 20000;

struct Repository {
  std::string root;

  explicit Repository(bool withMedia) {
    char pattern[] = "/tmp/zelvoh-bench-lists-XXXXXX";
    root = mkdtemp(pattern);
    SharedDurableCoder = NewRandomCoder().first;
    SetRepositoryPaths(root);
    if (withMedia) {
      fs::create_directories(root + "/stocks/catalogs/pop/o");
      for (int m = 0; m < kCatalogue; m++) std::ofstream(fmt::format("{}/stocks/catalogs/pop/o/m{}.mp3", root, m));
    }
    const auto inserted = RealClock().Now();
    for (int l = 0; l < kLists; l++) {
      List list;
      list.Lid = fmt::format("0.list{}", l);
      list.Access = fmt::format("/folder{}/{}.json", l % kFolders, list.Lid);
      list.Name = fmt::format("List number {}", l);
      list.LastChange = inserted;
      for (int t = 0; t < kTracksPerList; t++) {
        ListTrack track;
        track.Access = fmt::format("/pop/o/m{}.mp3", (l * 37 + t * 101) % kCatalogue);
        track.Line1 = fmt::format("Title of track {}", t);
        track.Line2 = "Some Artist";
        track.Loops = 1;
        track.Intensity = t % 5;
        track.Lid = list.Lid;
        track.Uploader = "0.acc.g0-0.m0";
        track.InsertionDate = inserted;
        list.Tracks[t] = track;
      }
      auto err = SaveToCipheredJsonFileAndCreateFileTree(list, root + "/stocks/lists" + list.Access,
                                                         SharedDurableCoder);
      if (err) {
        fmt::print(stderr, "cannot write the fixture: {}\n", err.Text());
        std::exit(1);
      }
    }
  }
  ~Repository() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_LoadLists(benchmark::State& state) {
  Repository repo(state.range(0) != 0);
  for (auto _ : state) {
    ListsStorage store;
    if (auto err = store.Load(false)) state.SkipWithError(err.Text().c_str());
    if (store.Count() != kLists) state.SkipWithError("lists missing");
  }
  state.counters["lists/s"] = benchmark::Counter(double(kLists), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LoadLists)->ArgName("media")->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
