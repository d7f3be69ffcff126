#pragma once
// The service object: every HTTP handler of the service, the data preflight run before
// serving, the journal's opening record, the folder operations of start-up and the
// service's own request entry (the service router).
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "com/core/error.h"
#include "channel/prometheus_metrics.h"
#include "com/core/sec.h"
#include "com/web/route_rights.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::service {

// The public sites: the hosts they answer, the hosts redirected elsewhere, and their router.
struct SitesHandler {
  std::vector<std::string> SitesList;
  std::map<std::string, std::string> Redirections;
  http::HandlerFunc Handler;
};

struct Zelvo {
  // The service's own address; empty in the local helper.
  std::string host;
  // Each handler sets its own headers and hands the request to its router or proxy.
  http::HandlerFunc Authorities, Fleets, proofs, Static, Stocks, Dynamic, debian;
  SitesHandler sites;
  // The member gauges, refreshed by StoreUserActivity.
  channel::PrometheusMetrics metrics;

  virtual ~Zelvo() = default;

  // Builds every handler, in dependency order.
  void RegisterHandlers(const std::vector<std::string>& sitesList, const std::map<std::string, std::string>& sitesMap,
                        const std::map<std::string, std::string>& redirections, const std::string& userPageUrl);
  // Loads the data and returns the messages that block off-line serving. Outside helper
  // mode the first blocking message ends the process.
  std::vector<std::string> Preflight(const std::string& confPath, bool helperMode);
  // Opens the process's journal with its "DidStart" record.
  Error StartTransaction();
  bool HostIsLocalhost() const { return host == "localhost"; }
  // Sets the member gauges from the member activities: recent hellos as active members,
  // members with a recorded activity as total.
  void StoreUserActivity();

  // Creates a missing configuration folder with three fresh key files; fatal on failure.
  void CreateConf(const std::string& confPath);
  // Creates a missing repository folder; fatal on failure.
  void CreateRepository(const std::string& repositoryPath);
  void CleanRepositoryTmpFolder(const std::string& repositoryPath);

  // The service router: request logging, then ServeDirectlyHTTP.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // Dispatch by host and first path component.
  void ServeDirectlyHTTP(http::ResponseWriter& w, http::Request& r);

  // Runs serve; a failure that escapes it ends the request there and its text goes to
  // onFailure. The request entries of the service and of the helper both stand on it.
  template <typename Serve, typename OnFailure>
  static void Guarded(Serve&& serve, OnFailure&& onFailure) {
    try {
      serve();
    } catch (const std::exception& e) {
      onFailure(std::string(e.what()));
    } catch (...) {
      onFailure(std::string("unknown failure"));
    }
  }
  // Logs a failure that broke off a request. The thrower's frame is gone once the
  // exception is caught: the request names the place.
  static void LogFailure(const std::string& what, const http::Request& r);

 private:
  // The dispatch itself, within the request's write budget.
  void dispatch(http::ResponseWriter& w, http::Request& r);
};

// Who may call the roots the service answers itself ("/version", "/debug/..."): the
// routers' rows are beside their registrations.
com::RouteRights ServiceRootRights();

// The built-in context of the system administrator, on whose behalf the process records
// its own transactions.
com::Sec SystemAdministratorSec();

// The absolute form of the path and whether it exists: a path that does not exist gives
// an empty text and the error; another examination error comes with the absolute path.
Result<std::string> VerifyPath(const std::string& path);

}  // namespace zelvoh::service
