// The responders, cookies and cache headers as a client sees them through a real
// server on a loopback port.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "com/core/file_system.h"
#include "com/web/cookies.h"
#include "com/web/responders.h"
#include "http/client.h"
#include "http/support.h"
#include "test_support.h"
#include "web_support.h"

namespace zelvoh::com {
namespace {

using nlohmann::ordered_json;
using testing::OriginListsFixture;
using testing::TempDir;

// Quotes and a backslash need escaping in JSON, while the accented and Japanese characters must
// pass through as UTF-8.
const std::string kTricky = "Le \"titre\" de Zoë: 東京 \\ fin";

// Starts a server with one route per behaviour for each test. The routes are registered before the
// server is created from the router. server is declared last and so destroyed first, while the
// router, the directory and the lists used by the handlers still exist.
class WebLoopbackTest : public ::testing::Test {
 protected:
  WebLoopbackTest() : lists("devbox", "example.com") {
    std::ofstream(dir / "song.txt") << std::string(5000, 'a');
    router.GET("/message", [](http::ResponseWriter& w, http::Request& r, const http::Params&) {
      RespondMessage(w, r, kTricky, 403);
    });
    router.GET("/unencodable", [](http::ResponseWriter& w, http::Request& r, const http::Params&) {
      // NaN has no JSON form, and the library's own dump() would write null for it, so the
      // responder must detect the value itself to report an error.
      RespondJsonEncodedObject(w, r, ordered_json{{"x", std::nan("")}}, 200);
    });
    router.GET("/object", [](http::ResponseWriter& w, http::Request& r, const http::Params&) {
      RespondJsonEncodedObject(w, r, ordered_json{{"name", "Zoë"}, {"n", 2}}, 201);
    });
    router.GET("/reachable", ReachableHandler);
    router.GET("/version", GetVersionHandler);
    router.OPTIONS("/fleets/x", AllowCors);
    router.GET("/file", [this](http::ResponseWriter& w, http::Request& r, const http::Params&) {
      // The wipe has to come first: it takes the validators out of the request before the file is
      // served, and response headers can no longer change once the body is on its way.
      WipeOutCacheHeader(w, r);
      ServeFileWithCacheControl(w, r, dir / "song.txt", std::chrono::seconds(60));
    });
    router.GET("/cookie", [](http::ResponseWriter& w, http::Request& r, const http::Params&) {
      // Set before the status is answered, because a header added after that would not reach the
      // client.
      SetCookieValue(w, r, "locale", "it_IT", std::chrono::hours(1));
      RespondStatus(w, r, 200);
    });
    server = std::make_unique<http::testing::RunningServer>(router.AsHandler());
  }

  // A failed request is recorded with EXPECT, which does not stop the test, so the caller still
  // gets a response object and goes on with its checks. If a header name is given twice, the later
  // value wins.
  http::Response Get(const std::string& path, std::initializer_list<std::pair<std::string, std::string>> headers = {},
                     const std::string& method = "GET") {
    http::ClientRequest request;
    request.Method = method;
    request.Url = server->Url(path);
    for (const auto& [name, value] : headers) request.Header.Set(name, value);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }

  OriginListsFixture lists;
  TempDir dir;
  http::Router router;
  std::unique_ptr<http::testing::RunningServer> server;
};

TEST_F(WebLoopbackTest, MessageBodyAndHeaders) {
  auto response = Get("/message", {{"Origin", "http://localhost:8972"}});
  EXPECT_EQ(response.Status, 403);
  // The false turns off ASCII escaping, so the expected text holds the raw UTF-8 bytes. The
  // comparison covers the exact spacing of the body, and the parse after it shows that the body is
  // valid JSON.
  std::string quoted = ordered_json(kTricky).dump(-1, ' ', false);
  EXPECT_EQ(response.Body, "{\"message\": " + quoted + " }");
  EXPECT_EQ(ordered_json::parse(response.Body)["message"], kTricky);
  EXPECT_EQ(response.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(response.Header.Get("Access-Control-Allow-Origin"), "http://localhost:8972");
  EXPECT_FALSE(response.Header.Has("Access-Control-Allow-Credentials"));
}

TEST_F(WebLoopbackTest, UnencodableObjectAnswers412) {
  auto response = Get("/unencodable");
  // The route asked for 200, so encoding has to finish before the status line is written. The
  // error uses the same message form as an ordinary refusal.
  EXPECT_EQ(response.Status, 412);
  EXPECT_EQ(response.Body, "{\"message\": \"Serialization error: json: unsupported value: NaN\" }");
  auto object = Get("/object");
  EXPECT_EQ(object.Status, 201);
  EXPECT_EQ(object.Body, R"({"name":"Zoë","n":2})");
}

TEST_F(WebLoopbackTest, CrossOriginForLocalCertifiedAndForeignOrigins) {
  struct {
    std::string origin, allowed;
  } cases[] = {
      {"http://localhost:8972", "http://localhost:8972"},
      {"https://localhost:8972", "http://localhost:8972"},  // local origins are answered in "http://"
      {"http://devbox:3000", "http://devbox:3000"},
      {"https://player.example.com", "https://player.example.com"},
      {"app://-", "http://app://-"},
      {"https://evil.org", ""},
  };
  for (const auto& c : cases) {
    auto response = Get("/fleets/x", {{"Origin", c.origin}}, "OPTIONS");
    // A foreign origin also gets 200. The refusal lies in the absent Access-Control headers,
    // without which a browser keeps the answer from the page.
    EXPECT_EQ(response.Status, 200) << c.origin;
    EXPECT_EQ(response.Body, "");
    EXPECT_EQ(response.Header.Get("Access-Control-Allow-Origin"), c.allowed) << c.origin;
    EXPECT_EQ(response.Header.Has("Access-Control-Allow-Methods"), !c.allowed.empty()) << c.origin;
  }
}

TEST_F(WebLoopbackTest, ReachableVersionAndFilesSentWhole) {
  auto reachable = Get("/reachable");
  EXPECT_EQ(reachable.Status, 200);
  EXPECT_EQ(reachable.Body, "");
  EXPECT_EQ(reachable.Header.Get("Cache-Control"), "no-cache, private, max-age=0");
  EXPECT_EQ(reachable.Header.Get("Pragma"), "no-cache");
  EXPECT_EQ(reachable.Header.Get("X-Accel-Expires"), "0");
  EXPECT_TRUE(reachable.Header.Has("Expires"));

  auto version = Get("/version");
  // Checks that there is a single member without fixing its value, so a new version does not break
  // the test.
  EXPECT_EQ(ordered_json::parse(version.Body).size(), 1u);

  auto first = Get("/file");
  ASSERT_EQ(first.Status, 200);
  EXPECT_EQ(first.Header.Get("Cache-Control"), "public, max-age=60");
  EXPECT_EQ(first.Header.Get("Pragma"), "no-cache");
  // Sending the file's own date back would normally earn a 304 without a body, which makes it a
  // real test that the validator is ignored.
  std::string lastModified = first.Header.Get("Last-Modified");
  ASSERT_FALSE(lastModified.empty());
  // Validators are removed before the file server sees them: always the whole file.
  auto again = Get("/file", {{"If-Modified-Since", lastModified}, {"If-None-Match", "*"}});
  EXPECT_EQ(again.Status, 200);
  EXPECT_EQ(again.Body.size(), 5000u);
  // Range is not among the removed headers. Both ends of 0-9 are included, so ten bytes come back.
  auto range = Get("/file", {{"If-Modified-Since", lastModified}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(range.Status, 206);
  EXPECT_EQ(range.Body, "aaaaaaaaaa");
}

TEST_F(WebLoopbackTest, CookieAttributes) {
  auto local = Get("/cookie", {{"Origin", "http://localhost:8972"}});
  auto lines = local.Header.Values("Set-Cookie");
  ASSERT_EQ(lines.size(), 1u);
  // Compared up to "Expires=" because the route uses the real clock and the date differs from run
  // to run.
  EXPECT_EQ(lines[0].rfind("locale=it_IT; Path=/; Domain=localhost; Expires=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("; HttpOnly; SameSite=Lax"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("Secure"), std::string::npos);

  // The same server and route answer with another domain and with Secure, so the Origin decides
  // here and not the loopback address the client connected to.
  auto named = Get("/cookie", {{"Origin", "https://player.example.com"}});
  lines = named.Header.Values("Set-Cookie");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("locale=it_IT; Path=/; Domain=player.example.com; Expires=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace zelvoh::com
