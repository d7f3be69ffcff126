// The service's request entry: host redirections, the public sites, then dispatch by the
// first path component.
#include "com/core/log.h"
#include "com/core/strings.h"
#include "com/core/token.h"
#include "com/core/utils.h"
#include "com/web/access_gates.h"
#include "com/web/request_log.h"
#include "com/web/responders.h"
#include "com/web/route_rights.h"
#include "com/web/write_budget.h"
#include "service/published_vars.h"
#include "service/zelvo.h"

namespace zelvoh::service {

using namespace zelvoh::com;

namespace {

std::string WithoutWww(std::string host) {
  for (auto at = host.find("www."); at != std::string::npos; at = host.find("www.")) host.erase(at, 4);
  return host;
}

// Runtime diagnostics, for internal members only. Runtime profiles have no equivalent
// here; the published variables are answered under "/debug/vars".
void Debug(http::ResponseWriter& w, http::Request& r) {
  // Its own refusal is an empty 403, so it takes the gate's verdict and answers itself.
  auto [sec, err, status] = MemberIsInternal(w, r, http::Params());
  if (err) {
    RespondStatus(w, r, 403);
    return;
  }
  if (r.Path == "/debug/vars") {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(PublishedVars().dump(1, '\t'));
    return;
  }
  http::NotFound(w, r);
}

}  // namespace

// The service's own roots, answered by ServeDirectlyHTTP below rather than by a router.
constexpr com::RouteRight kRootRights[] = {
    {"GET", "/version", Callers::Anyone},
    {"GET", "/reachable", Callers::Anyone},
    {"GET", "/debug/vars", Callers::Internal},
};

com::RouteRights ServiceRootRights() { return kRootRights; }

void Zelvo::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  LogRequestIfNecessary(r);
  ServeDirectlyHTTP(w, r);
}

void Zelvo::LogFailure(const std::string& what, const http::Request& r) { Log(what, r.Method + " " + TokensHidden(r.Path)); }

void Zelvo::ServeDirectlyHTTP(http::ResponseWriter& w, http::Request& r) {
  Guarded(
      // Every router serves within the budget of whom its gate accepts: no requester,
      // whatever route it writes through, fills the disk for the others.
      [&] { ServeWithinWriteBudget(w, r, [&] { dispatch(w, r); }); },
      [&](const std::string& what) {
        LogFailure(what, r);
        // A request broken off before its answer began is not answered as a success.
        if (w.Status() == 0) RespondStatus(w, r, 500);
      });
}

void Zelvo::dispatch(http::ResponseWriter& w, http::Request& r) {
  std::string requestHost = WithoutWww(r.Host);
  const std::string& path = r.Path;
  bool index = path.empty() || path == "/";
  bool sitePath = index || HasPrefix(path, "/p/") || HasPrefix(path, "/static/") || HasPrefix(path, "/api/");
  if (auto redirection = sites.Redirections.find(requestHost); redirection != sites.Redirections.end()) {
    http::Redirect(w, r, "https://" + redirection->second, 301);
    return;
  }
  for (const auto& site : sites.SitesList) {
    if (site == requestHost && sitePath) {
      sites.Handler(w, r);
      return;
    }
  }
  std::string root = RootComponent(r);
  if (root == "s" || root == "fleets") {
    Fleets(w, r);
  } else if (root.size() == 1) {
    Dynamic(w, r);
  } else if (root == "proofs") {
    proofs(w, r);
  } else if (root == "stocks" || root == "repository") {
    Stocks(w, r);
  } else if (root == "assets") {
    Static(w, r);
  } else if (root == "debian" || root == "debian-security") {
    debian(w, r);
  } else if (root == "authorities") {
    Authorities(w, r);
  } else if (root == "version") {
    GetVersion(w, r);
  } else if (root == "reachable") {
    Reachable(w, r);
  } else if (root == "debug") {
    Debug(w, r);
  } else {
    // "connect", "install", "duplicate", "auto-connect" and every root nobody else claims.
    Dynamic(w, r);
  }
}

}  // namespace zelvoh::service
