/*
 * Checks the cookie helpers against recorded responses: building a Set-Cookie line from the
 * request, choosing a token's lifetime, decoding a hex-encoded JSON cookie and renewing an ageing
 * token cookie. The cookie's domain and Secure flag come from the request's Origin, or from its
 * Host when there is no Origin. Renewal combines these parts: it looks at the token's age, looks
 * up the member, picks the lifetime and writes a fresh cookie. Tests that compare exact expiry
 * times pass a ManualClock.
 */
#include "com/web/cookies.h"

#include <gtest/gtest.h>

#include "com/accounts/member.h"
#include "com/core/encoding.h"
#include "http/response_recorder.h"
#include "test_support.h"
#include "web_support.h"

namespace zelvoh::com {
namespace {

using namespace std::chrono;
using testing::LogCapture;
using testing::OriginListsFixture;

// This is 14 Nov 2023 22:13:20 UTC, so a 24 hour cookie expires on Wed, 15 Nov 2023 22:13:20 GMT,
// the text expected below.
const TimePoint kNow = system_clock::from_time_t(1700000000);

TEST(Cookies, AttributesForLocalAndNamedHosts) {
  OriginListsFixture lists("devbox", "example.com");
  ManualClock clock(kNow);
  struct {
    std::string origin, host;
    std::string domain;
    bool secure;
  } cases[] = {
      {"", "localhost:8972", "localhost", false},
      {"http://localhost:8972", "api.example.com", "localhost", false},
      {"http://devbox:3000", "api.example.com", "devbox", false},
      {"https://player.example.com", "api.example.com", "player.example.com", true},
      {"", "api.example.com:443", "api.example.com", true},
  };
  for (const auto& c : cases) {
    auto r = http::Request::New("GET", "/x");
    r.Host = c.host;
    if (!c.origin.empty()) r.Header.Set("Origin", c.origin);
    http::ResponseRecorder w;
    SetCookieValue(w, r, "zelvo-token", "abc123", hours(24), clock);
    auto lines = w.Header().Values("Set-Cookie");
    ASSERT_EQ(lines.size(), 1u) << c.origin;
    std::string expected = "zelvo-token=abc123; Path=/; Domain=" + c.domain +
                           "; Expires=Wed, 15 Nov 2023 22:13:20 GMT; HttpOnly; " +
                           (c.secure ? "Secure; " : "") + "SameSite=Lax";
    EXPECT_EQ(lines[0], expected) << c.origin;
    EXPECT_EQ(lines[0].find("Max-Age"), std::string::npos);
  }
}

TEST(Cookies, ClearingSetsAnExpiryInThePastAndCookiesAccumulate) {
  OriginListsFixture lists("", "");
  auto r = http::Request::New("GET", "/x");
  r.Host = "localhost:8972";
  http::ResponseRecorder w;
  SetCookieValue(w, r, "locale", "it_IT", hours(1));
  // A negative lifetime puts Expires behind the current time, which makes a browser delete the
  // cookie. The earlier locale line must survive, so the helper has to add a header line and not
  // replace one.
  SetCookieValue(w, r, "zelvo-token", "", nanoseconds(-1));
  auto lines = w.Header().Values("Set-Cookie");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("locale=it_IT;", 0), 0u);
  auto at = lines[1].find("Expires=");
  ASSERT_NE(at, std::string::npos) << lines[1];
  // The 8 is the length of "Expires=", and the count stops before the next semicolon. HTTP dates
  // hold whole seconds, so even one nanosecond in the past gives a date no later than now.
  auto expires = http::ParseHttpDate(lines[1].substr(at + 8, lines[1].find(';', at) - at - 8));
  ASSERT_TRUE(expires);
  EXPECT_LE(*expires, system_clock::now());
}

TEST(Cookies, UnwritableCookieIsLoggedNotAdded) {
  LogCapture log;
  http::ResponseRecorder w;
  http::Cookie bad;
  // A space is not allowed in a cookie name, so the cookie has no valid header form.
  bad.Name = "bad name";
  bad.Value = "v";
  bad.Path = "/";
  bad.SameSite = http::SameSiteMode::Lax;
  bad.Unparsed = {"a=1", "b"};
  // The qualified name switches off argument-dependent lookup, so a function of the same name in
  // http cannot be picked through the http arguments.
  com::SetCookie(w, bad);
  EXPECT_FALSE(w.Header().Has("Set-Cookie"));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0],
            "Cookie creation did fail: Name:bad name Value:v Path:/ Domain: Expires:0001-01-01 00:00:00 +0000 UTC "
            "RawExpires: MaxAge:0 Secure:false HttpOnly:false SameSite:2 Raw: Unparsed:a=1,b");
}

// The one-day lifetime needs both conditions, an admin and DontResetTheKeyAutomatically. Either
// one alone leaves the year, and so does NoBody().
TEST(Cookies, TokenCookieLifetime) {
  struct {
    bool admin, dontReset;
    nanoseconds lifetime;
  } cases[] = {
      {true, true, hours(24)},
      {true, false, hours(24 * 365)},
      {false, true, hours(24 * 365)},
      {false, false, hours(24 * 365)},
  };
  for (const auto& c : cases) {
    Member m;
    if (c.admin) m.Permissions = Permissions{"canUpload", "multiAccountAdmin"};
    m.DontResetTheKeyAutomatically = c.dontReset;
    EXPECT_EQ(TokenCookieLifetime(m), c.lifetime) << c.admin << c.dontReset;
  }
  EXPECT_EQ(TokenCookieLifetime(NoBody()), hours(24 * 365));
}

struct Context {
  std::string gid;
  int n = 0;
};
// Found by the JSON library through argument-dependent lookup, so it must stay in the namespace of
// Context. at() and get_to() throw on a missing key or a wrong type, and gid is assigned before n
// is read, so a throw at n leaves gid already filled.
void from_json(const nlohmann::ordered_json& j, Context& c) {
  j.at("gid").get_to(c.gid);
  j.at("n").get_to(c.n);
}

TEST(Cookies, PlaceJsonEncodedCookieValueIn) {
  auto withCookie = [](const std::string& value) {
    auto r = http::Request::New("GET", "/x");
    r.Header.Add("Cookie", "zelvo-tpl-cxt=" + value);
    return r;
  };
  {
    auto r = withCookie(HexEncode(R"({"gid":"a.b.c","n":3})"));
    Context c;
    EXPECT_FALSE(PlaceJsonEncodedCookieValueIn(r, "zelvo-tpl-cxt", c));
    EXPECT_EQ(c.gid, "a.b.c");
    EXPECT_EQ(c.n, 3);
  }
  {
    auto r = http::Request::New("GET", "/x");
    Context c;
    EXPECT_EQ(PlaceJsonEncodedCookieValueIn(r, "zelvo-tpl-cxt", c).Text(), "http: named cookie not present");
  }
  {
    // Not hexadecimal, so decoding fails before there is any JSON to parse.
    auto r = withCookie("zz");
    Context c;
    EXPECT_TRUE(PlaceJsonEncodedCookieValueIn(r, "zelvo-tpl-cxt", c));
  }
  // The first text fails in the parser, the second parses but fails in from_json because n is a
  // string. Both must come back as an error value, not as an exception.
  for (std::string json : {"{not json", R"({"gid":"g","n":"three"})"}) {
    auto r = withCookie(HexEncode(json));
    Context c;
    auto err = PlaceJsonEncodedCookieValueIn(r, "zelvo-tpl-cxt", c);
    EXPECT_TRUE(err) << json;
    EXPECT_NE(err.Text().find("json"), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace zelvoh::com

namespace zelvoh::com {
namespace {

// GoogleTest builds a new fixture for each test, so both tests start from a fresh registry and
// fresh origin lists.
class TokenCookieRenewalTest : public ::testing::Test {
 protected:
  http::Request WithCookie(bool cookie) {
    auto r = http::Request::New("GET", "/e/page");
    r.Host = "localhost:8972";
    // The payload is passed to the renewal separately, so what counts here is that the token came
    // in a cookie, not that "old" can be decoded.
    if (cookie) r.Header.Add("Cookie", "zelvo-token=old");
    return r;
  }
  testing::WebRegistryFixture registry;
  testing::OriginListsFixture lists{"", ""};
};

TEST_F(TokenCookieRenewalTest, RenewsOnlyAgeingCookieTokens) {
  const auto week = hours(24 * 7);
  ManualClock clock(kNow);
  // Issued 604800 seconds before kNow. With later at 0 the age equals the limit and the cookie
  // stays; at 1 the age is 604801 and it is renewed, so the comparison must be strict.
  const std::string issued = std::to_string(system_clock::to_time_t(kNow - week));
  struct {
    bool cookie;
    seconds later;
    std::string mid;
    bool renewed;
  } cases[] = {
      {true, seconds(0), "m1", false},   // exactly the maximum age
      {true, seconds(1), "m1", true},
      {false, seconds(1), "m1", false},  // a header token is never turned into a cookie
      {true, seconds(1), "gone", false},  // no token for a member that no longer exists
  };
  for (const auto& c : cases) {
    clock.Set(kNow + c.later);
    LogCapture log;
    http::ResponseRecorder w;
    auto r = WithCookie(c.cookie);
    ResetTokenCookieIfNecessary(w, r, week, TokenPayload{"0.shop.g1", c.mid, issued}, clock);
    auto lines = w.Header().Values("Set-Cookie");
    ASSERT_EQ(lines.size(), c.renewed ? 1u : 0u) << c.mid << c.later.count();
    if (!c.renewed) continue;
    // The 12 is the length of "zelvo-token=", which leaves the bare token up to the first
    // semicolon.
    auto value = lines[0].substr(12, lines[0].find(';') - 12);
    auto [payload, err] = TokenPayloadOf(value);
    ASSERT_FALSE(err) << err.Text();
    // The new token keeps both ids but carries the clock's time as its issue time. Keeping the old
    // time would trigger another renewal on the next request.
    EXPECT_EQ(payload, (TokenPayload{"0.shop.g1", "m1", std::to_string(system_clock::to_time_t(clock.Now()))}));
    EXPECT_NE(lines[0].find("Expires=" + http::HttpDate(clock.Now() + hours(24 * 365))), std::string::npos);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], "Resetting the cookie \" zelvo-token \"for:  0.shop.g1-m1");
  }
}

TEST_F(TokenCookieRenewalTest, AdminWithoutAutomaticResetGetsADay) {
  ManualClock clock(kNow);
  http::ResponseRecorder w;
  auto r = WithCookie(true);
  Sec sec;
  // An issue time that cannot be read as a number leads to renewal, not to an error or a skipped
  // cookie.
  sec.Payload = TokenPayload{"0.shop.g1", "m3", "not a number"};
  ResetCookieIfNecessary(w, r, hours(24 * 7), sec, clock);
  auto lines = w.Header().Values("Set-Cookie");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Expires=" + http::HttpDate(kNow + hours(24))), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace zelvoh::com
