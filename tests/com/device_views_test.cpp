/*
 * Checks what is computed from a stored device together with its surroundings: local time and the
 * scheduled group from its site and groups, listening figures from the facts storage, links and
 * delivery host from process-wide settings, and installation images from a configuration file. The
 * fixture stores one device on a site with a one-hour offset and a scheduled window for a second
 * group; tests mostly alter a copy of it. The hello tests go the other way and check what a call
 * on such a copy writes back to the registry.
 */
#include "com/accounts/device_views.h"

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "com/accounts/synthesis.h"
#include "com/core/sec.h"
#include "com/core/times.h"
#include "com/lists/tracks_storage.h"

namespace zelvoh::com {
namespace {

class DeviceViews : public AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
    Ensemble site = MakeEnsemble("0.e");
    site.TimeOffset = std::chrono::hours(1);
    site.DevicesIds = {"0.d1"};
    ensembles = {site};
    Group other;
    other.Gid = accTid + ".g2";
    other.AccTid = accTid;
    otherGroups = {other};
    Device d = NewDevice("0.e", gid, "0.d1", "0.m");
    d.Scheduled = ScheduledGid{other.Gid, "2030-05-01 10:00:00", "2030-05-01 12:00:00"};
    d.UserAgent = "Agent/1";
    d.IP = "10.0.0.1";
    devices = {d};
    Store();
  }
  void TearDown() override {
    // The fake facts are a local of the test body, so the shared pointer to them must be dropped
    // before another test can use it.
    SetSharedFactsStorage(nullptr);  // a test may have installed its own
    AccountsFixture::TearDown();
  }
};

TEST_F(DeviceViews, LocalTimeFollowsTheSiteOffset) {
  ManualClock clock(At("2030-05-01 10:30:00"));
  Device d = devices[0];
  // The offset is subtracted from UTC: 10:30 with an offset of +1 h gives 09:30. A device whose
  // site is not found, as below, stays on UTC.
  EXPECT_EQ(d.LocalTimeString(clock), "2030-05-01 09:30:00");
  d.Eid = "0.none";
  EXPECT_EQ(d.LocalTimeString(clock), "2030-05-01 10:30:00");
  EXPECT_TRUE(d.Ensemble().IsNoEnsemble());
}

TEST_F(DeviceViews, GridGidInsideAndOutsideTheWindow) {
  // The window is read on the site's clock, one hour behind UTC.
  struct Case {
    const char* utc;
    bool scheduled;
  };
  // The stored window 10:00 to 12:00 local is 11:00 to 13:00 UTC. The start is included and the
  // end is not: 13:00:00 UTC is 12:00:00 local and already gives the device's own group.
  const Case cases[] = {
      {"2030-05-01 10:59:59", false},
      {"2030-05-01 11:00:00", true},
      {"2030-05-01 11:00:01", true},
      {"2030-05-01 12:59:59", true},
      {"2030-05-01 13:00:00", false},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    ManualClock clock(At(c.utc));
    EXPECT_EQ(devices[0].GridGid(clock), c.scheduled ? accTid + ".g2" : gid) << c.utc;
  }
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(DeviceViews, GridGidFallsBackOnBadWindowsAndGroups) {
  ManualClock clock(At("2030-05-01 11:30:00"));
  testing::LogCapture logs;
  Device d = devices[0];
  d.Scheduled.Starts = "garbage";
  // Both bounds are unreadable, but the check stops at the start, so this case adds one log line
  // and not two.
  d.Scheduled.Ends = "also garbage";
  EXPECT_EQ(d.GridGid(clock), gid);
  // 11:30 UTC is 10:30 local, inside the window, so the group is really looked up and its absence
  // logged.
  d.Scheduled = ScheduledGid{"0.gone.g", "2030-05-01 10:00:00", "2030-05-01 12:00:00"};
  EXPECT_EQ(d.GridGid(clock), gid);
  d.Scheduled = NoScheduledGid();
  // With no scheduled group the bad start must not be reported: this third case adds no line to
  // the two expected below.
  d.Scheduled.Starts = "garbage";
  EXPECT_EQ(d.GridGid(clock), gid);
  ASSERT_EQ(logs.Lines().size(), 2u);
  // rfind from position 0 tests for a prefix; the error text that follows it is left open.
  EXPECT_EQ(logs.Lines()[0].rfind("[Device] Scheduled.Starts is not correct garbage ", 0), 0u) << logs.Lines()[0];
  EXPECT_EQ(logs.Lines()[1], "[Device] Scheduled.Gid is not a valid group 0.gone.g");
}

TEST_F(DeviceViews, SynthesisAndTheTracksItsListenersRated) {
  FakeFacts facts;
  SetSharedFactsStorage(&facts);
  const Device d = devices[0];
  EXPECT_TRUE(d.LikesStatTracks().empty());  // nothing played
  ASSERT_EQ(facts.asked.size(), 1u);
  EXPECT_EQ(facts.asked[0].depth, SynthesisDepth);
  EXPECT_EQ(facts.asked[0].size, SynthesisMaxHistorySize);
  EXPECT_FALSE(facts.asked[0].forced);

  const std::string liked = "dv" + accTid + "liked", hated = "dv" + accTid + "hated", plain = "dv" + accTid + "plain";
  Track known = NewTrack();
  // The file name without its extension is the token used as key in the histories below; this is
  // how a reading finds its registered track.
  known.Access = "/o/cat/x/" + liked + ".mp3";
  known.Line1 = "Known title";
  SharedTracksStorage().AddTrack(known);
  // A reference into the fake storage: filling it changes what the next synthesis of this device
  // returns.
  Synthesis& s = facts.played[d.Did];
  s.LastReadings = {{liked, 100}, {hated, 200}, {plain, 300}};
  s.Counters = {{liked, 4}, {hated, 2}, {plain, 1}};
  s.Likes = {{liked, 3}};
  s.Dislikes = {{liked, 1}, {hated, 2}};
  s.SkipsCounter = {{hated, 2}};
  EXPECT_EQ(d.Synthesis().Counters, s.Counters);

  // One entry per track read: the registered track's record, the empty track for the others.
  const StatTracks all = d.LikesStatTracks();
  ASSERT_EQ(all.size(), 3u);
  // Rows hold registered or not, likes, dislikes, plays and skips. They are sorted because the
  // order of the result is not part of the check. A token missing from a map counts as 0, so the
  // hated track gives {0, 0, 2, 2, 2}.
  std::vector<std::vector<int64_t>> figures;
  for (const StatTrack& t : all) {
    if (t.Access == known.Access) {
      EXPECT_EQ(t.Line1, "Known title");
    }
    figures.push_back({t.Access == known.Access, t.Likes, t.Dislikes, t.Counters, t.Skips});
  }
  std::sort(figures.begin(), figures.end());
  const std::vector<std::vector<int64_t>> want = {{0, 0, 0, 1, 0}, {0, 0, 2, 2, 2}, {1, 3, 1, 4, 0}};
  EXPECT_EQ(figures, want);

  // Balances: liked +2, hated -2, plain 0 (in neither list).
  auto [best, worst] = d.AppreciationStatTracks(1);
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0].Access, known.Access);
  ASSERT_EQ(worst.size(), 1u);
  // The hated track is not registered and has no access path to compare, so its balance of 0 - 2
  // and its skips identify it.
  EXPECT_EQ(worst[0].LikesBalance(), -2);
  EXPECT_EQ(worst[0].Skips, 2);
}

TEST_F(DeviceViews, PageLinks) {
  SharedMainHost = "https://main.example";
  Device d = devices[0];
  EXPECT_EQ(d.PageLinkForFirstAuthorizedMid(), "https://main.example/e/d/edit/" + gid + "-0.d1-0.m");
  d.Authorized = JsonList<Mid>::Empty();
  // Without an authorized Mid the text is a marker and not a link, joined to the ids with no
  // separator.
  EXPECT_EQ(d.PageLinkForFirstAuthorizedMid(), "MID not found" + gid + "-0.d1");
}

TEST_F(DeviceViews, ContentDeliveryHost) {
  ::setenv("ZELVOH_CDN_DOMAIN", "cdn.example", 1);
  // The settings must be reset after every change of the environment variable for it to take
  // effect. A host under the configured domain then counts as content delivery, another host does
  // not.
  ResetDeploymentSettings();
  Device d = devices[0];
  d.StocksHost = "https://media.cdn.example";
  EXPECT_TRUE(d.CDN());
  d.StocksHost = "https://stocks.example";
  EXPECT_FALSE(d.CDN());
  ::unsetenv("ZELVOH_CDN_DOMAIN");
  // Also keeps the domain set above from reaching later tests in the same process.
  ResetDeploymentSettings();
  EXPECT_FALSE(d.CDN());
}

TEST_F(DeviceViews, ConsistencyOfHellos) {
  testing::LogCapture logs;
  Sec sec;
  const Device stored = devices[0];
  stored.ControlSecConsistency(sec, "Agent/1", "10.0.0.1");
  EXPECT_TRUE(logs.Lines().empty());

  // Only the address differs, so one line is logged and the stored agent stays the same.
  stored.ControlSecConsistency(sec, "Agent/1", "10.0.0.2");
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("[Device.ControlConsistency] "), std::string::npos);
  EXPECT_NE(logs.Lines()[0].find(" IP has changed from 10.0.0.1 to 10.0.0.2"), std::string::npos);
  Device now = SharedAccountStorage().GetDevice({gid, "0.d1"}).first;
  EXPECT_EQ(now.IP, "10.0.0.2");
  EXPECT_EQ(now.UserAgent, "Agent/1");
}

// A hello checked on a copy read earlier changes only the address and agent of the
// stored device, also while others edit it at the same time.
TEST_F(DeviceViews, HellosOnCopiesReadEarlierKeepOtherEditsOfTheDevice) {
  testing::LogCapture logs;
  AccountsDataStorage& registry = SharedAccountStorage();
  const GidDid d1{gid, "0.d1"};
  auto setLabel = [&](const std::string& label) {
    return registry.UpdateDevice(d1, [&](Device& d) { d.Label = label; }, DurableCoder);
  };
  // Read before the label is edited: if the hello wrote this whole copy back, "edited" would be
  // lost.
  const Device early = registry.GetDevice(d1).first;
  ASSERT_FALSE(setLabel("edited"));
  early.ControlSecConsistency(Sec{}, "Agent/2", "10.0.0.9");
  Device now = registry.GetDevice(d1).first;
  EXPECT_EQ(now.Label, "edited");
  EXPECT_EQ(now.UserAgent, "Agent/2");
  EXPECT_EQ(now.IP, "10.0.0.9");

  // One thread writes only agent and address, the other only the label. However they interleave,
  // the last round of each must survive: "Agent/39" and "l-39". A write of a whole stale record
  // could bring back an older value of the other thread's field.
  constexpr int rounds = 40;
  std::thread hellos([&] {
    for (int i = 0; i < rounds; ++i) {
      registry.GetDevice(d1).first.ControlSecConsistency(Sec{}, "Agent/" + std::to_string(i), "10.0.1.1");
    }
  });
  std::thread edits([&] {
    for (int i = 0; i < rounds; ++i) EXPECT_FALSE(setLabel("l-" + std::to_string(i)));
  });
  // Both threads must have ended before the final read, and they use locals of this test by
  // reference.
  hellos.join();
  edits.join();
  now = registry.GetDevice(d1).first;
  EXPECT_EQ(now.UserAgent, "Agent/" + std::to_string(rounds - 1));
  EXPECT_EQ(now.IP, "10.0.1.1");
  EXPECT_EQ(now.Label, "l-" + std::to_string(rounds - 1));
}

TEST_F(DeviceViews, InstallationImages) {
  // Without the file both lists are empty and raise nothing; the reason shows in the error of
  // LoadISOSelection, which names the file.
  EXPECT_TRUE(AvailableVersionsForAppliances().empty());
  EXPECT_TRUE(AvailableISOsForISOInjection().empty());
  EXPECT_NE(LoadISOSelection().second.Text().find("isos.json"), std::string::npos);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the next read.
  std::ofstream(ConfPath + "/isos.json") << R"({"appVersions":["1.3.1","1.3.0"],"isos":[
    {"relativePath":"/iso/old.img","name":"Old","type":"usb","arch":"amd64","os":"linux","date":"2024-01-02"},
    {"relativePath":"/iso/bad.img","name":"Bad","type":"usb","arch":"amd64","os":"linux","date":"someday"},
    {"relativePath":"/iso/new.img","name":"New","type":"usb","arch":"amd64","os":"linux","date":"2024-03-04"},
    {"relativePath":"/iso/arm.img","name":"Arm","type":"sd","arch":"arm64","os":"linux","date":"2024-02-02"}]})";
  EXPECT_EQ(AvailableVersionsForAppliances(), (std::vector<std::string>{"1.3.1", "1.3.0"}));
  ISOByOS isos = AvailableISOsForISOInjection();
  // Images are grouped by system, architecture and type, newest first. The file order Old, Bad,
  // New becomes New, Old, Bad: a date that does not read sorts last but keeps its entry, and the
  // raw date text is appended to the name.
  const auto& usb = isos["linux"]["amd64"]["usb"];
  ASSERT_EQ(usb.size(), 3u);
  EXPECT_EQ(usb[0].Name, "New (2024-03-04)");
  EXPECT_EQ(usb[0].RelativePath, "/iso/new.img");
  EXPECT_EQ(usb[1].Name, "Old (2024-01-02)");
  EXPECT_EQ(usb[2].Name, "Bad (someday)");
  EXPECT_EQ(isos["linux"]["arm64"]["sd"].size(), 1u);
}

}  // namespace
}  // namespace zelvoh::com
