// Request bodies read as JSON through the one parser of outside input: a 1 MB body of
// reports (objects of texts, numbers and small lists, as state, proof and acknowledgement
// bodies are), a 1 MB body of long texts, and a 200,000-key object (the hostile body a
// lookup in key order made quadratic), beside nlohmann's own ordered parse of the 1 MB
// bodies. bench/json/run.sh runs it and Python's json.loads on the same files.
//
// With ZELVOH_JSON_SAMPLES set to a folder, the bodies are written there first.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "com/core/json_parse.h"

namespace {

using zelvoh::com::ParseJson;

// Player reports, one after the other in a list, up to about `size` bytes.
std::string reportsBody(size_t size) {
  std::string out = "[";
  for (int i = 0; out.size() < size; ++i) {
    if (i) out += ',';
    const std::string n = std::to_string(i);
    out += R"({"selectedButtonId":"b)" + n + R"(","subTitle":"Morning \"mix\" )" + n +
           R"(","queueSize":)" + n + R"(,"volume":)" + std::to_string(i % 100) +
           R"(,"relativePath":"/cat/o/album-)" + n + R"(/track.mp3","line1":"Artist é )" + n +
           R"(","line2":"Title )" + n + R"(","position":)" + std::to_string(i * 0.25) +
           R"(,"duration":215.5,"paused":false,"args":["-a",")" + n + R"("],"errors":null})";
  }
  return out + "]";
}

// Acknowledgement-like objects whose outputs are long texts.
std::string textsBody(size_t size) {
  std::string out = "[";
  const std::string line(200, 'o');
  for (int i = 0; out.size() < size; ++i) {
    if (i) out += ',';
    out += R"({"script":"ls -la /var/lib\n","stdout":")";
    for (int l = 0; l < 20; ++l) out += line + "\\n";
    out += R"(","stderr":"","error":"","args":[]})";
  }
  return out + "]";
}

std::string manyKeysBody(int keys) {
  std::string out = "{";
  for (int i = 0; i < keys; ++i) {
    if (i) out += ',';
    out += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return out + "}";
}

const std::string& body(int which) {
  static const std::string bodies[] = {reportsBody(1 << 20), textsBody(1 << 20), manyKeysBody(200000)};
  return bodies[which];
}

void writeSamples() {
  const char* folder = std::getenv("ZELVOH_JSON_SAMPLES");
  if (folder == nullptr) return;
  const char* names[] = {"reports.json", "texts.json", "keys200k.json"};
  for (int i = 0; i < 3; ++i) std::ofstream(std::string(folder) + "/" + names[i], std::ios::binary) << body(i);
}

void BM_ParseBody(benchmark::State& state) {
  const std::string& text = body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = ParseJson(text);
    if (parsed.second) state.SkipWithError(parsed.second.Text().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The library's own ordered parse of the same bodies, for comparison only: on an object of
// many keys it is quadratic, so it is not run on that one.
void BM_LibraryOrderedParse(benchmark::State& state) {
  const std::string& text = body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

BENCHMARK(BM_ParseBody)->ArgName("reports")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseBody)->ArgName("texts")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseBody)->ArgName("keys200k")->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryOrderedParse)->ArgName("reports")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryOrderedParse)->ArgName("texts")->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  writeSamples();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
