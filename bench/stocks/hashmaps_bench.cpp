// The player hash map as the route body makes it, the device's dependencies handed by a
// stand-in of the dependency slot:
//   BM_IndexedHashMap/5000     5,000 indexed dependencies: the sub-map and its JSON answer
//                              (goal: under 10 ms)
//   BM_UnindexedHashMap/200    200 dependencies of 1 MiB that the index lacks, hashed for
//                              the first answer (a fresh index each time)
//   BM_Xxhsum/200              xxhsum -H64 on the same 200 files, one process
// (goal: the first answer within 1.2 times xxhsum). The files are read from the page
// cache in both.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "com/core/coder.h"
#include "com/core/hash_storage.h"
#include "com/core/settings.h"
#include "com/lists/dependencies_manager.h"
#include "http/request.h"
#include "http/response_recorder.h"
#include "stocks/player_dependencies.h"

// POSIX leaves this declaration to the program; BM_Xxhsum passes it on so that xxhsum inherits
// this process's environment.
extern char** environ;

namespace {

using namespace zelvoh;
namespace fs = std::filesystem;

// Answers with paths whatever the ids and flags, so each benchmark must set paths before calling
// HashMapAnswer.
class FixedDependencies : public com::DependenciesManager {
 public:
  std::vector<std::string> paths;
  Result<com::FPathS> FileDependenciesForGidDidMid(const com::GidDidMid&, const std::vector<std::string>&, bool,
                                                    bool) override {
    return {com::FPathS(paths), Error()};
  }
  Result<com::Lists> ListsForGid(const com::Gid&) override { return {com::Lists{}, Error()}; }
};

struct Repository {
  fs::path root = fs::temp_directory_path() / ("zelvoh-hashmap-bench-" + std::to_string(::getpid()));
  FixedDependencies dependencies;
  Repository() {
    fs::create_directories(root);
    com::SetRepositoryPaths(root.string());
    com::DurableCoder = com::NewRandomCoder().first;
    com::SharedDurableCoder = com::NewRandomCoder().first;
    com::SetSharedDependenciesManager(&dependencies);
  }
  ~Repository() {
    // Unregistered here because dependencies dies with this object and the registered pointer
    // would dangle.
    com::SetSharedDependenciesManager(nullptr);
    fs::remove_all(root);
  }
};

Repository& Repo() {
  static Repository repository;
  return repository;
}

// 1 MiB files of random bytes, written once.
std::vector<std::string> MediaFiles(int count) {
  // Kept across calls, so that both benchmarks hash the same files and a repeated call writes only
  // those still lacking: after 200, asking for 200 writes none.
  static std::vector<std::string> paths;
  if (static_cast<int>(paths.size()) >= count) return {paths.begin(), paths.begin() + count};
  std::mt19937_64 random(7);
  std::string content(1 << 20, '\0');
  fs::create_directories(Repo().root / "stocks/catalogs/bench/n");
  for (int i = static_cast<int>(paths.size()); i < count; i++) {
    for (size_t at = 0; at + 8 <= content.size(); at += 8) {
      uint64_t v = random();
      std::memcpy(&content[at], &v, 8);
    }
    std::string rel = "/stocks/catalogs/bench/n/m" + std::to_string(i) + ".mp3";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything hashes it.
    std::ofstream(Repo().root.string() + rel, std::ios::binary) << content;
    paths.push_back(rel);
  }
  return paths;
}

// Calls the handler directly, without a router, so the path parameter has to be added by hand.
// Returns the status code, which the callers expect to be 201.
int HashMapAnswer() {
  auto r = http::Request::New("GET", "/stocks/player/hashmap/dependencies/0.b.g1-0.b.d1-M");
  http::ResponseRecorder w;
  http::Params p;
  p.Add("Gid-Did-Mid", "0.b.g1-0.b.d1-M");
  stocks::getHashmapDependenciesForPlayer(w, r, p, com::Sec{});
  return w.Code();
}

void BM_IndexedHashMap(benchmark::State& state) {
  Repository& repo = Repo();
  const int n = static_cast<int>(state.range(0));
  auto index = std::make_shared<com::HashMapStorage>("server", com::NewHashMap(repo.root.string(), {}));
  // The list outlives this function, and the benchmark library may call it several times while
  // settling the iteration count; without clearing, paths would pile up.
  repo.dependencies.paths.clear();
  for (int i = 0; i < n; i++) {
    std::string rel = "/stocks/catalogs/zone" + std::to_string(i % 50) + "/n/track-" + std::to_string(i) + ".mp3";
    // No file is written for these paths; their hashes are made up. The odd multiplier, wrapping
    // modulo 2^64, gives each i a different value.
    index->UpsertFileHash({rel, 0x9E3779B97F4A7C15ull * (i + 1), {}});
    repo.dependencies.paths.push_back(rel);
  }
  com::SetSharedHashMapStorage(index);
  for (auto _ : state) {
    if (HashMapAnswer() != 201) state.SkipWithError("not 201");
  }
  com::SetSharedHashMapStorage(nullptr);
}
BENCHMARK(BM_IndexedHashMap)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_UnindexedHashMap(benchmark::State& state) {
  Repository& repo = Repo();
  repo.dependencies.paths = MediaFiles(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Building the index is kept out of the measured time. It is new in each iteration because
    // hashes kept from the last one could spare the work being measured.
    state.PauseTiming();
    auto index = std::make_shared<com::HashMapStorage>("server", com::NewHashMap(repo.root.string(), {}));
    com::SetSharedHashMapStorage(index);
    state.ResumeTiming();
    if (HashMapAnswer() != 201) state.SkipWithError("not 201");
  }
  com::SetSharedHashMapStorage(nullptr);
  state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
}
BENCHMARK(BM_UnindexedHashMap)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Xxhsum(benchmark::State& state) {
  std::vector<std::string> args{"/usr/bin/xxhsum", "-H64"};
  for (const auto& rel : MediaFiles(static_cast<int>(state.range(0)))) args.push_back(Repo().root.string() + rel);
  std::vector<char*> argv;
  // args must be complete by now: growing it could move the strings and leave these pointers
  // dangling.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards the printed hashes, which would otherwise mix with the benchmark's own output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("xxhsum cannot start");
      break;
    }
    int status = 0;
    // Waiting makes the iteration cover the whole hashing run rather than just its start, and
    // reaps the child.
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
}
// The hashing is done in a child process, so this process's CPU time would miss it.
// BM_UnindexedHashMap uses wall time too, which makes the two comparable.
BENCHMARK(BM_Xxhsum)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
