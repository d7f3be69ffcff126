// Sealing and opening records of 1 KiB and 1 MiB with one key set, and making ids.
// bench/core/run.sh runs it beside "openssl speed" on the same machine.
#include <benchmark/benchmark.h>

#include "com/core/coder.h"
#include "com/core/ids.h"

namespace {

using namespace zelvoh::com;

Coder BenchCoder() {
  static Coder c = NewRandomCoder().first;
  return c;
}

void BM_Seal(benchmark::State& state) {
  Coder c = BenchCoder();
  std::string plain(static_cast<size_t>(state.range(0)), 'r');
  for (auto _ : state) {
    auto sealed = c.Encrypt(plain);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Open(benchmark::State& state) {
  Coder c = BenchCoder();
  std::string plain(static_cast<size_t>(state.range(0)), 'r');
  Bytes sealed = c.Encrypt(plain).first;
  for (auto _ : state) {
    auto opened = c.Decrypt(sealed);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_NewUID(benchmark::State& state) {
  for (auto _ : state) {
    UID id = NewUID("0");
    benchmark::DoNotOptimize(id);
  }
}

BENCHMARK(BM_Seal)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_Open)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_NewUID);
BENCHMARK(BM_NewUID)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
