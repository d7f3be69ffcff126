// The preflight: every piece of data is loaded before the first request, and in helper
// mode the checks that decide whether the installation can work off-line.
#include <chrono>
#include <cstdlib>

#include "com/accounts/account_storage.h"
#include "com/accounts/activities.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/version.h"
#include "com/lists/list_media.h"
#include "com/lists/lists_storage.h"
#include "com/lists/media_memo.h"
#include "com/lists/tracks_storage.h"
#include "com/lists/public_runtime.h"
#include "com/lists/universe.h"
#include "com/web/blocking_rules.h"
#include "com/web/shortener.h"
#include "service/preflight_sources.h"
#include "service/zelvo.h"

namespace zelvoh::service {

using namespace zelvoh::com;

namespace {

const char* const kSkulls = " ☠️💀☠️💀☠️💀️";

// The steady clock keeps a wall-clock adjustment during a load from distorting the duration.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Both figures come from a single MembersMetrics call, then go to the metrics as doubles.
void Zelvo::StoreUserActivity() {
  auto [recentHellos, tokens] = SharedMembersActivitiesStorage().MembersMetrics();
  metrics.SetMembers(static_cast<double>(recentHellos), static_cast<double>(tokens));
}

// Runs the loads in order, accounts first because the program and member checks below read them.
// When serving, the first blocking problem ends the process with status 1, so a returned list is
// then empty. In helper mode the problems pile up and the caller gets them all.
std::vector<std::string> Zelvo::Preflight(const std::string&, bool helperMode) {
  std::vector<std::string> blocking;
  // Each part becomes its own entry in the result, while the log gets the parts joined in one
  // line: {"a", "b"} adds two entries and logs "[a b]". Code after a call to block runs in helper
  // mode only, so each caller must cope with the data that failed.
  auto block = [&](const std::vector<std::string>& parts) {
    std::string line;
    for (const auto& p : parts) {
      blocking.push_back(p);
      if (!line.empty()) line += " ";
      line += p;
    }
    LogJoined("[", line, "]");
    if (!helperMode) std::exit(1);
  };
  LogJoined("Proceeding to Preflight controls and preparation (helperMode: ", helperMode ? "true" : "false", ")");
  EnsureSharedShortener();
  // Thousands of lists name the same media: the load, the warnings, the registration and
  // the off-line checks look each media up once.
  MediaMemo memo;

  // The binaries are required only when serving from a host that is neither local nor the
  // developer machine. With that setting empty the suffix is just ":8080", so a host ending this
  // way skips the check.
  if (!helperMode && !HasPrefix(host, "http://localhost") &&
      !HasSuffix(host, DeploymentSettingOr(settings::DeveloperMachine, "") + ":8080")) {
    const auto& v = CurrentVersion;
    // Version 1.2.3 needs the folder "static/assets/bin/1.2.3" under the repository, with one
    // subfolder for each of the three platforms.
    std::string version = std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." + std::to_string(v.Revision);
    std::string bin = RepositoryPath + "/static/assets/bin/" + version;
    if (!DirExists(bin) || !DirExists(bin + "/darwin") || !DirExists(bin + "/windows") || !DirExists(bin + "/linux")) {
      Log("bin path:", bin);
      block({"⛔️ bin for the version ", version, " are not available", kSkulls});
    }
  }

  Log("Loading account data.");
  auto start = std::chrono::steady_clock::now();
  if (!helperMode) SharedBlocker().Load();
  if (Error err = UnsafeLoadAllTheAccounts(true)) {
    block({"⛔️ ACL DATA LOADING ERROR: " + err.Text() + kSkulls});
  }
  Log("Accounts Data loading duration:", MillisSince(start), "ms");

  start = std::chrono::steady_clock::now();
  if (Error err = LoadAllTheLists(true)) {
    block({"⛔️ Lists DATA LOADING ERROR: " + err.Text() + kSkulls});
  }
  Log("List Data loading duration:", MillisSince(start), "ms");

  // The helper reports only on normalized media.
  SharedListsStorage().ForEachList([helperMode](const List& list) { list.LogQAWarnings(true, helperMode); });

  Log("Loading Programs.");
  // A program shared by several groups is parsed once per group, and in helper mode an invalid one
  // does not stop the rest.
  for (const auto& group : SharedAccountStorage().GetAllGroups()) {
    if (Error err = SharedPreflightSources().ParseProgram(group.ProgramId)) {
      block({"⛔️ Group program is not valid: " + err.Text() + kSkulls});
    }
  }

  Log("Preparing for localization.");
  std::vector<Locale> locales;
  for (const char* l : {"en_US", "fr_FR", "it_IT", "es_ES"}) locales.push_back(Locale(l));
  if (Error err = LoadFromStringsFiles({"main", "support"}, locales)) {
    block({"⛔️ LoadFromStringsFiles  did fail:", err.Text(), "☠️💀☠️💀☠️💀️"});
  }

  CreateSharedMembersActivitiesStorage();

  Log("Registering all the tracks.");
  start = std::chrono::steady_clock::now();
  SharedTracksStorage().RegisterAllTracks();
  Log("Registered in ", MillisSince(start), "ms");

  if (!helperMode) {
    Log("Loading the universes.");
    start = std::chrono::steady_clock::now();
    SharedUniversesStorage().LoadAllUniverses();
    Log("Universes loading duration:", MillisSince(start), "ms");
  }

  // What follows checks off-line use only, which a serving process does not need.
  if (!helperMode) return blocking;
  auto members = SharedAccountStorage().GetAllMembers();
  if (members.empty()) {
    block({std::string("OFFLINE ⛔️ Helper does not have any member") + kSkulls});
    return blocking;
  }
  // Members of the same group repeat its checks, so its problems can be listed several times.
  for (const auto& member : members) {
    if (member.Deactivated) continue;
    auto [group, err] = SharedAccountStorage().GetGroup(member.Gid);
    // Without a group there is no configuration or list to look up, so the next member is taken.
    if (err) {
      block({"OFFLINE ⛔️️ member:", member.Mid, "gid:", member.Gid, err.Text()});
      continue;
    }
    // A missing player configuration does not skip the member: its lists are still checked, so one
    // run reports both kinds of problem.
    if (auto [path, confErr] = SharedPreflightSources().ConfigurationPath(group.Gid, "p", ""); confErr) {
      block({"OFFLINE ⛔️️ group: unexisting player configuration"});
    }
    auto [lists, listsErr] = SharedPublicRuntime().ListsForGroup(group);
    if (listsErr) {
      block({"OFFLINE ⛔️️ group:", group.Gid, group.Name, "error:", listsErr.Text()});
      continue;
    }
    if (lists.empty()) {
      block({"OFFLINE ⛔️ no list found for the group", group.Gid});
      continue;
    }
    for (const auto& list : lists) {
      auto [paths, pathsErr] = list.ExistingNormalizedMediasRelativePaths();
      if (pathsErr) {
        block({"OFFLINE ⛔️ list", list.Name, "(", list.Access, ") error:", pathsErr.Text()});
        continue;
      }
      // The total counts every track of the list, while the paths cover only the normalized media
      // found, so missing media lower the ratio.
      int64_t total = static_cast<int64_t>(list.Tracks.size());
      int64_t valid = 0;
      for (const auto& path : paths) {
        // A file below the size limit counts as missing even though its path exists.
        if (!FileIsTooSmall(RepositoryPath + path)) valid++;
      }
      // Three quarters of the tracks must be usable, rounded down by the integer division: 10
      // tracks give 750 / 100 = 7, so 7 valid files pass and 6 block. An empty list requires 0 and
      // passes, as does a list of one track.
      int64_t required = total * 75 / 100;
      if (valid < required) {
        block({"OFFLINE ⛔️️ list", list.Name, "(", list.Access, ") we have found:", std::to_string(valid),
               " tracks files. We require at least ", std::to_string(required), "/", std::to_string(total)});
      }
    }
  }
  return blocking;
}

}  // namespace zelvoh::service
