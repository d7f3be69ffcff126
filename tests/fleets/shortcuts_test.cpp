// Short links and the signed-in contact form of the player handler, over a real server.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "com/web/shortener.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets {
namespace {

class Shortcuts : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    com::EnsureSharedShortener();
    Start();
  }
  // The key of a new short link to the target, valid for `lifetime` (negative: expired).
  static std::string shorten(const std::string& target, std::chrono::seconds lifetime) {
    auto [parsed, parseErr] = http::ParseUrl(target);
    EXPECT_FALSE(parseErr);
    auto [shortUrl, err] =
        com::SharedShortener().AddUrlToShortener(std::chrono::system_clock::now() + lifetime, parsed);
    EXPECT_FALSE(err) << err.Text();
    return shortUrl.Path.substr(shortUrl.Path.rfind('/') + 1);
  }
  // The answer itself, not where it leads.
  http::Response Get(const std::string& path) {
    http::ClientRequest request;
    request.Method = "GET";
    request.Url = server_->Url(path);
    request.FollowRedirects = false;
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }
};

TEST_F(Shortcuts, ALiveLinkRedirectsAnExpiredOneIsTooLateAnUnknownOneIsNotFound) {
  const std::string live = shorten("https://shop.example/e/d/edit/x?locale=fr", std::chrono::seconds(60));
  auto redirected = Get("/s/" + live);
  EXPECT_EQ(redirected.Status, 307);
  EXPECT_EQ(redirected.Header.Get("Location"), "https://shop.example/e/d/edit/x?locale=fr");

  const std::string expired = shorten("https://shop.example/late", std::chrono::seconds(-60));
  auto late = Get("/s/" + expired);
  EXPECT_EQ(late.Status, 410);
  EXPECT_NE(late.Body.find("Too late"), std::string::npos) << late.Body;
  EXPECT_NE(late.Body.find("This shortcut is not valid anymore."), std::string::npos) << late.Body;
  EXPECT_TRUE(late.Header.Get("Location").empty());

  auto unknown = Get("/s/nokey");
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_TRUE(unknown.Header.Get("Location").empty());
}

TEST_F(Shortcuts, TheContactFormAnswersSignedInMembersOnly) {
  EXPECT_EQ(Call("POST", "/fleets/deliver/email", "", "{}").Status, 403);
  auto empty = Call("POST", "/fleets/deliver/email", T, "null");
  EXPECT_EQ(empty.Status, 412);
  EXPECT_EQ(empty.Body, "{\"message\": \"empty message\" }");
}

}  // namespace
}  // namespace zelvoh::fleets
