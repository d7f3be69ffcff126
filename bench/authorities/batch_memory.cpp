// The memory a batch run takes, one run per process so that each peak is its own:
//   bench_batch_memory lines <n>       a file of n lines, each creating a site with its
//                                      member and one player in one group of one account
//   bench_batch_memory placeholders <MiB>  a file of that many MiB of short rows that are
//                                      not significant, after one significant line
// The file is written sealed, the memory used to make it is given back, the peak
// resident size is reset, and then the file is run through the run's entry point. It
// prints the run's time, its answer and the peak resident memory of the run in MiB.
// bench/authorities/batch_memory.sh runs the cases and checks the goals.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "authorities/batch_parser.h"
#include "batch_bench_support.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/core/storage.h"

namespace {

using namespace zelvoh;

const char* kHeader = "Country*;Invoiced*;External ID*;Program*;Account ID*;Group_Suffix*;Nb A;Nb V;Action*\n";

std::string Lines(int n) {
  std::string text = kHeader;
  for (int i = 0; i < n; ++i) text += fmt::format("France;yes;S{0};/bench/main.grid;0.bench;shops;1;0;create\n", i);
  return text;
}

std::string Placeholders(size_t mib) {
  std::string text = std::string(kHeader) + "France;yes;S0;/bench/main.grid;0.bench;shops;1;0;create\n";
  while (text.size() < (mib << 20)) text += ";;;;;;;;;;;;;;;;;;;;;;;;;;\n";
  return text;
}

// A line of /proc/self/status in MiB.
double StatusMiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::string(key).size(), nullptr) / 1024.0;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s lines <n> | placeholders <MiB>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const long amount = std::strtol(argv[2], nullptr, 10);
  const std::string root = bench::MakeBatchRepository("batch-memory");
  const std::string csv = com::RepositoryPath + "/authorities/batches/bench.csv";
  size_t fileBytes = 0;
  {
    std::string text = mode == "lines" ? Lines(static_cast<int>(amount)) : Placeholders(static_cast<size_t>(amount));
    fileBytes = text.size();
    (void)com::WriteBytesAndCreateFileTree(com::DurableCoder.Encrypt(text).first, csv);
  }
  malloc_trim(0);
  const double before = StatusMiB("VmRSS:");
  // Resets the peak resident size to the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
  const com::Sec sec = bench::BatchStaff();

  const auto start = std::chrono::steady_clock::now();
  authorities::BatchRun run = authorities::batchReadCSVAndUpdate("http://bench", csv, authorities::kBatchRunLimit, sec);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = StatusMiB("VmHWM:");
  std::printf("%s %ld: file %.1f MiB, run %.2f s, status %d, created %lld, resident before %.1f MiB, peak %.1f MiB\n",
              mode.c_str(), amount, fileBytes / 1048576.0, seconds, run.Report().statusCode(),
              static_cast<long long>(run.Report().Created), before, peak);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
