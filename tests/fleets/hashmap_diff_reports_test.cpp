// Difference reports of an installation's repository index, through a real server: the
// passes of the synchronisation series, the mail (to an SMTP server on loopback) and
// the ciphered copy of the first repeated pass.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../channel/captured_log.h"
#include "com/accounts/hash_report.h"
#include "com/core/hash_storage.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/web/access_gates.h"
#include "com/web/request_helpers.h"
#include "fleets/hashmap_diff_reports.h"
#include "fleets_fixture.h"
#include "report_support.h"

namespace zelvoh::fleets {
namespace {

namespace fs = std::filesystem;
using testing::RecordingChannel;

class HashDiffReports : public testing::FleetsFixture {
 protected:
  // The shared index is process-wide, so the previous one is kept and put back in TearDown(). The
  // replacement covers this test's repository with the default exclusions.
  void SetUp() override {
    FleetsFixture::SetUp();
    savedIndex_ = com::SharedHashMapStorage();
    com::SetSharedHashMapStorage(
        std::make_shared<com::HashMapStorage>("server", com::NewHashMap(repo_.Path(), com::DefaultHashExclusions())));
  }
  // The server stops first, because its callbacks use router_, channels_ and this fixture.
  void TearDown() override {
    routes_.reset();
    com::SetSharedHashMapStorage(savedIndex_);
    FleetsFixture::TearDown();
  }
  // The route behind its gate on a server of the test, with channels that record.
  void StartRoute() {
    StoreAccount();
    // The gate runs before the report code, so a member who may not use the device never reaches
    // the channel lookup. The lookup passed in stands in for the handler's subscribers: it finds
    // what Connect() registered, or gives the error that ends up in the 404 answer.
    router_.POST("/fleets/player/hashmap/diff/report/:Gid-Did-Mid/:LoopCounter",
                 com::GuardedRoute(com::MemberIsAuthorizedToUseDid,
                                   [this](http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                          const com::Sec& sec) {
                                     collectHashMapDiffReports(
                                         w, r, p, sec,
                                         [this](const com::GidDidString& gidDid)
                                             -> Result<std::shared_ptr<com::Dispatcher>> {
                                           // Requests are served on other threads than the one
                                           // that calls Connect().
                                           std::lock_guard lock(mu_);
                                           if (auto it = channels_.find(gidDid); it != channels_.end())
                                             return {it->second, Error()};
                                           return {nullptr, Error("dispatcher identified by " + gidDid +
                                                                  " does not exist")};
                                         });
                                   }));
    routes_ = std::make_unique<http::testing::RunningServer>(router_.AsHandler());
  }
  // Registers a channel for the account's device. A test that leaves this out gets the answer for
  // a device that is not connected.
  std::shared_ptr<RecordingChannel> Connect() {
    auto channel = std::make_shared<RecordingChannel>();
    std::lock_guard lock(mu_);
    channels_[GD()] = channel;
    return channel;
  }
  // Needs StartRoute() first. An empty origin sends no Origin header at all, which is the case
  // where reports are mailed.
  http::Response Report(const std::string& counter, const std::string& body, const std::string& token,
                        const std::string& origin = "") {
    http::ClientRequest request;
    request.Method = "POST";
    request.Url = routes_->Url("/fleets/player/hashmap/diff/report/" + GDM() + "/" + counter);
    request.Body = body;
    request.Header.Set("Authorization", token);
    if (!origin.empty()) request.Header.Set("Origin", origin);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }
  // A report with one file the service cannot create, carrying the installation's token.
  std::string Unresolved() const {
    com::HashMapDiffReport report;
    report.Consigned.Gid = G;
    report.Consigned.Did = D;
    report.Consigned.Mid = "M";
    // A marker that tests search for in mails and logs; it must occur nowhere else in the report.
    report.Consigned.Token = "installation-secret-token";
    // One entry is enough to make the report unresolved. With an empty diff the service only
    // acknowledges receipt.
    report.Diff.CreationNeeded = {"/stocks/missing.mp3"};
    return nlohmann::ordered_json(report).dump();
  }
  // Paths are relative to the hashdiffs folder, so they begin with the group and device ids.
  std::vector<std::string> StoredReports() const {
    return testing::FilesBelow(fs::path(repo_.Path()) / "fleets/hashdiffs");
  }

  zelvoh::testing::SmtpCapture smtp_;
  // Two recipient groups, so that a report sent to the default one instead of the monitoring one
  // would be noticed.
  testing::MailSettings mail_{smtp_, R"({"default": {"Desk": "desk@example.com"}, "monitoring": {"Watch": "watch@example.com"}})"};

 private:
  std::shared_ptr<com::HashMapStorage> savedIndex_;
  http::Router router_;
  std::unique_ptr<http::testing::RunningServer> routes_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<RecordingChannel>> channels_;
};

TEST_F(HashDiffReports, WhatTheServiceResolvesIsOnlyReceived) {
  StartRoute();
  auto channel = Connect();
  for (const char* counter : {"0", "1", "5"}) {
    // With an empty diff the counter makes no difference, and the foreign group id in the body is
    // not held against the sender.
    auto answer = Report(counter, R"({"consigned": {"gid": "x"}, "diff": {}})", T);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, "{\"message\": \"Report received\" }");
  }
  EXPECT_TRUE(channel->Batches().empty());
  EXPECT_TRUE(smtp_.Mails().empty());
  EXPECT_EQ(Report("0", "not json", T).Status, 412);
  // Valid JSON that is no object is refused just like text that does not parse.
  for (const char* notAReport : {"[]", "5", "\"x\"", "null"}) {
    EXPECT_EQ(Report("0", notAReport, T).Status, 412) << notAReport;
  }
  EXPECT_TRUE(channel->Batches().empty());
}

TEST_F(HashDiffReports, TheFirstPassAsksForSynchronisationOnly) {
  StartRoute();
  auto channel = Connect();
  auto answer = Report("0", Unresolved(), T);
  EXPECT_EQ(answer.Status, 201);
  ASSERT_EQ(channel->Batches().size(), 1u);
  // The event names the pass to come: counter 0 asks for 1.
  EXPECT_EQ(channel->Batches()[0], com::Events{"x syn(1)"});
  EXPECT_TRUE(smtp_.Mails().empty());
  EXPECT_TRUE(StoredReports().empty());
}

TEST_F(HashDiffReports, TheSecondPassMailsWithoutTheTokenAndKeepsACipheredCopy) {
  StartRoute();
  auto channel = Connect();
  const std::string body = Unresolved();
  auto answer = Report("1", body, T);
  EXPECT_EQ(answer.Status, 201);
  ASSERT_EQ(channel->Batches().size(), 1u);
  EXPECT_EQ(channel->Batches()[0], com::Events{"x syn(2)"});

  auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  const std::string& data = mails[0].Data;
  EXPECT_EQ(mails[0].Rcpt, std::vector<std::string>{"RCPT TO:<watch@example.com>"});
  EXPECT_NE(data.find("Subject: HashMapDiffReport for EXT-" + E), std::string::npos) << data;
  EXPECT_EQ(data.find("installation-secret-token"), std::string::npos);
  const std::string name = testing::AttachmentName(data, "HashMapDiffReport_");
  EXPECT_TRUE(name.starts_with("HashMapDiffReport_" + GDM() + "_")) << name;
  // The name carries the time of sending, so only its length is compared, against a sample stamp
  // of the same fixed width.
  EXPECT_EQ(name.size(), ("HashMapDiffReport_" + GDM() + "_2026-12-15_02_47_40_.json").size()) << name;
  const auto attached = nlohmann::ordered_json::parse(testing::AttachmentNamed(data, "HashMapDiffReport_"));
  auto expected = nlohmann::ordered_json::parse(body);
  // Removing the token is the only change allowed: the attachment must equal the posted report in
  // everything else.
  expected["consigned"].erase("token");
  EXPECT_EQ(attached, expected);

  const auto stored = StoredReports();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].starts_with(G + "/" + D + "/")) << stored[0];
  EXPECT_TRUE(stored[0].ends_with("-Report.json")) << stored[0];
  com::HashMapDiffReport back;
  // Loading with DurableCoder proves that the copy is ciphered with that coder and can be
  // restored, not merely that a file exists.
  ASSERT_FALSE(com::LoadFromCipheredJsonFile(back, repo_.Path() + "/fleets/hashdiffs/" + stored[0], com::DurableCoder));
  EXPECT_EQ(back.Diff.CreationNeeded, std::vector<std::string>{"/stocks/missing.mp3"});
}

// A local Origin replaces the mail by a log line, while the ciphered copy is still stored. The
// token must be absent from the log as it is from the mail.
TEST_F(HashDiffReports, FromALocalOriginTheReportIsLoggedNotMailed) {
  StartRoute();
  auto channel = Connect();
  channel::CapturedLog log;
  EXPECT_EQ(Report("1", Unresolved(), T, "http://localhost:8972").Status, 201);
  EXPECT_TRUE(smtp_.Mails().empty());
  EXPECT_EQ(StoredReports().size(), 1u);
  // The indented report is logged on one line, its breaks and tabs escaped.
  EXPECT_EQ(log.Count("📪  {\\n\\t\"consigned\""), 1);
  // The lines are read directly here, so the capture's own mutex is needed against threads that
  // may still log.
  std::lock_guard lock(log.mu);
  for (const auto& line : log.lines) EXPECT_EQ(line.find("installation-secret-token"), std::string::npos) << line;
}

TEST_F(HashDiffReports, CountersOfTheSeries) {
  StartRoute();
  auto channel = Connect();
  // From the third pass on nothing more is asked.
  for (const char* counter : {"2", "127"}) {
    auto answer = Report(counter, Unresolved(), T);
    EXPECT_EQ(answer.Status, 200) << counter;
    EXPECT_EQ(answer.Body, "") << counter;
  }
  EXPECT_TRUE(channel->Batches().empty());
  // What does not read as a signed 8-bit counter is the second pass; a negative counter
  // takes the same path and asks for the pass after it.
  struct Case {
    const char* counter;
    const char* asked;
  };
  // "abc" does not parse, 300 is above 127 and -129 is below -128: all three count as 1 and ask
  // for 2. -3 and -128 fit in 8 bits and ask for -2 and -127.
  for (const auto& c : {Case{"abc", "x syn(2)"}, Case{"300", "x syn(2)"}, Case{"-129", "x syn(2)"},
                        Case{"-3", "x syn(-2)"}, Case{"-128", "x syn(-127)"}}) {
    EXPECT_EQ(Report(c.counter, Unresolved(), T).Status, 201) << c.counter;
    EXPECT_EQ(channel->Batches().back(), com::Events{c.asked}) << c.counter;
  }
  // One mail for each of the five cases above; counters 2 and 127 sent none.
  EXPECT_EQ(smtp_.Mails().size(), 5u);
  EXPECT_EQ(HashDiffLoopCounter("0"), 0);
  EXPECT_EQ(HashDiffLoopCounter("+7"), 7);
  // 128 is the first value past the range and falls back to 1, while -128 is still read as it
  // stands.
  EXPECT_EQ(HashDiffLoopCounter("128"), 1);
  EXPECT_EQ(HashDiffLoopCounter("-128"), -128);
}

// Connect() is not called. Counter 1 would otherwise mail and store, so the missing channel must
// stop the request before either happens.
TEST_F(HashDiffReports, ADeviceThatIsNotConnectedKeepsNothing) {
  StartRoute();
  auto answer = Report("1", Unresolved(), T);
  EXPECT_EQ(answer.Status, 404);
  EXPECT_NE(answer.Body.find("does not exist"), std::string::npos) << answer.Body;
  EXPECT_TRUE(smtp_.Mails().empty());
  EXPECT_TRUE(StoredReports().empty());
}

TEST_F(HashDiffReports, OnlyAMemberWhoUsesTheDevice) {
  StartRoute();
  // A channel is connected, so its staying empty is due to the gate and not to a failed lookup.
  auto channel = Connect();
  // Active, of the same group, but not among the device's users.
  auto answer = Report("1", Unresolved(), TN);
  EXPECT_EQ(answer.Status, 403);
  EXPECT_NE(answer.Body.find("is not allowed to use the device " + D), std::string::npos) << answer.Body;
  EXPECT_TRUE(channel->Batches().empty());
  EXPECT_TRUE(smtp_.Mails().empty());
}

// Uses the handler's own route through Start() instead of StartRoute(), so it checks that the gate
// and the real subscriber lookup are wired in: 404 for the device's user, 403 for the other
// member.
TEST_F(HashDiffReports, TheHandlersRouteFindsNoChannelForAnUnsubscribedDevice) {
  Start();
  auto answer = Call("POST", "/fleets/player/hashmap/diff/report/" + GDM() + "/1", T, Unresolved());
  EXPECT_EQ(answer.Status, 404);
  EXPECT_EQ(Call("POST", "/fleets/player/hashmap/diff/report/" + GDM() + "/1", TN, Unresolved()).Status, 403);
  EXPECT_TRUE(smtp_.Mails().empty());
}

}  // namespace
}  // namespace zelvoh::fleets
