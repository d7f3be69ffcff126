// Loudness normalisation of 20 three-minute tracks through DoublePassNormalizeLoudness,
// beside a shell script that runs the same ffprobe and ffmpeg commands on the same files
// in the same run: what our code adds to the programs' own work.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "channel/dispatchers.h"
#include "com/core/exec.h"
#include "com/core/settings.h"
#include "stocks/normalization.h"

namespace {

using namespace zelvoh;

constexpr int kTracks = 20;

// The default folder is fixed and nothing here removes it, so the generated sources are still
// there for the next run.
std::string benchDir() {
  const char* dir = std::getenv("ZELVOH_BENCH_DIR");
  return dir ? dir : "/tmp/zelvoh-bench-media";
}

// Three-minute MP3 sources of different pitches and levels, made once.
const com::FPathS& sources() {
  // The static's initialiser runs on the first call only, so whichever benchmark comes first makes
  // the files and sets the repository paths. Both benchmarks call this before their timed loop,
  // which keeps the encoding of sources out of the results.
  static const com::FPathS paths = [] {
    com::SetRepositoryPaths(benchDir());
    const std::string folder = benchDir() + "/stocks/catalogs/bench/o";
    std::filesystem::create_directories(folder);
    com::FPathS made;
    for (int i = 0; i < kTracks; ++i) {
      const std::string path = fmt::format("{}/track{:02}.mp3", folder, i);
      // Only existence is checked: after a change to the recipe below, the old files must be
      // deleted by hand to be made anew.
      if (!std::filesystem::exists(path)) {
        // Pitch rises by 40 Hz per track, from 220 for track 0 to 980 for track 19. The volume
        // runs from -4 dB down to -15 dB at track 11 and starts again at -4 dB with track 12. The
        // 1.5 s delay and the 2 s padding put silence at both ends, so that silence trimming has
        // work to do.
        auto [out, err] = com::ExecCommand(
            "ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       fmt::format("sine=frequency={}:duration=180", 220 + 40 * i), "-f", "lavfi", "-i",
                       "anoisesrc=duration=180:amplitude=0.02", "-filter_complex",
                       fmt::format("amix=inputs=2,volume={}dB,adelay=1500:all=1,apad=pad_dur=2", -4 - i % 12),
                       "-ac", "2", "-c:a", "libmp3lame", "-q:a", "4", path});
        if (err) {
          fmt::print(stderr, "cannot make {}: {}\n", path, err.Text());
          std::exit(1);
        }
      }
      made.push_back(path);
    }
    return made;
  }();
  return paths;
}

void BM_DoublePassNormalizeLoudness(benchmark::State& state) {
  const com::FPathS& paths = sources();
  stocks::NormalizationFilter filter = stocks::DefaultNormalization();
  filter.Forced = true;
  channel::NoLogs logger;
  int failures = 0;
  for (auto _ : state) {
    // The callback's second argument is summed into the failures counter, which is reported
    // without stopping the run.
    stocks::DoublePassNormalizeLoudness(paths, logger, [&](int, int f) { failures += f; }, filter);
  }
  state.counters["failures"] = failures;
  state.counters["tracks"] = kTracks;
}

// The same three runs per file: probe, measurement, encoding with the same filter text.
constexpr const char* kScript = R"SH(#!/bin/bash
set -u
for src in "$@"; do
  dst="${src/\/o\//\/s\/}"; dst="${dst%.*}.mp3"
  mkdir -p "$(dirname "$dst")"
  ffprobe -protocol_whitelist file -show_format -show_streams -print_format json=c=1 "$src" >/dev/null 2>&1 || exit 1
  l=$(ffmpeg -protocol_whitelist file -i "$src" -filter_complex ebur128 -f null - 2>&1 | tr 'A-Z' 'a-z' \
      | grep -oE 'i:\s*-?[0-9]+\.[0-9]\slufs' | tail -1 | grep -oE -- '-?[0-9]+\.[0-9]')
  adj=$(awk -v l="$l" 'BEGIN { a = (l >= -12 && l <= -10) ? 0 : -11 - l; printf "%.1f", a }')
  s="silenceremove=start_periods=1.000000:start_duration=1.000000:start_threshold=-50dB,aformat=dblp,areverse,"
  ffmpeg -threads auto -protocol_whitelist file -i "$src" -acodec mp3 -q:a 2 \
    -filter_complex "${s}${s}volume=volume=${adj}dB" -y "$dst" 2>/dev/null || exit 1
done
)SH";

void BM_ShellScript(benchmark::State& state) {
  // This call must precede the writing of the script, since it creates the folder and an ofstream
  // does not.
  const com::FPathS& paths = sources();
  const std::string script = benchDir() + "/normalize.sh";
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before bash reads it.
  std::ofstream(script) << kScript;
  std::vector<std::string> args = {script};
  args.insert(args.end(), paths.begin(), paths.end());
  int failures = 0;
  for (auto _ : state) {
    auto [out, err] = com::ExecCommand("/bin/bash", args);
    // Counts failed runs, not files: the script exits at its first failed probe or encoding,
    // leaving later tracks undone, so a time with a nonzero counter covers less work.
    if (err) ++failures;
  }
  state.counters["failures"] = failures;
  state.counters["tracks"] = kTracks;
}

// Real time is measured because the work happens in child processes, which this thread's CPU time
// would miss.
BENCHMARK(BM_DoublePassNormalizeLoudness)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ShellScript)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
