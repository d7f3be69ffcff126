// Member links and mails: the appliance-installation mail through an SMTP server on
// loopback, the development-host preview, and the local browser launcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "com/core/encoding.h"
#include "com/core/settings.h"
#include "com/web/browser.h"
#include "com/web/member_mails.h"
#include "com/web/templates.h"
#include "smtp_capture.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

class FixedMx : public MxResolver {
 public:
  Error LookupMX(const std::string& host) const override {
    return host == "shop.example" ? Error() : Error("no such host");
  }
};

Member sample() {
  Member m;
  m.Gid = "acc.one.g1";
  m.Mid = "m42";
  m.Email = Email{"owner@shop.example"};
  return m;
}

class MemberMails : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRepositoryPaths(repo.Path());
    seed = fs::path(ZELVOH_SOURCE_DIR) / "seed/repository/dynamic/tpl";
    fs::create_directories(repo.path() / "dynamic/tpl/emails");
    for (auto name : {"appliance-installation.txt", "appliance-installation.html"})
      fs::copy_file(seed / "emails" / name, repo.path() / "dynamic/tpl/emails" / name);
    ::setenv("ZELVOH_SUPPORT_EMAIL", "support@example.com", 1);
    ::setenv("ZELVOH_SUPPORT_PASSWORD", "pw", 1);
    savedMain = SharedMainHost;
  }
  void TearDown() override {
    for (auto name : {"ZELVOH_SMTP_HOST", "ZELVOH_SUPPORT_EMAIL", "ZELVOH_SUPPORT_PASSWORD", "BROWSER"}) ::unsetenv(name);
    SharedMainHost = savedMain;
    SetRepositoryPaths("");
  }
  testing::TempDir repo;
  fs::path seed;
  std::string savedMain;
  FixedMx mx;
};

TEST_F(MemberMails, ApplianceInstallationMailGoesToTheMember) {
  testing::SmtpCapture smtp;
  ::setenv("ZELVOH_SMTP_HOST", smtp.Address().c_str(), 1);
  SharedMainHost = "https://main.example";
  ASSERT_FALSE(SendEmailForApplianceInstallationStatus(sample(), "en_US", "successful", false, "STORE-7", mx));
  auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Rcpt, std::vector<std::string>{"RCPT TO:<owner@shop.example>"});
  EXPECT_NE(mails[0].Data.find("Subject: Velmora: your appliance installation for store STORE-7.\r\n"),
            std::string::npos)
      << mails[0].Data;
  EXPECT_NE(mails[0].Data.find("<strong>successful</strong>"), std::string::npos);

  testing::SmtpCapture refusing(false);
  ::setenv("ZELVOH_SMTP_HOST", refusing.Address().c_str(), 1);
  EXPECT_TRUE(SendEmailForApplianceInstallationStatus(sample(), "en_US", "successful", false, "STORE-7", mx));
}

TEST_F(MemberMails, InvalidRecipientAndDevelopmentHosts) {
  testing::SmtpCapture smtp;
  ::setenv("ZELVOH_SMTP_HOST", smtp.Address().c_str(), 1);
  SharedMainHost = "https://main.example";
  Member m = sample();
  m.Email = Email{"owner@nowhere.example"};
  EXPECT_EQ(SendEmailForApplianceInstallationStatus(m, "en_US", "x", false, "S", mx).Text(),
            "Invalid recipient: owner@nowhere.example");
  SharedMainHost = "HTTP://localhost:8080";
  ::setenv("BROWSER", "/bin/false", 1);
  EXPECT_FALSE(SendEmailForApplianceInstallationStatus(sample(), "en_US", "x", false, "S", mx));
  EXPECT_EQ(smtp.Connections(), 0);
}

TEST_F(MemberMails, LinksWithoutCredentials) {
  Member m = sample();
  auto link = DuplicateAutoConnectPageLink(m, "https://u.example", "it_IT");
  const auto pin = m.PinCode();
  ASSERT_EQ(pin.size(), 4u);
  EXPECT_EQ(link, "https://u.example/duplicate/and/auto-connect/acc.one.g1-m42?d1=" + pin.substr(0, 1) + "&d2=" +
                      pin.substr(1, 1) + "&d3=" + pin.substr(2, 1) + "&d4=" + pin.substr(3, 1) + "&locale=it_IT");
  EXPECT_EQ(ConnectionPageLink(m, "https://u.example", ""), "https://u.example/connect/acc.one.g1/owner@shop.example");
  EXPECT_EQ(ConnectionPageLink(m, "https://u.example", "/a b&c/"),
            "https://u.example/connect/acc.one.g1/owner@shop.example?r=%2Fa+b%26c%2F");
  EXPECT_EQ(SendAutoConnectionLink(m, "fr_FR", "https://u.example", false), ErrNoCredentials);
}

TEST_F(MemberMails, TemplateFunctionConnectionForm) {
  auto t = HTMLTemplate();
  ASSERT_FALSE(t.Parse("p", R"(<a href="{{ConnectionForm .M "https://u.example"}}">x</a>)"));
  nlohmann::ordered_json member;
  to_json(member, sample());
  std::string out;
  auto err = t.ExecuteTemplate(out, "p", tmpl::Value(nlohmann::ordered_json{{"M", member}}));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, R"(<a href="https://u.example/connect/acc.one.g1/owner@shop.example">x</a>)");
}

TEST_F(MemberMails, MailBodyShowsATemplateErrorInsteadOfFailing) {
  std::ofstream(repo.path() / "dynamic/tpl/emails/broken.txt") << "{{.Locale.Nope.Deeper}}";
  auto body = RenderMailBody("/emails/broken.txt", false, {{"Locale", "fr_FR"}});
  EXPECT_FALSE(body.empty());
  EXPECT_NE(RenderMailBody("/emails/missing.txt", false, {}), "");
}

TEST(Browser, CandidatesAndTimeOut) {
  ::setenv("BROWSER", "/bin/true", 1);
  EXPECT_EQ(browser::Commands().front(), std::vector<std::string>{"/bin/true"});
  EXPECT_TRUE(browser::Open("http://localhost:8080/e/echo/x", std::chrono::seconds(2)));
  // Still running at the time-out counts as shown.
  testing::TempDir dir;
  const auto script = dir.Write("slow-browser", "#!/bin/sh\nsleep 5\n");
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("BROWSER", script.c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(browser::Open("http://x", std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ::unsetenv("BROWSER");
  EXPECT_EQ(browser::Commands().front(), std::vector<std::string>{"xdg-open"});
}

}  // namespace
}  // namespace zelvoh::com
