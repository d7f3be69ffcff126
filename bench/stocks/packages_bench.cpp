// The device package of 500 media files of 5 MiB, next to GNU tar of the same files:
//   BM_PackageCold   a first device: every medium sealed into the cache, then archived
//   BM_PackageWarm   a second device: the sealed copies archived from the cache
//   BM_GnuTar        tar -cf of the plain media
// Goals (bench/stocks/packages.sh checks them): warm within 1.5 times tar; cold within
// 1.5 times (tar + the sealing time `openssl speed -evp aes-256-gcm` predicts). The files
// are read from the page cache in all three; archives are written to the same disk, each
// run starting with no dirty pages of the one before.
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

#include "channel/dispatchers.h"
#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "stocks/packages.h"

extern char** environ;

namespace {

using namespace zelvoh;
namespace fs = std::filesystem;

constexpr int kMediaCount = 500;
constexpr size_t kMediaSize = 5u << 20;

struct PackageRepository {
  fs::path folder = fs::temp_directory_path() / ("zelvoh-package-bench-" + std::to_string(::getpid()));
  fs::path root = folder / "r";
  std::vector<std::string> media;
  PackageRepository() {
    fs::create_directories(root / "stocks/catalogs/bench/n");
    com::SetRepositoryPaths(root.string());
    com::DurableCoder = com::NewRandomCoder().first;
    com::SharedDurableCoder = com::NewRandomCoder().first;
    std::mt19937_64 random(11);
    std::string content(kMediaSize, '\0');
    for (int i = 0; i < kMediaCount; i++) {
      for (size_t at = 0; at + 8 <= content.size(); at += 8) {
        uint64_t v = random();
        std::memcpy(&content[at], &v, 8);
      }
      const fs::path path = root / ("stocks/catalogs/bench/n/m" + std::to_string(i) + ".mp3");
      std::ofstream(path, std::ios::binary) << content;
      media.push_back(path.string());
    }
    com::Account account;
    account.AccTid = "0.bench";
    com::Group group;
    group.Gid = "0.bench.g1";
    group.AccTid = account.AccTid;
    std::vector<com::Device> devices;
    for (const char* did : {"0.bench.d1", "0.bench.d2"}) {
      com::Device d;
      d.Did = did;
      d.Gid = group.Gid;
      devices.push_back(d);
    }
    auto [data, err] = com::NewAccountDataFrom(account, {group}, {}, {}, devices);
    if (err) std::fprintf(stderr, "account: %s\n", err.Text().c_str());
    com::SharedAccountStorage().StoreAccountData(data);
  }
  ~PackageRepository() { fs::remove_all(folder); }
};

PackageRepository& Bench() {
  static PackageRepository repository;
  return repository;
}

// Every run starts with nothing left to write back from the one before.
void Settle() { ::sync(); }

void Build(benchmark::State& state, const char* did) {
  PackageRepository& repo = Bench();
  channel::NoLogs silent;
  const com::GidDidMid gdm{"0.bench.g1", did, "M"};
  auto [package, err] = stocks::CreateEncryptedPackageFile(gdm, repo.media, stocks::PackagePathFor(gdm), &silent,
                                                           false, false);
  if (err || !package.Errors().empty()) state.SkipWithError("the package failed");
}

void BM_PackageCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(stocks::CachesFolder());
    fs::remove(stocks::PackagePathFor({"0.bench.g1", "0.bench.d1", "M"}));
    Settle();
    state.ResumeTiming();
    Build(state, "0.bench.d1");
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kMediaCount) * int64_t(kMediaSize));
}
BENCHMARK(BM_PackageCold)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PackageWarm(benchmark::State& state) {
  Build(state, "0.bench.d1");  // fills the cache
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(stocks::PackagePathFor({"0.bench.g1", "0.bench.d2", "M"}));
    Settle();
    state.ResumeTiming();
    Build(state, "0.bench.d2");
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kMediaCount) * int64_t(kMediaSize));
}
BENCHMARK(BM_PackageWarm)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GnuTar(benchmark::State& state) {
  PackageRepository& repo = Bench();
  const std::string out = (repo.folder / "gnu.tar").string();
  std::vector<std::string> args{"/usr/bin/tar", "-cf", out, "-C", repo.root.string(), "stocks/catalogs/bench/n"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(out);
    Settle();
    state.ResumeTiming();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("tar cannot start");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (status != 0) state.SkipWithError("tar failed");
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kMediaCount) * int64_t(kMediaSize));
}
BENCHMARK(BM_GnuTar)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
