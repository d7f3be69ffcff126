// The member pages as a browser reaches them: the whole service router on a loopback
// port over a repository holding the shipped templates.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "com/core/clock.h"
#include "com/core/credentials.h"
#include "com/core/token.h"
#include "com/test_support.h"
#include "com/web/blocking_rules.h"
#include "support/page_fixture.h"
#include "support/service_fixture.h"

namespace zelvoh::testing {
namespace {

using namespace std::chrono_literals;

// Sends real HTTP requests to the running service and judges status, headers and body. Browse
// carries the token in the cookie and Call in the Authorization header, a difference that matters
// for blocked members. Members are added to the fixture before Start, whereas templates and
// blocking rules can change afterwards and still take effect. Redirects are not followed, so a
// test can read where the service wanted to send the browser.
class MemberPages : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    CopySeedTemplates();
  }
  void TearDown() override {
    // The rules sit in a shared object that outlives the fixture; left in place, they would block
    // member M in later tests of the same process.
    com::SharedBlocker().UpdateRules({});
    ServiceFixture::TearDown();
  }

  // A GET as a browser sends it: the token in the cookie, never followed.
  http::Response Browse(const std::string& path, const std::string& cookieToken = "",
                        std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest request;
    request.Method = "GET";
    request.Url = Url(path);
    // Following the redirect would replace the 303 and its Location with the answer of the next
    // page.
    request.FollowRedirects = false;
    if (!cookieToken.empty()) request.Header.Set("Cookie", "zelvo-token=" + cookieToken);
    for (const auto& [name, value] : headers) request.Header.Set(name, value);
    return Send(std::move(request));
  }
  std::string Host() const { return Url(""); }
  std::string ConnectPage() const { return Host() + "/connect/NoUID/NoUID"; }
  // The "Set-Cookie" header that sets the named cookie, or "".
  static std::string SetCookieFor(const http::Response& response, const std::string& name) {
    // Each cookie has a header line of its own. The equals sign is part of the match, so a cookie
    // whose name merely begins with the one sought is not taken for it.
    for (const auto& line : response.Header.Values("Set-Cookie")) {
      if (line.rfind(name + "=", 0) == 0) return line;
    }
    return "";
  }
  com::Token TokenIssuedAgo(const com::Mid& mid, std::chrono::hours age) const {
    // The token is issued by a clock set back by the given age, so an old token can be had without
    // waiting.
    com::ManualClock past(std::chrono::system_clock::now() - age);
    return com::NewToken(com::GidMid{G, mid}, past);
  }
};

TEST_F(MemberPages, VisitorsWithoutTokenGoToTheConnectPageWithThePageAskedFor) {
  Start();
  auto root = Browse("/");
  EXPECT_EQ(root.Status, 303);
  // The root is not worth returning to, so the address has no "r" part.
  EXPECT_EQ(root.Header.Get("Location"), ConnectPage());

  auto other = Browse("/x?a=1&r=old");
  EXPECT_EQ(other.Status, 303);
  // An "r" already in the query is dropped and the other parameters stay, so return addresses do
  // not pile up inside one another.
  EXPECT_EQ(other.Header.Get("Location"), ConnectPage() + "?r=" + Host() + "/x?a=1");

  auto gated = Browse("/e/u?tab=2");
  EXPECT_EQ(gated.Status, 303);
  EXPECT_EQ(gated.Header.Get("Location"), ConnectPage() + "?r=" + Host() + "/e/u?tab=2");
  // Without this header a browser could show the stored redirect again after the member has signed
  // in.
  EXPECT_EQ(gated.Header.Get("Cache-Control"), "no-cache, private, max-age=0");
}

TEST_F(MemberPages, SignedInMembersAreSentHomeFromUnknownPaths) {
  Start();
  auto byCookie = Browse("/nowhere/at/all", T);
  EXPECT_EQ(byCookie.Status, 303);
  EXPECT_EQ(byCookie.Header.Get("Location"), Host() + "/e/u");
  // The token now comes in the header, and an unknown path leads to the same place as with the
  // cookie.
  auto byHeader = Call("GET", "/nowhere", T);
  EXPECT_EQ(byHeader.Status, 303);
  EXPECT_EQ(byHeader.Header.Get("Location"), Host() + "/e/u");
  // A gated page lets the member through to its body.
  auto home = Browse("/e/u", T);
  EXPECT_EQ(home.Status, 200);
  EXPECT_NE(home.Body.find("<main>"), std::string::npos);
  auto otherMethod = Call("POST", "/e/u", T);
  // The path is known but not for POST, so the answer names the allowed methods instead of sending
  // the member home.
  EXPECT_EQ(otherMethod.Status, 405);
  EXPECT_NE(otherMethod.Header.Get("Allow").find("GET"), std::string::npos);
}

TEST_F(MemberPages, BlockedTokenCookieGetsABare500OnEveryPath) {
  Start();
  // The rule is set while the server runs and holds from the next request on.
  com::SharedBlocker().UpdateRules({com::BlockTarget{G, "M"}});
  // The paths cover an open page, a gated one, an unknown one, the unfinished page and a script,
  // because the cookie is checked ahead of any route.
  for (const char* path : {"/connect/NoUID/NoUID", "/e/u", "/nowhere", "/v/a-b-c/fr_FR", "/e/cookies-consent.js"}) {
    auto response = Browse(path, T);
    EXPECT_EQ(response.Status, 500) << path;
    EXPECT_EQ(response.Body, "") << path;
  }
  // The same token in the header is refused by the gate: the connect page, not the page.
  auto header = Call("GET", "/e/u", T);
  EXPECT_EQ(header.Status, 303);
  EXPECT_EQ(header.Header.Get("Location").rfind(ConnectPage(), 0), 0u);
  // Another member of the group is not blocked.
  EXPECT_EQ(Browse("/nowhere", TN).Header.Get("Location"), Host() + "/e/u");
}

TEST_F(MemberPages, DeactivatedMembersAreKeptOutOrShownTheirPage) {
  // X has to be among the fixture's members before Start for the service to know it.
  members.push_back(MakeMember("X"));
  members.back().Deactivated = true;
  members.back().FirstName = "Xavier";
  Start();
  // Its own token no longer signs in.
  auto own = Browse("/e/u", TokenFor("X"));
  EXPECT_EQ(own.Status, 303);
  EXPECT_EQ(own.Header.Get("Location").rfind(ConnectPage(), 0), 0u);

  // The last part names the member the page is about. X is named here next to a device, and the
  // tokens used below belong to others.
  std::string aboutX = "/e/d/edit/" + G + "-" + D + "-X";
  auto member = Browse(aboutX, TN);
  EXPECT_EQ(member.Status, 200);
  EXPECT_NE(member.Body.find("<main>"), std::string::npos);
  // N gets a page about X drawn from the template for deactivated members, not the device page.
  EXPECT_NE(member.Body.find("Xavier"), std::string::npos);
  EXPECT_NE(member.Header.Get("Content-Type").find("text/html"), std::string::npos);

  // Internal staff reach the page itself.
  auto internal = Browse(aboutX, TI);
  EXPECT_EQ(internal.Status, 200);
  // The device's update address is in the body, which tells the real edit page from the notice
  // that N was shown.
  EXPECT_NE(internal.Body.find("data-update=\"/authorities/device/" + G + "/" + D + "\""), std::string::npos);
}

TEST_F(MemberPages, TokenCookieIsRenewedAfterSevenDays) {
  Start();
  // Eight days is past the limit of seven, and the new cookie comes even with an answer that is
  // just a redirect.
  auto old = Browse("/nowhere", TokenIssuedAgo("M", 8 * 24h));
  EXPECT_EQ(old.Status, 303);
  std::string renewed = SetCookieFor(old, "zelvo-token");
  ASSERT_NE(renewed, "");
  com::TokenPayload payload;
  // The cookie line reads name, value, then attributes after a semicolon; cutting both ends leaves
  // the bare token, which must decode to the same member.
  std::string value = renewed.substr(std::string("zelvo-token=").size());
  value = value.substr(0, value.find(';'));
  ASSERT_FALSE(com::DecodeTokenPayloadFromToken(com::SharedDurableCoder, value, payload));
  EXPECT_EQ(payload.Mid, "M");

  auto recent = Browse("/nowhere", TokenIssuedAgo("M", 6 * 24h));
  EXPECT_EQ(recent.Status, 303);
  // At six days the token is left alone, so no cookie is sent at all.
  EXPECT_EQ(SetCookieFor(recent, "zelvo-token"), "");
}

TEST_F(MemberPages, TodoPageAnswers404WithTheMessagePage) {
  Start();
  auto response = Browse("/v/a-b-c/fr_FR");
  // The route exists, so a visitor gets this page rather than the 303 to the connect page that an
  // unknown path gives.
  EXPECT_EQ(response.Status, 404);
  EXPECT_NE(response.Body.find("<h1>Todo</h1>"), std::string::npos);
  EXPECT_NE(response.Body.find("Not implemented yet."), std::string::npos);
}

TEST_F(MemberPages, ContextScriptCarriesTheRequestsContext) {
  Start();
  std::string path = "/e/with/" + GDM() + "/context.js";
  auto visitor = Browse(path);
  EXPECT_EQ(visitor.Status, 200);
  EXPECT_EQ(visitor.Header.Get("Content-Type"), "text/javascript");
  EXPECT_NE(visitor.Body.find("\"Gid\": \"NoUID\""), std::string::npos) << visitor.Body;
  EXPECT_NE(visitor.Body.find("\"Eid\": \"NoUID\""), std::string::npos);
  EXPECT_NE(visitor.Body.find("\"Token\": \"\""), std::string::npos);
  EXPECT_NE(visitor.Body.find("\"L\": \"fr_FR\""), std::string::npos);
  // The path itself names the group, yet a visitor's script must not repeat it: the context comes
  // from the token, not from the address.
  EXPECT_EQ(visitor.Body.find(G), std::string::npos);

  auto member = Browse(path, T);
  EXPECT_EQ(member.Status, 200);
  EXPECT_NE(member.Body.find("\"Gid\": \"" + G + "\""), std::string::npos) << member.Body;
  EXPECT_NE(member.Body.find("\"Eid\": \"" + E + "\""), std::string::npos);
  EXPECT_NE(member.Body.find("\"Token\": \"" + T + "\""), std::string::npos);
  EXPECT_NE(member.Body.find("\"BaseUrl\": \"" + Host() + "\""), std::string::npos);

  // The token is good but the device is not stored, so there is no ensemble to name and the
  // placeholder stands in its place.
  auto unknownDevice = Browse("/e/with/" + G + "-" + accTid + ".dz-M/context.js", T);
  EXPECT_NE(unknownDevice.Body.find("\"Eid\": \"NoUID\""), std::string::npos);

  auto consent = Browse("/e/cookies-consent.js");
  EXPECT_EQ(consent.Status, 200);
  EXPECT_EQ(consent.Header.Get("Content-Type"), "text/javascript");
}

// The cookie notice speaks the language of the page that includes it, signed in or not:
// after a sign-out, an English sign-in page gets an English notice.
TEST_F(MemberPages, CookieNoticeSpeaksThePagesLanguage) {
  LoadShippedFrench();
  Start();
  const std::string french = "Ce site conserve votre connexion";
  const std::string english = "This site keeps your sign-in";
  // The rows show the order of choice: a locale in the address wins over the cookie, the cookie
  // counts when the address has none, and a signed-in member follows the address too.
  struct Row {
    std::string path;
    std::string token;
    std::string cookie;
    std::string text;
  } rows[] = {{"/e/cookies-consent.js?locale=en_US", "", "", english},
              {"/e/cookies-consent.js", "", "en_US", english},
              {std::string("/e/cookies-consent.js?locale=") + kShippedFrench, "", "en_US", french},
              {std::string("/e/cookies-consent.js?locale=") + kShippedFrench, T, "", french}};
  for (const auto& row : rows) {
    std::string cookies = row.cookie.empty() ? "" : "locale=" + row.cookie;
    if (!row.token.empty()) cookies += std::string(cookies.empty() ? "" : "; ") + "zelvo-token=" + row.token;
    // The cookies go in as one ready-made header, with the token argument left empty, because
    // Browse would otherwise set a Cookie header of its own.
    auto answer = cookies.empty() ? Browse(row.path) : Browse(row.path, "", {{"Cookie", cookies}});
    EXPECT_EQ(answer.Status, 200) << row.path;
    EXPECT_NE(answer.Body.find(row.text), std::string::npos) << row.path << " " << row.cookie << answer.Body;
  }
  // The pages name their language in the notice's address.
  auto connect = Browse("/connect/NoUID/NoUID?locale=en_US");
  EXPECT_NE(connect.Body.find("/e/cookies-consent.js?locale=en_US"), std::string::npos) << connect.Body;
}

TEST_F(MemberPages, ContextScriptGivesTheTokenOnlyToPagesOfThisOrigin) {
  Start();
  const std::string path = "/e/with/" + GDM() + "/context.js";
  struct Row {
    const char* site;  // "" for a client that sends none
    bool token;
  } rows[] = {{"", true}, {"same-origin", true}, {"same-site", false}, {"cross-site", false}, {"none", false}};
  for (const auto& row : rows) {
    // An empty site leaves the header out altogether, as clients that do not know it do; they
    // still get the token. The value "none" is what a browser sends when the user opens the
    // address directly, and that gets no token.
    auto answer = *row.site == '\0' ? Browse(path, T) : Browse(path, T, {{"Sec-Fetch-Site", row.site}});
    EXPECT_EQ(answer.Status, 200) << row.site;
    // This header tells browsers to refuse the script to pages of other origins, whatever the
    // request said about itself.
    EXPECT_EQ(answer.Header.Get("Cross-Origin-Resource-Policy"), "same-origin") << row.site;
    EXPECT_EQ(answer.Body.find(T) != std::string::npos, row.token) << row.site;
    // Only the token is held back; the rest of the context is still given.
    EXPECT_NE(answer.Body.find("\"Gid\": \"" + G + "\""), std::string::npos) << row.site;
  }
}

TEST_F(MemberPages, NoOtherSiteMayFrameAMemberPage) {
  Start();
  for (const std::string& path : std::vector<std::string>{"/e/u", "/connect/NoUID/NoUID", "/e/with/" + GDM() + "/context.js"}) {
    auto answer = Browse(path, T);
    // The header is expected whatever the status, so redirects and scripts carry it as well as
    // pages.
    EXPECT_EQ(answer.Header.Get("X-Frame-Options"), "DENY") << path << " " << answer.Status;
  }
}

TEST_F(MemberPages, KeyPageShowsOnlyAFreshKeyOfTheRoutesMember) {
  Start();
  com::Member m = com::SharedAccountStorage().GetMember({G, "M"}).first;
  com::Member n = com::SharedAccountStorage().GetMember({G, "N"}).first;
  // The links are absolute and Browse puts the host in front again, so the host is cut off first.
  auto pathOf = [this](const std::string& link) { return link.substr(Host().size()); };

  auto fresh = Browse(pathOf(m.EphemeralKeyPageLink(Host(), 300s)));
  EXPECT_EQ(fresh.Status, 200);
  EXPECT_NE(fresh.Body.find("Your key for " + G + "-M"), std::string::npos);
  EXPECT_NE(fresh.Body.find(m.Key), std::string::npos);

  // A link made ten minutes ago with a life of 300 seconds ended five minutes ago, hence 410 and
  // no key in the body.
  com::ManualClock past(std::chrono::system_clock::now() - 10min);
  auto late = Browse(pathOf(m.EphemeralKeyPageLink(Host(), 300s, past)));
  EXPECT_EQ(late.Status, 410);
  EXPECT_EQ(late.Body.find(m.Key), std::string::npos);

  // N's link presented under M's ids.
  std::string nLink = pathOf(n.EphemeralKeyPageLink(Host(), 300s));
  // The sealed part is what follows the last slash. It was made for N, so under M's ids it is
  // refused with 417, although it is still fresh.
  std::string sealed = nLink.substr(nLink.rfind('/') + 1);
  auto foreign = Browse("/e/k/" + G + "-M/" + sealed);
  EXPECT_EQ(foreign.Status, 417);
  EXPECT_EQ(foreign.Body.find(n.Key), std::string::npos);

  // Hex that was not sealed by the service gets the same 417 as a link for another member.
  EXPECT_EQ(Browse("/e/k/" + G + "-M/00ff").Status, 417);
}

TEST_F(MemberPages, LocaleSwitchStaysOnThisHost) {
  Start();
  std::string back = Host() + "/e/u?x=1";
  // An unknown locale changes nothing: the browser goes back to where it was and no cookie is set.
  auto invalid = Browse("/e/u/set/locale/xyz", "", {{"Referer", back}});
  EXPECT_EQ(invalid.Status, 303);
  EXPECT_EQ(invalid.Header.Get("Location"), back);
  EXPECT_EQ(SetCookieFor(invalid, "locale"), "");

  auto foreign = Browse("/e/u/set/locale/en_US", "", {{"Referer", "http://elsewhere.example/page"}});
  EXPECT_EQ(foreign.Status, 303);
  // The page to return to is on another host, so the root is used instead, while the valid locale
  // is still stored.
  EXPECT_EQ(foreign.Header.Get("Location"), "/");
  EXPECT_EQ(SetCookieFor(foreign, "locale").rfind("locale=en_US;", 0), 0u);
}

TEST_F(MemberPages, MessagePageThatFailsHalfWayKeepsItsStatusAndSendsAShortText) {
  Start();
  // The title is written before the index goes past the end of the links, so the failure comes
  // when part of the page already exists.
  Write("/dynamic/tpl/message.html", "<html><h1>{{.Title}}</h1>{{index .Links 99}}</html>");
  LogCapture log;
  com::ManualClock past(std::chrono::system_clock::now() - 10min);
  com::Member m = com::SharedAccountStorage().GetMember({G, "M"}).first;
  // An expired key link is a simple way to reach the message page with a status other than 200.
  std::string link = m.EphemeralKeyPageLink(Host(), 300s, past);
  auto late = Browse(link.substr(Host().size()));
  EXPECT_EQ(late.Status, 410);
  // The part already rendered is thrown away and a plain text takes its place, still under the 410
  // chosen before rendering.
  EXPECT_EQ(late.Body.find("<html>"), std::string::npos) << late.Body;
  EXPECT_NE(late.Body.find("too late"), std::string::npos);
  EXPECT_NE(late.Header.Get("Content-Type").find("text/plain"), std::string::npos);
  bool logged = false;
  for (const auto& line : log.Lines()) logged = logged || line.rfind("ERROR: ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(MemberPages, UnreadableTemplateFilesAreCaughtByTheRouterGuard) {
  members.push_back(MakeMember("X"));
  members.back().Deactivated = true;
  Start();
  // The file is removed while the server runs, which works because the template is read when the
  // page is asked for.
  std::filesystem::remove(Full("/dynamic/tpl/u/deactivated.html"));
  LogCapture log;
  // N asking about the deactivated X is the request that needs the removed template.
  auto response = Browse("/e/d/edit/" + G + "-" + D + "-X", TN);
  EXPECT_EQ(response.Status, 500);
  EXPECT_EQ(response.Body.find("<main>"), std::string::npos);
  bool logged = false;
  // The log must name the file, since the answer itself gives just a 500.
  for (const auto& line : log.Lines()) logged = logged || line.find("deactivated.html") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace zelvoh::testing
