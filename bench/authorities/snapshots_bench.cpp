// Fleet snapshots at scale.
// - A collection over 10,000 members with two devices each (100 accounts), and its CSV.
//   Goal: both together under 2 s. The first collection of the process, which also has
//   the player channel load every device's synthesis, is reported apart.
// - A series of 4 snapshot presets with 24 stored (sealed) files a day, read by the
//   producer and reduced by the request side as the series route does: 40 days of
//   10-line files, and 2 days of fleet-sized files (5,000 lines each; 40 days of those
//   would take about 80 GB of disk). Goal: the heap's peak growth during the series
//   stays under twice the bytes of one preset's files. The heap in use is sampled every
//   millisecond (mallinfo2).
//
//   bash scripts/bench.sh bench_snapshots && build-bench/bench/authorities/bench_snapshots
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "authorities/snapshots.h"
#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/csv.h"
#include "com/core/settings.h"
#include "com/core/storage.h"

namespace {

using namespace zelvoh;
namespace fs = std::filesystem;

constexpr int kAccounts = 100;
constexpr int kMembersPerAccount = 100;
constexpr int kPresets = 4;
constexpr int kFilesPerDay = 24;

std::string freshRoot(const char* name) {
  std::string pattern = std::string("/tmp/zelvoh-bench-") + name + "-XXXXXX";
  const std::string root = mkdtemp(pattern.data());
  com::SetRepositoryPaths(root + "/repository");
  com::ConfPath = root + "/conf";
  fs::create_directories(com::RepositoryPath);
  fs::create_directories(com::ConfPath);
  com::DurableCoder = com::NewRandomCoder().first;
  setenv("TZ", "UTC", 1);
  tzset();
  return root;
}

com::Device benchDevice(const std::string& gid, const std::string& eid, const std::string& did, const std::string& mid) {
  com::Device d;
  d.Gid = gid;
  d.Eid = eid;
  d.Did = did;
  d.Scheduled = com::NoScheduledGid();
  d.Authorized = com::JsonList<com::Mid>({mid});
  d.RemoteControllers = com::JsonList<com::Mid>({mid});
  d.IP = "198.51.100." + std::to_string(did.size() % 200);
  d.BillingValuePerPeriod = 20;
  d.CurrentProof.Gid = gid;
  d.CurrentProof.Did = did;
  d.CurrentProof.Mid = mid;
  d.CurrentProof.Date = "2026-01-02 03:04:05";
  d.CurrentProof.Flavour = "raspios";
  d.CurrentProof.System.GoOS = "linux";
  d.CurrentProof.Repository.MediasSynchronizationPercentage = 97;
  return d;
}

void storeFleet() {
  for (int a = 0; a < kAccounts; a++) {
    com::Account account;
    account.AccTid = fmt::format("0.fleet{}", a);
    account.Brand = "Brand " + std::to_string(a);
    com::Group group;
    group.Gid = account.AccTid + ".g";
    group.AccTid = account.AccTid;
    std::vector<com::Ensemble> ensembles;
    std::vector<com::Member> members;
    std::vector<com::Device> devices;
    for (int m = 0; m < kMembersPerAccount; m++) {
      com::Member member;
      member.Gid = group.Gid;
      member.Mid = fmt::format("{}.m{}", account.AccTid, m);
      member.Email = com::Email{fmt::format("m{}.{}@shop.example", a, m)};
      group.MembersIds.push_back(member.Mid);
      com::Ensemble e;
      e.Eid = fmt::format("{}.e{}", account.AccTid, m);
      e.Gid = group.Gid;
      e.ExternalId = fmt::format("S{}-{}", a, m);
      e.Name = "Shop " + e.ExternalId;
      for (int k = 0; k < 2; k++) {
        const std::string did = fmt::format("{}.d{}-{}", account.AccTid, m, k);
        devices.push_back(benchDevice(group.Gid, e.Eid, did, member.Mid));
        e.DevicesIds.push_back(did);
      }
      group.EnsemblesIds.push_back(e.Eid);
      ensembles.push_back(std::move(e));
      members.push_back(std::move(member));
    }
    auto [data, err] = com::NewAccountDataFrom(account, {group}, ensembles, members, devices);
    if (err) std::abort();
    com::SharedAccountStorage().StoreAccountData(data);
  }
}

void BM_CollectionAndCsvOfTwentyThousandLines(benchmark::State& state) {
  const std::string root = freshRoot("collection");
  storeFleet();
  // The first collection also loads every device's play synthesis (a year of daily
  // history files looked up per device); the player channel keeps them for the next ones.
  const auto coldStart = std::chrono::steady_clock::now();
  {
    authorities::CollectedSnapshots collection = authorities::SnapshotsFromTarget("*", com::RealClock());
    benchmark::DoNotOptimize(com::CSVText(authorities::ToCSV(collection)).size());
  }
  state.counters["first_with_syntheses_s"] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - coldStart).count();
  size_t lines = 0, bytes = 0;
  for (auto _ : state) {
    authorities::CollectedSnapshots collection = authorities::SnapshotsFromTarget("*", com::RealClock());
    const std::string csv = com::CSVText(authorities::ToCSV(collection));
    lines = collection.Snapshots.size();
    bytes = csv.size();
    benchmark::DoNotOptimize(csv.data());
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["csv_MB"] = static_cast<double>(bytes) / 1e6;
  fs::remove_all(root);
}
BENCHMARK(BM_CollectionAndCsvOfTwentyThousandLines)->Unit(benchmark::kMillisecond)->Iterations(3);

// The stored files of the presets; answers the bytes of one preset's files.
size_t storeSeries(int days, int linesPerFile) {
  std::vector<com::Preset> presets;
  for (int p = 0; p < kPresets; p++) {
    com::Preset preset;
    preset.Name = "Preset " + std::to_string(p);
    preset.Target = "target" + std::to_string(p);
    preset.UseForSnapShots = true;
    presets.push_back(preset);
  }
  (void)com::WriteBytesAndCreateFileTree(nlohmann::ordered_json(presets).dump(), com::ConfPath + "/presets.json");
  authorities::CollectedSnapshots model;
  model.Snapshots.SetPresent();
  for (int l = 0; l < linesPerFile; l++) {
    authorities::Snapshot line;
    const std::string did = fmt::format("0.series.d{}", l);
    const std::string mid = fmt::format("0.series.m{}", l / 2);
    line.Device = benchDevice("0.series.g", "0.series.e", did, mid);
    line.Member.Gid = "0.series.g";
    line.Member.Mid = mid;
    line.Member.Email = com::Email{fmt::format("shop{}@retail.example", l / 2)};
    line.Member.HasBeenAssociated = true;
    line.Ensemble.Eid = fmt::format("0.series.e{}", l / 2);
    line.Ensemble.Gid = "0.series.g";
    line.Ensemble.ExternalId = fmt::format("S-{}", l / 2);
    line.Ensemble.Name = "Shop " + line.Ensemble.ExternalId;
    line.Ensemble.Country = "France";
    line.MemberStatus = "status.active";
    line.DeviceStatus = l % 3 == 0 ? "status.active" : "status.created";
    line.IsConnectedToDispatcher = l % 2 == 0;
    model.Snapshots.push_back(line);
  }
  size_t onePreset = 0;
  // 40 whole days from 1 January 2023 (the files are dated in local time: UTC here).
  const auto start = std::chrono::system_clock::time_point{} + std::chrono::seconds(1672531200);
  for (int p = 0; p < kPresets; p++) {
    for (int h = 0; h < days * kFilesPerDay; h++) {
      authorities::CollectedSnapshots c = model;
      c.CollectionTime = start + std::chrono::hours(h);
      c.IpMap = authorities::IpMap::Empty();
      c.IpMap[fmt::format("203.0.113.{}", h % 250)] = 1 + h % 7;
      auto [path, err] = authorities::SnapshotFilePath(presets[p], c.CollectionTime);
      if (err || authorities::SaveSnapshotFile(c, path)) std::abort();
      if (p == 0) onePreset += fs::file_size(path);
    }
  }
  return onePreset;
}

void BM_SeriesOfFourPresets(benchmark::State& state) {
  const int days = static_cast<int>(state.range(0));
  const std::string root = freshRoot("series");
  const size_t onePreset = storeSeries(days, static_cast<int>(state.range(1)));
  size_t peak = 0;
  size_t points = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const size_t base = mallinfo2().uordblks;
    std::atomic<bool> done{false};
    std::atomic<size_t> highest{base};
    std::thread sampler([&] {
      while (!done.load()) {
        const size_t now = mallinfo2().uordblks;
        if (now > highest.load()) highest.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    authorities::SeriesHandOff handOff;
    const auto kind = authorities::SeriesKind::Aggregates;
    std::thread producer([&] { authorities::CollectedSnapshotsForPresets(days, kind, handOff); });
    auto [answer, err] = authorities::ReceiveSeries(
        handOff, [&](authorities::TargetCollectedSnapshotsList& list) { return authorities::SeriesJson(list, kind); });
    producer.join();
    if (err) std::abort();
    done.store(true);
    sampler.join();
    peak = highest.load() - base;
    points = answer.size() == kPresets ? answer.begin().value()["nbOfIp"].size() : 0;
  }
  state.counters["one_preset_MB"] = static_cast<double>(onePreset) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_over_preset"] = static_cast<double>(peak) / static_cast<double>(onePreset);
  state.counters["points_per_series"] = static_cast<double>(points);
  if (points != static_cast<size_t>(days * kFilesPerDay)) state.SkipWithError("series incomplete");
  fs::remove_all(root);
}
BENCHMARK(BM_SeriesOfFourPresets)
    ->ArgNames({"days", "lines"})
    ->Args({40, 10})
    ->Args({2, 5000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
