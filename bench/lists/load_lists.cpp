// Loading the lists store: 5,000 generated sealed lists of 200 tracks each, spread over
// 50 folders, loaded through the store (deciphering, JSON, ancestors, merged tracks and
// the search of each track's media as uploaded). The tracks draw on a catalogue of
// 20,000 media files that exist, as in a repository, or on none at all, when every
// search tries each media extension in vain. Beside it, the floor: the same files only
// read, deciphered and decoded.
//
//   bash scripts/bench.sh && build-bench/bench/lists/bench_lists
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>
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
  Coder coder = NewRandomCoder().first;

  explicit Repository(bool withMedia) {
    char pattern[] = "/tmp/zelvoh-bench-lists-XXXXXX";
    root = mkdtemp(pattern);
    SharedDurableCoder = coder;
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

Repository& Repo(bool withMedia) {
  // Made once per kind; each is removed when the program ends.
  static std::unique_ptr<Repository> repos[2];
  auto& repo = repos[withMedia ? 1 : 0];
  if (!repo) repo = std::make_unique<Repository>(withMedia);
  SetRepositoryPaths(repo->root);
  SharedDurableCoder = repo->coder;
  return *repo;
}

void BM_LoadLists(benchmark::State& state) {
  Repo(state.range(0) != 0);
  for (auto _ : state) {
    ListsStorage store;
    if (auto err = store.Load(false)) state.SkipWithError(err.Text().c_str());
    if (store.Count() != kLists) state.SkipWithError("lists missing");
  }
  state.counters["lists/s"] = benchmark::Counter(double(kLists), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LoadLists)->ArgName("media")->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of the same load: each list file read, deciphered and decoded into a List,
// nothing else.
void BM_ReadListFilesOnly(benchmark::State& state) {
  Repo(true);
  ListsStorage store;
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(ListsFolder()))
    if (entry.is_regular_file()) paths.push_back(entry.path().string());
  for (auto _ : state) {
    for (const auto& path : paths) {
      auto [list, err] = store.LoadList(path);
      if (err) state.SkipWithError(err.Text().c_str());
      benchmark::DoNotOptimize(list);
    }
  }
  state.counters["lists/s"] = benchmark::Counter(double(paths.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadListFilesOnly)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
