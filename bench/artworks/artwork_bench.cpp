// The first scaling of an artwork: a 1000x1000 PNG default picture asked at height 100
// through the artwork route body (read, decode, scale to 200x200, encode, cache, serve), beside
// ImageMagick's "convert -sample 200x200!" of the same file in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "com/core/exec.h"
#include "com/core/sec.h"
#include "com/core/settings.h"
#include "http/request.h"
#include "http/response_recorder.h"
#include "http/work_pool.h"
#include "stocks/catalogue_reads.h"

namespace {

using namespace zelvoh;

// A repository holding the picture as its default artwork, made once.
const std::string& picture() {
  static const std::string path = [] {
    const std::string root = std::filesystem::temp_directory_path().string() + "/zelvoh-bench-artworks-" +
                             std::to_string(::getpid());
    com::SetRepositoryPaths(root);
    const std::string folder = root + "/stocks/artworks/_default/x";
    std::filesystem::create_directories(folder);
    const std::string made = folder + "/missing-artwork.png";
    auto [out, err] = com::ExecCommand("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                  "testsrc2=size=1000x1000:rate=1", "-frames:v", "1", made});
    if (err) {
      fmt::print(stderr, "cannot make {}: {}\n", made, err.Text());
      std::exit(1);
    }
    return made;
  }();
  return path;
}

void BM_FirstScaling(benchmark::State& state) {
  picture();
  const std::string cache = com::RepositoryPath + "/tmp/artworks/bench_100.jpg";
  http::Params params;
  params.Add("catalog", "bench");
  params.Add("variant", "x");
  params.Add("id", "bench");
  // An in-memory writer has the scaling run on the calling thread.
  http::WorkPool scaling("bench-artworks", 1, 1);
  const com::GuardedBody getArtwork = stocks::GetArtwork(scaling);
  int64_t failures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(cache);
    http::ResponseRecorder w;
    auto r = http::Request::New("GET", "/stocks/artwork/bench/x/bench?height=100");
    state.ResumeTiming();
    getArtwork(w, r, params, com::Sec{});
    if (w.Code() != 200 || !std::filesystem::exists(cache)) ++failures;
  }
  state.counters["failures"] = static_cast<double>(failures);
}

void BM_ConvertSample(benchmark::State& state) {
  const std::string source = picture();
  const std::string out = com::RepositoryPath + "/convert_100.jpg";
  int64_t failures = 0;
  for (auto _ : state) {
    auto [text, err] = com::ExecCommand("convert", {source, "-sample", "200x200!", out});
    if (err) ++failures;
  }
  state.counters["failures"] = static_cast<double>(failures);
}

BENCHMARK(BM_FirstScaling)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertSample)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(std::filesystem::path(picture()).parent_path().parent_path().parent_path().parent_path());
  return 0;
}
