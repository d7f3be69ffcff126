// The sign-in pages: the connect form, the activation and use of an auto-connection
// link, the duplication of a member protected by its PIN code, and the sign-out. They
// issue no token themselves: they call the administration API of this same process and
// copy the token it answers into the "zelvo-token" cookie.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "com/accounts/account_storage.h"
#include "com/accounts/member.h"
#include "com/core/credentials.h"
#include "com/core/ids.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/token.h"
#include "com/core/utils.h"
#include "com/web/central_client.h"
#include "com/web/cookies.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "com/web/sec_context.h"
#include "com/web/write_budget.h"
#include "http/client.h"
#include "http/host_port.h"
#include "http/url.h"
#include "pages/handler.h"
#include "pages/page_refusals.h"
#include "pages/page_templates.h"

namespace zelvoh::pages {

using namespace zelvoh::com;

namespace {

constexpr std::chrono::seconds kApiTimeout{10};

// "d1" to "d4", each "0" when empty.
struct FourDigits {
  std::string d[4];
  std::string Joined() const { return d[0] + d[1] + d[2] + d[3]; }
};

FourDigits DigitsFrom(http::Request& r) {
  FourDigits digits;
  for (int i = 0; i < 4; ++i) {
    // Not "d" + a temporary: g++ 12 warns -Wrestrict there (a false positive).
    digits.d[i] = r.FormValue(std::string(1, 'd').append(std::to_string(i + 1)));
    if (digits.d[i].empty()) digits.d[i] = "0";
  }
  return digits;
}

// A path of this site: one leading "/", no second one, no backslash, no control byte.
bool IsSitePath(const std::string& target) {
  if (target.empty() || target[0] != '/' || (target.size() > 1 && (target[1] == '/' || target[1] == '\\'))) {
    return false;
  }
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  return true;
}

// Where a page sends the member once signed in: the query's "r" unescaped once more,
// followed only when it is a path of this site; anything else goes home.
std::string RedirectionTarget(const http::Request& r) {
  std::string home = FullHostFrom(r) + "/e/u";
  auto [target, err] = http::QueryUnescape(r.Query().Get("r"));
  if (err || !IsSitePath(target)) return home;
  return FullHostFrom(r) + target;
}

// The answer of a failed auto-connection or duplication: only a redirection to the
// site root reaches the visitor.
// The visitor's token stays out of it: any page that made the request could read it.
void FailureAnswer(http::ResponseWriter& w, http::Request& r, const std::string& /*token*/,
                   const std::string& message) {
  Logf("Auto-connection did fail with error: {}", message);
  w.Header().Set("Location", FullHostFrom(r));
  w.Header().Set("Content-Type", HtmlContentType);
  w.WriteHeader(kSeeOther);
}

// A call to the administration API of this process: the page's own scheme and Host, so
// that it is answered as the page's host, but always connected to the local address and
// port the page request was accepted on (whatever address the helper listens on), never
// to an address the request names.
Result<http::Response> CallOwnApi(http::Request& r, http::ClientRequest call, const std::string& path) {
  auto [local, err] = http::SplitHostPort(r.LocalAddr);
  if (err || local.Host.empty() || local.Port.empty()) {
    return {http::Response{}, Error("no local listener to reach the administration API")};
  }
  call.Url = std::string(r.Tls ? "https://" : "http://") + r.Host + path;
  call.ConnectTo = http::BracketedHost(local.Host) + ":" + local.Port;
  call.Timeout = kApiTimeout;
  call.FollowRedirects = false;
  call.FreshConnection = true;
  // What the page and its call write is billed once.
  WriteBudgetLoan loan(call.Header);
  return http::Perform(std::move(call));
}

// The sign-in form values the API records about the page's visitor.
http::Values VisitorForm(http::Request& r, const std::string& locale) {
  http::Values form;
  form.Add("locale", locale);
  form.Add("userAgent", r.Header.Get("User-Agent"));
  form.Add("remoteAddr", ClientAddress(r.RemoteAddr));
  form.Add("host", FullHostFrom(r));
  return form;
}

// Ends a sign-in call: the token of a 200 answer becomes the cookie, with the lifetime
// of the member it was issued to, and the visitor goes on to target.
void FinishSignIn(http::ResponseWriter& w, http::Request& r, const Result<http::Response>& outcome,
                  const std::string& failureToken, const std::string& target, const Clock& clock) {
  const auto& [answer, err] = outcome;
  if (err) return FailureAnswer(w, r, failureToken, err.Text());
  if (answer.Status != 200) return FailureAnswer(w, r, failureToken, answer.Body);
  TokenResponse response;
  if (Error decodeErr = DecodeJson(answer.Body, response)) return FailureAnswer(w, r, failureToken, decodeErr.Text());
  TokenPayload payload;
  Member signedIn = NoBody();
  if (!DecodeTokenPayloadFromToken(SharedDurableCoder, response.Token, payload)) {
    if (auto [member, missing] = SharedAccountStorage().GetMember(GidMid{payload.Gid, payload.Mid}); !missing) {
      signedIn = member;
    }
  }
  SetCookieValue(w, r, TokenCookieName, response.Token, TokenCookieLifetime(signedIn), clock);
  http::Redirect(w, r, target, kSeeOther);
}

nlohmann::ordered_json PlaceholderMember() { return nlohmann::ordered_json(NoBody()); }

// The activation and duplication pages' model; Message says why the digits were not
// taken (empty on a first showing).
tmpl::Value ActivationModel(const std::string& locale, const std::string& host, const std::string& url,
                            const FourDigits& digits, const std::string& message = "") {
  nlohmann::ordered_json model{{"L", locale},        {"H", host},           {"PayloadMember", PlaceholderMember()},
                               {"Url", url},         {"Digit1", digits.d[0]}, {"Digit2", digits.d[1]},
                               {"Digit3", digits.d[2]}, {"Digit4", digits.d[3]}, {"Links", nlohmann::ordered_json::array()},
                               {"FooterNotes", nlohmann::ordered_json::array()}, {"Message", message}};
  return tmpl::Value(std::move(model));
}

// "Too many attempts, try again in N minutes", N the lockout left in whole minutes, at least one.
std::string TooManyAttemptsText(std::chrono::nanoseconds left, const std::string& locale) {
  const auto minutes = std::max<int64_t>(1, std::chrono::ceil<std::chrono::minutes>(left).count());
  return ReplaceAll(Localize("Too many attempts, try again in %d minutes", locale), "%d", std::to_string(minutes));
}

}  // namespace

http::Handle Handler::callingTheApi(void (Handler::*page)(http::ResponseWriter&, http::Request&,
                                                           const http::Params&)) {
  return [this, page](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
    r.SetBodyLimit(kSignInFormLimit);
    http::RunOn(apiCalls_, w, r, [this, page, &w, &r, p] { (this->*page)(w, r, p); });
  };
}

void Handler::userConnectionPage(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  auto routeText = [&](const char* name) {
    std::string value = params.ByName(name);
    return IsNoUID(value) ? std::string() : value;
  };
  const std::string locale = LocaleFromRequest(r);
  // The address to return to travels in the page's query, read by the page's script.
  nlohmann::ordered_json model{{"L", locale},
                               {"H", FullHostFrom(r)},
                               {"PayloadMember", PlaceholderMember()},
                               {"ConnectUrl", "/authorities/connect"},
                               {"Gid", routeText("Gid")},
                               {"Email", routeText("Email")},
                               {"Key", ""},
                               {"Redirection", ""},
                               {"Message", ""},
                               {"Links", nlohmann::ordered_json::array()}};
  RespondPage(w, r, PageKind::Html, {"/connect/index.html", "/shared/links.html", "/shared/logo.html"}, "index.html",
              tmpl::Value(std::move(model)), HtmlContentType, locale);
}

void Handler::activateAutoConnect(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  r.SetBodyLimit(kSignInFormLimit);
  auto [sec, secErr] = ExtractAllSecWithoutControl(r, params);
  const FourDigits digits = DigitsFrom(r);
  std::string direct = r.FormValue("direct");
  if (direct.empty()) direct = "false";
  auto [credentials, credentialsErr] = CredentialsFrom(params.ByName("Credentials"), clock_);
  const std::string locale = LocaleFromRequest(r);
  SetCookieValue(w, r, LocaleCookieName, locale, kLocaleCookieLifetime, clock_);
  const std::string host = FullHostFrom(r);
  const bool signedIn = !secErr && !sec.Member().Deactivated;

  if (credentialsErr && direct == "false") {
    http::Redirect(w, r, r.Method == "GET" && signedIn ? host + "/e/u" : host, kSeeOther);
    return;
  }
  // Four digits are guessed quickly: the wrong ones are counted per credentials and
  // client address, and refused for a while after too many.
  const bool tried = !credentialsErr && (r.Method == "POST" || direct == "true");
  const std::string attempt =
      authorities::AttemptLimiter::Key(params.ByName("Credentials"), ClientAddress(r.RemoteAddr));
  const std::string pageUrl = host + r.RequestUri;
  auto showPage = [&](const std::string& message, int status) {
    RespondPage(w, r, PageKind::Html,
                {"/connect/activate-auto-connect.html", "/shared/links.html", "/u/footer.html"},
                "activate-auto-connect.html", ActivationModel(locale, "", pageUrl, digits, message), HtmlContentType,
                locale, status);
  };
  // A locked-out visitor reads why and for how long, on the page it used.
  if (tried && pinAttempts_.Blocked(attempt)) {
    showPage(TooManyAttemptsText(pinAttempts_.LockoutLeft(attempt), locale), authorities::TooManyAttemptsStatus);
    return;
  }
  const bool right = tried && pinAttempts_.Check(attempt, digits.Joined(), credentials.ActivationCode);
  if (right) {
    const std::string target = fmt::format(
        "{}/auto-connect/{}/{}/{}?replace={}&r={}&locale={}", host, http::PathEscape(params.ByName("OriginGidMid")),
        credentials.CipheredHexString(), digits.Joined(), http::QueryEscape(StringFrom(r, "replace", "false")),
        http::QueryEscape(StringFrom(r, "r", "/")), http::QueryEscape(locale));
    http::Redirect(w, r, target, kSeeOther);
    return;
  }
  if (signedIn) {
    http::Redirect(w, r, host + "/e/u", kSeeOther);
    return;
  }
  std::string message;
  if (tried) {
    // The failure that reached the limit says so already.
    const auto left = pinAttempts_.LockoutLeft(attempt);
    message = left > std::chrono::nanoseconds::zero() ? TooManyAttemptsText(left, locale)
                                                       : Localize("Wrong code", locale);
  }
  showPage(message, 200);
}

void Handler::autoConnectPage(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  const std::string origin = params.ByName("OriginGidMid");
  const std::string replace = StringFrom(r, "replace", "false");
  const std::string target = RedirectionTarget(r);
  auto [sec, secErr] = ExtractAllSecWithoutControl(r, params);
  const std::string visitorToken = secErr ? "" : sec.Token;

  auto [credentials, err] = CredentialsFrom(params.ByName("Credentials"), clock_);
  if (err) return FailureAnswer(w, r, visitorToken, err.Text());
  // The link's four digits are checked here too, and counted as on the activation page,
  // per credentials and client address: the link alone does not sign in, and past the
  // limit every code is refused, the right one too, until the lockout ends.
  const std::string attempt =
      authorities::AttemptLimiter::Key(params.ByName("Credentials"), ClientAddress(r.RemoteAddr));
  if (pinAttempts_.Blocked(attempt)) {
    Logf("Auto-connection did fail with error: {}", authorities::TooManyAttemptsMessage);
    // A link is opened in a browser: the refusal is a page that says so.
    ShowPageRefusal(w, r, params, authorities::TooManyAttemptsStatus);
    return;
  }
  if (!pinAttempts_.Check(attempt, params.ByName("ActivationCode"), credentials.ActivationCode)) {
    return FailureAnswer(w, r, visitorToken, "Invalid activation code");
  }
  Logf("Displaying auto-connection page created by: {}, member: {}-{} replace: {} redirection: {}", origin,
       credentials.Gid, credentials.Mid, replace, target);

  http::ClientRequest call;
  call.Method = "POST";
  call.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  call.Header.Set("AuthorizationCiphered", "Bearer " + params.ByName("Credentials"));
  call.Header.Set("Authorization", "Bearer " + visitorToken);
  call.Body = VisitorForm(r, LocaleFromRequest(r)).Encode();
  auto outcome = CallOwnApi(r, std::move(call), "/authorities/auto-connect/" + http::PathEscape(replace));
  FinishSignIn(w, r, outcome, visitorToken, target, clock_);
}

void Handler::duplicateAndAutoConnect(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  const GidMid modelId = NewGidMidFromString(params.ByName("Gid-Mid"));
  const std::string locale = LocaleFromRequest(r);
  const std::string target = RedirectionTarget(r);
  auto [sec, secErr] = ExtractAllSecWithoutControl(r, params);
  if (sec.Member().HasBeenAutoReplicated) {
    http::Redirect(w, r, FullHostFrom(r) + "/e/u", kSeeOther);
    return;
  }
  if (!secErr) return FailureAnswer(w, r, "", "Attempt to replace a member that is already connected discarded");
  auto [model, missing] = SharedAccountStorage().GetMember(modelId);
  if (missing) return FailureAnswer(w, r, "", missing.Text());
  if (!model.AllowAutoReplication || model.Deactivated) {
    return FailureAnswer(w, r, "", "Member does not allow duplication");
  }
  // The PIN code has four digits: its guesses are counted, and refused for a while
  // after too many.
  const FourDigits digits = DigitsFrom(r);
  const std::string attempt = authorities::AttemptLimiter::Key(model.GidMidString(), ClientAddress(r.RemoteAddr));
  if (pinAttempts_.Blocked(attempt)) {
    return FailureAnswer(w, r, "", std::string(authorities::TooManyAttemptsMessage));
  }
  if (!pinAttempts_.Check(attempt, digits.Joined(), model.PinCode())) {
    return FailureAnswer(w, r, "", "Invalid member pin code");
  }
  sec.UserAgent = StoredRequestText(r.Header.Get("User-Agent"));
  sec.RemoteAddr = ClientAddress(r.RemoteAddr);

  if (r.Method == "GET") {
    RespondPage(w, r, PageKind::Html,
                {"/connect/duplicate-auto-connect.html", "/shared/links.html", "/u/footer.html", "/shared/logo.html"},
                "duplicate-auto-connect.html", ActivationModel(locale, FullHostFrom(r), r.RequestUri, digits),
                HtmlContentType, sec.Locale.empty() ? locale : sec.Locale);
    return;
  }
  // The clone's ids and e-mail take the prefix of the model's account, not that of the
  // visitor, who has none.
  Sec cloning = sec;
  cloning.ReqAcctId = AccTidOf(model.Gid);
  auto [clone, cloneErr] = model.Clone(cloning);
  if (cloneErr) return FailureAnswer(w, r, "", cloneErr.Text());
  // The clone's key goes only to this process's own API, over the loopback interface.
  http::ClientRequest call;
  call.Method = "POST";
  call.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  http::Values form = VisitorForm(r, locale);
  form.Add("gid-mid", clone.GidMidString());
  form.Add("key", clone.Key);
  call.Body = form.Encode();
  FinishSignIn(w, r, CallOwnApi(r, std::move(call), "/authorities/connect"), "", target, clock_);
}

void Handler::disconnectPage(http::ResponseWriter& w, http::Request& r, const http::Params&) {
  http::ClientRequest call;
  call.Method = "DELETE";
  call.Header.Set("Authorization", TokenStringFrom(r));
  const std::string path = fmt::format("/authorities/connect?locale=fr_FR&userAgent={}&remoteAddr={}",
                                       http::QueryEscape(r.Header.Get("User-Agent")),
                                       http::QueryEscape(ClientAddress(r.RemoteAddr)));
  // The answer is not read: the cookie goes whatever it says.
  if (auto [answer, err] = CallOwnApi(r, std::move(call), path); err) Log("Error on disconnect: sending " + err.Text());
  SetCookieValue(w, r, TokenCookieName, "", std::chrono::nanoseconds(-1), clock_);
  http::Redirect(w, r, FullHostFrom(r), kSeeOther);
}

}  // namespace zelvoh::pages
