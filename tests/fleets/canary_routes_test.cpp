// The canary endpoint behind a real server: staff only, a mail when the report changed,
// nothing when it did not, the notification when its mail failed; and which helpers are
// recent enough to be relaunched.
#include "fleets/canary_routes.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "../com/smtp_capture.h"
#include "com/core/times.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets {
namespace {

namespace fs = std::filesystem;

class CanaryRoute : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    const fs::path seed = fs::path(ZELVOH_SOURCE_DIR) / "seed/repository/dynamic/tpl";
    for (auto name : {"emails/canary.txt", "emails/canary.html", "admin/anomalies_table.html"}) {
      fs::create_directories((repo_.path() / "dynamic/tpl" / name).parent_path());
      fs::copy_file(seed / name, repo_.path() / "dynamic/tpl" / name);
    }
    ::setenv("ZELVOH_SMTP_HOST", smtp_.Address().c_str(), 1);
    ::setenv("ZELVOH_SUPPORT_EMAIL", "support@example.com", 1);
    ::setenv("ZELVOH_SUPPORT_PASSWORD", "pw", 1);
    // Little space left on D's disk, reported yesterday.
    com::Proof& p = devices[0].CurrentProof;
    p.Gid = G;
    p.Did = D;
    p.Mid = "M";
    p.Disk.Free = 3.0;
    p.Disk.Used = 100;
    p.Date = com::InUTC(std::chrono::system_clock::now() - std::chrono::hours(24)).DateTimeString();
  }
  void TearDown() override {
    for (auto name : {"ZELVOH_SMTP_HOST", "ZELVOH_SUPPORT_EMAIL", "ZELVOH_SUPPORT_PASSWORD"}) ::unsetenv(name);
    FleetsFixture::TearDown();
  }
  std::string Config() const {
    // This test's device only: the registry and the canary are the process's.
    return R"({"locale":"en_US","recipients":{"Staff":"staff@example.com"},"target":")" + G +
           R"(-","delayInSeconds":3,"simulate":false})";
  }
  static std::string message(const http::Response& response) {
    return nlohmann::json::parse(response.Body, nullptr, false).value("message", "<" + response.Body + ">");
  }

  zelvoh::testing::SmtpCapture smtp_;
};

TEST_F(CanaryRoute, StaffOnlyAndMailedOnceForTheSameReport) {
  Start();
  auto refused = Call("POST", "/fleets/canary/report", T, Config());
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(message(refused), "The current user is not allowed to solicit our Canary.");
  EXPECT_EQ(Call("POST", "/fleets/canary/report", "", Config()).Status, 403);
  EXPECT_TRUE(smtp_.Mails().empty());

  EXPECT_EQ(Call("POST", "/fleets/canary/report", TI, "{not json").Status, 417);

  auto done = Call("POST", "/fleets/canary/report", TI, Config());
  EXPECT_EQ(done.Status, 201);
  EXPECT_EQ(message(done), "Done!");
  auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].Data.find(GD()), std::string::npos);
  EXPECT_NE(mails[0].Data.find("3.000 GB"), std::string::npos);

  auto again = Call("POST", "/fleets/canary/report", TI, Config());
  EXPECT_EQ(again.Status, 201);
  EXPECT_EQ(message(again), "No important anomalies");
  EXPECT_EQ(smtp_.Mails().size(), 1u);
}

TEST_F(CanaryRoute, FailedMailAnswersTheNotificationAndTheNextCallMails) {
  devices[0].CurrentProof.Disk.Free = 0.2;
  Start();
  ::setenv("ZELVOH_SMTP_HOST", "127.0.0.1:1", 1);
  auto failed = Call("POST", "/fleets/canary/report", TI, Config());
  EXPECT_EQ(failed.Status, 412);
  auto notification = nlohmann::json::parse(failed.Body, nullptr, false);
  ASSERT_TRUE(notification.is_object()) << failed.Body;
  EXPECT_TRUE(notification["SendErr"].is_string());
  EXPECT_EQ(notification["Recipients"]["Staff"], "staff@example.com");
  ASSERT_EQ(notification["Report"]["anomalies"].size(), 1u);
  EXPECT_EQ(notification["Report"]["anomalies"][0]["important"], true);
  EXPECT_EQ(notification["Report"]["anomalies"][0]["member"]["key"], "");

  ::setenv("ZELVOH_SMTP_HOST", smtp_.Address().c_str(), 1);
  auto done = Call("POST", "/fleets/canary/report", TI, Config());
  EXPECT_EQ(done.Status, 201);
  EXPECT_EQ(message(done), "Done!");
  EXPECT_EQ(smtp_.Mails().size(), 1u);
}

TEST(CanaryRelaunch, OnlyHelpersAbove123r) {
  struct Case {
    std::string version;
    bool relaunched;
  };
  for (const auto& c : std::vector<Case>{{"1.2.3-r", false}, {"1.2.4-r", true}, {"2.0.0-a", true}, {"", false}}) {
    com::Proof p;
    p.HelperVersion = c.version;
    EXPECT_EQ(HelperCanBeRelaunched(p), c.relaunched) << c.version;
  }
}

}  // namespace
}  // namespace zelvoh::fleets
