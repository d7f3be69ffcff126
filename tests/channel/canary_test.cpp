// The device-health canary over a registry of its own: disk and player anomalies, their
// order and signatures, the report mailed only when it changes, and a failed mail.
#include "channel/canary.h"

#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "support/smtp_capture.h"
#include "com/accounts/account_data.h"
#include "com/accounts/group.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/web/mail.h"
#include "com/core/times.h"
#include "com/web/health_reports.h"
#include "com/web/templates.h"
#include "support/temp_dir.h"
#include "support/refused_port.h"

namespace zelvoh::channel {
namespace {

namespace fs = std::filesystem;

// Group G with devices D1 (member M authorised) and D2 (nobody), one ensemble.
class CanaryTest : public ::testing::Test {
 protected:
  // The repository path and the setting overrides are set through free functions, not on the
  // fixture, so they outlive a test. The old path is kept here for TearDown to restore. The SMTP
  // host is not set here: the tests that mail point it at their own server.
  void SetUp() override {
    savedRepository_ = com::RepositoryPath;
    com::SetRepositoryPaths(repo_.Path());
    const fs::path seed = fs::path(ZELVOH_SOURCE_DIR) / "seed/repository/dynamic/tpl";
    // Copying the templates into the temporary repository lets a test delete one of them without
    // touching the seed directory. A template that the canary newly needs must be added to this
    // list.
    for (auto name : {"emails/canary.txt", "emails/canary.html", "admin/anomalies_table.html"}) {
      fs::create_directories((repo_.path() / "dynamic/tpl" / name).parent_path());
      fs::copy_file(seed / name, repo_.path() / "dynamic/tpl" / name);
    }
    com::SetDeploymentSettingOverride(com::mailsettings::SupportEmail, "support@example.com");
    com::SetDeploymentSettingOverride(com::mailsettings::SupportPassword, "pw");
    now_ = com::ParseDateTimeText("2026-12-14 12:00:00").first;
    // With the clock pinned, the age of a proof is exactly what DiskProof was asked for, and no
    // test depends on the day it runs.
    clock_.Set(now_);
  }
  void TearDown() override {
    // An empty optional drops the override. The SMTP host is in the list although SetUp leaves it
    // alone, because the mail tests set it.
    for (auto name : {com::mailsettings::SmtpHost, com::mailsettings::SupportEmail, com::mailsettings::SupportPassword})
      com::SetDeploymentSettingOverride(name, std::nullopt);
    com::SetRepositoryPaths(savedRepository_);
  }

  // Builds a proof dated whole days before the pinned clock: daysOld 2 gives 2026-12-12 12:00:00
  // in UTC. freeGb is the value the disk check judges.
  com::Proof DiskProof(double freeGb, int daysOld) {
    com::Proof p;
    p.Gid = G;
    // This id differs on purpose from the ids Load gives the devices: the tests expect anomalies
    // to name 0.cn.d1, so the id has to come from the device and not from its proof.
    p.Did = "d";
    p.Mid = "M";
    // A recognisable token, so that the tests can check it reaches neither the report's copies nor
    // the mail.
    p.Token = "secret-token";
    p.Disk.Free = freeGb;
    p.Disk.Used = 100;
    p.Date = com::InUTC(now_ - std::chrono::hours(24 * daysOld)).DateTimeString();
    return p;
  }
  // Stores the account with the devices' current proofs.
  void Load(const com::Proof& proof1, const com::Proof& proof2) {
    // Builds the whole account anew on each call. A test may call this again after making its
    // canary, which holds a pointer to the registry and so finds the new proofs at its next scan.
    com::Account account;
    account.AccTid = "0.cn";
    com::Group group;
    group.Gid = G;
    group.AccTid = "0.cn";
    group.MembersIds = com::JsonList<com::Mid>{"M"};
    group.EnsemblesIds = com::JsonList<com::Eid>{"0.cn.e"};
    com::Ensemble ensemble;
    ensemble.Eid = "0.cn.e";
    ensemble.Gid = G;
    ensemble.DevicesIds = com::JsonList<com::Did>{"0.cn.d1", "0.cn.d2"};
    com::Member member;
    member.Gid = G;
    member.Mid = "M";
    member.Email = com::Email{"m@shop.example"};
    member.Key = "member-key";
    std::vector<com::Device> devices(2);
    for (int i = 0; i < 2; i++) {
      devices[i].Gid = G;
      devices[i].Did = "0.cn.d" + std::to_string(i + 1);
      devices[i].Eid = "0.cn.e";
      devices[i].CurrentProof = i == 0 ? proof1 : proof2;
    }
    // Only the first device gets an authorised member, so one account covers both an anomaly with
    // a member and one without.
    devices[0].Authorized = com::JsonList<com::Mid>{"M"};
    auto [data, err] = com::NewAccountDataFrom(account, {group}, {ensemble}, {member}, devices);
    // A failed ASSERT returns from this helper only. The calling test goes on, with the registry
    // not updated.
    ASSERT_FALSE(err) << err.Text();
    registry_.StoreAccountData(data);
  }
  // The options point at the fixture's clock and registry and the callback captures the fixture,
  // so the canary must not outlive the test. The callback looks up failing_ when it is called, so
  // a test can change the set after making the canary.
  Canary Make() {
    Canary::Options o;
    o.Clock = &clock_;
    o.Registry = &registry_;
    o.PlayerOnlyContainsIssues = [this](const com::Device& d, com::Nanoseconds depth, bool forced) {
      // Checked on every player query: each scan in these tests, including the one started from a
      // template, has to ask for one hour of history and force the check.
      EXPECT_EQ(depth, std::chrono::hours(1));
      EXPECT_TRUE(forced);
      return failing_.count(d.Did) > 0;
    };
    return Canary(o);
  }

  const std::string G = "0.cn.g";
  zelvoh::testing::TempDir repo_;
  com::TimePoint now_;
  com::ManualClock clock_;
  com::AccountsDataStorage registry_;
  std::set<std::string> failing_;
  std::string savedRepository_;
};

TEST_F(CanaryTest, DiskSpaceOfRecentProofs) {
  struct Case {
    double free;
    int days;
    size_t anomalies;
    bool important;
  };
  // The cases fence in the limits. 4.2 GB free is a warning and 0.3 GB a major issue, while 5.0 GB
  // is no anomaly. The same 4.2 GB in a proof 8 days old is ignored, as it is too old to say
  // anything about the disk now.
  for (const auto& c : std::vector<Case>{{4.2, 2, 1, false}, {0.3, 2, 1, true}, {4.2, 8, 0, false}, {5.0, 2, 0, false}}) {
    Load(DiskProof(c.free, c.days), com::VoidProof());
    Canary canary = Make();
    CanaryReport report = canary.Sniff("en_US", std::chrono::hours(1), "*", true);
    ASSERT_EQ(report.Anomalies.size(), c.anomalies) << c.free << " " << c.days;
    if (c.anomalies == 0) {
      // A scan that finds nothing still has a signature, "0", which differs from the empty one a
      // canary holds before its first notification.
      EXPECT_EQ(report.Signature, "0");
      continue;
    }
    const Anomaly& a = report.Anomalies[0];
    EXPECT_EQ(a.Nature, SaturatedHardDrive);
    EXPECT_EQ(a.GidMidString, G + "-0.cn.d1");
    // The free space is written with three decimals. Comparing doubles with == works here because
    // c.free comes from the same literal.
    EXPECT_EQ(a.Details, c.free == 4.2 ? "4.200 GB" : "0.300 GB");
    EXPECT_EQ(a.Comment, "Free:");
    EXPECT_EQ(a.Important, c.important);
    // Copies without secrets.
    EXPECT_EQ(a.Member.Mid, "M");
    EXPECT_EQ(a.Member.Key, "");
    EXPECT_EQ(a.Device.CurrentProof.Token, "");
    EXPECT_EQ(a.Ensemble.Eid, "0.cn.e");
    // The pair holds warnings first, then major issues: 4.2 GB gives (1, 0) and 0.3 GB gives (0,
    // 1).
    EXPECT_EQ(report.Counts(), std::make_pair(c.important ? 0 : 1, c.important ? 1 : 0));
  }
}

TEST_F(CanaryTest, OrderMembersAndTargets) {
  // Both players fail and the first device is also short of disk space, which makes three
  // anomalies: two for d1 and one for d2, whose void proof adds no disk anomaly.
  failing_ = {"0.cn.d1", "0.cn.d2"};
  Load(DiskProof(4.2, 1), com::VoidProof());
  Canary canary = Make();
  CanaryReport report = canary.Sniff("en_US", std::chrono::hours(1), "*", true);
  ASSERT_EQ(report.Anomalies.size(), 3u);
  EXPECT_EQ(report.Anomalies[0].Nature, PlayerIssues);
  EXPECT_EQ(report.Anomalies[0].Comment, "Player did encounter issues");
  EXPECT_TRUE(report.Anomalies[0].Important);
  EXPECT_EQ(report.Anomalies[1].Nature, SaturatedHardDrive);
  EXPECT_EQ(report.Anomalies[0].GidMidString, report.Anomalies[1].GidMidString);
  // The anomalies of one device stay together, the player issue ahead of the disk warning, and
  // Order rises in the same sequence.
  EXPECT_LT(report.Anomalies[0].Order, report.Anomalies[1].Order);
  // D2 has nobody authorised: the empty member.
  EXPECT_EQ(report.Anomalies[2].GidMidString, G + "-0.cn.d2");
  EXPECT_EQ(report.Anomalies[2].Member.Mid, com::NoUID);
  EXPECT_EQ(report.Anomalies[2].Member.InvoicingAccountId, com::NoUID);
  EXPECT_TRUE(report.ContainsImportantAnomalies());
  // One disk warning and two player issues, which count as major.
  EXPECT_EQ(report.Counts(), std::make_pair(1, 2));

  // The target is matched as a regular expression against the device ids, so "d2$" keeps only the
  // second device.
  EXPECT_EQ(canary.Sniff("en_US", std::chrono::hours(1), "d2$", true).Anomalies.size(), 1u);
  EXPECT_EQ(canary.Sniff("en_US", std::chrono::hours(1), "nothing-here", true).Signature, "0");
  // A part that is not a pattern ends the target: first, every device is scanned.
  for (const char* target : {"(", "[", "[,d2$"})
    EXPECT_EQ(canary.Sniff("en_US", std::chrono::hours(1), target, true).Anomalies.size(), 3u) << target;
  // The parts are separated by commas and read from left to right. Here "d2$" has already been
  // taken when the bad part ends the target, so one device is scanned. In "[,d2$" the bad part
  // comes first and "d2$" is never reached.
  EXPECT_EQ(canary.Sniff("en_US", std::chrono::hours(1), "d2$,[", true).Anomalies.size(), 1u);
}

TEST_F(CanaryTest, TemplatesScanTheLastHourThroughTheReportFunction) {
  failing_ = {"0.cn.d2"};
  Load(DiskProof(4.2, 1), com::VoidProof());
  // The template passes only a locale and a target. The one-hour depth is supplied by the report
  // function, and the result is read through lower-case keys.
  const std::string text = R"({{$r := (Shared).Report "en_US" "d2$"}}{{$r.target}} {{len $r.anomalies}} {{$r.signature}})";
  auto render = [&] {
    auto t = com::TextTemplate();
    EXPECT_FALSE(t.Parse("t", text));
    std::string out;
    auto err = t.ExecuteTemplate(out, "t", tmpl::Value());
    return std::make_pair(out, err);
  };
  // Without a canary behind the slot the rendering fails with the reason.
  com::SetSharedHealthReports(nullptr);
  auto [none, noneErr] = render();
  ASSERT_TRUE(noneErr);
  EXPECT_NE(noneErr.Text().find("no device-health canary"), std::string::npos) << noneErr.Text();

  Canary canary = Make();
  FillHealthReportsSlot(canary);
  auto [out, err] = render();
  // The slot is shared and the canary is local to this test, so the slot is emptied before the
  // next ASSERT can leave the test early.
  com::SetSharedHealthReports(nullptr);
  ASSERT_FALSE(err) << err.Text();
  // A second scan can be compared with the rendered one because the signature depends on the
  // anomalies found and not on when the scan ran.
  EXPECT_EQ(out, "d2$ 1 " + canary.Sniff("en_US", std::chrono::hours(1), "d2$", true).Signature);
}

TEST_F(CanaryTest, SignaturesIgnoreDetailsAndOrderNumbers) {
  Anomaly a;
  a.Nature = "SaturatedHardDrive";
  a.GidMidString = "g-d";
  a.Comment = "Free:";
  a.Important = false;
  Anomaly b = a;
  b.Details = "4.100 GB";
  b.Order = 7;
  EXPECT_EQ(a.Signature(), b.Signature());
  // The signature is the decimal checksum of nature, device string, comment and importance joined
  // without separators. Details and Order are left out, so free space drifting from 4.2 to 4.1 GB
  // does not count as a change.
  EXPECT_EQ(a.Signature(), std::to_string(com::ChecksumIEEE("SaturatedHardDriveg-dFree:false")));
  b.Important = true;
  EXPECT_NE(a.Signature(), b.Signature());
  EXPECT_EQ(Anomalies{}.Signature(), "0");
  // A list is signed over the signatures of its anomalies, so even a list of one has a different
  // signature from its only element.
  EXPECT_EQ(Anomalies{a}.Signature(), std::to_string(com::ChecksumIEEE(a.Signature())));
}

TEST_F(CanaryTest, MailsOnlyChangesAndKeepsAFailedMailAsTheLast) {
  zelvoh::testing::SmtpCapture smtp;
  com::SetDeploymentSettingOverride(com::mailsettings::SmtpHost, smtp.Address());
  Load(DiskProof(4.2, 2), com::VoidProof());
  Canary canary = Make();
  const std::map<std::string, com::Email> to{{"Staff", com::Email{"staff@example.com"}}};
  // Each call scans the registry as it is at that moment, so the steps below change the data or
  // the mail host and then repeat the same call.
  auto report = [&] { return canary.reportAnomalies("en_US", std::chrono::hours(1), "*", true, to, false); };

  auto [first, err] = report();
  ASSERT_FALSE(err) << err.Text();
  // There are three outcomes to tell apart: an error when no report could be made, an empty
  // optional when nothing changed, and a notification, which carries a failed mail in its own
  // SendErr.
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->SendErr) << first->SendErr.Text();
  auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Rcpt, std::vector<std::string>{"RCPT TO:<staff@example.com>"});
  EXPECT_NE(mails[0].Data.find("Subject: Canary Alert 1 warning(s) 0 major issue(s)"), std::string::npos)
      << mails[0].Data;
  EXPECT_NE(mails[0].Data.find(G + "-0.cn.d1"), std::string::npos);
  EXPECT_NE(mails[0].Data.find("4.200 GB"), std::string::npos);
  EXPECT_EQ(mails[0].Data.find("secret-token"), std::string::npos);
  EXPECT_EQ(mails[0].Data.find("member-key"), std::string::npos);
  // This stored signature is what the next report is compared with.
  EXPECT_EQ(canary.LastNotification().Report.Signature, first->Report.Signature);

  // The same anomalies, even with other details: nothing.
  Load(DiskProof(4.1, 2), com::VoidProof());
  auto [same, sameErr] = report();
  EXPECT_FALSE(sameErr);
  EXPECT_FALSE(same.has_value());
  EXPECT_EQ(smtp.Mails().size(), 1u);

  // Below 0.5 GB the anomaly turns major: a new report, whose mail fails. It is the last
  // notification all the same, so the same anomalies are not mailed again.
  Load(DiskProof(0.3, 2), com::VoidProof());
  zelvoh::testing::RefusedPort noSmtp;
  com::SetDeploymentSettingOverride(com::mailsettings::SmtpHost, noSmtp.HostPort());
  auto [failed, failedErr] = report();
  ASSERT_FALSE(failedErr);
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->SendErr);
  EXPECT_EQ(canary.LastNotification().Report.Signature, failed->Report.Signature);
  EXPECT_TRUE(canary.LastNotification().SendErr);
  // With the working server back, a mail could be delivered again. That none arrives shows the
  // unchanged signature holds it back, not the connection.
  com::SetDeploymentSettingOverride(com::mailsettings::SmtpHost, smtp.Address());
  auto [again, againErr] = report();
  ASSERT_FALSE(againErr);
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(smtp.Mails().size(), 1u);
}

TEST_F(CanaryTest, FirstReportIsAlwaysNotifiedAndTemplatesMustParse) {
  zelvoh::testing::SmtpCapture smtp;
  com::SetDeploymentSettingOverride(com::mailsettings::SmtpHost, smtp.Address());
  Load(com::VoidProof(), com::VoidProof());
  Canary canary = Make();
  EXPECT_EQ(canary.LastNotification().Locale, "fr_FR");
  // The empty signature differs from the "0" of a scan without anomalies, so the first report is
  // mailed even when all devices are well.
  EXPECT_EQ(canary.LastNotification().Report.Signature, "");
  const std::map<std::string, com::Email> to{{"Staff", com::Email{"staff@example.com"}}};
  auto [first, err] = canary.reportAnomalies("en_US", std::chrono::hours(1), "*", true, to, false);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Report.Signature, "0");
  EXPECT_FALSE(first->SendErr) << first->SendErr.Text();
  EXPECT_EQ(smtp.Mails().size(), 1u);

  // A new player issue changes the signature, so a notification is due and the missing template
  // matters.
  failing_ = {"0.cn.d2"};
  fs::remove(repo_.path() / "dynamic/tpl/admin/anomalies_table.html");
  auto [none, tmplErr] = canary.reportAnomalies("en_US", std::chrono::hours(1), "*", true, to, false);
  EXPECT_TRUE(tmplErr);
  // Unlike a failed mail, a failed rendering does not replace the last notification, so the change
  // still counts as unreported at the next run.
  EXPECT_EQ(canary.LastNotification().Report.Signature, "0");
  EXPECT_EQ(smtp.Mails().size(), 1u);
}

TEST_F(CanaryTest, RecordsAsJson) {
  Load(DiskProof(4.2, 2), com::VoidProof());
  Canary canary = Make();
  CanaryNotification n;
  n.Report = canary.Sniff("en_US", std::chrono::hours(1), "*", true);
  n.Recipients = {{"Staff", com::Email{"staff@example.com"}}};
  n.SendErr = Error("refused");
  // The ordered JSON type keeps keys in insertion order, which the key list below relies on. The
  // error is written as its text and an address as a plain string.
  nlohmann::ordered_json j = n;
  EXPECT_EQ(j["SendErr"], "refused");
  EXPECT_EQ(j["Recipients"]["Staff"], "staff@example.com");
  EXPECT_EQ(j["Report"]["anomalies"][0]["nature"], "SaturatedHardDrive");
  std::vector<std::string> keys;
  for (auto it = j["Report"].begin(); it != j["Report"].end(); ++it) keys.push_back(it.key());
  // Both the names and their sequence are fixed here, so adding, renaming or moving a field of the
  // report fails this check.
  EXPECT_EQ(keys, (std::vector<std::string>{"locale", "target", "signature", "anomalies", "analysisDuration",
                                            "lastAnalysis", "fullHost"}));
  // The configuration is read the other way, from lower-case keys, with each recipient's name
  // mapped to an address.
  CanaryConfig config = nlohmann::ordered_json::parse(
      R"({"locale":"en_US","recipients":{"A":"a@example.com"},"target":"*","delayInSeconds":5,"simulate":true})");
  EXPECT_EQ(config.Recipients.at("A").String(), "a@example.com");
  EXPECT_TRUE(config.Simulate);
  EXPECT_EQ(config.DelayInSeconds, 5);
}

}  // namespace
}  // namespace zelvoh::channel
