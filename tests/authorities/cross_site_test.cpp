// Requests that pages of other sites make with the member's cookie, as a browser sends
// them (its "Sec-Fetch-Site" and "Origin"): they neither act nor sign in, they get no
// credentials through the cross-origin headers, and clients with a token in a header
// are not concerned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authorities/session_support.h"
#include "com/core/settings.h"
#include "com/web/request_helpers.h"

namespace zelvoh::authorities::testing {
namespace {

class CrossSite : public SessionsFixture {
 protected:
  void SetUp() override {
    SessionsFixture::SetUp();
    Start();
  }
  // A request as a browser sends it for a page of `origin`, the member's cookie with it.
  http::Response FromPage(const std::string& method, const std::string& path, const std::string& origin,
                          const std::string& site, const std::string& cookieToken, const std::string& body = "",
                          const std::string& contentType = "text/plain") {
    http::ClientRequest request;
    request.Method = method;
    request.Url = Url(path);
    request.Body = body;
    request.FollowRedirects = false;
    if (!body.empty()) request.Header.Set("Content-Type", contentType);
    if (!cookieToken.empty()) request.Header.Set("Cookie", "zelvo-token=" + cookieToken);
    if (!origin.empty()) request.Header.Set("Origin", origin);
    if (!site.empty()) request.Header.Set("Sec-Fetch-Site", site);
    return Send(std::move(request));
  }
  std::string OwnOrigin() const {
    std::string url = Url("");
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  size_t MembersOfGroup() const { return com::SharedAccountStorage().GetGroup(G).first.MembersIds.size(); }
};

TEST_F(CrossSite, ACookieNeverActsForAPageOfAnotherSite) {
  const std::string clone = "/authorities/clone/" + G + "-N";
  const size_t before = MembersOfGroup();
  struct Row {
    const char* name;
    std::string origin, site;
  } refused[] = {
      {"another site", "https://evil.example", "cross-site"},
      {"another port of this host", "http://localhost:18972", "same-site"},
      {"another site, no origin", "", "cross-site"},
      // Browsers without fetch metadata send the Origin alone.
      {"another site, no fetch metadata", "https://evil.example", ""},
      {"another site, marked same-origin", "https://evil.example", "same-origin"},
      {"a null origin", "null", ""},
      {"another port of this host, no fetch metadata", "http://localhost:18972", ""},
  };
  for (const auto& row : refused) {
    auto answer = FromPage("POST", clone, row.origin, row.site, TI);
    // The gate's own refusal status for a token it cannot take.
    EXPECT_TRUE(answer.Status == 401 || answer.Status == 403) << row.name << ": " << answer.Status;
    EXPECT_NE(answer.Body.find("cross-site request refused"), std::string::npos) << row.name;
  }
  EXPECT_EQ(MembersOfGroup(), before);

  // Reads stay open to the cookie; a token in a header, this server's own pages and
  // clients that are not browsers are unaffected.
  EXPECT_EQ(FromPage("GET", "/authorities/curriculum/" + G + "-M/short", "https://evil.example", "cross-site", TI).Status,
            200);
  http::ClientRequest headerToken;
  headerToken.Method = "POST";
  headerToken.Url = Url(clone);
  headerToken.Header.Set("Authorization", TI);
  headerToken.Header.Set("Origin", "https://evil.example");
  headerToken.Header.Set("Sec-Fetch-Site", "cross-site");
  EXPECT_EQ(Send(std::move(headerToken)).Status, 201);
  http::ClientRequest headerTokenUnmarked;
  headerTokenUnmarked.Method = "POST";
  headerTokenUnmarked.Url = Url(clone);
  headerTokenUnmarked.Header.Set("Authorization", TI);
  headerTokenUnmarked.Header.Set("Origin", "https://evil.example");
  EXPECT_EQ(Send(std::move(headerTokenUnmarked)).Status, 201);
  EXPECT_EQ(FromPage("POST", clone, OwnOrigin(), "same-origin", TI).Status, 201);
  EXPECT_EQ(FromPage("POST", clone, OwnOrigin(), "", TI).Status, 201);
  EXPECT_EQ(FromPage("POST", clone, "", "", TI).Status, 201);
  EXPECT_EQ(MembersOfGroup(), before + 5);
}

TEST_F(CrossSite, SignInsFromAnotherSiteAreRefusedAndSpendNoAttempt) {
  for (int i = 0; i < 8; ++i) {
    // Marked by the browser, or only named by its Origin.
    const bool marked = i % 2 == 0;
    auto wrong = FromPage("POST", "/authorities/connect", marked ? "http://localhost:3000" : "https://evil.example",
                          marked ? "same-site" : "", "", "gid-mid=" + G + "-M&key=9999999999",
                          "application/x-www-form-urlencoded");
    EXPECT_EQ(wrong.Status, 403) << wrong.Body;
    EXPECT_FALSE(TokenCookieOf(wrong));
  }
  auto own = FromPage("POST", "/authorities/connect", OwnOrigin(), "same-origin", "",
                      "gid-mid=" + G + "-M&key=0123456789", "application/x-www-form-urlencoded");
  EXPECT_EQ(own.Status, 200) << own.Body;
}

TEST_F(CrossSite, CredentialsGoOnlyToOwnAndConfiguredOrigins) {
  com::SetDeploymentSettingOverride(com::settings::LocalOrigins, "devbox");
  com::ReloadOriginLists();
  struct Row {
    std::string origin;
    std::string allowed;  // "" when no cross-origin header is written
    bool credentials;
  } rows[] = {
      {"http://localhost:3000", "http://localhost:3000", false},
      {"http://devbox:3000", "http://devbox:3000", true},
      {"https://evil.example", "", false},
  };
  for (const auto& row : rows) {
    auto answer = FromPage("GET", "/authorities/curriculum/" + G + "-M/short", row.origin, "", TI);
    if (!row.allowed.empty()) { EXPECT_EQ(answer.Header.Get("Access-Control-Allow-Origin"), row.allowed) << row.origin; }
    EXPECT_EQ(answer.Header.Get("Access-Control-Allow-Credentials") == "true", row.credentials) << row.origin;
  }
  com::SetDeploymentSettingOverride(com::settings::LocalOrigins, std::nullopt);
  com::ReloadOriginLists();
}

}  // namespace
}  // namespace zelvoh::authorities::testing
