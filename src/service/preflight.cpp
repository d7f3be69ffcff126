// The preflight: every piece of data is loaded before the first request, and in helper
// mode the checks that decide whether the installation can work off-line.
#include <chrono>
#include <cstdlib>

#include "com/accounts/account_storage.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/version.h"
#include "com/lists/lists_storage.h"
#include "com/lists/public_runtime.h"
#include "com/lists/universe.h"
#include "com/web/blocking_rules.h"
#include "service/preflight_sources.h"
#include "service/zelvo.h"

namespace zelvoh::service {

using namespace zelvoh::com;

namespace {

const char* const kSkulls = " ☠️💀☠️💀☠️💀️";

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::vector<std::string> Zelvo::Preflight(const std::string&, bool helperMode) {
  std::vector<std::string> blocking;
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

  if (!helperMode && !StartsWith(host, "http://localhost") &&
      !EndsWith(host, DeploymentSettingOr(settings::DeveloperMachine, "") + ":8080")) {
    const auto& v = CurrentVersion;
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

  Log("Loading Programs.");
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

  if (!helperMode) {
    Log("Loading the universes.");
    start = std::chrono::steady_clock::now();
    SharedUniversesStorage().LoadAllUniverses();
    Log("Universes loading duration:", MillisSince(start), "ms");
  }

  if (!helperMode) return blocking;
  auto members = SharedAccountStorage().GetAllMembers();
  if (members.empty()) {
    block({std::string("OFFLINE ⛔️ Helper does not have any member") + kSkulls});
    return blocking;
  }
  for (const auto& member : members) {
    if (member.Deactivated) continue;
    auto [group, err] = SharedAccountStorage().GetGroup(member.Gid);
    if (err) {
      block({"OFFLINE ⛔️️ member:", member.Mid, "gid:", member.Gid, err.Text()});
      continue;
    }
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
      // The media files of a list are found through the list media paths, which are not
      // part of this build yet: the list cannot be vouched for.
      block({"OFFLINE ⛔️ list", list.Name, "(", list.Access, ") error:", "list media paths are not available"});
    }
  }
  return blocking;
}

}  // namespace zelvoh::service
