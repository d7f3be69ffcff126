// The sign-in pages over the whole service router: the pages call the administration
// API of the same server and hand its token to the browser as a cookie.
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <set>

#include "com/accounts/account_storage.h"
#include "com/core/clock.h"
#include "com/core/coder.h"
#include "com/core/credentials.h"
#include "com/core/log.h"
#include "com/core/token.h"
#include "com/lists/transactions_storage.h"
#include "com/test_support.h"
#include "pages/handler.h"
#include "support/page_fixture.h"
#include "support/service_fixture.h"

namespace zelvoh::testing {
namespace {

// 2026-01-01 00:00:00 UTC: token cookies set then expire on 2027-01-01, a Friday.
const com::TimePoint SignInEpoch = com::TimePoint{} + std::chrono::seconds(1767225600);

// Runs the pages on a clock the test moves by hand, while the API behind them keeps its own. Extra
// members are added before Start, and each helper sends one request without following its
// redirect.
class SignInPages : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    CopySeedTemplates();
    members.push_back(MakeMember("A"));  // a model that may be duplicated
    members.back().AllowAutoReplication = true;
    members.push_back(MakeMember("B"));  // one that may not
    members.push_back(MakeMember("K"));  // an administrator whose sign-in lasts a day
    // back() is the member pushed just above, so each setting has to stay right after its own
    // push_back.
    members.back().Permissions.push_back(com::rights::MultiAccountAdmin);
    members.back().DontResetTheKeyAutomatically = true;
  }
  void BeforeServing(service::Zelvo& z) override {
    // Lockouts and cookie expiry follow clock_, so a test can pass a quarter of an hour with
    // Advance instead of waiting.
    pages_ = pages::NewHandler(clock_);
    std::shared_ptr<pages::Handler> handler = pages_;
    z.Dynamic = [handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); };
  }

  http::Response Get(const std::string& url, const std::string& cookieToken = "",
                     std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest request;
    // A full URL is taken as it is, so a test can pass a Location header straight back in; a bare
    // path gets the server's address in front.
    request.Url = url.rfind("http", 0) == 0 ? url : Url(url);
    // The tests read the status, Location and cookies of the redirect itself, which following it
    // would hide.
    request.FollowRedirects = false;
    if (!cookieToken.empty()) request.Header.Set("Cookie", "zelvo-token=" + cookieToken);
    // Set after the cookie, so a test's own headers have the last word; one test replaces Host
    // this way.
    for (const auto& [name, value] : headers) request.Header.Set(name, value);
    return Send(std::move(request));
  }
  http::Response Post(const std::string& path, std::initializer_list<std::pair<std::string, std::string>> values,
                      const std::string& cookieToken = "") {
    // Without a token no Cookie header is sent at all, which is not the same as sending an empty
    // cookie.
    return CallForm("POST", path, "", values,
                    cookieToken.empty() ? std::initializer_list<std::pair<std::string, std::string>>{}
                                        : std::initializer_list<std::pair<std::string, std::string>>{
                                              {"Cookie", "zelvo-token=" + cookieToken}});
  }
  // The listener's address with no trailing slash, so a path can be appended to it.
  std::string Host() const { return Url(""); }
  // Builds new credentials from the key the storage holds now, so Start must have run. Passing
  // another key gives credentials that open normally but that the API refuses.
  com::Credentials CredentialsOf(const com::Mid& mid, const std::string& key = "") {
    auto [member, err] = com::SharedAccountStorage().GetMember(com::GidMid{G, mid});
    EXPECT_FALSE(err) << err.Text();
    // The API checks the deadline on its own clock.
    return com::NewCredentials(G, mid, key.empty() ? member.Key : key, std::chrono::hours(1));
  }
  // The first segment names group and origin member, the second is the ciphered credentials in
  // hexadecimal.
  std::string ActivationPath(const com::Credentials& c) const {
    return "/activate/auto-connect/" + G + "-I/" + c.CipheredHexString();
  }
  static std::string SetCookieFor(const http::Response& response, const std::string& name) {
    for (const auto& line : response.Header.Values("Set-Cookie")) {
      // The "=" is part of the prefix, so a cookie whose name merely begins the same way does not
      // match. An empty result means the cookie was not set.
      if (line.rfind(name + "=", 0) == 0) return line;
    }
    return "";
  }
  // Takes the text between the first "=" and the first ";". For "zelvo-token=abc; Path=/" eq is 11
  // and end is 15, which leaves 3 characters from position 12. With no ";" the value runs to the
  // end, and an empty line gives an empty value.
  static std::string CookieValue(const std::string& setCookie) {
    size_t eq = setCookie.find('='), end = setCookie.find(';');
    return setCookie.substr(eq + 1, end - eq - 1);
  }
  static bool Logged(const LogCapture& log, const std::string& text) {
    for (const auto& line : log.Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The failure answer: a bare 303 to the site root, without the visitor's token (any
  // page that made the request could read it).
  void ExpectFailureAnswer(const http::Response& response, const std::string& token = "") {
    EXPECT_EQ(response.Status, 303);
    EXPECT_EQ(response.Header.Get("Location"), Host());
    EXPECT_FALSE(response.Header.Has("Authorization"));
    // The search is made only for a real token: an empty text is found at position 0 of any field
    // and would fail the check.
    if (!token.empty()) {
      for (const auto& field : response.Header.Fields()) EXPECT_EQ(field.second.find(token), std::string::npos);
    }
    EXPECT_EQ(response.Body, "");
    EXPECT_EQ(SetCookieFor(response, "zelvo-token"), "");
  }
  // Returns the first match, which is the latest because the storage lists the newest first. The
  // group is fixed to G, and no match gives nullopt.
  std::optional<com::Transaction> LatestOn(const com::TransactionNature& nature, const com::Mid& mid) {
    for (const auto& t : com::SharedTransactionStorage().TransactionsList()) {
      if (t.Nature == nature && t.ObjectUID == mid && t.Sec.ReqGid == G) return t;
    }
    return std::nullopt;
  }

  // Stands still until a test calls Advance, which is what makes exact expiry dates checkable.
  com::ManualClock clock_{SignInEpoch};
  std::shared_ptr<pages::Handler> pages_;
};

TEST_F(SignInPages, ConnectPageRendersTheSignInForm) {
  Start();
  // NoUID stands for a value not given: the form must show an empty field and not the word itself.
  auto empty = Get("/connect/NoUID/NoUID");
  ASSERT_EQ(empty.Status, 200);
  EXPECT_NE(empty.Body.find("action=\"/authorities/connect\""), std::string::npos) << empty.Body;
  EXPECT_NE(empty.Body.find("name=\"gid\" value=\"\""), std::string::npos);
  EXPECT_NE(empty.Body.find("name=\"email\" type=\"email\" value=\"\""), std::string::npos);
  EXPECT_NE(empty.Body.find("name=\"key\""), std::string::npos);

  auto filled = Get("/connect/" + G + "/M@shop.example");
  EXPECT_NE(filled.Body.find("name=\"gid\" value=\"" + G + "\""), std::string::npos);
  EXPECT_NE(filled.Body.find("value=\"M@shop.example\""), std::string::npos);
}

TEST_F(SignInPages, ActivationWithCredentialsThatDoNotOpenRedirects) {
  Start();
  // 00ff is well-formed hexadecimal but no credentials, so this reaches the failure to open them
  // rather than a bad path.
  const std::string path = "/activate/auto-connect/" + G + "-I/00ff";
  auto signedInGet = Get(path, T);
  EXPECT_EQ(signedInGet.Status, 303);
  // The two methods differ for a signed-in visitor: GET goes to the member's page, POST to the
  // site root.
  EXPECT_EQ(signedInGet.Header.Get("Location"), Host() + "/e/u");
  EXPECT_NE(SetCookieFor(signedInGet, "locale").find("locale=fr_FR"), std::string::npos);
  auto signedInPost = Post(path, {{"d1", "1"}}, T);
  EXPECT_EQ(signedInPost.Status, 303);
  EXPECT_EQ(signedInPost.Header.Get("Location"), Host());
  auto visitor = Get(path);
  EXPECT_EQ(visitor.Header.Get("Location"), Host());
}

TEST_F(SignInPages, ActivationWithTheRightDigitsGoesOnToTheAutoConnection) {
  Start();
  com::Credentials c = CredentialsOf("M");
  const std::string& code = c.ActivationCode;
  // The form has one field per digit, so a code such as 1234 travels as d1=1, d2=2, d3=3 and d4=4.
  auto right = Post(ActivationPath(c), {{"d1", code.substr(0, 1)}, {"d2", code.substr(1, 1)},
                                        {"d3", code.substr(2, 1)}, {"d4", code.substr(3, 1)}});
  EXPECT_EQ(right.Status, 303);
  // The form sent neither "replace", "r" nor a locale, so these are the defaults: no replacement,
  // the root as target and French.
  EXPECT_EQ(right.Header.Get("Location"), Host() + "/auto-connect/" + G + "-I/" + c.CipheredHexString() + "/" + code +
                                              "?replace=false&r=%2F&locale=fr_FR");

  // By GET only with "direct".
  auto direct = Get(ActivationPath(c) + "?direct=true&replace=true&r=/e/u&d1=" + code.substr(0, 1) +
                    "&d2=" + code.substr(1, 1) + "&d3=" + code.substr(2, 1) + "&d4=" + code.substr(3, 1));
  EXPECT_EQ(direct.Status, 303);
  // The target came in as plain /e/u and is escaped again before it goes into the new query.
  EXPECT_NE(direct.Header.Get("Location").find("?replace=true&r=%2Fe%2Fu&locale=fr_FR"), std::string::npos);

  // Picks a first digit that differs from the code's, 8 for a code starting with 9 and 9 for the
  // rest, so the whole code is surely wrong.
  std::string wrongFirst = code[0] == '9' ? "8" : "9";
  auto wrong = Post(ActivationPath(c), {{"d1", wrongFirst}, {"d2", code.substr(1, 1)}});
  ASSERT_EQ(wrong.Status, 200);
  EXPECT_NE(wrong.Body.find("name=\"d1\" value=\"" + wrongFirst + "\""), std::string::npos) << wrong.Body;
  // The post left out d3 and d4, and missing digits come back as 0.
  EXPECT_NE(wrong.Body.find("name=\"d3\" value=\"0\""), std::string::npos);
  EXPECT_NE(wrong.Body.find("name=\"d4\" value=\"0\""), std::string::npos);
  // The form posts back to the same link, so the visitor can try again with the same credentials.
  EXPECT_NE(wrong.Body.find("action=\"" + Host() + ActivationPath(c) + "\""), std::string::npos);
  // The page says why it is shown again; a first showing says nothing.
  EXPECT_NE(wrong.Body.find("<p class=\"message\" role=\"alert\">Wrong code</p>"), std::string::npos) << wrong.Body;
  EXPECT_EQ(Get(ActivationPath(c)).Body.find("role=\"alert\""), std::string::npos);

  // A signed-in visitor with wrong digits goes home.
  auto signedIn = Post(ActivationPath(c), {{"d1", wrongFirst}}, T);
  // The wrong digits do not bring the form back here, because this visitor already has a session
  // to go to.
  EXPECT_EQ(signedIn.Header.Get("Location"), Host() + "/e/u");
}

// Four digits fall to a quick search: the wrong ones are counted per credentials and
// address, and after five even the right ones wait, on the page and on the link alike.
TEST_F(SignInPages, ActivationCodesAreGuessedFiveTimesAtMost) {
  Start();
  com::Credentials c = CredentialsOf("M");
  const std::string& code = c.ActivationCode;
  const std::string wrongFirst = code[0] == '9' ? "8" : "9";
  LoadShippedFrench();
  const std::string french = ActivationPath(c) + "?locale=" + kShippedFrench;
  // Passes 0 to 3 show the plain error. Pass 4 is the fifth failure: still answered with 200, but
  // it already announces the lockout.
  for (int i = 0; i < 5; ++i) {
    auto wrong = Post(french, {{"d1", wrongFirst}, {"d2", code.substr(1, 1)}});
    ASSERT_EQ(wrong.Status, 200) << i;
    // The fifth failure locks the link out, and says for how long.
    EXPECT_NE(wrong.Body.find(i < 4 ? "Code erroné" : "Trop de tentatives, réessayez dans 15 minutes"),
              std::string::npos)
        << i << wrong.Body;
  }
  // 15 minutes less 61 seconds leaves 13 minutes 59 seconds, which the page must round up to 14.
  clock_.Advance(std::chrono::seconds(61));
  auto right = Post(french, {{"d1", code.substr(0, 1)}, {"d2", code.substr(1, 1)},
                             {"d3", code.substr(2, 1)}, {"d4", code.substr(3, 1)}});
  // The activation page again, with the lockout's status, never a bare JSON line.
  EXPECT_EQ(right.Status, 429);
  EXPECT_EQ(right.Header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(right.Body.find("Trop de tentatives, réessayez dans 14 minutes"), std::string::npos) << right.Body;
  EXPECT_NE(right.Body.find("name=\"d4\""), std::string::npos);
  // The lockout reached on the activation page holds for the link too, though the link has not
  // been tried before.
  auto link = Get("/auto-connect/" + G + "-I/" + c.CipheredHexString() + "/" + code);
  EXPECT_EQ(link.Status, 429);
  EXPECT_TRUE(link.Header.Get("Set-Cookie").empty());
  // Other credentials are counted apart.
  com::Credentials other = CredentialsOf("N");
  const std::string& otherCode = other.ActivationCode;
  auto fresh = Post(ActivationPath(other), {{"d1", otherCode.substr(0, 1)}, {"d2", otherCode.substr(1, 1)},
                                            {"d3", otherCode.substr(2, 1)}, {"d4", otherCode.substr(3, 1)}});
  EXPECT_EQ(fresh.Status, 303);
}

// The activation page and the link take the same four digits: wrong codes on either
// count against the same credentials and address, and past five both refuse every code,
// the right one too, until the lockout has passed.
TEST_F(SignInPages, WrongCodesOnEitherPageAreLimitedTogether) {
  Start();
  enum Page { kActivation, kLink };
  // The four rows cover each pairing of the page where codes are guessed with the page where the
  // right one is then tried.
  struct Row {
    const char* name;
    Page guessedOn, rightOn;
  } rows[] = {
      {"guessed on the link, right code on the link", kLink, kLink},
      {"guessed on the link, right code on the activation page", kLink, kActivation},
      {"guessed on the activation page, right code on the link", kActivation, kLink},
      {"guessed on the activation page, right code on the activation page", kActivation, kActivation},
  };
  for (const auto& row : rows) {
    // New credentials for each row, so a row starts with a count of its own.
    com::Credentials c = CredentialsOf("M");
    const std::string code = c.ActivationCode;
    // Any code but the right one will do: 0000, or 1111 when the code happens to be 0000.
    const std::string wrong = code == "0000" ? "1111" : "0000";
    const std::string linkPath = "/auto-connect/" + G + "-I/" + c.CipheredHexString() + "/";
    auto attempt = [&](Page page, const std::string& digits) {
      if (page == kLink) return Get(linkPath + digits);
      return Post(ActivationPath(c), {{"d1", digits.substr(0, 1)}, {"d2", digits.substr(1, 1)},
                                      {"d3", digits.substr(2, 1)}, {"d4", digits.substr(3, 1)}});
    };
    for (int i = 0; i < 5; ++i) {
      auto answer = attempt(row.guessedOn, wrong);
      // The pages answer a wrong code differently: the link redirects to the root with 303, the
      // activation page shows its form again with 200.
      EXPECT_EQ(answer.Status, row.guessedOn == kLink ? 303 : 200) << row.name << " " << i;
      EXPECT_EQ(SetCookieFor(answer, "zelvo-token"), "") << row.name;
    }
    // The sixth attempt is the first to be refused by status, whichever page it is made on.
    EXPECT_EQ(attempt(row.guessedOn, wrong).Status, 429) << row.name;
    auto refused = attempt(row.rightOn, code);
    EXPECT_EQ(refused.Status, 429) << row.name;
    // Both are pages a browser opens: the refusal is a page too, never a bare message.
    EXPECT_EQ(refused.Header.Get("Content-Type"), "text/html; charset=utf-8") << row.name << refused.Body;
    // The link has no form of its own to show again, so its refusal is the general refusal page;
    // the activation page answers with its form.
    if (row.rightOn == kLink) {
      EXPECT_TRUE(IsRefusalPage(refused, 429)) << row.name;
    }
    EXPECT_EQ(SetCookieFor(refused, "zelvo-token"), "") << row.name;
    // A refusal must stay where it is: a Location header would send the visitor on as if the code
    // had been accepted.
    EXPECT_FALSE(refused.Header.Has("Location")) << row.name;

    // One minute more than the 15 minute lockout, after which the same credentials must work
    // again.
    clock_.Advance(std::chrono::minutes(16));
    auto right = attempt(row.rightOn, code);
    EXPECT_EQ(right.Status, 303) << row.name;
    // The link signs in and sets the cookie. The activation page merely sends the browser to that
    // link with the code added, so its Location is checked instead.
    if (row.rightOn == kLink) {
      EXPECT_NE(SetCookieFor(right, "zelvo-token"), "") << row.name;
    } else {
      EXPECT_EQ(right.Header.Get("Location").rfind(Host() + linkPath + code + "?", 0), 0u) << row.name;
    }
  }
}

// The code is drawn evenly: over many credentials every first digit comes up.
TEST_F(SignInPages, ActivationCodesAreDrawnEvenly) {
  std::set<char> firsts;
  // With even draws the chance that a given digit is missing after 400 tries is 0.9 to the power
  // 400, about 5 in 10^19, so chance will not fail this test.
  for (int i = 0; i < 400; ++i) firsts.insert(com::NewCredentials(G, "M", "k", std::chrono::hours(1)).ActivationCode[0]);
  EXPECT_EQ(firsts.size(), 10u);
}

TEST_F(SignInPages, AutoConnectionLinkSignsInForAYear) {
  Start();
  com::Credentials c = CredentialsOf("M");
  const std::string& code = c.ActivationCode;
  auto activated = Post(ActivationPath(c), {{"d1", code.substr(0, 1)}, {"d2", code.substr(1, 1)},
                                            {"d3", code.substr(2, 1)}, {"d4", code.substr(3, 1)}});
  ASSERT_EQ(activated.Status, 303);
  // The Location is a full URL, so Get uses it unchanged; this walks by hand the two steps a
  // browser would take.
  auto connected = Get(activated.Header.Get("Location"));
  EXPECT_EQ(connected.Status, 303);
  // The activation passed "r" as the root, so the visit ends there and not on /e/u, where a link
  // without "r" leads.
  EXPECT_EQ(connected.Header.Get("Location"), Host() + "/");
  std::string cookie = SetCookieFor(connected, "zelvo-token");
  // The clock stands at 1 January 2026, and 365 days later is 1 January 2027.
  EXPECT_NE(cookie.find("Expires=Fri, 01 Jan 2027 00:00:00 GMT"), std::string::npos) << cookie;
  com::TokenPayload payload;
  // Decoding returns an error, so false means the token was read with the shared secret.
  ASSERT_FALSE(com::DecodeTokenPayloadFromToken(shared, CookieValue(cookie), payload));
  EXPECT_EQ(payload.Gid, G);
  EXPECT_EQ(payload.Mid, "M");
  // The cookie opens the member's pages.
  EXPECT_EQ(Get("/e/u", CookieValue(cookie)).Status, 200);
}

TEST_F(SignInPages, TokenCookieLivesAsLongAsTheMemberSignedInMayStay) {
  Start();
  com::Credentials c = CredentialsOf("K");
  auto connected = Get("/auto-connect/" + G + "-I/" + c.CipheredHexString() + "/" + c.ActivationCode);
  EXPECT_EQ(connected.Status, 303);
  std::string cookie = SetCookieFor(connected, "zelvo-token");
  // One day after the clock's start, where M gets a year: the cookie follows the settings given to
  // K in SetUp.
  EXPECT_NE(cookie.find("Expires=Fri, 02 Jan 2026 00:00:00 GMT"), std::string::npos) << cookie;
}

TEST_F(SignInPages, AutoConnectionFailuresEndAtTheSiteRoot) {
  Start();
  // Captured after Start, so the lines of the start-up are not searched.
  LogCapture log;
  com::Credentials c = CredentialsOf("M");
  const std::string base = "/auto-connect/" + G + "-I/" + c.CipheredHexString() + "/";
  std::string wrongCode = c.ActivationCode == "0000" ? "1111" : "0000";
  ExpectFailureAnswer(Get(base + wrongCode + "?r=%2F"));
  EXPECT_TRUE(Logged(log, "Auto-connection did fail with error: Invalid activation code"));

  // These credentials do not open, so the digits after them cannot matter.
  ExpectFailureAnswer(Get("/auto-connect/" + G + "-I/00ff/1234"));

  // The API refuses: a key that is not the member's.
  com::Credentials badKey = CredentialsOf("M", "9999999999");
  auto refused = Get("/auto-connect/" + G + "-I/" + badKey.CipheredHexString() + "/" + badKey.ActivationCode);
  ExpectFailureAnswer(refused);
  EXPECT_TRUE(Logged(log, "Auto-connection did fail with error: {\"message\": \"Invalid key\" }"));

  // A signed-in visitor's own token comes back in the failure answer.
  auto replacing = Get(base + c.ActivationCode, T);
  // Passing T adds the check that no header field of the answer holds the visitor's token.
  ExpectFailureAnswer(replacing, T);
  EXPECT_TRUE(Logged(log, "Session replacement is not allowed"));
}

TEST_F(SignInPages, AutoConnectionCallsTheApiOnLoopbackWhateverTheHost) {
  Start();
  com::Credentials c = CredentialsOf("M");
  // The target is escaped twice: reading the query turns %252Fe%252Fu into %2Fe%2Fu, and a second
  // decoding gives /e/u.
  auto connected = Get(Url("/auto-connect/" + G + "-I/" + c.CipheredHexString() + "/" + c.ActivationCode +
                           "?r=%252Fe%252Fu"),
                       "", {{"Host", "attacker.invalid:1"}});
  EXPECT_EQ(connected.Status, 303);
  // The redirect is built from the Host header, while the cookie below shows that the call to the
  // API did not go to that name, which cannot resolve.
  EXPECT_EQ(connected.Header.Get("Location"), "http://attacker.invalid:1/e/u");
  EXPECT_NE(SetCookieFor(connected, "zelvo-token"), "");
}

TEST_F(SignInPages, AutoConnectionOnAnIpv6LoopbackListener) {
  // An IPv6 address has to stand in brackets inside a URL, so a page that joined address and port
  // plainly would not reach the API.
  Start("::1");
  com::Credentials c = CredentialsOf("M");
  auto connected = Get("/auto-connect/" + G + "-I/" + c.CipheredHexString() + "/" + c.ActivationCode);
  EXPECT_EQ(connected.Status, 303);
  EXPECT_NE(SetCookieFor(connected, "zelvo-token"), "");
}

// Listening on another loopback address than 127.0.0.1: the pages reach the API on the
// address the request came in on. The sign-out's transaction shows its call got through.
TEST_F(SignInPages, SignInPagesWorkOnAnyListenerAddress) {
  Start("127.0.0.2");
  com::Credentials c = CredentialsOf("M");
  auto connected = Get("/auto-connect/" + G + "-I/" + c.CipheredHexString() + "/" + c.ActivationCode);
  EXPECT_EQ(connected.Status, 303);
  EXPECT_EQ(connected.Header.Get("Location"), Host() + "/e/u");
  EXPECT_NE(SetCookieFor(connected, "zelvo-token"), "");

  auto [model, err] = com::SharedAccountStorage().GetMember(com::GidMid{G, "A"});
  ASSERT_FALSE(err);
  // The PIN guards duplication as the activation code guards a link, and is sent in the same four
  // fields.
  const std::string pin = model.PinCode();
  auto cloned = Post("/duplicate/and/auto-connect/" + G + "-A",
                     {{"d1", pin.substr(0, 1)}, {"d2", pin.substr(1, 1)}, {"d3", pin.substr(2, 1)},
                      {"d4", pin.substr(3, 1)}});
  EXPECT_EQ(cloned.Status, 303);
  EXPECT_EQ(cloned.Header.Get("Location"), Host() + "/e/u");
  EXPECT_NE(SetCookieFor(cloned, "zelvo-token"), "");

  auto signedOut = Get("/disconnect", T);
  EXPECT_EQ(signedOut.Status, 303);
  // The redirect alone would not prove that the API was reached; the journalled sign-out of M
  // does.
  EXPECT_TRUE(LatestOn(com::TransactionsNatures.DidDisconnect, "M").has_value());
}

TEST_F(SignInPages, RedirectionTargetsAreFollowedOnlyOnThisSite) {
  Start();
  // Decoded, the targets are a path on this site, a full URL, a URL without a scheme, the same
  // with a backslash that browsers read as a slash, and nothing. All but the first must fall back
  // to /e/u.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"%252Fe%252Fsupervision", "/e/supervision"}, {"https%253A%252F%252Fevil.example", "/e/u"},
      {"%252F%252Fevil.example", "/e/u"},           {"%252F%255Cevil.example", "/e/u"},
      {"", "/e/u"},
  };
  for (const auto& [r, expected] : cases) {
    com::Credentials c = CredentialsOf("M");
    auto connected = Get("/auto-connect/" + G + "-I/" + c.CipheredHexString() + "/" + c.ActivationCode + "?r=" + r);
    EXPECT_EQ(connected.Header.Get("Location"), Host() + expected) << r;
  }
}

TEST_F(SignInPages, DuplicationClonesTheModelForAVisitorWithItsPin) {
  Start();
  LogCapture log;
  auto [model, err] = com::SharedAccountStorage().GetMember(com::GidMid{G, "A"});
  ASSERT_FALSE(err);
  const std::string pin = model.PinCode();
  // The requests below that leave digits out have to be wrong ones, which a PIN of four zeros
  // could spoil.
  ASSERT_NE(pin, "0000");
  const std::string path = "/duplicate/and/auto-connect/" + G + "-A";

  // No digits are sent, yet the log names the existing session, so that check comes before the
  // PIN's.
  ExpectFailureAnswer(Get(path, T));
  EXPECT_TRUE(Logged(log, "Attempt to replace a member that is already connected discarded"));
  ExpectFailureAnswer(Get(path));
  EXPECT_TRUE(Logged(log, "Invalid member pin code"));
  ExpectFailureAnswer(Get("/duplicate/and/auto-connect/" + G + "-B?d1=0"));
  // B refuses for its own setting, and the log must say so rather than blame the digits.
  EXPECT_TRUE(Logged(log, "Member does not allow duplication"));

  // By GET the right digits bring the form back filled in; the clone is made by the POST that
  // follows.
  auto form = Get(path + "?d1=" + pin.substr(0, 1) + "&d2=" + pin.substr(1, 1) + "&d3=" + pin.substr(2, 1) +
                  "&d4=" + pin.substr(3, 1));
  ASSERT_EQ(form.Status, 200);
  EXPECT_NE(form.Body.find("name=\"d4\" value=\"" + pin.substr(3, 1) + "\""), std::string::npos) << form.Body;

  auto cloned = Post(path, {{"d1", pin.substr(0, 1)}, {"d2", pin.substr(1, 1)}, {"d3", pin.substr(2, 1)},
                            {"d4", pin.substr(3, 1)}});
  EXPECT_EQ(cloned.Status, 303);
  EXPECT_EQ(cloned.Header.Get("Location"), Host() + "/e/u");
  std::string cookie = SetCookieFor(cloned, "zelvo-token");
  com::TokenPayload payload;
  ASSERT_FALSE(com::DecodeTokenPayloadFromToken(shared, CookieValue(cookie), payload)) << cookie;
  EXPECT_EQ(payload.Gid, G);
  // The token must belong to the clone. One for A would sign the visitor in as the model itself.
  EXPECT_NE(payload.Mid, "A");
  auto [clone, missing] = com::SharedAccountStorage().GetMember(com::GidMid{G, payload.Mid});
  EXPECT_FALSE(missing);
  EXPECT_TRUE(clone.HasBeenAutoReplicated);
  // The clone carries its account's prefix, though its visitor had no account.
  const std::string prefix = accTid.substr(0, accTid.find('.')) + ".";
  EXPECT_EQ(clone.Mid.rfind(prefix, 0), 0u) << clone.Mid;
  EXPECT_EQ(clone.Email.String().rfind(prefix, 0), 0u) << clone.Email.String();
}

TEST_F(SignInPages, WrongPinCodesLockTheModelOutForTheAddress) {
  Start();
  LogCapture log;
  auto [model, err] = com::SharedAccountStorage().GetMember(com::GidMid{G, "A"});
  ASSERT_FALSE(err);
  const std::string pin = model.PinCode();
  const std::string wrongFirst = pin[0] == '9' ? "8" : "9";
  const std::string path = "/duplicate/and/auto-connect/" + G + "-A";
  // Six wrong posts go past the limit. The visitor gets the same answer for each of them, so the
  // lockout shows in the log alone.
  for (int i = 0; i < 6; ++i) ExpectFailureAnswer(Post(path, {{"d1", wrongFirst}}));
  // Emptied so that the message sought below can come from the attempt with the right PIN and from
  // no earlier one.
  log.Clear();
  // Now the right PIN is refused too.
  ExpectFailureAnswer(Post(path, {{"d1", pin.substr(0, 1)}, {"d2", pin.substr(1, 1)}, {"d3", pin.substr(2, 1)},
                                  {"d4", pin.substr(3, 1)}}));
  EXPECT_TRUE(Logged(log, "Auto-connection did fail with error: Too many attempts"));
}

TEST_F(SignInPages, SignOutAlwaysClearsTheCookie) {
  Start();
  auto anonymous = Get("/disconnect");
  EXPECT_EQ(anonymous.Status, 303);
  EXPECT_EQ(anonymous.Header.Get("Location"), Host());
  std::string cleared = SetCookieFor(anonymous, "zelvo-token");
  EXPECT_EQ(cleared.rfind("zelvo-token=;", 0), 0u) << cleared;
  // One second before the clock's time, so the browser drops the cookie at once.
  EXPECT_NE(cleared.find("Expires=Wed, 31 Dec 2025 23:59:59 GMT"), std::string::npos) << cleared;

  // With a session the cookie is cleared in the same way, and the sign-out is journalled for M as
  // well.
  auto signedOut = Get("/disconnect", T, {{"User-Agent", "browser/1"}});
  EXPECT_EQ(signedOut.Status, 303);
  EXPECT_EQ(SetCookieFor(signedOut, "zelvo-token").rfind("zelvo-token=;", 0), 0u);
  EXPECT_TRUE(LatestOn(com::TransactionsNatures.DidDisconnect, "M").has_value());
}

}  // namespace
}  // namespace zelvoh::testing

namespace zelvoh::testing {
namespace {

// Text a client sends cannot start a log line of its own: every place a request's data
// reaches the log (its path, under "/stocks/media" too, the origin member of a sign-in
// link, a value passed on in a query or a form, the User-Agent header) is read back
// escaped. A header holding a control character is refused by the server before any
// handler sees it.
TEST_F(SignInPages, ForgedLinesReachTheLogEscaped) {
  Start();
  // Shaped like a log entry with its own date, so it would pass for one if the line break before
  // it got through.
  const std::string forged = "2026-12-16 13:00:00 Connection success FORGED-LINE";
  const std::string encoded = "2026-12-16%2013:00:00%20Connection%20success%20FORGED-LINE";
  com::Credentials link = CredentialsOf("M");
  // Calls the API directly, with new credentials on each call, so the user agent can arrive by the
  // query or by the form.
  auto signIn = [&](const std::string& query, std::initializer_list<std::pair<std::string, std::string>> values) {
    return CallForm("POST", "/authorities/auto-connect/false" + query, "", values,
                    {{"AuthorizationCiphered", "Bearer " + CredentialsOf("M").CipheredHexString()}});
  };
  struct Row {
    const char* name;
    // A function and not a response, so that the request is sent inside the loop, after that row's
    // LogCapture exists.
    std::function<http::Response()> send;
    std::string expected;  // the escaped text a log line holds; empty when the request is refused
  };
  // Each path from an origin of its own, which the log names once an hour.
  const Row rows[] = {
      {"a path",
       [&] { return Get("/authorities/nonexistent%0a" + encoded, "", {{"Origin", "https://path.forger.invalid"}}); },
       "/authorities/nonexistent\\n" + forged},
      {"a media path",
       [&] {
         // Both a carriage return and a line feed are sent, and the log must show both as \r\n in
         // plain characters.
         return Get("/stocks/media/c/v/x%0d%0a" + encoded + ".mp3", "", {{"Origin", "https://media.forger.invalid"}});
       },
       "/stocks/media/c/v/x\\r\\n" + forged + ".mp3"},
      {"the origin member of a sign-in link",
       [&] { return Get("/auto-connect/" + G + "-I%0a" + encoded + "/" + link.CipheredHexString() + "/" + link.ActivationCode); },
       G + "-I\\n" + forged},
      {"a query value", [&] { return signIn("?userAgent=Mozilla%0a" + encoded, {}); }, "UserAgent: Mozilla\\n" + forged},
      {"a form value with a vertical tab", [&] { return signIn("", {{"userAgent", "Mozilla\v" + forged}}); },
       "UserAgent: Mozilla\\v" + forged},
      {"a User-Agent header with a vertical tab",
       [&] {
         // The vertical tab is in a header here and not in a form value, so the server answers 400
         // and no log text is expected.
         return CallForm("POST", "/authorities/connect", "", {{"gid-mid", G + "-N"}, {"key", "0123456789"}},
                         {{"User-Agent", "Mozilla\v" + forged}});
       },
       ""},
  };
  for (const auto& row : rows) {
    LogCapture log;
    auto answer = row.send();
    bool found = false;
    for (const auto& line : log.Lines()) {
      // An empty text is found in any line, so the rows without an expected text are kept out of
      // the search.
      found = found || (!row.expected.empty() && line.find(row.expected) != std::string::npos);
      // Read as unsigned char: where char is signed, the bytes of accented letters are negative
      // and would count as below 0x20.
      for (unsigned char ch : line) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << row.name << ": " << line;
    }
    if (row.expected.empty()) {
      EXPECT_EQ(answer.Status, 400) << row.name;
    } else {
      EXPECT_TRUE(found) << row.name << ": no line holds " << row.expected << " (status " << answer.Status << ")";
    }
  }
}

TEST(LoggerEscapes, ControlCharactersAndBytesThatAreNotText) {
  // The row with a zero byte gives its length, 8, because a string built from the bare literal
  // would end at that byte.
  struct Row {
    std::string given, written;
  } rows[] = {
      {"plain text, é and ⛔️ stay", "plain text, é and ⛔️ stay"},
      {"a\nb\rc\td\ve\ff\x1b[31mg", "a\\nb\\rc\\td\\ve\\ff\\x1b[31mg"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"c1 \xc2\x85 and \xc2\x9b", "c1 \\u0085 and \\u009b"},
      {"separators \xe2\x80\xa8 \xe2\x80\xa9", "separators \\u2028 \\u2029"},
      {"not utf-8 \x9b \xff \xc3", "not utf-8 \\x9b \\xff \\xc3"},
      {"overlong \xc0\x8a", "overlong \\xc0\\x8a"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(com::EscapeControls(row.given), row.written);
    LogCapture log;
    com::LogLine(row.given);
    // One call must give one line, even for the row whose text holds a line feed and a carriage
    // return.
    ASSERT_EQ(log.Lines().size(), 1u);
    // The logger applies the same escaping by itself, so its callers can pass raw text.
    EXPECT_EQ(log.Lines()[0], row.written);
  }
}

}  // namespace
}  // namespace zelvoh::testing
