// A batch run of 10,000 lines, each creating an estate (group, member, site, one player)
// in one account, through the same entry point as the run route. The time of each
// thousand lines is read from the journal, whose "DidCreateBatchEntry" transactions
// carry the start and end of every creation. Goals: the last thousand lines take at
// most 1.5x the first thousand (nothing an entry does grows with the account), and the
// whole run stays under 60 s.
//
//   bash scripts/bench.sh bench_batches && build-bench/bench/authorities/bench_batches
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "authorities/batch_parser.h"
#include "batch_bench_support.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/lists/transactions_storage.h"

namespace {

using namespace zelvoh;
namespace fs = std::filesystem;

constexpr int kLines = 10000;

std::string BatchText(const std::string& accountId) {
  std::string text = "Country*;Invoiced*;External ID*;Program*;Account ID*;Group_Suffix*;Nb A;Nb V;Action*;Zip Code\n";
  for (int i = 0; i < kLines; ++i) {
    text += fmt::format("France;yes;S{0};/bench/p{0}.prg;{1};g{0};1;0;create;75{0:03d}\n", i, accountId);
  }
  return text;
}

void BM_BatchRunOfTenThousandCreations(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = bench::MakeBatchRepository("batches");
    const std::string accountId = fmt::format("0.bench{}", state.iterations());
    const std::string csv = com::RepositoryPath + "/authorities/batches/bench.csv";
    (void)com::WriteBytesAndCreateFileTree(com::DurableCoder.Encrypt(BatchText(accountId)).first, csv);
    const com::Sec sec = bench::BatchStaff();
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    authorities::BatchRun run = authorities::batchReadCSVAndUpdate("http://bench", csv, kLines, sec);
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.PauseTiming();
    if (run.Report().Created != kLines) state.SkipWithError(run.Report().Bytes().substr(0, 2000).c_str());
    std::vector<com::Transaction> creations;
    for (auto& t : com::TransactionsInitiatedBy(sec.Payload.Mid)) {
      if (t.Nature == com::TransactionsNatures.DidCreateBatchEntry) creations.push_back(t);
    }
    std::sort(creations.begin(), creations.end(),
              [](const auto& a, const auto& b) { return a.StartTime < b.StartTime; });
    if (creations.size() == static_cast<size_t>(kLines)) {
      const double first = (creations[999].EndTime - creations[0].StartTime) / 1e9;
      const double last = (creations[kLines - 1].EndTime - creations[kLines - 1000].StartTime) / 1e9;
      state.counters["first_1000_s"] = first;
      state.counters["last_1000_s"] = last;
      state.counters["last_over_first"] = last / first;
    }
    state.counters["run_s"] = total;
    std::error_code ec;
    fs::remove_all(root, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BatchRunOfTenThousandCreations)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
