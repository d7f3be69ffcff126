// The download probe of the proofs service beside a stored file of the same size served
// with ServeFile, both over loopback from one server in the same run. The probe's bytes
// are made on each request from its size, the file's come from the page cache.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "com/core/settings.h"
#include "fleets/proofs.h"
#include "http/client.h"
#include "http/serve_file.h"
#include "http/server.h"

namespace {

using namespace zelvoh;

constexpr int64_t kSize = 10'000'000;

struct Setup {
  std::filesystem::path folder;
  std::string file;
  std::shared_ptr<fleets::ProofsHandler> proofs;
  std::unique_ptr<http::Server> server;
  std::thread thread;

  Setup() {
    folder = std::filesystem::temp_directory_path() / ("zelvoh-bench-proofs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    com::SetRepositoryPaths(folder.string());
    file = (folder / "stored.png").string();
    std::string bytes(kSize, '\0');
    fleets::ProofDownloadBytes(kSize, 0, std::span<char>(bytes.data(), bytes.size()));
    std::ofstream(file, std::ios::binary) << bytes;
    proofs = std::make_shared<fleets::ProofsHandler>();
    auto handler = proofs;
    const std::string path = file;
    server = std::make_unique<http::Server>([handler, path](http::ResponseWriter& w, http::Request& r) {
      if (r.Path == "/stored") {
        http::ServeFile(w, r, path);
        return;
      }
      handler->ServeHTTP(w, r);
    });
    if (auto err = server->Listen("127.0.0.1", 0)) {
      std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
      std::exit(1);
    }
    thread = std::thread([this] { server->Serve(); });
  }
  ~Setup() {
    server->Stop();
    thread.join();
    std::filesystem::remove_all(folder);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->Port()) + path;
  }
};

Setup& shared() {
  static Setup setup;
  return setup;
}

void fetch(benchmark::State& state, const std::string& path) {
  const std::string url = shared().Url(path);
  for (auto _ : state) {
    http::ClientRequest request;
    request.Url = url;
    auto [response, err] = http::Perform(std::move(request));
    if (err || response.Body.size() != size_t(kSize)) {
      state.SkipWithError("bad answer");
      return;
    }
    benchmark::DoNotOptimize(response.Body.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_ProofsDownload(benchmark::State& state) { fetch(state, "/proofs/download/10000000"); }
void BM_ServeFileStored(benchmark::State& state) { fetch(state, "/stored"); }
// The generator alone, 10 MB into memory.
void BM_GenerateOnly(benchmark::State& state) {
  std::string bytes(kSize, '\0');
  for (auto _ : state) {
    fleets::ProofDownloadBytes(kSize, 0, std::span<char>(bytes.data(), bytes.size()));
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// Interleaved so that both see the same machine load.
BENCHMARK(BM_ServeFileStored)->Unit(benchmark::kMillisecond)->Repetitions(3)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ProofsDownload)->Unit(benchmark::kMillisecond)->Repetitions(3)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_GenerateOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
