/*
 * Wires the request handlers into the service object and does the start-up work on folders and the
 * journal. Registration stores one callable per subsystem, which the dispatch later picks by path,
 * so it has to come before the first request. The folder operations expand the path they are
 * given, then act or return according to whether the folder is there; failing to create one ends
 * the process.
 */
#include "service/zelvo.h"

#include <cstdlib>
#include <filesystem>

#include "authorities/handler.h"
#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/version.h"
#include "com/lists/transactions_storage.h"
#include "fleets/handler.h"
#include "fleets/proofs.h"
#include "pages/handler.h"
#include "service/sites.h"
#include "stocks/handler.h"

namespace zelvoh::service {

using namespace zelvoh::com;

void Zelvo::RegisterHandlers(const std::vector<std::string>& sitesList, const std::map<std::string, std::string>& sitesMap,
                             const std::map<std::string, std::string>& redirections, const std::string& userPageUrl) {
  // The subsystems above the service replace these as they are built, in this order.
  {
    std::shared_ptr<authorities::Handler> handler = authorities::NewHandler();
    Authorities = [handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); };
  }
  {
    std::shared_ptr<fleets::ProofsHandler> handler = fleets::NewProofsHandler();
    proofs = [handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); };
  }
  Static = NewStaticHandler();
  {
    std::shared_ptr<stocks::Handler> handler = stocks::NewHandler();
    Stocks = [handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); };
  }
  {
    // The handler lives as long as the function that serves through it.
    std::shared_ptr<fleets::Handler> handler = fleets::NewHandler();
    Fleets = [handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); };
  }
  {
    // Also the process's page messenger from here on.
    std::shared_ptr<pages::Handler> handler = pages::NewHandler();
    Dynamic = [handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); };
  }
  sites = NewSitesHandler(sitesList, sitesMap, redirections, userPageUrl);
  debian = NewPackageSource();
}

// The member id comes from the deployment settings and goes into both the payload and ReqMid, so
// the two agree; without the setting both are empty. The remaining fields are fixed texts, since
// no request stands behind this context.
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

Error Zelvo::StartTransaction() {
  auto& journal = SharedTransactionStorage();
  // The record is filled in between BeginTransaction and EndTransaction, whose error goes back to
  // the caller instead of ending the process here.
  Transaction t = journal.BeginTransaction(TransactionsNatures.DidStart, SystemAdministratorSec());
  t.ObjectUID = "start";
  t.TypeOfObject = "Origin";
  t.AddDetail("version", CurrentVersion);
  return journal.EndTransaction(t);
}

void Zelvo::CreateConf(const std::string& confPath) {
  std::string path = Expand(confPath);
  // The folder's presence alone decides: once it exists no key file is looked at, so a restart
  // does not replace keys already in use.
  if (DirExists(path)) return;
  // The folder holds the installation's key sets: its owner alone may enter it.
  if (Error err = FS().MkdirAll(path, 0700)) Fatal(err.Text());
  Log("Creating the coders.");
  for (const char* name : {"/.coder.durable", "/.coder", "/.coder.previous"}) {
    // A new coder is made on each turn, so the three files do not share one key.
    auto [coder, err] = NewRandomCoder();
    if (err) Fatal(err.Text());
    // Written 0600, readable by the owner only.
    if (Error saveErr = SaveCoder(coder, path + name)) Fatal(saveErr.Text());
  }
}

void Zelvo::CreateRepository(const std::string& repositoryPath) {
  std::string path = Expand(repositoryPath);
  if (DirExists(path)) return;
  if (Error err = FS().MkdirAll(path, 0777)) Fatal(err.Text());
}

void Zelvo::CleanRepositoryTmpFolder(const std::string& repositoryPath) {
  Log("Clean tmp folder");
  std::string path = Expand(repositoryPath + "/tmp");
  if (!DirExists(path)) return;
  // The whole folder goes, including the scaled pictures cached under "/tmp/artworks", which are
  // made again on request. A failed removal is logged and start-up goes on with what is left,
  // whereas failing to recreate the folder is fatal.
  if (Error err = FS().RemoveAll(path)) {
    Log("\xEF\xB8\x8F⛔️ MAJOR ERROR on tmp folder cleaning", err.Text());
    return;
  }
  if (Error err = FS().MkdirAll(path, 0777)) Fatal(err.Text());
}

Result<std::string> VerifyPath(const std::string& path) {
  std::string expanded = Expand(path);
  std::error_code ec;
  // Normalizing works on the text alone: "/a/./b/../c" becomes "/a/c" without following links.
  std::string absolute = std::filesystem::absolute(expanded, ec).lexically_normal().string();
  if (ec) return {std::string(), Error(ec.message())};
  auto [info, err] = FS().Stat(expanded);
  if (err) {
    // Stat's error is the one returned in both cases; ec is passed only to keep exists from
    // throwing.
    if (!std::filesystem::exists(expanded, ec)) return {std::string(), err};
    return {absolute, err};
  }
  return {absolute, Error()};
}

}  // namespace zelvoh::service
