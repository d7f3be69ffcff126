/*
 * Runs tables of inputs through the helpers that read a client address, host, locale and origin
 * from a request. A failed EXPECT does not stop its loop, so the input is streamed into the
 * message to tell which row broke. The local and certified checks take origins in the form
 * OriginFrom returns, without the http or https scheme, and they depend on lists that are not part
 * of the request. An OriginListsFixture therefore has to stand before those calls.
 */
#include "com/web/request_helpers.h"

#include <gtest/gtest.h>

#include "http/request.h"
#include "web_support.h"

namespace zelvoh::com {
namespace {

using testing::OriginListsFixture;

// Brackets go only when they are closed, so "[::1" comes back whole. A bare "::1" keeps its last
// group, because its colons belong to the address and not to a port.
TEST(RequestHelpers, ClientAddressDropsThePortOnly) {
  struct {
    std::string remote, address;
  } cases[] = {
      {"10.0.0.7:443", "10.0.0.7"}, {"[::1]:5000", "::1"},   {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"10.0.0.7", "10.0.0.7"},     {"::1", "::1"},          {"", ""},
      {"[::1", "[::1"},             {"host.lan:1", "host.lan"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientAddress(c.remote), c.address) << c.remote;
}

// A host beginning with "localhost" gets http even when Tls is set; for other hosts Tls picks the
// scheme.
TEST(RequestHelpers, FullHostFrom) {
  struct {
    bool tls;
    std::string host, full;
  } cases[] = {
      {true, "localhost:8972", "http://localhost:8972"}, {false, "localhost:8972", "http://localhost:8972"},
      {true, "api.example.com", "https://api.example.com"}, {false, "api.example.com", "http://api.example.com"},
      {true, "localhostile.com", "http://localhostile.com"},  // begins with "localhost"
  };
  for (const auto& c : cases) {
    auto r = http::Request::New("GET", "/x");
    r.Tls = c.tls;
    r.Host = c.host;
    EXPECT_EQ(FullHostFrom(r), c.full) << c.host;
  }
}

// The query wins over the cookie, and "fr_FR" is the fallback. A malformed value counts as absent:
// "locale=x" with the cookie es_ES gives es_ES, while "e_ES" with "x_Y_Z" falls through to fr_FR.
TEST(RequestHelpers, LocaleFromRequest) {
  struct {
    std::string query, cookie, locale;
  } cases[] = {
      {"locale=it_IT", "es_ES", "it_IT"}, {"locale=x", "", "fr_FR"},    {"locale=x", "es_ES", "es_ES"},
      {"locale=*", "es_ES", "*"},         {"", "en", "en"},             {"locale=e_ES", "x_Y_Z", "fr_FR"},
      {"locale=en_US_x", "", "fr_FR"},    {"locale=pt", "", "pt"},
  };
  for (const auto& c : cases) {
    auto r = http::Request::New("GET", "/x?" + c.query);
    if (!c.cookie.empty()) r.Header.Add("Cookie", "locale=" + c.cookie);
    EXPECT_EQ(LocaleFromRequest(r), c.locale) << c.query << " / " << c.cookie;
  }
  // A body is never read for the locale: the gates that ask run before the route's own
  // body limit would apply, and a refused caller's body is never parsed.
  auto post = http::Request::New("POST", "/x", "locale=es_ES");
  post.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(LocaleFromRequest(post), "fr_FR");
  EXPECT_FALSE(post.BodyConsumed());
}

TEST(RequestHelpers, OriginFromStripsTheFirstSchemeTexts) {
  struct {
    std::string origin, host, result;
  } cases[] = {
      {"https://a.b.example.com:8443", "h", "a.b.example.com:8443"},
      {"", "localhost:8972", "localhost:8972"},
      {"http://x/https://y", "h", "x/y"},  // the scheme texts go wherever they first occur
      {"app://-", "h", "app://-"},
      {"file://", "h", "file://"},
  };
  for (const auto& c : cases) {
    auto r = http::Request::New("GET", "/x");
    r.Host = c.host;
    if (!c.origin.empty()) r.Header.Set("Origin", c.origin);
    EXPECT_EQ(OriginFrom(r), c.result) << c.origin;
  }
}

TEST(RequestHelpers, LocalAndCertifiedOrigins) {
  OriginListsFixture lists("devbox, http://proxy.lan:8888", "example.com,cdn-example.net");
  struct {
    std::string origin;
    bool local, certified;
  } cases[] = {
      {"localhost:8972", true, false},   {"localhost", true, false},
      {"localhost.evil.com", false, false}, {"devbox:3000", true, false},
      {"proxy.lan", true, false},        {"a.b.example.com:8443", false, true},
      {"example.com", false, true},      {"example", false, false},
      {"example.com.evil.org", false, false}, {"notexample.com", false, false},
      {"x.cdn-example.net", false, true}, {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OriginIsLocal(c.origin), c.local) << c.origin;
    EXPECT_EQ(OriginIsCertified(c.origin), c.certified) << c.origin;
  }
}

TEST(RequestHelpers, NoLocalHostsButLocalhostWithoutSettings) {
  OriginListsFixture lists("", "");
  EXPECT_TRUE(OriginIsLocal("localhost:1"));
  EXPECT_FALSE(OriginIsLocal("devbox:1"));
  EXPECT_FALSE(OriginIsCertified("a.example.com"));
}

// The remaining parameters come back sorted by key, a repeated key goes entirely, and the "?" goes
// with the last parameter. Text that does not parse as a URL is returned unchanged.
TEST(RequestHelpers, StripQueryParam) {
  struct {
    std::string url, key, result;
  } cases[] = {
      {"/c/page?z=1&r=2&a=3", "r", "/c/page?a=3&z=1"},
      {"https://h.example.com/p?r=1&r=2&b=x+y", "r", "https://h.example.com/p?b=x+y"},
      {"/p?r=1", "r", "/p"},
      {"/p", "r", "/p"},
      {":bad", "r", ":bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripQueryParam(c.url, c.key), c.result) << c.url;
}

}  // namespace
}  // namespace zelvoh::com
