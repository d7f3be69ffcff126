// Device syntheses: reading a stored one (what the program runtime does for each action)
// and the first read of a year of history (366 daily files of 200 lines), with one reader
// and with the readers the machine gives, beside the same files read line by line
// through the same reader without parsing, in the same run. Both read files the page
// cache holds (written by the run, read at every iteration). Times are wall times; the
// CPU column is the whole process's, helpers included.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "channel/facts.h"
#include "com/core/settings.h"
#include "com/core/times.h"
#include "com/lists/repository_paths.h"

namespace {

using namespace zelvoh;
using namespace std::chrono_literals;

constexpr const char* kGid = "acc.one.g1";
constexpr int kDays = 366, kLinesPerDay = 200, kTracks = 2000;

// A repository with a year of history for device d1: mostly readings of 2,000 tracks,
// some skips and likes.
struct History {
  std::string root;
  com::ManualClock clock{com::ParseDateTimeText("2026-03-10 18:00:00").first};
  std::vector<std::string> paths;

  History() {
    root = (std::filesystem::temp_directory_path() / fmt::format("zelvoh-bench-facts-{}", ::getpid())).string();
    com::SetRepositoryPaths(root);
    const com::TimePoint first = clock.Now() - std::chrono::days(kDays - 1);
    int n = 0;
    for (int day = 0; day < kDays; ++day) {
      const com::TimePoint dayStart = std::chrono::floor<std::chrono::days>(first) + std::chrono::days(day) + 8h;
      const std::string path = com::HistoriesPathFor(kGid, "d1", dayStart).first;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream out(path);
      for (int i = 0; i < kLinesPerDay; ++i, ++n) {
        const com::TimePoint t = dayStart + std::chrono::seconds(i * 180);
        const int track = (n * 7919) % kTracks;
        const char* verb = n % 50 == 0 ? "skipped" : n % 97 == 0 ? "liked" : "played";
        out << fmt::format("{} | {} | acc.one.m1 | m1@shop.example | {} | track-{} | /catalogs/pop/o/track-{}.mp3 | "
                           "Title of track {} | Artist {}\n",
                           com::UnixSeconds(t) + 7200, channel::HistoryTimeText(t), verb, track, track, track,
                           track % 300);
      }
      paths.push_back(path);
    }
  }
  ~History() { std::filesystem::remove_all(root); }

  channel::FactsStorage NewStorage(int readers = 0) {
    channel::FactsStorage::Options options{&clock};
    options.HistoryReaders = readers;
    return channel::FactsStorage(options);
  }
};

History& Year() {
  static History history;
  return history;
}

void BM_ReadStoredSynthesis(benchmark::State& state) {
  auto storage = Year().NewStorage();
  auto first = storage.SynthesisFor({kGid, "d1"}, std::chrono::days(365), 500, false);
  if (first->Counters.size() < kTracks * 9 / 10) state.SkipWithError(fmt::format("the synthesis holds {} tracks", first->Counters.size()).c_str());
  for (auto _ : state) {
    auto s = storage.SynthesisFor({kGid, "d1"}, std::chrono::days(365), 500, false);
    benchmark::DoNotOptimize(s->Picking().Counters.size());
  }
}

void BM_FirstSynthesisOfAYear(benchmark::State& state) {
  for (auto _ : state) {
    auto storage = Year().NewStorage(static_cast<int>(state.range(0)));
    auto s = storage.SynthesisFor({kGid, "d1"}, std::chrono::days(365), 500, false);
    benchmark::DoNotOptimize(s.get());
  }
  state.SetItemsProcessed(state.iterations() * kDays * kLinesPerDay);
}

// The floor: the same files opened and read line by line, nothing parsed.
void BM_ReadTheSameLines(benchmark::State& state) {
  for (auto _ : state) {
    size_t lines = 0;
    for (const auto& path : Year().paths) {
      channel::ForEachHistoryLine(path, -1, [&](std::string_view line) {
        benchmark::DoNotOptimize(line.data());
        ++lines;
        return true;
      });
    }
    if (lines != size_t(kDays) * kLinesPerDay) state.SkipWithError("lines missing");
  }
  state.SetItemsProcessed(state.iterations() * kDays * kLinesPerDay);
}

BENCHMARK(BM_ReadStoredSynthesis);
BENCHMARK(BM_ReadStoredSynthesis)->Threads(4);
// readers:0 is what the storage picks on this machine at its present load; readers:4 is four
// runs of files on four threads whatever the load.
BENCHMARK(BM_FirstSynthesisOfAYear)->ArgName("readers")->Arg(1)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ReadTheSameLines)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
