// The canary endpoint behind a real server: staff only, a mail when the report changed,
// nothing when it did not, the notification when its mail failed; and which helpers are
// recent enough to be relaunched.
#include "fleets/canary_routes.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/smtp_capture.h"
#include "com/core/times.h"
#include "com/lists/repository_paths.h"
#include "com/web/mail.h"
#include "fleets_fixture.h"
#include "http/response_recorder.h"
#include "support/refused_port.h"

namespace zelvoh::fleets {
namespace {

namespace fs = std::filesystem;

// A connected player: the batches it was handed.
class FakePlayer : public com::Dispatcher {
 public:
  // Keeps each call as a batch of its own, so a test can tell one dispatch from several and see
  // that none came.
  void Dispatch(const com::Events& events) override { batches.push_back(events); }
  std::vector<com::Events> batches;
};

// Prepares device D with one anomaly, little free disk space, and a mail server that catches the
// canary's report. The mail templates are copied into the temporary repository, since the canary
// renders its mail from there. The tests then post Config() and count the mails.
class CanaryRoute : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    const fs::path seed = fs::path(ZELVOH_SOURCE_DIR) / "seed/repository/dynamic/tpl";
    for (auto name : {"emails/canary.txt", "emails/canary.html", "admin/anomalies_table.html"}) {
      // copy_file does not create folders, so the "emails" and "admin" folders have to exist
      // first.
      fs::create_directories((repo_.path() / "dynamic/tpl" / name).parent_path());
      fs::copy_file(seed / name, repo_.path() / "dynamic/tpl" / name);
    }
    // These overrides hold for the whole process and last until TearDown() clears them with
    // nullopt.
    com::SetDeploymentSettingOverride(com::mailsettings::SmtpHost, smtp_.Address());
    com::SetDeploymentSettingOverride(com::mailsettings::SupportEmail, "support@example.com");
    com::SetDeploymentSettingOverride(com::mailsettings::SupportPassword, "pw");
    // Little space left on D's disk, reported yesterday.
    com::Proof& p = devices[0].CurrentProof;
    p.Gid = G;
    p.Did = D;
    p.Mid = "M";
    // This is the figure the mail shows as "3.000 GB"; the first test searches for that text, so
    // the two must change together.
    p.Disk.Free = 3.0;
    p.Disk.Used = 100;
    p.Date = com::InUTC(std::chrono::system_clock::now() - std::chrono::hours(24)).DateTimeString();
  }
  void TearDown() override {
    for (auto name : {com::mailsettings::SmtpHost, com::mailsettings::SupportEmail, com::mailsettings::SupportPassword})
      com::SetDeploymentSettingOverride(name, std::nullopt);
    FleetsFixture::TearDown();
  }
  std::string Config() const {
    // This test's device only: the registry and the canary are the process's.
    return R"({"locale":"en_US","recipients":{"Staff":"staff@example.com"},"target":")" + G +
           R"(-","delayInSeconds":3,"simulate":false})";
  }
  // An object without a message gives its whole body in angle brackets, so a failed comparison
  // prints what the server really answered.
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

  // A configuration that does not parse is refused after the staff check, so the internal token is
  // needed to reach this 417.
  EXPECT_EQ(Call("POST", "/fleets/canary/report", TI, "{not json").Status, 417);

  auto done = Call("POST", "/fleets/canary/report", TI, Config());
  EXPECT_EQ(done.Status, 201);
  EXPECT_EQ(message(done), "Done!");
  auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].Data.find(GD()), std::string::npos);
  EXPECT_NE(mails[0].Data.find("3.000 GB"), std::string::npos);

  // The canary remembers its last report. Nothing about D has changed, so the answer is again 201
  // but with another message, and the mail count stays at 1.
  auto again = Call("POST", "/fleets/canary/report", TI, Config());
  EXPECT_EQ(again.Status, 201);
  EXPECT_EQ(message(again), "No important anomalies");
  EXPECT_EQ(smtp_.Mails().size(), 1u);
}

TEST_F(CanaryRoute, FailedMailAnswersTheNotificationWhichStaysTheLast) {
  // Changed before Start(), and to another figure than the 3.0 of SetUp(), so this report differs
  // from the one the first test leaves in the process-wide canary.
  devices[0].CurrentProof.Disk.Free = 0.2;
  Start();
  zelvoh::testing::RefusedPort noSmtp;
  // The host is replaced while the server is already running, so the setting has to be read when
  // the mail is sent.
  com::SetDeploymentSettingOverride(com::mailsettings::SmtpHost, noSmtp.HostPort());
  auto failed = Call("POST", "/fleets/canary/report", TI, Config());
  EXPECT_EQ(failed.Status, 412);
  auto notification = nlohmann::json::parse(failed.Body, nullptr, false);
  // The lookups by key below need an object; on other JSON such as an array they would throw
  // instead of showing the body.
  ASSERT_TRUE(notification.is_object()) << failed.Body;
  EXPECT_TRUE(notification["SendErr"].is_string());
  EXPECT_EQ(notification["Recipients"]["Staff"], "staff@example.com");
  ASSERT_EQ(notification["Report"]["anomalies"].size(), 1u);
  EXPECT_EQ(notification["Report"]["anomalies"][0]["important"], true);
  EXPECT_EQ(notification["Report"]["anomalies"][0]["member"]["key"], "");

  // The same anomalies are not mailed again once the mail server is back.
  com::SetDeploymentSettingOverride(com::mailsettings::SmtpHost, smtp_.Address());
  // The failed notification was kept as the last one, so the same anomalies count as already
  // reported and the working mail server receives nothing.
  auto again = Call("POST", "/fleets/canary/report", TI, Config());
  EXPECT_EQ(again.Status, 201);
  EXPECT_EQ(message(again), "No important anomalies");
  EXPECT_EQ(smtp_.Mails().size(), 0u);
}

// Puts D into an ensemble with two more players, so that a relaunch addressed to D alone can be
// seen to reach all three.
class Relaunch : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    // D's ensemble has three players.
    D2 = accTid + ".d2";
    D3 = accTid + ".d3";
    // Replaces the ensemble at index 0 under the same id E. The two new devices name that id too,
    // so both sides of the link agree.
    ensembles[0] = MakeEnsemble(E, {D, D2, D3});
    devices.push_back(MakeDevice(D2, E));
    devices.push_back(MakeDevice(D3, E));
  }
  std::string D2, D3;
};

TEST_F(Relaunch, EveryPlayerOfTheEnsembleAndARecordForEach) {
  Start();
  std::map<std::string, std::shared_ptr<FakePlayer>> players;
  for (const auto& did : {D, D2, D3}) players[G + "-" + did] = std::make_shared<FakePlayer>();
  // Stands in for the connected channels. An unknown player gives an error result and no
  // exception, which is how the handler is told that a player is not there.
  channel::ChannelLookup channels = [&](const com::GidDidString& gidDid) -> Result<std::shared_ptr<com::Dispatcher>> {
    auto it = players.find(gidDid);
    if (it == players.end()) return {nullptr, Error("dispatcher identified by " + gidDid + " does not exist")};
    return {it->second, Error()};
  };
  std::vector<com::Sec> recorded;
  com::Sec sec;
  // The handler is called directly, without the server's gate, so the identity and the requested
  // ids have to be filled in by hand.
  sec.Token = T;
  sec.Payload = com::TokenPayload{G, "M", ""};
  sec.ReqGid = G;
  sec.ReqDid = D;
  sec.ReqMid = "M";
  http::Request r = http::Request::New("POST", "/fleets/relaunch/" + GD());
  http::ResponseRecorder w;
  http::Params params;
  relaunch(w, r, params, sec, channels, [&](const com::Sec& s) { recorded.push_back(s); });
  EXPECT_EQ(w.Code(), 201) << w.Body();
  for (const auto& [gidDid, player] : players) {
    ASSERT_EQ(player->batches.size(), 1u) << gidDid;
    EXPECT_EQ(player->batches[0], com::Events{"x rel"}) << gidDid;
  }
  // One record per player told, each for the addressed device.
  ASSERT_EQ(recorded.size(), 3u);
  // The record names D, the device in the request, also for the events sent to D2 and D3.
  for (const auto& s : recorded) EXPECT_EQ(s.ReqDid, D);

  // Through the route: no player is connected, so the events come back as text.
  auto answered = Call("POST", "/fleets/relaunch/" + GD(), T, "", {{"Respond", "true"}});
  size_t count = 0;
  for (size_t at = answered.Body.find("x rel"); at != std::string::npos; at = answered.Body.find("x rel", at + 1)) count++;
  EXPECT_EQ(count, 3u) << answered.Body;
  // The route's three facts are in the addressed device's history.
  {
    std::ifstream in(com::HistoriesPathFor(G, D, std::chrono::system_clock::now()).first);
    std::string line;
    size_t facts = 0;
    while (std::getline(in, line)) facts += line.find(" | relaunched | ") != std::string::npos ? 1 : 0;
    // The direct call above recorded into a vector, so the three lines in the file come from the
    // routed call alone.
    EXPECT_EQ(facts, 3u);
  }
  EXPECT_EQ(Call("POST", "/fleets/relaunch/" + GD(), TN).Status, 403);
}

TEST_F(CanaryRoute, PlayersWithIssuesAreRelaunchedWhenTheirHelperIsAbove123r) {
  // Four players with issues, helpers 1.2.3-r, 1.2.4-r, 2.0.0-a and none.
  const std::vector<std::string> versions{"1.2.3-r", "1.2.4-r", "2.0.0-a", ""};
  std::vector<com::Did> dids{D};
  for (int i = 2; i <= 4; i++) dids.push_back(accTid + ".d" + std::to_string(i));
  ensembles[0] = MakeEnsemble(E, {dids[0], dids[1], dids[2], dids[3]});
  // The devices are appended in the order of dids, so devices[i] and dids[i] are the same player
  // in the loop below; index 0 is D from the fixture.
  for (int i = 1; i < 4; i++) devices.push_back(MakeDevice(dids[i], E));
  for (int i = 0; i < 4; i++) {
    // The player without a helper version also gets no ids in its proof, so it stands for one that
    // has not reported.
    devices[i].CurrentProof.Gid = versions[i].empty() ? "" : G;
    devices[i].CurrentProof.Did = versions[i].empty() ? "" : dids[i];
    devices[i].CurrentProof.HelperVersion = versions[i];
    // Clears the low disk space that SetUp() gave D, so the issues come from the option below for
    // all four players in the same way.
    devices[i].CurrentProof.Disk = {};
  }
  Start();
  std::map<std::string, std::shared_ptr<FakePlayer>> players;
  for (const auto& did : dids) players[G + "-" + did] = std::make_shared<FakePlayer>();
  channel::ChannelLookup channels = [&](const com::GidDidString& gidDid) -> Result<std::shared_ptr<com::Dispatcher>> {
    return {players.at(gidDid), Error()};
  };
  channel::Canary::Options options;
  // Answers true for any device. All four players have issues, which leaves the helper version as
  // the one thing that decides about the relaunch.
  options.PlayerOnlyContainsIssues = [](const com::Device&, com::Nanoseconds, bool) { return true; };
  // A canary of its own and not the process's, so reports remembered from other tests cannot
  // suppress this one.
  channel::Canary canary(options);
  std::vector<std::string> recorded;
  com::Sec sec;
  sec.Token = TI;
  sec.Payload = com::TokenPayload{G, "I", ""};
  // The configuration as a client would send it.
  struct Body : http::BodySource {
    std::string text;
    size_t at = 0;
    // Copies at most size bytes and moves at forward. When the text is used up n is 0, and that
    // ends the body.
    Result<size_t> Read(char* buffer, size_t size) override {
      const size_t n = std::min(size, text.size() - at);
      std::copy_n(text.data() + at, n, buffer);
      at += n;
      return {n, Error()};
    }
  };
  auto body = std::make_unique<Body>();
  // The text is set before the request takes ownership; after the move below, body is null.
  body->text = Config();
  http::Request r = http::Request::New("POST", "/fleets/canary/report");
  r.SetBodySource(std::move(body));
  http::ResponseRecorder w;
  canaryReport(w, r, http::Params(), sec, canary, channels,
               [&](const channel::Anomaly& a) { recorded.push_back(a.GidMidString); });
  EXPECT_EQ(w.Code(), 201) << w.Body();
  // One mail covers the four players; the relaunches are separate from it.
  EXPECT_EQ(smtp_.Mails().size(), 1u);
  for (int i = 0; i < 4; i++) {
    const auto& batches = players[G + "-" + dids[i]]->batches;
    // Indexes 1 and 2 are helpers 1.2.4-r and 2.0.0-a. Version 1.2.3-r itself is not above the
    // limit, and an empty version is not relaunched.
    if (i == 1 || i == 2) {
      ASSERT_EQ(batches.size(), 1u) << versions[i];
      EXPECT_EQ(batches[0], com::Events{"x rel"});
    } else {
      EXPECT_TRUE(batches.empty()) << versions[i];
    }
  }
  // One record per relaunched player, in device order. The field is called GidMidString, but here
  // it holds Gid and Did.
  EXPECT_EQ(recorded, (std::vector<std::string>{G + "-" + dids[1], G + "-" + dids[2]}));
}

TEST(CanaryRelaunch, OnlyHelpersAbove123r) {
  struct Case {
    std::string version;
    bool relaunched;
  };
  // The limit is exclusive: 1.2.3-r is refused and 1.2.4-r accepted. 2.0.0-a passes on its numbers
  // despite the other suffix, and an empty version counts as not recent enough.
  for (const auto& c : std::vector<Case>{{"1.2.3-r", false}, {"1.2.4-r", true}, {"2.0.0-a", true}, {"", false}}) {
    com::Proof p;
    p.HelperVersion = c.version;
    EXPECT_EQ(HelperCanBeRelaunched(p), c.relaunched) << c.version;
  }
}

}  // namespace
}  // namespace zelvoh::fleets
