// Member links and mails: the appliance-installation mail through an SMTP server on
// loopback, the development-host preview, and the local browser launcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "com/core/coder.h"
#include "com/core/credentials.h"
#include "com/core/encoding.h"
#include "com/core/settings.h"
#include "com/web/mail.h"
#include "com/web/browser.h"
#include "com/web/member_mails.h"
#include "com/web/templates.h"
#include "support/smtp_capture.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

// Stands in for DNS, so the tests need no network: shop.example accepts mail, and other hosts fail
// the lookup, which the senders report as an invalid recipient.
class FixedMx : public MxResolver {
 public:
  Error LookupMX(const std::string& host) const override {
    return host == "shop.example" ? Error() : Error("no such host");
  }
};

// Group and member identifiers appear in links joined by a hyphen, "acc.one.g1-m42", and the key
// is compared after a link is opened.
Member sample() {
  Member m;
  m.Gid = "acc.one.g1";
  m.Mid = "m42";
  m.Email = Email{"owner@shop.example"};
  m.Key = "0123456789";
  return m;
}

// The parts of an auto-connection link: path elements after "auto-connect/" and the query.
struct AutoLink {
  // The query keeps its leading "?".
  std::string origin, sealed, query;
};

// Cuts host + "/activate/auto-connect/o/abc?x=1" into "o", "abc" and "?x=1". The first slash after
// the head ends the origin, and the sealed text runs up to the first question mark. A link of
// another shape gives three empty strings.
AutoLink splitAutoLink(const std::string& link, const std::string& fullHost) {
  const std::string head = fullHost + "/activate/auto-connect/";
  EXPECT_EQ(link.rfind(head, 0), 0u) << link;
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
  // hence the second test of the same condition.
  if (link.rfind(head, 0) != 0) return {};
  const auto rest = link.substr(head.size());
  const auto slash = rest.find('/');
  const auto mark = rest.find('?');
  if (slash == std::string::npos || mark == std::string::npos) return {};
  return {rest.substr(0, slash), rest.substr(slash + 1, mark - slash - 1), rest.substr(mark)};
}

// Nanoseconds since the epoch, the unit in which the credentials hold their deadline.
int64_t nanosAt(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Gives each test a repository holding real mail templates, the support account's settings and a
// random coder. Tests choose the SMTP host and the main host themselves; TearDown puts the
// process-wide values back.
class MemberMails : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRepositoryPaths(repo.Path());
    // The templates come from the source tree, so a change to their wording can break the
    // expectations on subjects and bodies.
    seed = fs::path(ZELVOH_SOURCE_DIR) / "seed/repository/dynamic/tpl";
    fs::create_directories(repo.path() / "dynamic/tpl/emails");
    // Just the installation templates; a test of another mail copies its own.
    for (auto name : {"appliance-installation.txt", "appliance-installation.html"})
      fs::copy_file(seed / "emails" / name, repo.path() / "dynamic/tpl/emails" / name);
    SetDeploymentSettingOverride(mailsettings::SupportEmail, "support@example.com");
    SetDeploymentSettingOverride(mailsettings::SupportPassword, "pw");
    // Read from the environment: set before the test starts a thread. A development host
    // shows a mail in the browser, which exits at once here.
    ::setenv("BROWSER", "/bin/true", 1);
    savedMain = SharedMainHost;
    savedDurable = DurableCoder;
    // Links are sealed and opened with this coder, so it has to stay the same between the two.
    DurableCoder = NewRandomCoder().first;
  }
  void TearDown() override {
    for (auto name : {mailsettings::SmtpHost, mailsettings::SupportEmail, mailsettings::SupportPassword})
      SetDeploymentSettingOverride(name, std::nullopt);
    ::unsetenv("BROWSER");
    SharedMainHost = savedMain;
    DurableCoder = savedDurable;
    SetRepositoryPaths("");
  }
  testing::TempDir repo;
  fs::path seed;
  std::string savedMain;
  Coder savedDurable;
  FixedMx mx;
};

TEST_F(MemberMails, ApplianceInstallationMailGoesToTheMember) {
  testing::SmtpCapture smtp;
  SetDeploymentSettingOverride(mailsettings::SmtpHost, smtp.Address());
  // A host that is not local, so that the mail goes out through SMTP instead of being shown in the
  // browser.
  SharedMainHost = "https://main.example";
  ASSERT_FALSE(SendEmailForApplianceInstallationStatus(sample(), "en_US", "successful", false, "STORE-7", mx));
  auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Rcpt, std::vector<std::string>{"RCPT TO:<owner@shop.example>"});
  EXPECT_NE(mails[0].Data.find("Subject: Velmora: your appliance installation for store STORE-7.\r\n"),
            std::string::npos)
      << mails[0].Data;
  EXPECT_NE(mails[0].Data.find("<strong>successful</strong>"), std::string::npos);

  // The same call against a server that refuses the login has to return the failure to the caller.
  testing::SmtpCapture refusing(false);
  SetDeploymentSettingOverride(mailsettings::SmtpHost, refusing.Address());
  EXPECT_TRUE(SendEmailForApplianceInstallationStatus(sample(), "en_US", "successful", false, "STORE-7", mx));
}

TEST_F(MemberMails, InvalidRecipientAndDevelopmentHosts) {
  testing::SmtpCapture smtp;
  SetDeploymentSettingOverride(mailsettings::SmtpHost, smtp.Address());
  SharedMainHost = "https://main.example";
  Member m = sample();
  // FixedMx knows no such host, so the address is refused before the mail is sent.
  m.Email = Email{"owner@nowhere.example"};
  EXPECT_EQ(SendEmailForApplianceInstallationStatus(m, "en_US", "x", false, "S", mx).Text(),
            "Invalid recipient: owner@nowhere.example");
  // The scheme in capitals and the port do not hide that this is a local host: the call succeeds
  // without SMTP.
  SharedMainHost = "HTTP://localhost:8080";
  EXPECT_FALSE(SendEmailForApplianceInstallationStatus(sample(), "en_US", "x", false, "S", mx));
  // Covers both calls above, the refused recipient and the local host.
  EXPECT_EQ(smtp.Connections(), 0);
}

TEST_F(MemberMails, LinksWithoutCredentials) {
  Member m = sample();
  auto link = DuplicateAutoConnectPageLink(m, "https://u.example", "it_IT");
  // Asked for after the link was built: the code has to be the same on both calls, with one
  // character in each of d1 to d4.
  const auto pin = m.PinCode();
  ASSERT_EQ(pin.size(), 4u);
  EXPECT_EQ(link, "https://u.example/duplicate/and/auto-connect/acc.one.g1-m42?d1=" + pin.substr(0, 1) + "&d2=" +
                      pin.substr(1, 1) + "&d3=" + pin.substr(2, 1) + "&d4=" + pin.substr(3, 1) + "&locale=it_IT");
  EXPECT_EQ(ConnectionPageLink(m, "https://u.example", ""), "https://u.example/connect/acc.one.g1/owner@shop.example");
  // The redirection is form-encoded: a blank becomes "+", "&" becomes "%26" and "/" becomes "%2F".
  // Left as it is, the "&" would end the parameter early. An empty redirection, as above, adds no
  // query.
  EXPECT_EQ(ConnectionPageLink(m, "https://u.example", "/a b&c/"),
            "https://u.example/connect/acc.one.g1/owner@shop.example?r=%2Fa+b%26c%2F");
}

TEST_F(MemberMails, AutoConnectLinksOpenBackToTheirMember) {
  const Member m = sample();
  // A clock that stands still lets the deadlines be compared exactly.
  ManualClock clock{TimePoint{} + std::chrono::hours(24 * 365 * 55)};
  struct Case {
    const char* redirection;
    const char* origin;
    // With showCode false the query has zeros for the code, while the sealed credentials still
    // contain the real one.
    bool replace, showCode;
    const char* wantQuery;  // with the four code characters written as "#"
  } cases[] = {
      {"", "acc.one.g1-m42", false, true, "?&replace=false&r=&d1=#&d2=#&d3=#&d4=#&locale=fr_FR"},
      {"/a b&c/", "0.staff.g-admin", true, true,
       "?&replace=true&r=%2Fa+b%26c%2F&d1=#&d2=#&d3=#&d4=#&locale=fr_FR"},
      {"", "acc.one.g1-m42", false, false, "?&replace=false&r=&d1=0&d2=0&d3=0&d4=0&locale=fr_FR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantQuery);
    const auto link =
        AutoConnectPageLink(m, "https://u.example", c.redirection, c.origin, std::chrono::hours(2), c.replace,
                            c.showCode, "fr_FR", clock);
    const auto parts = splitAutoLink(link, "https://u.example");
    EXPECT_EQ(parts.origin, c.origin);
    // Opened with the clock that made the link, so that no time has passed between the two.
    auto [credentials, err] = CredentialsFrom(parts.sealed, clock);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(credentials.Gid, m.Gid);
    EXPECT_EQ(credentials.Mid, m.Mid);
    EXPECT_EQ(credentials.Key, m.Key);
    EXPECT_EQ(credentials.Deadline, nanosAt(clock.Now() + std::chrono::hours(2)));
    ASSERT_EQ(credentials.ActivationCode.size(), 4u);
    // The code is random, so it is filled in from the opened credentials, left to right: 4821
    // turns "d1=#&d2=#&d3=#&d4=#" into "d1=4&d2=8&d3=2&d4=1". Where the query expects zeros there
    // is no "#" to find and it stays as written.
    std::string want = c.wantQuery;
    for (char digit : credentials.ActivationCode)
      if (auto at = want.find('#'); at != std::string::npos) want[at] = digit;
    EXPECT_EQ(parts.query, want);
  }

  // The QR form: an hour of validity, the code shown, "&direct=true" when asked.
  for (bool direct : {false, true}) {
    // The QR form is the whole link in Base64; once decoded it splits like the others.
    auto [decoded, err] = Atob(QRBase64AutoConnectPageLink(m, "https://u.example", false, direct, "en_US", clock));
    ASSERT_FALSE(err) << err.Text();
    const auto parts = splitAutoLink(decoded, "https://u.example");
    EXPECT_EQ(parts.origin, "acc.one.g1-m42");
    // Together with the next check this holds in both rounds: exactly one of the two endings has
    // to match.
    EXPECT_EQ(decoded.ends_with("&locale=en_US&direct=true"), direct) << decoded;
    EXPECT_EQ(decoded.ends_with("&locale=en_US"), !direct) << decoded;
    auto [credentials, cerr] = CredentialsFrom(parts.sealed, clock);
    ASSERT_FALSE(cerr) << cerr.Text();
    EXPECT_EQ(credentials.Deadline, nanosAt(clock.Now() + std::chrono::hours(1)));
  }

  // Without a key set the link is still built, with the sealing failure in its place.
  DurableCoder = Coder();
  // The other elements of the link are not affected. The coder stays empty until TearDown puts the
  // saved one back.
  EXPECT_EQ(splitAutoLink(AutoConnectPageLink(m, "https://u.example", "", "o", std::chrono::hours(1), false, true,
                                              "fr_FR"),
                          "https://u.example")
                .sealed,
            EncryptErrorText);
}

TEST_F(MemberMails, AutoConnectionLinkMail) {
  for (auto name : {"autolink.txt", "autolink.html"})
    fs::copy_file(seed / "emails" / name, repo.path() / "dynamic/tpl/emails" / name);
  testing::SmtpCapture smtp;
  SetDeploymentSettingOverride(mailsettings::SmtpHost, smtp.Address());
  // This call is given no clock, so real time is read on both sides of it and the deadline must
  // lie between the two readings plus a year.
  const auto before = RealClock().Now();
  ASSERT_FALSE(SendAutoConnectionLink(sample(), "en_US", "https://u.example", false, mx));
  const auto after = RealClock().Now();
  auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Rcpt, std::vector<std::string>{"RCPT TO:<owner@shop.example>"});
  EXPECT_NE(mails[0].Data.find("Subject: Velmora: your connection link.\r\n"), std::string::npos) << mails[0].Data;
  // The link in the text part opens to the member's credentials, valid 365 days.
  const std::string head = "https://u.example/activate/auto-connect/acc.one.g1-m42/";
  const auto at = mails[0].Data.find(head);
  ASSERT_NE(at, std::string::npos) << mails[0].Data;
  const auto sealedStart = at + head.size();
  // The second argument of substr is a length, hence the subtraction; the sealed text ends where
  // the query starts.
  const auto sealed = mails[0].Data.substr(sealedStart, mails[0].Data.find('?', sealedStart) - sealedStart);
  auto [credentials, err] = CredentialsFrom(sealed);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(credentials.Mid, "m42");
  const auto year = std::chrono::hours(24 * 365);
  EXPECT_GE(credentials.Deadline, nanosAt(before + year));
  EXPECT_LE(credentials.Deadline, nanosAt(after + year));

  // Refused recipient, refused send, and a development host that sends and opens nothing.
  Member stranger = sample();
  // The host is unknown to FixedMx. This runs while the first server is still the configured one.
  stranger.Email = Email{"owner@nowhere.example"};
  EXPECT_EQ(SendAutoConnectionLink(stranger, "en_US", "https://u.example", false, mx).Text(),
            "Invalid recipient: owner@nowhere.example");
  testing::SmtpCapture refusing(false);
  SetDeploymentSettingOverride(mailsettings::SmtpHost, refusing.Address());
  EXPECT_TRUE(SendAutoConnectionLink(sample(), "en_US", "https://u.example", false, mx));
  // Here the host given for the link decides, not the shared main host: a local one makes the call
  // succeed although the configured server refuses logins.
  EXPECT_FALSE(SendAutoConnectionLink(sample(), "en_US", "HTTP://localhost:8080", false, mx));
  EXPECT_FALSE(SendAutoConnectionLinkForRemote(sample(), "en_US", "http://localhost:8080", mx));
  // Still the one connection of the first mail, so the refused recipient opened none.
  EXPECT_EQ(smtp.Connections(), 1);
}

TEST_F(MemberMails, TemplateFunctionConnectionForm) {
  auto t = HTMLTemplate();
  // The function gets the member out of the template's data, so it works on the JSON form and not
  // on a Member.
  ASSERT_FALSE(t.Parse("p", R"(<a href="{{ConnectionForm .M "https://u.example"}}">x</a>)"));
  nlohmann::ordered_json member;
  to_json(member, sample());
  std::string out;
  // The braces make an object with the single key M, which the template reads as ".M".
  auto err = t.ExecuteTemplate(out, "p", tmpl::Value(nlohmann::ordered_json{{"M", member}}));
  ASSERT_FALSE(err) << err.Text();
  // The same link as ConnectionPageLink gives without a redirection; the "@" and the slashes pass
  // through the attribute unescaped.
  EXPECT_EQ(out, R"(<a href="https://u.example/connect/acc.one.g1/owner@shop.example">x</a>)");
}

TEST_F(MemberMails, MailBodyShowsATemplateErrorInsteadOfFailing) {
  // Locale is a string below, so there is no field to look up in it and the template fails while
  // it runs, after it was parsed.
  std::ofstream(repo.path() / "dynamic/tpl/emails/broken.txt") << "{{.Locale.Nope.Deeper}}";
  auto body = RenderMailBody("/emails/broken.txt", false, {{"Locale", "fr_FR"}});
  EXPECT_FALSE(body.empty());
  // A template that does not exist gives a text too, so a caller cannot take an empty body as the
  // sign of an error.
  EXPECT_NE(RenderMailBody("/emails/missing.txt", false, {}), "");
}

TEST(Browser, CandidatesAndTimeOut) {
  ::setenv("BROWSER", "/bin/true", 1);
  // The environment's choice comes first among the candidates.
  EXPECT_EQ(browser::Commands().front(), std::vector<std::string>{"/bin/true"});
  EXPECT_TRUE(browser::Open("http://localhost:8080/e/echo/x", std::chrono::seconds(2)));
  // Still running at the time-out counts as shown.
  testing::TempDir dir;
  // Runs for 5 seconds, far beyond the 200 ms given to Open below. It needs the execute permission
  // to be started at all.
  const auto script = dir.Write("slow-browser", "#!/bin/sh\nsleep 5\n");
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("BROWSER", script.c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(browser::Open("http://x", std::chrono::milliseconds(200)));
  // Less than the script's 5 seconds: Open came back at its time-out and did not wait for the
  // program to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ::unsetenv("BROWSER");
  // Without the variable the list starts with the desktop's own opener.
  EXPECT_EQ(browser::Commands().front(), std::vector<std::string>{"xdg-open"});
}

}  // namespace
}  // namespace zelvoh::com
