// The likes and dislikes page measured by likes.sh: a repository in a fresh folder
// holding the shipped templates, 1,000 players of one group, each with a history
// spread over the last 365 days (a file every `step` days, `lines` readings each, of
// 2,000 registered tracks, some liked or disliked), an internal member signed in (its
// token written to a file), and the member-pages handler on 127.0.0.1 at the port.
//   likes_server <port> <templates-folder> <token-file> [step] [lines]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "channel/synthesis.h"
#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/core/times.h"
#include "com/core/token.h"
#include "com/lists/repository_paths.h"
#include "com/lists/tracks_storage.h"
#include "bench_repository.h"
#include "http/server.h"
#include "pages/handler.h"

using namespace zelvoh;
using namespace std::chrono_literals;

namespace {

constexpr int kDevices = 1000, kTracks = 2000, kDays = 365;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <templates-folder> <token-file> [step] [lines]\n", argv[0]);
    return 2;
  }
  // atoi gives 0 for text that is not a number, and max lifts that to 1: a step of 0 would keep
  // the loop over the days below from ending.
  const int step = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  const int lines = argc > 5 ? std::max(1, std::atoi(argv[5])) : 40;
  namespace fs = std::filesystem;
  const fs::path repository = bench::PagesBenchRepository("zelvoh-likes-bench", argv[2]);

  com::Account account;
  account.AccTid = "0.bench";
  account.Brand = "Bench";
  com::Group group;
  group.Gid = "0.bench.g1";
  group.AccTid = account.AccTid;
  com::Member staff;
  staff.Gid = group.Gid;
  staff.Mid = "I";
  staff.IsInternal = true;
  group.MembersIds.push_back(staff.Mid);
  com::Ensemble ensemble;
  ensemble.Eid = "0.bench.e1";
  ensemble.Gid = group.Gid;
  group.EnsemblesIds.push_back(ensemble.Eid);
  std::vector<com::Device> devices;
  for (int i = 0; i < kDevices; i++) {
    com::Device d;
    d.Did = fmt::format("0.bench.d{}", i);
    d.Eid = ensemble.Eid;
    d.Gid = group.Gid;
    d.Authorized.push_back(staff.Mid);
    ensemble.DevicesIds.push_back(d.Did);
    devices.push_back(d);
  }
  // The ensemble and the group are copied into the braced lists of the next call, so their id
  // lists must be full by then.
  ensemble.MainDid = devices.front().Did;
  auto [data, err] = com::NewAccountDataFrom(account, {group}, {ensemble}, {staff}, devices);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  com::SharedAccountStorage().StoreAccountData(data);

  // The tracks carry the same addresses, titles and artists as the history lines below: number 301
  // is /pop/o/100301.mp3, "Title 301", "Artist 1". Change both together.
  for (int t = 0; t < kTracks; t++) {
    com::Track track;
    track.Access = fmt::format("/pop/o/{}.mp3", 100000 + t);
    track.Line1 = fmt::format("Title {}", t);
    track.Line2 = fmt::format("Artist {}", t % 300);
    com::SharedTracksStorage().AddTrack(track);
  }
  const com::TimePoint now = std::chrono::system_clock::now();
  // Rounding down to midnight UTC after stepping back 364 days makes day 0 the oldest and day 364
  // today. With the default step of 5 the loop takes days 0, 5 and so on to 360: 73 files a
  // device, 73,000 in total.
  const auto first = std::chrono::floor<std::chrono::days>(now - std::chrono::days(kDays - 1));
  int64_t n = 0, files = 0;
  for (const auto& device : devices) {
    for (int day = 0; day < kDays; day += step) {
      const com::TimePoint dayStart = first + std::chrono::days(day) + 8h;
      const std::string path = com::HistoriesPathFor(group.Gid, device.Did, dayStart).first;
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream out(path);
      for (int i = 0; i < lines; ++i, ++n) {
        // Readings are three minutes apart from 08:00 UTC, so 40 lines end at 09:57; beyond 320
        // lines they would run past midnight, out of the file's day.
        const com::TimePoint t = dayStart + std::chrono::seconds(i * 180);
        // n runs on across files and devices. 7919 shares no factor with 2,000, so 2,000 readings
        // in a row name each track once; with the default sizes the product passes 23 billion,
        // hence the 64-bit n.
        const int track = static_cast<int>((n * 7919) % kTracks);
        // The first test that matches wins: reading 0 is skipped, 23 liked, 37 disliked, 851 (23 x
        // 37) liked and 1150 (23 x 50) skipped.
        const char* verb = n % 50 == 0 ? "skipped" : n % 23 == 0 ? "liked" : n % 37 == 0 ? "disliked" : "played";
        out << fmt::format("{} | {} | I | i@shop.example | {} | {} | /pop/o/{}.mp3 | Title {} | Artist {}\n",
                           com::UnixSeconds(t), channel::HistoryTimeText(t), verb, 100000 + track, 100000 + track,
                           track, track % 300);
      }
      ++files;
    }
  }
  // The temporary stream closes at the end of this statement, so the token is written out before
  // the port starts to answer.
  std::ofstream(argv[3]) << com::NewToken(com::GidMid{group.Gid, staff.Mid});

  auto handler = pages::NewHandler();
  http::Server server([handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); });
  server.SetIoThreads(1);
  if (auto listenErr = server.Listen("127.0.0.1", uint16_t(std::atoi(argv[1])))) {
    std::fprintf(stderr, "%s\n", listenErr.Text().c_str());
    return 1;
  }
  std::printf("listening on %u with %lld history files of %d lines\n", server.Port(), static_cast<long long>(files),
              lines);
  // Output to a pipe or a file is buffered and Serve holds this thread, so without the flush a
  // script waiting for the line would not see it.
  std::fflush(stdout);
  server.Serve();
  fs::remove_all(repository);
  return 0;
}
