/*
 * Gives the subsystems placeholder routers and carries out startup steps: loading accounts and
 * strings, journaling the start, and preparing folders. A folder that cannot be created ends the
 * process, while a tmp folder that cannot be removed is only logged. The start is journaled under
 * a built-in identity, since no request stands behind it.
 */
#include "service/service.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/version.h"
#include "com/lists/transactions_storage.h"
#include "com/web/responders.h"

namespace zelvoh::service {

using namespace zelvoh::com;

// No route is registered on the router, so requests fall through to NotFound. The name is captured
// by copy because the handler outlives this call.
std::shared_ptr<http::Router> NewAbsentHandler(const std::string& name) {
  auto router = std::make_shared<http::Router>();
  router->NotFound = [name](http::ResponseWriter& w, http::Request& r) {
    RespondMessage(w, r, "The \"" + name + "\" endpoints are not available in this build", 404);
  };
  return router;
}

// The arguments are not used; each subsystem gets a separate router whose 404 message carries its
// own name.
void Zelvo::RegisterHandlers(const std::vector<std::string>&, const std::vector<std::string>&,
                             const std::vector<std::string>&, const std::string&) {
  Authorities = NewAbsentHandler("authorities");
  proofs = NewAbsentHandler("proofs");
  Static = NewAbsentHandler("static");
  Stocks = NewAbsentHandler("stocks");
  Fleets = NewAbsentHandler("fleets");
  Dynamic = NewAbsentHandler("dynamic");
  sites = NewAbsentHandler("sites");
  debian = NewAbsentHandler("debian");
}

namespace {

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// When serving, the first failure exits with status 1; in helper mode the failures are collected
// and returned. The member check comes last because it reads the accounts loaded at the top.
std::vector<std::string> Zelvo::Preflight(const std::string&, bool helperMode) {
  std::vector<std::string> blocking;
  // Parts are stored as separate entries but logged as one line, so a message of three parts adds
  // three entries to the result.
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

  Log("Loading account data.");
  auto start = std::chrono::steady_clock::now();
  if (Error err = UnsafeLoadAllTheAccounts(true)) {
    block({"⛔️ ACL DATA LOADING ERROR: " + err.Text() + " ☠️💀☠️💀☠️💀️"});
  }
  Log("Accounts Data loading duration:", MillisSince(start), "ms");

  Log("Preparing for localization.");
  std::vector<Locale> locales;
  for (const char* l : {"en_US", "fr_FR", "it_IT", "es_ES"}) locales.push_back(Locale(l));
  if (Error err = LoadFromStringsFiles({"main", "support"}, locales)) {
    block({"⛔️ LoadFromStringsFiles  did fail:", err.Text(), "☠️💀☠️💀☠️💀️"});
  }

  if (helperMode) {
    auto members = SharedAccountStorage().GetAllMembers();
    if (members.empty()) {
      block({"OFFLINE ⛔️ Helper does not have any member ☠️💀☠️💀☠️💀️"});
      return blocking;
    }
    for (const auto& member : members) {
      // A deactivated member is skipped, so a group that cannot be found for it does not block.
      if (member.Deactivated) continue;
      auto [group, err] = SharedAccountStorage().GetGroup(member.Gid);
      if (err) block({"OFFLINE ⛔️️ member:", member.Mid, "gid:", member.Gid, err.Text()});
    }
  }
  return blocking;
}

// The member id comes from the deployment settings and stays empty when none is set. The remaining
// fields are fixed placeholders, as there is no client or host to describe.
Sec SystemAdministratorSec() {
  std::string superAdmin = DeploymentSettingOr(settings::SuperAdminMid, "");
  Sec sec;
  sec.Payload = TokenPayload{"0.super.admin", superAdmin, ""};
  sec.ReqAcctId = "0.super";
  sec.ReqGid = "0.super.admin";
  sec.ReqEid = "";
  sec.ReqDid = "";
  sec.ReqMid = superAdmin;
  sec.UserAgent = "N/A";
  sec.RemoteAddr = "0";
  sec.Host = "N/A";
  return sec;
}

// The uid, type and version are set before EndTransaction, which receives the filled transaction
// and whose error goes back to the caller.
Error Zelvo::StartTransaction() {
  auto& journal = SharedTransactionStorage();
  Transaction t = journal.BeginTransaction(TransactionsNatures.DidStart, SystemAdministratorSec());
  t.ObjectUID = "start";
  t.TypeOfObject = "Origin";
  t.AddDetail("version", CurrentVersion);
  return journal.EndTransaction(t);
}

void Zelvo::CreateConf(const std::string& confPath) {
  std::string path = Expand(confPath);
  // An existing folder is left as it is, so a restart does not replace the configuration already
  // in it.
  if (DirExists(path)) return;
  Log("Creating the coders.");
  if (Error err = CreateConfigurationFolder(path)) {
    Log(err.Text());
    std::exit(1);
  }
}

void Zelvo::CreateRepository(const std::string& repositoryPath) {
  std::string path = Expand(repositoryPath);
  if (DirExists(path)) return;
  if (Error err = FS().MkdirAll(path, 0777)) {
    Log(err.Text());
    std::exit(1);
  }
}

// Empties the folder by removing and recreating it. When it does not exist, nothing is created. A
// failed removal lets startup go on, but a failed recreation exits, because the folder is gone by
// then.
void Zelvo::CleanRepositoryTmpFolder(const std::string& repositoryPath) {
  Log("Clean tmp folder");
  std::string path = Expand(repositoryPath + "/tmp");
  if (!DirExists(path)) return;
  if (Error err = FS().RemoveAll(path)) {
    Log("️⛔️ MAJOR ERROR on tmp folder cleaning", err.Text());
    return;
  }
  if (Error err = FS().MkdirAll(path, 0777)) {
    Log(err.Text());
    std::exit(1);
  }
}

// Returns the absolute path with "." and ".." resolved by text alone, so "/a/b/../c" gives "/a/c"
// without following links. The error must be read together with the path, since both can be set.
Result<std::string> VerifyPath(const std::string& path) {
  std::string expanded = Expand(path);
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(expanded, ec).lexically_normal().string();
  if (ec) return {std::string(), Error(ec.message())};
  auto [info, err] = FS().Stat(expanded);
  if (err) {
    // When Stat fails, an empty path means the target was not found, while a filled one means it
    // exists but could not be examined. exists also answers false when it fails itself, which
    // gives the empty path too.
    if (!std::filesystem::exists(expanded, ec)) return {std::string(), err};
    return {absolute, err};
  }
  return {absolute, Error()};
}

}  // namespace zelvoh::service
