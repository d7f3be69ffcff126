#pragma once
// The service object: the handlers of every subsystem, the data preflight run before
// serving, and the folder operations of start-up.
#include <memory>
#include <string>
#include <vector>

#include "com/core/error.h"
#include "com/core/sec.h"
#include "http/router.h"

namespace zelvoh::service {

// A handler whose subsystem is not part of this build: every path answers 404 with
// a JSON message naming it, so the dispatch above it is already complete.
std::shared_ptr<http::Router> NewAbsentHandler(const std::string& name);

struct Zelvo {
  std::shared_ptr<http::Router> Authorities, proofs, Static, Stocks, Fleets, Dynamic, sites, debian;
  std::shared_ptr<http::Router> router;

  // Builds every handler, in dependency order.
  void RegisterHandlers(const std::vector<std::string>& sitesList, const std::vector<std::string>& sitesMap,
                        const std::vector<std::string>& redirections, const std::string& userPageUrl);
  // Loads the data and returns the messages that block off-line serving. Outside helper
  // mode the first blocking message ends the process.
  std::vector<std::string> Preflight(const std::string& confPath, bool helperMode);

  // Opens the process's journal with its "DidStart" record.
  Error StartTransaction();

  // Creates a missing configuration folder with three fresh key files; fatal on failure.
  void CreateConf(const std::string& confPath);
  // Creates a missing repository folder; fatal on failure.
  void CreateRepository(const std::string& repositoryPath);
  void CleanRepositoryTmpFolder(const std::string& repositoryPath);
};

// The built-in context of the system administrator, on whose behalf the process records
// its own transactions.
com::Sec SystemAdministratorSec();

// The absolute form of the path and whether it exists (see the source for the cases).
Result<std::string> VerifyPath(const std::string& path);

}  // namespace zelvoh::service
