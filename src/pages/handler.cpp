/*
 * Answers the member web pages: ServeHTTP checks the token cookie, sets headers common to the
 * pages and passes the request to a router filled once by registerRoutes. Routes for signed-in
 * members go through ConnectionControl, which sends a visitor without a usable token to the
 * connect page and otherwise hands the page body a Sec about the caller. Open pages, such as the
 * key page and the two scripts, skip that gate and gather what they need themselves. The routes
 * share the clock, the resolver and four work pools, so the pools must stop before the handler
 * goes away.
 */
#include "pages/handler.h"

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/accounts/member.h"
#include "com/core/coder.h"
#include "com/core/credentials.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/strings.h"
#include "com/core/utf8.h"
#include "com/core/token.h"
#include "com/web/access_gates.h"
#include "com/web/blocking_rules.h"
#include "com/web/cookies.h"
#include "com/web/page_messages.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "com/web/route_rights.h"
#include "com/web/sec_context.h"
#include "com/web/service_map.h"
#include "com/web/write_room.h"
#include "http/request.h"
#include "http/url.h"
#include "pages/install_scripts.h"
#include "pages/internal_pages.h"
#include "pages/list_page.h"
#include "pages/page_refusals.h"
#include "pages/page_templates.h"
#include "pages/player_pages.h"
#include "pages/quotes.h"
#include "pages/record_pages.h"
#include "pages/replacement_guide.h"
#include "pages/statistics.h"
#include "pages/supervision.h"
#include "pages/values_user_tpl.h"

namespace zelvoh::pages {

using namespace zelvoh::com;

namespace {

constexpr std::chrono::hours kTokenRenewalAge{7 * 24};

// A page behind a gate: its refusals are pages too.
http::Handle Gated(Gate gate, GuardedBody body) { return PageGated(std::move(gate), std::move(body)); }

// The device the route names exists and the token's member may edit it.
bool MayEditRouteDevice(const Sec& sec) {
  // The lookup error is tested first, so the member's right is never asked about a device that was
  // not found.
  auto [device, err] = sec.Device();
  return !err && sec.PayloadMember().CanEditDevice(device);
}

// The "Referer" when it is a page of this same host, else "/": the switch never sends a
// visitor to another site.
std::string SameHostReferer(const http::Request& r) {
  std::string referer = r.Header.Get("Referer");
  if (referer.empty()) return "/";
  auto [url, err] = http::ParseUrl(referer);
  // Host names have no case, so both sides are lowered before they are compared. A referer that
  // does not parse, has a scheme other than http or https, or names another host falls back to
  // "/".
  if (err || (url.Scheme != "http" && url.Scheme != "https") || ToLowerAscii(url.Host) != ToLowerAscii(r.Host)) {
    return "/";
  }
  return referer;
}

}  // namespace

Handler::Handler(const Clock& clock, const MxResolver& resolver)
    : clock_(clock), resolver_(resolver), pinAttempts_(clock) {
  router.RedirectTrailingSlash = true;
  router.RedirectFixedPath = true;
  router.HandleMethodNotAllowed = true;
  router.HandleOPTIONS = true;
  // Below the floor of free space, a route that stores records is refused before it starts.
  router.BeforeHandle = com::RoomGuard(Rights());
  // A route that reads a body declares its limit where it is registered; the others take a small one.
  router.SetUndeclaredBodyRule(http::NoBodyRule());
  // Runs last in the constructor: the routes capture this and take references to the clock, the
  // resolver and the work pools, which are all built by now.
  registerRoutes();
}

// The sign-in and statistics pages still under way answer through this messenger: they
// end first.
Handler::~Handler() {
  // The pools stop here in the destructor's body, while every member still exists. Only then is
  // the messenger registration withdrawn, because a page still under way may need it for its
  // answer.
  apiCalls_.Stop();
  statisticsWork_.Stop();
  qrDrawing_.Stop();
  autoRemoteWork_.Stop();
  ReleaseSharedPageMessenger(this);
}

std::shared_ptr<Handler> NewHandler(const Clock& clock, const MxResolver& resolver) {
  // The messenger registration receives a bare pointer, so the returned shared pointer is what
  // keeps the handler alive, and the destructor withdraws the registration. Calling the
  // constructor directly does not register the handler.
  auto handler = std::make_shared<Handler>(clock, resolver);
  SetSharedPageMessenger(handler.get());
  return handler;
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Only the cookie is looked at here; a blocked token in a header or the form is
  // refused by the context extraction of every gate.
  if (auto [cookie, err] = r.CookieNamed(TokenCookieName); !err) {
    TokenPayload payload;
    // Errors convert to true, so the negated call means that the token was decoded. A missing
    // cookie, or one that does not decode, is not refused here: the request goes on to the router
    // and the route's own checks decide.
    if (!DecodeTokenPayloadFromToken(SharedDurableCoder, cookie.Value, payload) &&
        SharedBlocker().PayloadShouldBeBlocked(payload)) {
      RespondStatus(w, r, 500);
      return;
    }
  }
  // The headers are set before routing because a page may send its status and first bytes at once,
  // after which a header could no longer be added.
  WipeOutCacheHeader(w, r);
  // No other site may frame a member page and lead the member's clicks.
  w.Header().Set("X-Frame-Options", "DENY");
  // This object lives until ServeHTTP returns, so it spans the whole router call. It refers to the
  // same pool that the QR route is given.
  DrawingPoolScope drawing(qrDrawing_);
  router.ServeHTTP(w, r);
}

// Each refusal answers the request and returns, so the body runs at most once and only after the
// four checks have passed: id shapes, token, deactivated member, predicate. The order shows in the
// answers: a request about a deactivated member gets the deactivated page even where the predicate
// would have refused it.
void Handler::ConnectionControl(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                const GuardedBody& body, const SecPredicate& predicate) {
  if (RefusedIdShapeAsPage(w, r, params)) return;
  auto [sec, err] = ExtractAllSecWithoutControl(r, params);
  if (err) {
    std::string host = FullHostFrom(r);
    std::string target = host + "/connect/NoUID/NoUID";
    // With H for the value of FullHostFrom, a request for "/e/ls/edit" is sent to H +
    // "/connect/NoUID/NoUID?r=" + H + "/e/ls/edit". RequestUri brings the query along as well. A
    // request for "/" has no page worth returning to and carries no "r".
    if (r.Path != "/") target += "?r=" + host + r.RequestUri;
    http::Redirect(w, r, target, kSeeOther);
    return;
  }
  // Two members are in play: the one the request is about and the one the token belongs to. An
  // internal token member may still open pages about a deactivated member.
  if (sec.Member().Deactivated && !sec.PayloadMember().IsInternal) {
    deactivated(w, r, params, sec);
    return;
  }
  // The visitor reads why it cannot open the page, where it stands.
  if (!predicate(sec)) {
    ShowPageRefusal(w, r, params, 403);
    return;
  }
  // Must come before the body, since a renewed cookie travels in the response headers and the body
  // may already start the answer. The age passed on is 7 * 24 = 168 hours.
  ResetCookieIfNecessary(w, r, kTokenRenewalAge, sec, clock_);
  body(w, r, params, sec);
}

http::Handle Handler::signedIn(GuardedBody body, SecPredicate predicate) {
  // The returned handle owns its body and predicate, moved in here, but holds this as a bare
  // pointer. That fits its use: the handles go into the router, which is a member of the same
  // Handler.
  return [this, body = std::move(body), predicate = std::move(predicate)](http::ResponseWriter& w, http::Request& r,
                                                                          const http::Params& p) {
    ConnectionControl(w, r, p, body, predicate);
  };
}

void Handler::deactivated(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
  // The helper is given the writer, and when it yields no model nothing more is written here.
  std::optional<ValuesUserTpl> model = PageModelOrNotFound(w, r, params, sec, clock_);
  if (!model) return;
  RespondPage(w, r, PageKind::Html, WithPartials({"/u/deactivated.html"}), "deactivated.html",
              TemplateModel(std::move(*model)), HtmlContentType, sec.Locale);
}

// Sends an unknown path through the sign-in gate with empty route parameters and a predicate that
// accepts everyone. A signed-in member ends at "/e/u"; a visitor without a token goes to the
// connect page with the requested path in "r"; a deactivated member sees the deactivated page.
void Handler::notFound(http::ResponseWriter& w, http::Request& r) {
  // The page asked for travels in "?r=" without an earlier "r".
  std::string stripped = StripQueryParam(r.RequestUri, "r");
  // The target is replaced only when the stripped text parses and its path is not "/"; otherwise
  // the request keeps the one it came with. A failure of SetTarget is dropped and the gate still
  // runs.
  if (auto [url, err] = http::ParseUrl(stripped); !err && url.Path != "/") (void)r.SetTarget(stripped);
  std::string home = FullHostFrom(r) + "/e/u";
  ConnectionControl(
      w, r, http::Params(),
      [home](http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec&) {
        http::Redirect(w, r, home, kSeeOther);
      },
      AlwaysAuthorize());
}

void Handler::setLocale(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  std::string locale = params.ByName("locale");
  // An unknown locale sets no cookie, yet the visitor is still sent back. The cookie is set before
  // the redirection because both are part of the same response headers. Its lifetime is 3650 * 24
  // = 87600 hours, or ten years of 365 days.
  if (IsValidLocale(locale)) SetCookieValue(w, r, LocaleCookieName, locale, kLocaleCookieLifetime, clock_);
  http::Redirect(w, r, SameHostReferer(r), kSeeOther);
}

void Handler::presentKeyPage(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  std::string locale = LocaleFromRequest(r);
  std::string gidMid = params.ByName("Gid-Mid");
  // The route value must split into exactly two parts: "a-b" gives "a" and "b", while "a" or
  // "a-b-c" becomes ErrPayloadNotForMember below. The size test also protects the reads of
  // parts[0] and parts[1].
  std::vector<std::string> parts = SplitString(gidMid, "-");
  // The key is shown only to whoever holds a link made for the member the route names.
  Result<EphemeralPayload> opened = parts.size() == 2
                                        ? EphemeralPayloadFor(params.ByName("EphemeralPayload"), parts[0], parts[1], clock_)
                                        : Result<EphemeralPayload>{EphemeralPayload(), ErrPayloadNotForMember};
  // ErrStTooLate is an error like the others, so it has to be picked out before the general test,
  // which would answer it with 417 instead of 410.
  if (opened.second == ErrStTooLate) {
    DisplayError(w, r, opened.second, 410, locale);
    return;
  }
  if (opened.second) {
    DisplayError(w, r, opened.second, 417, locale);
    return;
  }
  // The text is localized while "%s" is still in it, so the lookup uses one fixed key and a
  // translation may place the value where its grammar wants it. The member's ids are filled in
  // afterwards.
  PageMessage page = NewPageMessage(r, locale, ReplaceAll(Localize("Your key for %s", locale), "%s", gidMid),
                                    opened.first.Payload, "", NoBody());
  SharedPageMessenger().DisplayPageMessage(w, r, 200, page);
}

void Handler::todoMessage(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  auto [sec, err] = ExtractAllSecWithoutControl(r, params);
  // Only a blocked token has its context replaced by the empty one. After any other extraction
  // error the page goes on with the context that was returned, since it is open to visitors
  // without a token. The two scripts below follow the same rule.
  if (err == ErrBlocked) sec = NoSec();
  ShowContextMessage(w, r, 404, sec, sec.Locale, Localize("Todo", sec.Locale), Localize("Todo", sec.Locale),
                     Localize("Not implemented yet.", sec.Locale));
}

void Handler::contextJS(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  auto [sec, err] = ExtractAllSecWithoutControl(r, params);
  if (err == ErrBlocked) sec = NoSec();
  std::string host = FullHostFrom(r);
  std::string eid = sec.ReqEid;
  // When the request names no Eid, the one stored with the device is used. If the device lookup
  // fails, the script keeps the placeholder value and is still rendered.
  if (IsNoUID(eid)) {
    if (auto [device, lookupErr] = SharedAccountStorage().GetDevice(GidDid{sec.ReqGid, sec.ReqDid}); !lookupErr) {
      eid = device.Eid;
    }
  }
  nlohmann::ordered_json services;
  to_json(services, ServiceMapFor(r, sec.ReqGid + "-" + sec.ReqDid, true));
  // An encoding error does not stop the script: its text takes the place of the services map in
  // the model.
  auto [servicesText, encodeErr] = EncodeJson(services, true);
  // A script is read by any page that includes it, whatever its origin: the token goes
  // only to pages of this origin, or to clients that are not browsers.
  const std::string site = ToLowerAscii(r.Header.Get("Sec-Fetch-Site"));
  // The test is for the header's presence, not for an empty value, so a header sent empty does not
  // count as a client without one. With "same-site", "cross-site" or "none" the script is still
  // served, but its "Token" is an empty string.
  const bool ownPage = !r.Header.Has("Sec-Fetch-Site") || site == "same-origin";
  // This header tells the browser itself to withhold the script from pages of other origins, in
  // addition to the emptied token.
  w.Header().Set("Cross-Origin-Resource-Policy", "same-origin");
  nlohmann::ordered_json model{{"L", sec.Locale},          {"H", host},           {"BaseUrl", host},
                               {"AccTid", sec.ReqAcctId},  {"Gid", sec.ReqGid},   {"Eid", eid},
                               {"Did", sec.ReqDid},        {"Mid", sec.ReqMid},
                               {"Token", ownPage ? sec.Token : std::string()},
                               {"ServicesMap", encodeErr ? encodeErr.Text() : servicesText}};
  RespondPage(w, r, PageKind::Script, {"/shared/context.js.tpl"}, "context.js.tpl", tmpl::Value(std::move(model)),
              "text/javascript", sec.Locale);
}

void Handler::cookiesConsent(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  auto [sec, err] = ExtractAllSecWithoutControl(r, params);
  if (err == ErrBlocked) sec = NoSec();
  // The notice speaks the language of the page that includes it (its query names it);
  // a visitor without a token reads the request's language, as the sign-in page does.
  std::string locale = r.Query().Get("locale");
  // Here err still holds the result of the extraction, even after sec was replaced for a blocked
  // token. So without a valid locale in the query, a blocked visitor reads the request's language
  // and not the locale of the empty context.
  if (!IsValidLocale(locale)) locale = err ? LocaleFromRequest(r) : sec.Locale;
  nlohmann::ordered_json model{{"L", locale}, {"H", FullHostFrom(r)}};
  RespondPage(w, r, PageKind::Script, {"/shared/cookies-consent.js"}, "cookies-consent.js",
              tmpl::Value(std::move(model)), "text/javascript", locale);
}

// The messenger's entry to the same script as the route. The route adds the check of id shapes
// through the page wrapper; a call that comes this way goes straight to the script.
void Handler::ContextJs(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  contextJS(w, r, params);
}

void Handler::CookiesConsent(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  cookiesConsent(w, r, params);
}

// The request is left unnamed because the PageMessage already carries what is shown. The key page
// above reaches this method through the shared messenger, as do other callers of it.
void Handler::DisplayPageMessage(http::ResponseWriter& w, http::Request&, int status, const PageMessage& page) {
  WriteMessagePage(w, status, page);
}

// Who may call each route of registerRoutes() below, on whose records.
constexpr com::RouteRight kPagesRights[] = {
    {"GET", "/connect/:Gid/:Email", Callers::Anyone},
    {"GET", "/activate/auto-connect/:OriginGidMid/:Credentials", Callers::Anyone},
    {"POST", "/activate/auto-connect/:OriginGidMid/:Credentials", Callers::Anyone},
    {"GET", "/auto-connect/:OriginGidMid/:Credentials/:ActivationCode", Callers::Anyone, Stores::Records},
    {"GET", "/duplicate/and/auto-connect/:Gid-Mid", Callers::Anyone},
    {"POST", "/duplicate/and/auto-connect/:Gid-Mid", Callers::Anyone, Stores::Records},
    {"GET", "/disconnect", Callers::Anyone},
    {"GET", "/install/:Platform/:Script", Callers::Anyone},
    {"GET", "/e/echo/:Base64", Callers::Anyone},
    {"GET", "/e/with/:Gid-Did-Mid/context.js", Callers::Anyone},
    {"GET", "/e/cookies-consent.js", Callers::Anyone},
    {"GET", "/e/u", Callers::ActiveMember},
    {"GET", "/e/u/locale/:locale", Callers::ActiveMember},
    {"GET", "/e/u/set/locale/:locale", Callers::Anyone},
    {"GET", "/installation/:platform", Callers::ActiveMember},
    {"GET", "/e/u/edit/:Gid-Mid", Callers::MemberEditors},
    {"GET", "/e/code/:Language/:TypeOfObject/:UID/:Options", Callers::ActiveMember},
    {"GET", "/e/batch", Callers::Internal},
    {"GET", "/e/device/send/to/:Gid-Did-Mid", Callers::Internal},
    {"GET", "/e/u/histories/:Gid-Did-Mid", Callers::MemberEditors},
    {"GET", "/e/likes-dislike/:Target/:Quantity/:Base64Designation", Callers::ActiveMember},
    {"GET", "/e/admin/transactions", Callers::Internal},
    {"GET", "/e/admin/anomalies", Callers::Internal},
    {"GET", "/e/admin/universes", Callers::Internal},
    {"GET", "/e/ls/edit", Callers::ActiveMember},
    {"GET", "/e/lp/list/:Gid-Did-Mid/:Lid/:variant", Callers::DeviceUsersOrMemberEditors},
    {"GET", "/e/l/edit/:Lid", Callers::ListEditors},
    {"GET", "/e/k/:Gid-Mid/:EphemeralPayload", Callers::Anyone},
    {"GET", "/e/activities/:gidOrAll", Callers::PermissionHolders, Stores::Nothing, "canMonitorMembersActivities; groups of the holder's universe"},
    {"GET", "/e/d/proof/:Gid-Did-Mid/:Category", Callers::MemberEditors},
    {"GET", "/e/d/edit/:Gid-Did-Mid", Callers::DeviceUsers},
    {"GET", "/e/e/edit/:Gid-Mid/:Eid", Callers::EnsembleEditors},
    {"GET", "/e/g/edit/:Gid-Mid", Callers::GroupEditors, Stores::Nothing, "read-only unless its save answers the caller"},
    {"GET", "/e/a/edit/:AccTid", Callers::AccountAdmins},
    {"GET", "/e/suggestion/:Gid-Did-Mid", Callers::DeviceUsersOrMemberEditors},
    {"GET", "/e/csv/supervision/:Gid-Mid", Callers::RouteMember, Stores::Nothing, "the rows of what it administers"},
    {"GET", "/e/zip/supervision/:Gid-Mid", Callers::RouteMember, Stores::Nothing, "links of what it administers"},
    {"GET", "/e/supervision", Callers::ActiveMember},
    {"GET", "/e/a/create/account", Callers::ActiveMember},
    {"GET", "/e/a/simulate/quote", Callers::ActiveMember},
    {"POST", "/e/a/simulate/quote", Callers::ActiveMember},
    {"GET", "/e/a/tracks/:MaxAge", Callers::Internal},
    {"GET", "/e/t/track/:Lid/:Rank", Callers::Internal},
    {"GET", "/e/qr/*Base64Payload", Callers::Anyone},
    {"GET", "/e/auto-remote/qr/:Gid-Did", Callers::DeviceUsers, Stores::Records},
    {"GET", "/i/admin", Callers::Anyone, Stores::Nothing, "a fixed placeholder page"},
    {"GET", "/i/package/:Gid", Callers::Anyone, Stores::Nothing, "a fixed placeholder page"},
    {"GET", "/i/identify/:Gid-Did-Mid", Callers::DeviceUsersOrMemberEditors},
    {"GET", "/p/:Gid-Did-Mid/:Locale", Callers::DeviceUsersOrMemberEditors},
    {"GET", "/r/:Gid-Did-Mid/:Locale", Callers::RemoteControllers},
    {"GET", "/v/:Gid-Did-Mid/:Locale", Callers::Anyone},
    {"GET", "/public/appliance/:IsoName/:Step/:Gid-Did-Mid/:Locale", Callers::Anyone},
};

// Static and independent of the router, so the constructor can give the table to RoomGuard before
// a route is registered. The table and registerRoutes are separate lists: whoever adds, renames or
// removes a route must change both, with the same method and path.
com::RouteRights Handler::Rights() { return kPagesRights; }

void Handler::registerRoutes() {
  http::Router& rt = router;
  // Adapts a member function without a Sec to a route handle and refuses malformed ids first.
  // Pages under signedIn do not need it, as ConnectionControl makes the same check.
  auto page = [this](auto method) {
    return [this, method](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
      if (RefusedIdShapeAsPage(w, r, p)) return;
      (this->*method)(w, r, p);
    };
  };
  // A page body that reads the handler's clock.
  auto clocked = [this](auto body) -> GuardedBody {
    // The free page functions take the clock as a fifth argument, while a gate calls a body with
    // four. This adapter supplies the missing one.
    return [this, body](http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
      body(w, r, p, sec, clock_);
    };
  };
  // The member-edit and internal-member pages call their rule themselves and show
  // their own message: their routes take no gate here.

  rt.GET("/connect/:Gid/:Email", page(&Handler::userConnectionPage));
  rt.GET("/activate/auto-connect/:OriginGidMid/:Credentials", page(&Handler::activateAutoConnect));
  // The two sign-in posts declare a body limit of 8 * 1024 = 8192. The quote simulation post
  // further down declares none and so falls under the rule for undeclared bodies set in the
  // constructor.
  const http::BodyRule signInForm{.Limit = kSignInFormLimit};
  // One method serves both the GET and the POST of this path; only the POST is wrapped in
  // RefusingCrossSite.
  rt.POST("/activate/auto-connect/:OriginGidMid/:Credentials", RefusingCrossSite(page(&Handler::activateAutoConnect)),
          signInForm);
  // These sign-in pages wait for the administration API, so they go through callingTheApi and
  // leave the I/O thread free, instead of through the page wrapper.
  rt.GET("/auto-connect/:OriginGidMid/:Credentials/:ActivationCode", callingTheApi(&Handler::autoConnectPage));
  rt.GET("/duplicate/and/auto-connect/:Gid-Mid", callingTheApi(&Handler::duplicateAndAutoConnect));
  rt.POST("/duplicate/and/auto-connect/:Gid-Mid", RefusingCrossSite(callingTheApi(&Handler::duplicateAndAutoConnect)),
          signInForm);
  rt.GET("/disconnect", callingTheApi(&Handler::disconnectPage));
  // A plain function registered without a wrapper: neither the id check nor the sign-in gate runs
  // before it, and it checks its two path segments itself.
  rt.GET("/install/:Platform/:Script", installScript);
  rt.GET("/e/echo/:Base64", echo);
  rt.GET("/e/with/:Gid-Did-Mid/context.js", page(&Handler::contextJS));
  rt.GET("/e/cookies-consent.js", page(&Handler::cookiesConsent));
  // Adapts a member function that takes a Sec to the body shape signedIn expects. It makes no
  // check of its own, so its result belongs inside a gate.
  auto body = [this](auto method) {
    return [this, method](http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
      (this->*method)(w, r, p, sec);
    };
  };
  rt.GET("/e/u", signedIn(body(&Handler::userPage)));
  // Shares its body with "/e/u"; the route parameter is the only difference between the two
  // registrations.
  rt.GET("/e/u/locale/:locale", signedIn(body(&Handler::userPage)));
  rt.GET("/e/u/set/locale/:locale", page(&Handler::setLocale));
  rt.GET("/installation/:platform", signedIn(body(&Handler::installation)));
  rt.GET("/e/u/edit/:Gid-Mid", page(&Handler::editUser));
  rt.GET("/e/code/:Language/:TypeOfObject/:UID/:Options", signedIn(CodePage(clock_)));
  rt.GET("/e/batch", InternalGatedPage(BatchPage(), clock_));
  rt.GET("/e/device/send/to/:Gid-Did-Mid", signedIn(SendCommandPage(clock_)));
  rt.GET("/e/u/histories/:Gid-Did-Mid", page(&Handler::histories));
  rt.GET("/e/likes-dislike/:Target/:Quantity/:Base64Designation", signedIn(LikesDislikesOn(statisticsWork_)));
  rt.GET("/e/admin/transactions", InternalGatedPage(TransactionsPage(), clock_));
  rt.GET("/e/admin/anomalies", InternalGatedPage(AnomaliesPage(), clock_, &statisticsWork_));
  rt.GET("/e/admin/universes", InternalGatedPage(UniversesPage(), clock_));
  rt.GET("/e/ls/edit", signedIn(ListsPage(clock_)));
  // The second argument is asked after the token and deactivated checks, and a false answer gives
  // the 403 page. Where signedIn gets no predicate, AlwaysAuthorize stands in and the gate asks
  // nothing beyond sign-in.
  rt.GET("/e/lp/list/:Gid-Did-Mid/:Lid/:variant", signedIn(ListPlayerPage(), MayUseDeviceOrEditMember));
  // Uses a gate object instead of a predicate: the gate is told which route parameter names the
  // list, and its refusals are shown as pages.
  rt.GET("/e/l/edit/:Lid", Gated(MemberCanEditLid(RouteParam("Lid"), false), ListPage()));
  rt.GET("/e/k/:Gid-Mid/:EphemeralPayload", page(&Handler::presentKeyPage));
  rt.GET("/e/activities/:gidOrAll",
         Gated(MemberHasPermission("canMonitorMembersActivities", true), clocked(Activities)));
  rt.GET("/e/d/proof/:Gid-Did-Mid/:Category", ProofPage(clock_));
  rt.GET("/e/d/edit/:Gid-Did-Mid", EditDevicePage(*this, clock_));
  rt.GET("/e/e/edit/:Gid-Mid/:Eid", signedIn(EditEnsemblePage(clock_), MayEditContextEnsemble));
  rt.GET("/e/g/edit/:Gid-Mid", signedIn(EditGroupPage(clock_), MayEditContextGroup));
  rt.GET("/e/a/edit/:AccTid", signedIn(EditAccountPage(clock_), MayOpenRouteAccount));
  rt.GET("/e/suggestion/:Gid-Did-Mid", signedIn(clocked(Suggestion), MayUseDeviceOrEditMember));
  rt.GET("/e/csv/supervision/:Gid-Mid", signedIn(clocked(SupervisionCsv)));
  rt.GET("/e/zip/supervision/:Gid-Mid", signedIn(clocked(SupervisionShortcuts)));
  rt.GET("/e/supervision", signedIn(clocked(Supervision)));
  rt.GET("/e/a/create/account", signedIn(CreateAccountPage(clock_)));
  rt.GET("/e/a/simulate/quote", signedIn(clocked(SimulateQuote)));
  rt.POST("/e/a/simulate/quote", signedIn(clocked(SimulateQuote)));
  // A signed-in member who is not internal is answered by ConnectionControl with the 403 page, so
  // the body can count on an internal token member.
  rt.GET("/e/a/tracks/:MaxAge", signedIn(TracksPage(clock_), TokenMemberIsInternal));
  rt.GET("/e/t/track/:Lid/:Rank", signedIn(TrackPage(clock_), TokenMemberIsInternal));
  // The "*" parameter takes the rest of the path, slashes included. Base64 text may contain "/",
  // at which a ":" parameter would end.
  rt.GET("/e/qr/*Base64Payload", QRPage(qrDrawing_));
  // The predicate runs before the page, so a member who may not edit the device causes no record
  // to be written. The rights table marks this GET as storing records, which places it under the
  // free-space guard.
  rt.GET("/e/auto-remote/qr/:Gid-Did", signedIn(AutoRemoteQrPage(autoRemoteWork_, clock_), MayEditRouteDevice));
  rt.GET("/i/admin", internalIndex);
  rt.GET("/i/package/:Gid", internalPackage);
  rt.GET("/i/identify/:Gid-Did-Mid", signedIn(IdentifyPage(clock_), MayUseDeviceOrEditMember));
  rt.GET("/p/:Gid-Did-Mid/:Locale", signedIn(PlayerPage(clock_), MayUseDeviceOrEditMember));
  rt.GET("/r/:Gid-Did-Mid/:Locale", Gated(MemberCanRemoteControlDid, RemotePage(clock_)));
  // Registering the path makes it answer with the 404 message; left out, it would fall to notFound
  // and be redirected.
  rt.GET("/v/:Gid-Did-Mid/:Locale", page(&Handler::todoMessage));
  rt.GET("/public/appliance/:IsoName/:Step/:Gid-Did-Mid/:Locale", PublicApplianceGuide(clock_, resolver_));
  rt.NotFound = [this](http::ResponseWriter& w, http::Request& r) { notFound(w, r); };
}

}  // namespace zelvoh::pages
