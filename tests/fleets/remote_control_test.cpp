// Remote control of a site's playback through a real server: the bodies behind their
// gate with channels that record what they are handed.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "channel/delivery.h"
#include "channel/facts.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/test_support.h"
#include "com/web/access_gates.h"
#include "fleets/remote_control.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets {
namespace {

using testing::RecordingChannel;

using Body = void (*)(http::ResponseWriter&, http::Request&, const http::Params&, const com::Sec&,
                      const channel::ChannelLookup&);

// Puts the remote control bodies behind the MemberCanRemoteControlDid gate on a server of the
// test's own, for a site of two devices. A test first adjusts the registry data, then calls
// StartRoutes, then connect for each device that should have a player. The bodies find players
// through lookup alone, so a device without a connect call answers with the lookup's error. What a
// player was handed is read from its RecordingChannel; what a route recorded about a device is
// read through activity.
class RemoteControl : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    D2 = accTid + ".d2";
    // Two devices on one site let a test tell a command for the whole site from one for the
    // addressed device only.
    ensembles[0] = MakeEnsemble(E, {D, D2});
    // Playing a list on a device without active billing answers 403, so both devices start with it
    // on and a test that wants the refusal clears it.
    devices[0].ActiveBilling = true;
    devices.push_back(MakeDevice(D2, E));
    devices.back().ActiveBilling = true;
  }
  // Stores the registry data and then starts the server, so changes to devices or ensembles belong
  // before this call. Players may be connected afterwards, because lookup searches the map at each
  // request.
  void StartRoutes() {
    StoreAccount();
    // Runs while a request is served, hence the lock shared with connect. The error text matters:
    // the pause route passes it on as its 404 message.
    lookup = [this](const com::GidDidString& gidDid) -> Result<std::shared_ptr<com::Dispatcher>> {
      std::lock_guard lock(mu);
      if (auto it = channels.find(gidDid); it != channels.end()) return {it->second, Error()};
      return {nullptr, Error("dispatcher identified by " + gidDid + " does not exist")};
    };
    const std::pair<const char*, Body> routes[] = {
        {"/fleets/play/:Gid-Did", play},
        {"/fleets/pause/:Gid-Did", pause},
        {"/fleets/seek/:Gid-Did/:position", seekPosition},
        {"/fleets/next/:Gid-Did", next},
        {"/fleets/setVolume/:Gid-Did/:percentVolumeValue", setVolume},
        {"/fleets/list/play/:Gid-Did/:Lid/:variant/*fromTrackRelativePath", playTracksFromList},
    };
    for (const auto& [path, body] : routes) {
      // The init-capture gives each handler its own copy of the function pointer, since the loop's
      // binding is gone when requests arrive. lookup is reached through this and therefore has to
      // be set before the server starts.
      router.POST(path, com::GuardedRoute(com::MemberCanRemoteControlDid,
                                          [this, body = body](http::ResponseWriter& w, http::Request& r,
                                                              const http::Params& p, const com::Sec& sec) {
                                            body(w, r, p, sec, lookup);
                                          }));
    }
    routes_ = std::make_unique<http::testing::RunningServer>(router.AsHandler());
  }
  // The server goes before the fixture's own teardown, because its handlers use lookup, channels
  // and the stored account.
  void TearDown() override {
    routes_.reset();
    FleetsFixture::TearDown();
  }
  // Registers a recording player under the "gid-did" key that lookup searches; a second call for
  // the same device replaces the first channel. The map and the test share ownership, so the
  // batches stay readable after the request.
  std::shared_ptr<RecordingChannel> connect(const std::string& did) {
    auto channel = std::make_shared<RecordingChannel>();
    std::lock_guard lock(mu);
    channels[G + "-" + did] = channel;
    return channel;
  }
  // An empty token stands for T, so this helper cannot send a request without a token. A transport
  // failure is reported but does not stop the test, which goes on with whatever response came
  // back.
  http::Response Post(const std::string& path, std::initializer_list<std::pair<std::string, std::string>> headers = {},
                      const std::string& token = "") {
    http::ClientRequest request;
    request.Method = "POST";
    request.Url = routes_->Url(path);
    request.Header.Set("Authorization", token.empty() ? T : token);
    for (const auto& [name, value] : headers) request.Header.Set(name, value);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }

  std::string D2;
  // Guards channels, which the test fills while the server's handlers may be searching it.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<RecordingChannel>> channels;
  channel::ChannelLookup lookup;
  http::Router router;
  std::unique_ptr<http::testing::RunningServer> routes_;
};

TEST_F(RemoteControl, PlayAndPauseReachEveryPlayerOfTheSite) {
  StartRoutes();
  auto first = connect(D), second = connect(D2);
  // Play is addressed to D2 and pause to D, yet both players receive both: either device can stand
  // for the site.
  auto played = Post("/fleets/play/" + G + "-" + D2);
  EXPECT_EQ(played.Status, 201);
  EXPECT_EQ(played.Body, "");
  EXPECT_EQ(Post("/fleets/pause/" + GD()).Status, 201);
  for (const auto& channel : {first, second}) {
    EXPECT_EQ(channel->Batches(), (std::vector<com::Events>{{"x ply"}, {"x pse"}}));
  }
}

TEST_F(RemoteControl, WithoutPlayersTheEventsComeBackAsText) {
  StartRoutes();
  // No player is connected, so the Respond header decides between a 201 with the events as text
  // and, below, a 404.
  auto returned = Post("/fleets/play/" + GD(), {{"Respond", "true"}});
  EXPECT_EQ(returned.Status, 201);
  // rfind with position 0 is a prefix test, so a charset after the media type does not matter.
  EXPECT_EQ(returned.Header.Get("Content-Type").rfind("text/plain", 0), 0u);
  EXPECT_EQ(returned.Body, "0 x ply0 x ply");  // one text per player of the site
  // Neither text nor player: the first missing channel answers.
  auto missing = Post("/fleets/pause/" + GD());
  EXPECT_EQ(missing.Status, 404);
  EXPECT_NE(missing.Body.find("dispatcher identified by " + GD() + " does not exist"), std::string::npos);
}

TEST_F(RemoteControl, SeekSendsItsPositionOrZero) {
  StartRoutes();
  auto channel = connect(D);
  connect(D2);
  // The whole text has to be a number: "12" is sent as 12, while "x12" and "12x" both become 0
  // instead of being refused or cut to 12.
  for (const char* position : {"12", "x12", "12x"}) Post("/fleets/seek/" + GD() + "/" + position);
  // A leading plus sign is accepted, so "+7" is read as 7. Respond wins over connected players
  // here, unlike when a list is played, so the channel keeps only the three earlier batches.
  auto returned = Post("/fleets/seek/" + GD() + "/+7", {{"Respond", "true"}});
  EXPECT_EQ(returned.Body, "0 x sek(7)0 x sek(7)");  // returned for each player, not handed over
  auto batches = channel->Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], com::Events{"x sek(12)"});
  EXPECT_EQ(batches[1], com::Events{"x sek(0)"});
  EXPECT_EQ(batches[2], com::Events{"x sek(0)"});
}

// The addressed device's activity as its play facts made it.
std::shared_ptr<const channel::Synthesis> activity(const std::string& gid, const std::string& did) {
  // Reads the process-wide facts storage and not the channels, so it shows what a route recorded
  // even when no player was connected.
  return channel::SharedFactsStorage().SynthesisFor(com::GidDid{gid, did}, std::chrono::hours(24), 500, false);
}

TEST_F(RemoteControl, NextTellsEveryPlayerAndCountsASkipForEach) {
  StartRoutes();
  auto first = connect(D), second = connect(D2);
  EXPECT_EQ(Post("/fleets/next/" + GD()).Status, 201);
  EXPECT_EQ(first->Batches(), std::vector<com::Events>{{"x nxt"}});
  EXPECT_EQ(second->Batches(), std::vector<com::Events>{{"x nxt"}});
  // Two players told: two skips, both of the addressed device.
  EXPECT_EQ(activity(G, D)->NumberOfSkips, 2);
  EXPECT_EQ(activity(G, D2)->NumberOfSkips, 0);
}

TEST_F(RemoteControl, VolumeIsAPercentForTheAddressedPlayerOnly) {
  StartRoutes();
  auto first = connect(D), second = connect(D2);
  // Only whole numbers from 0 to 100 pass. "1e2" would be 100 as a floating-point text but is
  // refused, and the message repeats the text as it was received.
  for (const char* bad : {"101", "-1", "abc", "4x", "1e2"}) {
    auto refused = Post("/fleets/setVolume/" + GD() + "/" + bad);
    EXPECT_EQ(refused.Status, 412) << bad;
    EXPECT_EQ(refused.Body, std::string("{\"message\": \"Invalid percent volume: ") + bad + "\" }");
  }
  for (const char* good : {"100", "0", "40", "050"}) EXPECT_EQ(Post("/fleets/setVolume/" + GD() + "/" + good).Status, 201);
  // The five refused values left no batch, so these four are the complete record, in sending
  // order. "050" went out as the number 50.
  EXPECT_EQ(first->Batches(), (std::vector<com::Events>{{"x svl(100)"}, {"x svl(0)"}, {"x svl(40)"}, {"x svl(50)"}}));
  EXPECT_TRUE(second->Batches().empty());
  // The fact's verb keeps the text as received; the synthesis reads the volume from it.
  EXPECT_EQ(activity(G, D)->CurrentVolume, 50);
}

TEST_F(RemoteControl, AVolumeIsRecordedForARegisteredDeviceWhateverTheAnswer) {
  StartRoutes();
  // Not connected: 205, and the volume is the device's all the same.
  auto unavailable = Post("/fleets/setVolume/" + GD() + "/40");
  // An absent player gives 205 here, where pause answers 404 in the same situation.
  EXPECT_EQ(unavailable.Status, 205);
  EXPECT_EQ(activity(G, D)->CurrentVolume, 40);
  auto returned = Post("/fleets/setVolume/" + GD() + "/30", {{"Respond", "true"}});
  EXPECT_EQ(returned.Status, 201);
  EXPECT_EQ(returned.Body, "0 x svl(30)");
  EXPECT_EQ(activity(G, D)->CurrentVolume, 30);
  // A device the registry does not hold: 404 and no fact.
  auto unknown = Post("/fleets/setVolume/" + G + "-" + accTid + ".d9/40", {}, TI);
  EXPECT_EQ(unknown.Status, 404);
  // -1 is what the synthesis shows for a device with no recorded volume, which keeps it apart from
  // a real volume of 0.
  EXPECT_EQ(activity(G, accTid + ".d9")->CurrentVolume, -1);
}

class ListPlay : public RemoteControl {
 protected:
  void SetUp() override {
    RemoteControl::SetUp();
    lid = accTid + ".list";
    com::List list;
    list.Lid = lid;
    list.Access = "/@shop/" + lid + ".json";
    list.Name = "Shop list";
    // Index, file name and title share one number, so the expectations can name a track by it:
    // index 3 is "/CAT/o/t3.mp3" with "title 3". Each track goes into both Tracks and AllTracks.
    for (int64_t i = 0; i < 6; i++) {
      com::ListTrack t;
      t.Access = "/CAT/o/t" + std::to_string(i) + ".mp3";
      t.Line1 = "title " + std::to_string(i);
      t.Lid = lid;
      list.Tracks[i] = t;
      list.AllTracks[i] = t;
    }
    com::SharedListsStorage().StoreList(list);
  }
  // Asks for variant "o" starting at t3; what follows the variant falls into the route's wildcard
  // and matches that track's Access. The query is appended as given and must bring its own "?".
  std::string path(const std::string& query = "") {
    return "/fleets/list/play/" + GD() + "/" + lid + "/o/CAT/o/t3.mp3" + query;
  }
  std::string lid;
};

TEST_F(ListPlay, EveryPlayerResetsQueuesFromTheChosenTrackAndSkips) {
  StartRoutes();
  auto first = connect(D), second = connect(D2);
  // The headers change nothing for connected players.
  auto played = Post(path(), {{"Respond", "true"}});
  EXPECT_EQ(played.Status, 201);
  EXPECT_EQ(played.Body, "");
  for (const auto& channel : {first, second}) {
    auto batches = channel->Batches();
    // The sizes are asserted before any indexing, and they also show that the three events travel
    // as one batch, in the order reset, queue, next.
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 3u);
    EXPECT_EQ(batches[0][0], "x rsq");
    // Only the start of the queue is compared: it has to open with the chosen track t3 and not
    // with t0.
    EXPECT_EQ(batches[0][1].rfind("x ptq [[\"/CAT/o/t3.mp3\",\"title 3\"", 0), 0u) << batches[0][1];
    EXPECT_EQ(batches[0][2], "x nxt");
  }
  // Only the exact "true" shuffles.
  EXPECT_EQ(Post(path("?shuffle=TRUE")).Status, 201);
  EXPECT_EQ(first->Batches().at(1), first->Batches().at(0));
}

TEST_F(ListPlay, WithoutPlayersTheBatchesComeBackAsText) {
  StartRoutes();
  auto returned = Post(path(), {{"Respond", "true"}});
  EXPECT_EQ(returned.Status, 200);
  // The bytes C2 A1 are the UTF-8 form of an inverted exclamation mark; with "|!" they separate
  // the events of the text, each of which has "0 " in front.
  EXPECT_EQ(returned.Body.rfind("0 x rsq\xC2\xA1|!0 x ptq [[\"/CAT/o/t3.mp3\"", 0), 0u) << returned.Body;
  // One batch per player of the site.
  size_t resets = 0;
  for (size_t at = returned.Body.find("x rsq"); at != std::string::npos; at = returned.Body.find("x rsq", at + 1)) resets++;
  EXPECT_EQ(resets, 2u) << returned.Body;
}

TEST_F(ListPlay, AnUnknownListOrASwitchedOffDeviceGetsNothing) {
  // Has to come before StartRoutes, which stores the devices.
  devices[0].ActiveBilling = false;
  StartRoutes();
  auto first = connect(D);
  auto off = Post(path());
  EXPECT_EQ(off.Status, 403);
  EXPECT_EQ(off.Body, "{\"message\": \"This device is deactivated\" }");
  // D2 still has active billing, so this answer is about the list and not about the device.
  auto unknown = Post("/fleets/list/play/" + G + "-" + D2 + "/nolist/o/CAT/o/t3.mp3");
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_EQ(unknown.Body.rfind("{\"message\": \"List not found ", 0), 0u) << unknown.Body;
  EXPECT_TRUE(first->Batches().empty());
}

TEST_F(ListPlay, OnlyTheListsVariantsArePlayed) {
  StartRoutes();
  auto first = connect(D), second = connect(D2);
  // Invented variant texts are refused, and none makes a variant of the list.
  for (const std::string variant : {"invented", "O", "oo", "t", "...", "n%0A"}) {
    auto refused = Post("/fleets/list/play/" + GD() + "/" + lid + "/" + variant + "/CAT/o/t3.mp3");
    EXPECT_EQ(refused.Status, 404) << variant;
    EXPECT_NE(refused.Body.find("unknown list variant: "), std::string::npos) << refused.Body;
  }
  EXPECT_TRUE(first->Batches().empty());
  EXPECT_TRUE(second->Batches().empty());
  for (const char* variant : {"o", "n", "x"}) {
    EXPECT_EQ(Post("/fleets/list/play/" + GD() + "/" + lid + "/" + variant + "/CAT/o/t3.mp3").Status, 201) << variant;
  }
  // One batch for each accepted variant, and nothing from the six refused ones.
  EXPECT_EQ(first->Batches().size(), 3u);
}

}  // namespace
}  // namespace zelvoh::fleets
