// Builds the hash index of a generated repository (plain files, then ciphered ones)
// with 1, 2 and all cores. The repository is generated once under $ZELVOH_BENCH_DIR
// (default /tmp/zelvoh-bench-hash): ZELVOH_BENCH_FILES files totalling ZELVOH_BENCH_MB MiB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <atomic>
#include <chrono>
#include <cstring>

#include "com/core/coder.h"
#include "com/core/hash_index.h"
#include "com/core/hash_storage.h"
#include "com/core/settings.h"
#include "com/core/storage.h"

namespace fs = std::filesystem;
using namespace zelvoh::com;

namespace {

// An unset variable gives the fallback. A set one is read by atoll, which stops at the first
// character that is not a digit: "12k" gives 12.
int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoll(v) : fallback;
}

// The bytes field is the size really written in each tree, after rounding down to equal files, and
// not the MiB asked for.
struct Corpus {
  fs::path root;
  int64_t files;
  int64_t bytes;
};

// Writes the files once; a second run reuses them when the count and size match.
const Corpus& GetCorpus() {
  // The lambda runs once per process, at the first call; later calls get the same corpus back.
  static Corpus corpus = [] {
    Corpus c;
    c.root = std::getenv("ZELVOH_BENCH_DIR") ? std::getenv("ZELVOH_BENCH_DIR") : "/tmp/zelvoh-bench-hash";
    c.files = EnvInt("ZELVOH_BENCH_FILES", 10000);
    int64_t totalMiB = EnvInt("ZELVOH_BENCH_MB", 1024);
    // With the defaults, 1,073,741,824 / 10,000 gives 107,374 bytes per file and a total of
    // 1,073,740,000.
    int64_t each = totalMiB * 1024 * 1024 / c.files;
    c.bytes = each * c.files;
    fs::path marker = c.root / "corpus.txt";
    std::string expect = std::to_string(c.files) + " " + std::to_string(each);
    std::ifstream in(marker);
    std::string seen;
    std::getline(in, seen);
    // Returning here leaves the global coders unset, which is why users of the corpus call
    // LoadCoder afterwards.
    if (seen == expect) return c;
    // Another count or size empties the whole root, the saved index folders included.
    fs::remove_all(c.root);
    // The fixed seed gives the same plain contents at each generation; the ciphered ones differ,
    // as their key is random.
    std::mt19937_64 rng(42);
    std::string content(static_cast<size_t>(each), '\0');
    auto [coder, err] = NewRandomCoder();
    DurableCoder = coder;
    SharedDurableCoder = coder;
    for (int64_t i = 0; i < c.files; i++) {
      // Whole groups of 8 bytes are filled and a remainder stays zero: of 107,374 bytes the last 6
      // are never written.
      for (size_t k = 0; k + 8 <= content.size(); k += 8) {
        uint64_t r = rng();
        std::memcpy(&content[k], &r, 8);
      }
      std::string dir = "/d" + std::to_string(i % 100);
      fs::create_directories(c.root / ("plain" + dir));
      fs::create_directories(c.root / ("ciphered" + dir));
      std::ofstream(c.root / ("plain" + dir) / (std::to_string(i) + ".bin"), std::ios::binary) << content;
      // The same content goes sealed to the same relative path, so the two trees differ only in
      // their ciphering.
      auto [sealed, e] = coder.Encrypt(content);
      std::ofstream(c.root / ("ciphered" + dir) / (std::to_string(i) + ".bin"), std::ios::binary) << sealed;
    }
    // The key is kept beside the files, as a later process that reuses the corpus could not open
    // them with a new one.
    std::ofstream(c.root / "coder.txt") << coder.ToHexString();
    // The marker is written last. A generation cut short leaves none that matches, so the next run
    // starts over.
    std::ofstream(marker) << expect << "\n";
    return c;
  }();
  return corpus;
}

// Needs a finished corpus, so callers get it from GetCorpus first. Both global coders receive the
// same key.
void LoadCoder(const Corpus& c) {
  std::ifstream in(c.root / "coder.txt");
  std::string text;
  in >> text;
  auto [coder, err] = CoderFrom(text);
  DurableCoder = coder;
  SharedDurableCoder = coder;
}

// The folder picks the tree and the mode picks how the digester reads it. Corpus and key are ready
// before the timed loop.
void Build(benchmark::State& state, const char* folder, const char* mode) {
  const Corpus& c = GetCorpus();
  LoadCoder(c);
  std::string root = (c.root / folder).string();
  SetRepositoryPaths(root);
  int workers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto digester = GetDigester(mode, false);
    auto [index, err] = HashMapFrom(*digester, root, DefaultHashExclusions(), workers);
    // An index with fewer or more entries than the corpus has files would give a meaningless rate.
    if (err || static_cast<int64_t>(index.FilesHashesLen()) != c.files) state.SkipWithError("incomplete index");
    benchmark::DoNotOptimize(index);
  }
  // Counts plain bytes for both trees, so their rates compare directly.
  state.SetBytesProcessed(state.iterations() * c.bytes);
  state.counters["workers"] = workers;
}

// "server" hashes these files as stored; any other mode deciphers every file.
void BM_IndexPlain(benchmark::State& state) { Build(state, "plain", "server"); }
void BM_IndexCiphered(benchmark::State& state) { Build(state, "ciphered", "all-ciphered"); }

// A machine with 8 cores runs 1, 2 and 8 workers. With two cores or fewer, or when the count is
// unknown and given as 0, the third run is left out. Wall time is used because the work may be on
// other threads.
void Workers(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(2);
  int all = static_cast<int>(std::thread::hardware_concurrency());
  if (all > 2) b->Arg(all);
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

BENCHMARK(BM_IndexPlain)->Apply(Workers);
BENCHMARK(BM_IndexCiphered)->Apply(Workers);

// An index of N files as the repository lays them out, saved once under the corpus folder.
HashMap IndexOfFiles(int64_t files, const std::string& root) {
  HashMap index = NewHashMap(root, DefaultHashExclusions());
  for (int64_t i = 0; i < files; i++) {
    // The product wraps at 64 bits; as the factor is odd, different file numbers still give
    // different hashes.
    uint64_t hash = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
    index.UpsertFileHash({"/stocks/catalogs/zone" + std::to_string(i % 4) + "/o/m" + std::to_string(i) + ".mp3", hash, {}});
  }
  return index;
}

// Getting the corpus first matters: generating it empties the root and would take this folder with
// it. Each size has a folder of its own, such as index-20000.
std::string IndexRoot(int64_t files) {
  const Corpus& c = GetCorpus();
  LoadCoder(c);
  fs::path root = c.root / ("index-" + std::to_string(files));
  fs::create_directories(root);
  return root.string();
}

// Reading the saved index: the file opened, decoded and every entry placed.
void BM_IndexLoad(benchmark::State& state) {
  const int64_t files = state.range(0);
  const std::string root = IndexRoot(files);
  HashMap saved = IndexOfFiles(files, root);
  if (auto err = saved.SaveIfNecessary()) state.SkipWithError(err.Text().c_str());
  for (auto _ : state) {
    // Each iteration loads into an empty index, so the count below proves that every entry came
    // from the file.
    HashMap index = NewHashMap(root, DefaultHashExclusions());
    if (auto err = LoadFromCipheredJsonFile(index, root + "/.hashmap.json", DurableCoder)) state.SkipWithError(err.Text().c_str());
    if (static_cast<int64_t>(index.FilesHashesLen()) != files) state.SkipWithError("entries missing");
  }
  state.counters["files"] = static_cast<double>(files);
}

// The periodic save of a changed index; the time the index lock is held exclusively is
// counted apart (lock_ms), as a writer waits on that.
void BM_IndexSave(benchmark::State& state) {
  const int64_t files = state.range(0);
  const std::string root = IndexRoot(files);
  HashMap index = IndexOfFiles(files, root);
  double lockedSeconds = 0;
  for (auto _ : state) {
    index.UpsertFileHash({"/changed", 1, {}});
    std::atomic<bool> done{false};
    // A second thread keeps updating one entry during the save and notes its longest single wait.
    // Only this thread writes lockedSeconds, and the main one reads it after the last join, so it
    // needs no lock.
    std::thread writer([&] {
      while (!done.load()) {
        auto start = std::chrono::steady_clock::now();
        index.UpsertFileHash({"/writer", 2, {}});
        // Keeps the maximum over all iterations, not a sum; it includes the update itself.
        lockedSeconds = std::max(lockedSeconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    if (auto err = index.SaveIfNecessary()) state.SkipWithError(err.Text().c_str());
    // Reached after a failed save too, so the writer is always stopped and joined before its
    // captured locals go away. The join can add one 200 microsecond pause to the measured time.
    done = true;
    writer.join();
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["writer_wait_ms"] = lockedSeconds * 1000;
}

void IndexSizes(benchmark::internal::Benchmark* b) {
  // Each size doubles the one before, so a cost linear in the number of entries shows as a doubled
  // time.
  b->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

BENCHMARK(BM_IndexLoad)->Apply(IndexSizes);
BENCHMARK(BM_IndexSave)->Apply(IndexSizes);

}  // namespace

BENCHMARK_MAIN();
