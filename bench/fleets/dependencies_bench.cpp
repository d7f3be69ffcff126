// The files one player depends on, for a group whose program plays 20 lists of 500
// tracks in two variants ("o" and "n"), beside checking the existence of the same media
// and artwork files, in the same run. Every track has its own original, normalized
// media and artwork, so the files checked are exactly the media and artworks listed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/lists/lists_storage.h"
#include "fleets/dependencies.h"
#include "programs/runtime.h"

namespace {

using namespace zelvoh;

// The generated repository holds 20 * 500 = 10,000 tracks, each with two media files and one
// artwork, so 30,000 files are expected in the check that ends Setup.
constexpr int kLists = 20;
constexpr int kTracks = 500;
// One media file is written per variant and the same names are passed to the manager. A variant
// added here also changes the factor 3 used in the count check.
const std::vector<std::string> kVariants{"o", "n"};
const com::GidDidMid kPlayer{"0.bench.g1", "0.bench.d1", "M"};

// An ofstream does not create folders, so the parents are made first. The temporary stream closes
// at the end of its statement, which flushes the content before anything reads it.
void write(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// Builds the whole repository on disk, stores the lists and the account, then asks the manager
// once for its paths to fix the set of files the floor benchmark checks.
struct Setup {
  std::filesystem::path folder;
  std::unique_ptr<programs::Runtime> runtime;
  std::unique_ptr<fleets::DependenciesManager> manager;
  // The media and artwork files of the player's list, as full paths.
  std::vector<std::string> checked;

  Setup() {
    // The process id in the name keeps two runs at the same time out of each other's folder, which
    // the destructor removes whole.
    folder = std::filesystem::temp_directory_path() / ("zelvoh-bench-dependencies-" + std::to_string(::getpid()));
    com::SetRepositoryPaths(folder.string());
    com::DurableCoder = com::NewRandomCoder().first;

    std::string declarations = "#lists:\n";
    for (int l = 0; l < kLists; l++) {
      com::List list;
      list.Lid = "L" + std::to_string(l);
      list.Name = list.Lid;
      list.Access = "/shop/o/" + list.Lid + ".json";
      // A zone per list keeps files distinct although track names repeat: track0 of list 0 is
      // /cat0/o/track0.mp3, that of list 1 is /cat1/o/track0.mp3.
      const std::string zone = "cat" + std::to_string(l);
      for (int t = 0; t < kTracks; t++) {
        const std::string name = "track" + std::to_string(t);
        for (const auto& variant : kVariants)
          write(folder / "stocks/catalogs" / zone / variant / (name + ".mp3"), "0123456789abcdef");
        write(folder / "stocks/artworks" / zone / "x" / (name + ".png"), "png");
        com::ListTrack track;
        // The track names just its "o" file; the "n" file differs from it by the variant folder
        // alone, and the artwork shares its zone and name.
        track.Access = "/" + zone + "/o/" + name + ".mp3";
        list.Tracks[t] = track;
        list.AllTracks[t] = track;
      }
      // The tracks are in the object given to StoreList; this file holds an empty object when that
      // call is made.
      write(folder / "stocks/lists/shop/o" / (list.Lid + ".json"), "{}");
      com::SharedListsStorage().StoreList(list);
      // List 3 gives the line "l3 = [*:/shop/o/L3.json]", the same access path as the stored list.
      declarations += "l" + std::to_string(l) + " = [*:" + list.Access + "]\n";
    }
    // The one action pauses an actor and plays nothing, so the lists are tied to this program by
    // their declarations. The file's place under stocks/programs matches the group's ProgramId.
    write(folder / "stocks/programs/shop/week.grid",
          declarations + "#actors:\na1 = audio\n#channel: main\n$all = * * * * {\na1 -> pause()\n}\n");
    for (const char* locale : {"en_US.json", "fr_FR.json", "de_DE.json"}) write(folder / "stocks/locales" / locale, "{}");
    write(folder / "stocks/artworks/_default/x/missing-artwork.png", "png");
    write(folder / "stocks/resources/img/shop.jpg", "jpeg");
    for (const char* c : {"p", "r", "v", "i"})
      write(folder / "fleets/configurations/shop/week" / c / "_default.json", R"({"defaultArtwork":"/img/shop.jpg"})");
    write(folder / "fleets/configurations/shop/week/lang.json", "{}");
    write(folder / "fleets/configurations/_default_settings/p/settings_buttons.json", "{}");

    com::Account account;
    account.AccTid = "0.bench";
    account.Name = "Shop";
    com::Group group;
    group.Gid = kPlayer.Gid;
    group.AccTid = account.AccTid;
    group.ProgramId = "/shop/week.grid";
    group.MembersIds.push_back(kPlayer.Mid);
    // The group, ensemble, member and device refer to one another by id, so the ensemble id here,
    // the ensemble's own and the device's must stay equal, as must those taken from kPlayer.
    group.EnsemblesIds.push_back("0.bench.e1");
    com::Ensemble ensemble;
    ensemble.Eid = "0.bench.e1";
    ensemble.Gid = group.Gid;
    ensemble.DevicesIds = com::JsonList<com::Did>{kPlayer.Did};
    ensemble.MainDid = kPlayer.Did;
    com::Device device;
    device.Did = kPlayer.Did;
    device.Eid = ensemble.Eid;
    device.Gid = group.Gid;
    device.Scheduled.Gid = com::NoUID;
    com::Member member;
    member.Gid = group.Gid;
    member.Mid = kPlayer.Mid;
    auto [data, err] = com::NewAccountDataFrom(account, {group}, {ensemble}, {member}, {device});
    if (err) {
      std::fprintf(stderr, "account: %s\n", err.Text().c_str());
      std::exit(1);
    }
    com::SharedAccountStorage().StoreAccountData(data);

    // The manager is constructed over the runtime, so the runtime comes first.
    runtime = std::make_unique<programs::Runtime>();
    manager = std::make_unique<fleets::DependenciesManager>(*runtime);
    // Absolute paths are requested here, as the filter below compares them with the full folder
    // path and stat needs them whatever the working directory.
    auto [paths, pathsErr] = manager->FileDependenciesForGidDidMid(kPlayer, kVariants, true, true);
    if (pathsErr) {
      std::fprintf(stderr, "dependencies: %s\n", pathsErr.Text().c_str());
      std::exit(1);
    }
    for (const auto& path : paths) {
      // Keeps catalog media and track artworks. The list, program, locale and configuration files
      // are left out, and so is the shared artwork under _default, which belongs to no track.
      if (path.starts_with(folder.string() + "/stocks/catalogs/") ||
          (path.starts_with(folder.string() + "/stocks/artworks/") && path.find("/_default/") == std::string::npos))
        checked.push_back(path);
    }
    // 20 * 500 * 3 = 30,000: any other count means the two benchmarks would not cover the same
    // files, so the run stops instead of giving times that cannot be compared.
    if (checked.size() != size_t(kLists * kTracks * 3)) {
      std::fprintf(stderr, "expected %d media and artworks, found %zu\n", kLists * kTracks * 3, checked.size());
      std::exit(1);
    }
  }
  // The manager goes before the runtime it was built over, and the folder is removed once both are
  // gone.
  ~Setup() {
    manager.reset();
    runtime.reset();
    std::filesystem::remove_all(folder);
  }
};

// Built at the first call and kept until the process exits. Both benchmarks call it before their
// timed loop, so the generation is not measured.
Setup& shared() {
  static Setup setup;
  return setup;
}

void BM_FileDependenciesForGidDidMid(benchmark::State& state) {
  auto& setup = shared();
  // Argument 0 asks for relative paths and 1 for absolute ones, with all else equal.
  const bool absolute = state.range(0) != 0;
  size_t files = 0;
  for (auto _ : state) {
    auto [paths, err] = setup.manager->FileDependenciesForGidDidMid(kPlayer, kVariants, absolute, true);
    if (err) state.SkipWithError(err.Text().c_str());
    files = paths.size();
    benchmark::DoNotOptimize(paths);
  }
  state.counters["files"] = double(files);
}
BENCHMARK(BM_FileDependenciesForGidDidMid)->ArgName("absolute")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The floor: the existence of the same media and artwork files, through the process
// file system as the program checks it (1) and with a bare stat (0).
void BM_ExistenceOfTheSameFiles(benchmark::State& state) {
  auto& setup = shared();
  const bool throughFS = state.range(0) != 0;
  for (auto _ : state) {
    size_t found = 0;
    for (const auto& path : setup.checked) {
      if (throughFS) {
        found += com::FileExists(path);
      } else {
        // The mode is read only when stat returned 0. A regular file adds 1 to the count, a folder
        // or a missing path adds 0.
        struct stat st {};
        found += ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      }
    }
    // A missing file would make the floor time failed lookups, so the result is rejected unless
    // every path was found.
    if (found != setup.checked.size()) state.SkipWithError("a file is missing");
    benchmark::DoNotOptimize(found);
  }
  state.counters["files"] = double(setup.checked.size());
}
BENCHMARK(BM_ExistenceOfTheSameFiles)->ArgName("fs")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
