// The helper's request entry: failure guard, no-cache headers, the language file, then
// dispatch by the first path component, online to the central service and off-line to
// the handlers built on local data.
#include <cstdio>
#include <cstdlib>

#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/token.h"
#include "com/core/utils.h"
#include "com/web/request_log.h"
#include "com/web/responders.h"
#include "com/web/route_rights.h"
#include "com/web/sec_context.h"
#include "com/web/write_budget.h"
#include "com/web/access_gates.h"
#include "com/web/write_room.h"
#include "authorities/handler.h"
#include "authorities/route_bodies.h"
#include "fleets/handler.h"
#include "fleets/route_bodies.h"
#include "helper/helper.h"
#include "helper/local_gate.h"
#include "http/request.h"
#include "http/serve_file.h"
#include "http/upstream.h"
#include "http/url.h"
#include "http/work_pool.h"

namespace zelvoh::helper {

using namespace zelvoh::com;

std::string LogsFolderPath() {
  const char* profile = std::getenv("USERPROFILE");
  if (profile != nullptr) return Expand(std::string(profile) + "/AppData/Roaming/Orvanta/logs");
  // Without a Windows profile the player keeps its logs in the home folder.
  const char* home = std::getenv("HOME");
  return Expand(std::string(home != nullptr ? home : "") + "/.orvanta/logs");
}

void Helper::guardedFailure(http::ResponseWriter& w, http::Request& r, const std::string& what) {
  if (w.Status() == 0) w.WriteHeader(500);
  logOnPanic(what, r);
}

void Helper::runPooled(http::WorkPool& pool, http::ResponseWriter& w, http::Request& r, std::function<void()> work) {
  http::RunOn(pool, w, r, [this, &w, &r, work = std::move(work)] { runGuarded(w, r, work); });
}

// Who may call each of the helper's own routes (the entry lets only this machine reach
// "/locally" and "/synchronize") and what each stores. A synchronisation stores no record
// of its own: it deletes first when room is short, and each download fails on its own.
constexpr com::RouteRight kHelperRights[] = {
    {"DELETE", "/synchronize/download", Callers::Anyone},
    {"POST", "/synchronize/local/:Gid-Did-Mid/:LoopCounter", Callers::Anyone},
    {"GET", "/synchronize/local/download/stats", Callers::Anyone},
    {"GET", "/reachable", Callers::Anyone},
    {"GET", "/locally/proxies/are/reachable", Callers::Anyone},
    // Saved beside the configuration, off the repository; a failed save is only logged.
    {"POST", "/locally/consign/context", Callers::Anyone},
    {"GET", "/locally/current/infos/:Category/:ProofSize", Callers::Anyone},
    {"GET", "/locally/flavour", Callers::Anyone},
    {"POST", "/locally/kill/me/softly", Callers::Anyone},
    {"GET", "/locally/disk/stat", Callers::Anyone},
    {"POST", "/locally/daily/proof", Callers::Anyone},
    {"POST", "/locally/cleanup/:Base64DataFolderPath", Callers::Anyone},
    {"POST", "/locally/add/package/:Base64AbsolutePath", Callers::Anyone, Stores::Records},
    // Commits the account, its groups, the member, ensembles and devices it receives.
    {"POST", "/locally/associate/:Locale", Callers::Anyone, Stores::Records},
    {"POST", "/locally/get/offline/data", Callers::Anyone, Stores::Records, "packs the off-line data in the repository"},
    {"GET", "/locally/get/member", Callers::Anyone},
    {"GET", "/cache/avoided/recently/*RelativePath", Callers::Anyone},
    {"GET", "/locally/can/perform/offline", Callers::Anyone},
    {"GET", "/locally/is/performing/offline", Callers::Anyone},
    {"GET", "/locally/short-hash/from/:EncodedTargets/:EncodedChain", Callers::Anyone},
};

com::RouteRights Helper::Rights() { return kHelperRights; }

void Helper::configureRouter() {
  auto& r = helperRouter;
  r.BeforeHandle = RoomGuard(Rights());
  r.SetHeadCheck(TokenRefusedAtHead(Rights()));
  // A route that reads a body declares its limit where it is registered; the others take a small one.
  r.SetUndeclaredBodyRule(http::NoBodyRule());
  // Routes that call the central service or work long on the disk run on a pool of
  // their kind; the route parameters are copied, the router's go with its call.
  auto on = [this](http::WorkPool& pool, http::Handle handle) {
    return [this, &pool, handle = std::move(handle)](http::ResponseWriter& w, http::Request& req, const http::Params& p) {
      runPooled(pool, w, req, [handle, &w, &req, p] { handle(w, req, p); });
    };
  };
  r.Handle(
      "DELETE", "/synchronize/download",
      [this](http::ResponseWriter& w, http::Request& req, const http::Params&) { purgeLocalFile(w, req); },
      http::BodyRule{.Limit = fleets::PathListBodyLimit});
  r.POST("/synchronize/local/:Gid-Did-Mid/:LoopCounter",
         [this](http::ResponseWriter& w, http::Request& req, const http::Params& p) {
           synchronizeLocal(w, req, p.ByName("Gid-Did-Mid"), p.ByName("LoopCounter"));
         });
  r.GET("/synchronize/local/download/stats",
        [this](http::ResponseWriter& w, http::Request& req, const http::Params&) { downloadStats(w, req); });
  r.GET("/reachable", [this](http::ResponseWriter& w, http::Request& req, const http::Params&) {
    if (!online) {
      RespondStatus(w, req, 200);
      return;
    }
    proxiesAreReachable(w, req);
  });
  r.GET("/locally/proxies/are/reachable", [this](http::ResponseWriter& w, http::Request& req, const http::Params&) {
    proxiesAreReachable(w, req);
  });
  r.POST(
      "/locally/consign/context",
      [this](http::ResponseWriter& w, http::Request& req, const http::Params&) { consignContext(w, req); },
      http::BodyRule{.Limit = fleets::ReportBodyLimit});
  r.GET("/locally/current/infos/:Category/:ProofSize",
        on(centralCalls_, [this](http::ResponseWriter& w, http::Request& req, const http::Params& p) {
          infosHandler(w, req, p.ByName("Category"), p.ByName("ProofSize"));
        }));
  r.GET("/locally/flavour", [this](http::ResponseWriter& w, http::Request& req, const http::Params&) { flavour(w, req); });
  r.POST("/locally/kill/me/softly",
         [this](http::ResponseWriter& w, http::Request& req, const http::Params&) { killMeSoftly(w, req); });
  r.GET("/locally/disk/stat", [this](http::ResponseWriter& w, http::Request& req, const http::Params&) { diskStat(w, req); });
  r.POST("/locally/daily/proof", on(centralCalls_, [this](http::ResponseWriter& w, http::Request& req,
                                                          const http::Params&) { dailyProofsHandler(w, req); }));
  r.POST("/locally/cleanup/:Base64DataFolderPath",
         on(diskWork_, [this](http::ResponseWriter& w, http::Request& req, const http::Params& p) {
           cleanup(w, req, p.ByName("Base64DataFolderPath"));
         }));
  r.POST("/locally/add/package/:Base64AbsolutePath",
         on(diskWork_, [this](http::ResponseWriter& w, http::Request& req, const http::Params& p) {
           addPackage(w, req, p.ByName("Base64AbsolutePath"));
         }));
  // The association record goes on to the central service's route, which takes no more.
  r.POST("/locally/associate/:Locale",
         on(centralCalls_, [this](http::ResponseWriter& w, http::Request& req, const http::Params& p) {
           associate(w, req, p.ByName("Locale"));
         }),
         http::BodyRule{.Limit = authorities::AssociationBodyLimit});
  r.POST("/locally/get/offline/data",
         on(centralCalls_, [this](http::ResponseWriter& w, http::Request& req, const http::Params&) {
           collectAndUploadOffLineData(w, req);
         }));
  r.GET("/locally/get/member", [this](http::ResponseWriter& w, http::Request& req, const http::Params&) { getMember(w, req); });
  r.GET("/cache/avoided/recently/*RelativePath", [this](http::ResponseWriter& w, http::Request& req,
                                                        const http::Params& p) {
    haveBeenAvoidedRecently(w, req, p.ByName("RelativePath"));
  });
  r.GET("/locally/can/perform/offline", [this](http::ResponseWriter& w, http::Request& req, const http::Params&) {
    nlohmann::ordered_json answer = {{"can", canCommuteOffLine.load()}, {"messages", nullptr}};
    if (!preflightBlockingMessages.empty()) answer["messages"] = preflightBlockingMessages;
    RespondJsonEncodedObject(w, req, answer, 200);
  });
  r.GET("/locally/is/performing/offline", [this](http::ResponseWriter& w, http::Request& req, const http::Params&) {
    RespondJsonEncodedObject(w, req, nlohmann::ordered_json{{"offline", !online}}, 200);
  });
  r.GET("/locally/short-hash/from/:EncodedTargets/:EncodedChain",
        [this](http::ResponseWriter& w, http::Request& req, const http::Params& p) {
          getShortHash(w, req, p.ByName("EncodedTargets"), p.ByName("EncodedChain"));
        });
}

void Helper::proxiesAreReachable(http::ResponseWriter& w, http::Request& r) {
  auto main = ProxyClient();
  auto stocks = StocksProxyClient();
  // The probes run on this I/O thread's loop while the exchange is parked; where the
  // exchange cannot be parked they are made here, before the handler returns.
  auto hold = w.Park();
  auto cancel = hold ? CancelWhenClientGoes(w) : nullptr;
  auto probe = [cancel](const auto& client, std::function<void(bool)> done) {
    if (cancel) return client->IsReachableAsync(std::move(done), cancel);
    done(client->IsReachable());
  };
  auto answer = [this, &w, &r, hold](bool mainReachable, bool overall) {
    runGuarded(w, r, [&] {
      if (overall) {
        RespondStatus(w, r, 200);
        return;
      }
      auto flag = [](bool b) { return b ? "true" : "false"; };
      RespondMessage(w, r,
                     ProxyHost() + " isReachable: " + flag(mainReachable) + ", " + StocksProxyHost() +
                         " isReachable: " + flag(overall),
                     412);
    });
  };
  if (main == nullptr) return answer(false, false);
  probe(main, [main, stocks, answer, probe](bool mainReachable) {
    if (!mainReachable || stocks == nullptr || stocks->Destination == main->Destination) {
      return answer(mainReachable, mainReachable);
    }
    probe(stocks, [answer](bool stocksReachable) { answer(true, stocksReachable); });
  });
}

void Helper::logOnPanic(const std::string& what, const http::Request& r) {
  LogFailure(what, r);
  // Appended only when the file exists: the player creates it when it wants the record.
  // Escaped as the logger escapes its lines: the path comes from the client.
  (void)AppendBytes(com::EscapeControls(what + " " + r.Method + " " + com::TokensHidden(r.Path)) + "\n",
                    LogsFolderPath() + "/panic.log");
}

namespace {

// The roots the helper answers itself while online; the others go on to the service.
bool helperOwnRoot(std::string_view root) {
  return root == "cache" || root == "locally" || root == "reachable" || root == "synchronize";
}

// Where a request goes off-line, by its root.
enum class offlineTarget { pages, fleets, pAndAssets, stocks, authorities, helperRoutes, version, disabled };

offlineTarget offlineTargetOf(std::string_view root, std::string_view path) {
  // Besides the page roots, the shipped pages link to the sign-out, the installation
  // guide, the activation of an auto-connection link and the site root: those work
  // off-line too (the sign-out calls this helper's own API).
  if (root == "c" || root == "d" || root == "e" || root == "i" || root == "r" || root == "v" ||
      root == "connect" || root == "auto-connect" || root == "disconnect" || root == "installation" ||
      root == "activate" || path == "/") {
    return offlineTarget::pages;
  }
  if (root == "s" || root == "fleets") return offlineTarget::fleets;
  if (root == "p" || root == "assets") return offlineTarget::pAndAssets;
  if (root == "stocks") return offlineTarget::stocks;
  if (root == "authorities") return offlineTarget::authorities;
  if (root == "locally" || root == "reachable") return offlineTarget::helperRoutes;
  if (root == "version") return offlineTarget::version;
  return offlineTarget::disabled;
}

}  // namespace

Helper::beforeDispatch Helper::answerBeforeDispatch(const http::Request& r) const {
  const std::string root = RootComponent(r);
  if ((root == "locally" || root == "synchronize") && !IsLocalRequest(r, listenPort)) return beforeDispatch::localOnly;
  if (!IsOwnHost(r, hosts, listenPort)) return beforeDispatch::misdirected;
  if (!online && offlineTargetOf(root, r.Path) == offlineTarget::disabled) return beforeDispatch::disabled;
  return beforeDispatch::none;
}

bool Helper::answeredBeforeDispatch(http::ResponseWriter& w, http::Request& r) const {
  switch (answerBeforeDispatch(r)) {
    case beforeDispatch::none:
      return false;
    case beforeDispatch::localOnly:
      RespondMessage(w, r, "Local requests only", 403);
      return true;
    case beforeDispatch::misdirected:
      http::HttpError(w, "Misdirected Request", 421);
      return true;
    case beforeDispatch::disabled:
      RespondMessage(w, r, "Endpoints \"/" + RootComponent(r) + "/\" are disabled", 410);
      return true;
  }
  return false;
}

http::BodySpool Helper::BodySpoolOfRepository(std::shared_ptr<com::SpooledBody> spooled) {
  // Unnamed files in the repository's own temporary folder, on its disk, written as any
  // other file of the repository: refused below the floor of free space, and beyond what
  // the upload shares and its account's bodies under way allow (429).
  return http::BodySpool{
      .Open = [spooled](int64_t declared, bool spill) -> Result<int> {
        if (Error err = spooled->Open(declared, spill)) return {-1, err};
        auto [file, err] = OpenUnnamedForWriting(RepositoryPath + "/tmp", declared > 0 ? uint64_t(declared) : 0);
        if (err) return {-1, err};
        return {file.Release(), Error()};
      },
      .Room =
          [spooled](uint64_t more) {
            if (Error err = spooled->Grow(more)) return err;
            return CheckRepositoryRoomFor(more);
          },
      .Wait = [spooled] { return spooled->Wait(); },
      .Ended = [spooled](uint64_t size) { spooled->Ended(size); },
      .Refused = &com::RespondUploadRefused,
  };
}

http::BodyRule Helper::bodyRuleFor(const http::Request& r) const {
  if (online && !helperOwnRoot(RootComponent(r))) {
    return http::BodyRule{.Limit = uint64_t(INT64_MAX), .Time = {}, .Stream = true, .LastSteps = &lastStepsAtHead};
  }
  // A path no route takes reads no body.
  http::BodyRule rule = http::DeclaredBodyRule(r).value_or(http::NoBodyRule());
  // Whom the body is for is decided here once, from the head alone: the member a token of
  // the head opens for, as the gates take it, or nobody. Nobody's body is small and stays
  // in memory; a member's draws on its share, is held to the route's limit, and a large
  // one goes to the repository's disk only once the route's gate let the caller in, while
  // the upload share of whom the route names (its device, or the member) holds a byte and
  // it fits above the floor beside its account's other bodies under way. A body that may go
  // to disk opens the request's write budget at its head, so that what it brings in is the
  // request's upload, whatever the route then answers. Its declared length is never billed.
  auto admission = std::make_shared<http::BodyAdmission>();
  auto [member, unadmitted] = MemberAdmittedAtHead(r);
  std::shared_ptr<com::SpooledBody> spooled;
  if (!unadmitted) {
    admission->Holder = member.GidMidString();
    spooled = std::make_shared<com::SpooledBody>(member, rule.RoomFactor);
    admission->Spool = BodySpoolOfRepository(spooled);
  }
  rule.Admission = admission;
  auto gateAtHead = std::move(rule.GateAtHead);
  // The helper's own answers come first, in their order; what the routes' gates make of
  // the caller is left to them, with the body the admission bounds.
  rule.Admit = [this, admission, spooled, gateAtHead](http::ResponseWriter& w, http::Request& req) {
    if (answerBeforeDispatch(req) != beforeDispatch::none) {
      entrySteps(w, req);
      return answeredBeforeDispatch(w, req);
    }
    // A path that climbs out of its folder is answered before its gate, its body unread.
    if (http::HasDotDotSegment(req.Path)) {
      entrySteps(w, req);
      return http::RefusedDotDotPath(w, req);
    }
    // A small body stays in memory, and one beyond the route's limit is refused unread.
    if (admission->Holder.empty() || (req.ContentLength >= 0 && (uint64_t(req.ContentLength) <= http::kInMemoryBody ||
                                                                 uint64_t(req.ContentLength) > req.BodyLimit()))) {
      return false;
    }
    // The request's budget, open before its body is taken in, is the one its handler
    // writes within and its gate bills. The route's gate is asked in it now, so that a
    // caller it refuses stores nothing (its answer goes out and its body is drained), and
    // so that whom it names (a player's route: its device) pays the upload. Nothing is
    // billed here: the gate bills the request once its body came, as it bills any other.
    ServeWithinWriteBudget(w, req, [&] {
      if (gateAtHead && com::AskedAtHead([&] { return gateAtHead(w, req); })) return;
      admission->Budget = http::HeldWriteCounter();
      spooled->BillTo(admission->Budget);
      admission->Payer = spooled->Payer();
    });
    return w.Status() != 0;
  };
  rule.LastSteps = &lastStepsAtHead;
  return rule;
}

void Helper::entrySteps(http::ResponseWriter& w, http::Request& r) {
  LogRequestIfNecessary(r);
  WipeOutCacheHeader(w, r);
}

void Helper::lastStepsAtHead(http::ResponseWriter& w, http::Request& r) {
  entrySteps(w, r);
  // The roots whose every answer carries the cross-origin headers carry them here too, so
  // that a page of another origin reads the refusal.
  switch (offlineTargetOf(RootComponent(r), r.Path)) {
    case offlineTarget::authorities:
      return authorities::Handler::WriteEntryHeaders(w, r);
    case offlineTarget::fleets:
      return fleets::Handler::WriteEntryHeaders(w, r);
    default:
      return;
  }
}

void Helper::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Every route, the helper's own and the service's it answers off-line, is served within
  // the budget of whom its gate accepts.
  runGuarded(w, r, [&] { ServeWithinWriteBudget(w, r, [&] { dispatch(w, r); }); });
}

void Helper::dispatch(http::ResponseWriter& w, http::Request& r) {
  entrySteps(w, r);
  if (answeredBeforeDispatch(w, r)) return;
  if (r.Path == "/assets/lang/app-lang.json") {
    serveLangFile(w, r);
    return;
  }
  std::string root = RootComponent(r);
  if (online) {
    if (helperOwnRoot(root)) {
      helperRouter.ServeHTTP(w, r);
    } else if (root == "stocks") {
      handleStocks(w, r);
    } else if (root == "authorities") {
      handleAuthorities(w, r);
    } else {
      handleWithProxy(w, r);
    }
    return;
  }
  switch (offlineTargetOf(root, r.Path)) {
    case offlineTarget::pages:
      return Dynamic(w, r);
    case offlineTarget::fleets:
      return Fleets(w, r);
    case offlineTarget::pAndAssets:
      return handlePAndAssets(root, w, r);
    case offlineTarget::stocks:
      return handleStocks(w, r);
    case offlineTarget::authorities:
      return Authorities(w, r);
    case offlineTarget::helperRoutes:
      return helperRouter.ServeHTTP(w, r);
    case offlineTarget::version:
      return GetVersion(w, r);
    case offlineTarget::disabled:
      return;  // answered before the dispatch
  }
}

}  // namespace zelvoh::helper
