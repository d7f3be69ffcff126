// Hellos, playing and state reports and the metrics, spoken to a real server. Group G
// plays "/t/main.grid": actor a1 (device D) pauses all day long.
#include "fleets/player_reports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../channel/captured_log.h"
#include "channel/channel_support.h"
#include "channel/facts.h"
#include "com/accounts/dispatcher_monitor.h"
#include "http/url.h"
#include "channel/prometheus_metrics.h"
#include "com/accounts/activities.h"
#include "com/core/times.h"
#include "com/lists/lists_storage.h"
#include "com/lists/repository_paths.h"
#include "fleets/remote_control.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets::testing {
namespace {

// Posts hellos and reports as a player would and checks the three places where their effect shows:
// the HTTP answer, the event stream of a subscriber, and stored state such as hellos, histories
// and the device's volume. With the "Respond: true" header the events come back in the body;
// without it they go to the channels and the body stays empty. The server runs a program file
// written during SetUp, so a hello yields that program's events. HelloPicking repeats the setup
// with a program that plays from a list.
class PlayerReportsTest : public FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    // The program is found by its id below stocks/programs, so this path and programId have to
    // agree.
    const auto path = std::filesystem::path(repo_.Path()) / "stocks/programs/t/main.grid";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#actors:\na1 = audio\n#channel: main\n$all = * * * * {\na1 -> pause()\n}\n";
    programId = "/t/main.grid";
    // The program speaks of actor a1 only; this entry ties the actor to device D, whose hellos
    // then get its events.
    ensembles[0].DidByActor["a1"] = D;
    devices[0].ActiveBilling = true;
    // Comes last, once the program file and the account's fields are in place.
    Start();
  }
  // The queue size is a text so that a test can send an unreadable one; an empty dateTime stands
  // for the current time.
  std::string HelloPath(const std::string& rts, const std::string& qsize, const std::string& dateTime = "") {
    return "/fleets/hello/" + GD() + "/speaking/" + rts + "/" +
           (dateTime.empty() ? programs::HelloDateTimeText(std::chrono::system_clock::now()) : dateTime) + "/" + qsize;
  }
};

TEST_F(PlayerReportsTest, HelloBringsTheProgramsEventsOnceThenAStatus) {
  auto first = Call("POST", HelloPath("-1", "0"), T, "", {{"Respond", "true"}});
  EXPECT_EQ(first.Status, 201);
  // The pause is the program's state at this time of day, and the first hello has to bring it.
  EXPECT_EQ(first.Body, "0 a pse");
  EXPECT_NE(first.Header.Get("Content-Type").find("text/plain"), std::string::npos);
  EXPECT_GT(com::SharedHellosStorage().LastDeviceHello(D), com::TimeBirthOfUnix);

  auto again = Call("POST", HelloPath("-1", "5"), T, "", {{"User-Agent", "Mozilla/5.0 Chrome/120"}});
  EXPECT_EQ(again.Status, 201);
  // The program still says pause, but the device was told already, so there is nothing to repeat.
  EXPECT_EQ(again.Body, "");
  auto electron = Call("POST", HelloPath("-1", "5"), T, "", {{"User-Agent", "Mozilla Electron/28"}});
  // The same hello is answered 205 when the user agent names Electron, and 201 for a plain
  // browser.
  EXPECT_EQ(electron.Status, 205);
  EXPECT_EQ(electron.Body, "");
}

TEST_F(PlayerReportsTest, ASubscriberGetsTheEventsOnItsChannelAgainAfterItReconnects) {
  using namespace std::chrono_literals;
  const std::string subscribe = "/fleets/subscribe/" + GDM() + "/p?token=" + http::QueryEscape(T);
  auto player = std::make_unique<channel::testing::SseClient>(server_->Port(), subscribe);
  ASSERT_NE(player->Head().find("200 OK"), std::string::npos) << player->Head();
  auto first = Call("POST", HelloPath("0", "5"), T);
  EXPECT_EQ(first.Status, 201);
  EXPECT_EQ(first.Body, "");
  EXPECT_EQ(player->Next(), "0 a pse");
  EXPECT_EQ(Call("POST", HelloPath("0", "5"), T).Status, 201);
  // The second hello changes nothing for a player that is still connected, so its channel stays
  // silent.
  EXPECT_TRUE(player->Drain(100ms).empty());

  player->Close();
  auto device = [&] { return com::SharedAccountStorage().GetDevice(com::GidDid{G, D}).first; };
  // The server notices a closed stream only after a while. Subscribing again before that could
  // pass for the same connection, and the pause would not be due again.
  ASSERT_TRUE(channel::testing::Eventually(
      [&] { return !com::SharedDispatcherMonitor().DeviceIsConnectedToDispatcher(device()); }));
  auto back = std::make_unique<channel::testing::SseClient>(server_->Port(), subscribe);
  ASSERT_NE(back->Head().find("200 OK"), std::string::npos) << back->Head();
  EXPECT_EQ(Call("POST", HelloPath("0", "5"), T).Status, 201);
  EXPECT_EQ(back->Next(), "1 a pse");  // the channel remembers its last id
}

// The hello is recorded before the queue size is read, so a device with a bad size still counts as
// having spoken.
TEST_F(PlayerReportsTest, AnUnreadableQueueSizeAnswers412AfterTheHelloIsRegistered) {
  auto answer = Call("POST", HelloPath("0", "ten"), T);
  EXPECT_EQ(answer.Status, 412);
  EXPECT_GT(com::SharedHellosStorage().LastDeviceHello(D), com::TimeBirthOfUnix);
}

// Month 13 cannot be a date. The program pauses at any time of day, so the server's time gives the
// same event, and the log line shows that the fallback was taken.
TEST_F(PlayerReportsTest, AnUnreadableDateFallsBackToTheServersTime) {
  channel::CapturedLog log;
  auto answer = Call("POST", HelloPath("-1", "0", "2024-13-01_00-00-00"), T, "", {{"Respond", "true"}});
  EXPECT_EQ(answer.Status, 201);
  EXPECT_EQ(answer.Body, "0 a pse");
  EXPECT_EQ(log.Count("Local time extraction error using server time. Found: 2024-13-01_00-00-00"), 1);
}

TEST_F(PlayerReportsTest, PlayingAndStateReportsGoBackToThePlayer) {
  channel::CapturedLog log;
  const std::string playingPath = "/fleets/playing/" + GD() + "/media/cat/grp/track.01.mp3";
  // The unknown key "x" must not make the report fail.
  auto played = Call("POST", playingPath, T,
                     R"({"relativePath":"/cat/o/track.01.mp3","line1":"One","line2":"Band","duration":180.5,"x":1})",
                     {{"Respond", "true"}});
  EXPECT_EQ(played.Status, 201);
  EXPECT_EQ(played.Body.rfind("0 x plg [", 0), 0u) << played.Body;
  EXPECT_NE(played.Body.find("One"), std::string::npos) << played.Body;
  {
    std::ifstream in(com::HistoriesPathFor(G, D, std::chrono::system_clock::now()).first);
    // Reads to the end of the day's history file and keeps the last line, the one this report has
    // just added.
    std::string line, last;
    while (std::getline(in, line)) last = line;
    // The object id is the file name without its last extension: track.01.mp3 gives track.01.
    EXPECT_NE(last.find(" | played | track.01 | /cat/o/track.01.mp3 | One | Band"), std::string::npos) << last;
  }

  auto empty = Call("POST", playingPath, T, "", {{"Respond", "true"}});
  EXPECT_EQ(empty.Status, 404);
  // The error names the track from the route's parts, since no body could be read: cat, grp and
  // the file name become grp:cat/o/track.01.mp3.
  EXPECT_NE(empty.Body.find("PlayingPayload grp:cat/o/track.01.mp3 decoding Did fail: "), std::string::npos)
      << empty.Body;

  auto state = Call("POST", "/fleets/player/state/" + GD(), T, R"({"volume":42,"paused":true})", {{"Respond", "true"}});
  EXPECT_EQ(state.Status, 201);
  // Fields missing from the report are filled with empty values. The volume follows as a second
  // event, directly after the first, because the device had none yet.
  EXPECT_EQ(state.Body,
            "0 x rps [{\"selectedButtonId\":\"\",\"subTitle\":\"\",\"queueSize\":0,\"volume\":42,\"relativePath\":\"\","
            "\"line1\":\"\",\"line2\":\"\",\"position\":0.0,\"duration\":0.0,\"paused\":true}]0 x svl(42)");
  EXPECT_EQ(Call("POST", "/fleets/player/state/" + GD(), T, "{", {{"Respond", "true"}}).Status, 404);

  auto asked = Call("POST", "/fleets/request/player/" + GD() + "/state", T, "", {{"Respond", "true"}});
  EXPECT_EQ(asked.Status, 201);
  EXPECT_EQ(asked.Body, "0 x aps");
}

TEST_F(PlayerReportsTest, TheReportedVolumeBecomesTheDevicesOnlyWhileItKnowsNone) {
  using namespace std::chrono_literals;
  // A remote's channel shows both the state and the volume.
  auto remote = std::make_unique<channel::testing::SseClient>(
      server_->Port(), "/fleets/subscribe/" + GDM() + "/r?token=" + http::QueryEscape(T));
  ASSERT_NE(remote->Head().find("200 OK"), std::string::npos) << remote->Head();
  const std::string statePath = "/fleets/player/state/" + GD();
  // Builds the expected state for a report that gives only a volume; paused is false here because
  // the report leaves it out.
  auto stateOf = [](int volume) {
    return "[{\"selectedButtonId\":\"\",\"subTitle\":\"\",\"queueSize\":0,\"volume\":" + std::to_string(volume) +
           ",\"relativePath\":\"\",\"line1\":\"\",\"line2\":\"\",\"position\":0.0,\"duration\":0.0,\"paused\":false}]";
  };

  EXPECT_EQ(Call("POST", statePath, T, R"({"volume":42})").Status, 201);
  EXPECT_EQ(remote->Next(), "0 x rps " + stateOf(42));
  // The first report gives two events, the state as number 0 and the volume as number 1, and 42 is
  // kept as the device's volume.
  EXPECT_EQ(remote->Next(), "1 x svl(42)");
  EXPECT_EQ(SynthesisOfDevice({G, D})->CurrentVolume, 42);

  // The device has a volume now: the player's report no longer overrides it.
  EXPECT_EQ(Call("POST", statePath, T, R"({"volume":30})").Status, 201);
  // The new state is still passed on with 30, but no volume event follows it, and the stored
  // volume stays 42.
  EXPECT_EQ(remote->Next(), "2 x rps " + stateOf(30));
  EXPECT_TRUE(remote->Drain(100ms).empty());
  auto returned = Call("POST", statePath, T, R"({"volume":30})", {{"Respond", "true"}});
  EXPECT_EQ(returned.Status, 201);
  // The answer's body numbers its events on its own, so this is 0 although the channel has already
  // reached 2.
  EXPECT_EQ(returned.Body, "0 x rps " + stateOf(30));
  EXPECT_EQ(SynthesisOfDevice({G, D})->CurrentVolume, 42);
}

// Group G plays a list of two tracks, one at a time.
class HelloPicking : public FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    const std::string lid = accTid + ".list";
    com::List list;
    list.Lid = lid;
    list.Access = "/lists/o/" + lid + ".json";
    list.Name = "Two tracks";
    for (int64_t i = 0; i < 2; i++) {
      com::ListTrack t;
      t.Access = "/cat/o/t" + std::to_string(i) + ".mp3";
      t.Line1 = "title " + std::to_string(i);
      t.Lid = lid;
      list.Tracks[i] = t;
      list.AllTracks[i] = t;
    }
    com::SharedListsStorage().StoreList(list);
    // Kept so that the test can ban this very track by its UIDString.
    first = list.Tracks[0];
    programId = "/t/" + accTid + ".grid";
    const auto path = std::filesystem::path(repo_.Path()) / ("stocks/programs" + programId);
    std::filesystem::create_directories(path.parent_path());
    // The list is named by its Access path, which must be that of the list stored above. A
    // quantity of 1 makes each hello pick a single track, so the choice shows in the answer.
    std::ofstream(path) << "#lists:\npair = [*:" + list.Access +
                               "]\n#actors:\na1 = audio\n#channel: main\n$all = * * * * {\n"
                               "a1 -> play(object:pair, quantity:1)\n}\n";
    ensembles[0].DidByActor["a1"] = D;
    devices[0].ActiveBilling = true;
    Start();
  }
  com::ListTrack first;
};

TEST_F(HelloPicking, TracksArePickedForTheDevicesHistory) {
  channel::Fact banned;
  banned.Mid = "M";
  banned.Gid = G;
  banned.Did = D;
  // The ban finds its track through this id; the fact also names the group and the device whose
  // hellos are sent below.
  banned.ObjectId = first.UIDString();
  banned.Verb = "banned";
  channel::SharedFactsStorage().StoreFact(banned);
  // Either track would come first half of the time, were the history not read.
  for (int i = 0; i < 10; i++) {
    auto answer = Call("POST",
                       "/fleets/hello/" + GD() + "/speaking/-1/" +
                           programs::HelloDateTimeText(std::chrono::system_clock::now()) + "/0",
                       T, "", {{"Respond", "true"}});
    ASSERT_EQ(answer.Status, 201) << answer.Body;
    // The quotes are part of the search, so only a complete title in the event's JSON matches.
    EXPECT_NE(answer.Body.find("\"title 1\""), std::string::npos) << answer.Body;
    EXPECT_EQ(answer.Body.find("\"title 0\""), std::string::npos) << answer.Body;
  }
}

// Folders are dropped before the last dot is looked for. Cutting "a.b/track" at its last dot would
// leave "a", while "track" is expected.
TEST(PlayedObjectId, CutsTheExtensionOfTheBaseName) {
  EXPECT_EQ(PlayedObjectId("track.01.mp3"), "track.01");
  EXPECT_EQ(PlayedObjectId("track"), "track");
  EXPECT_EQ(PlayedObjectId("a.b/track"), "track");
}

TEST_F(PlayerReportsTest, MetricsAreForInternalMembers) {
  static channel::PrometheusMetrics metrics;  // the gauges register once per process
  metrics.SetMembers(3, 7);
  // T belongs to a member who may use the device, which is not enough here; TI is an internal
  // member's token.
  EXPECT_EQ(Call("GET", "/fleets/metrics", T).Status, 403);
  auto answer = Call("GET", "/fleets/metrics", TI);
  EXPECT_EQ(answer.Status, 200);
  EXPECT_NE(answer.Body.find("active_users 3"), std::string::npos) << answer.Body;
}

}  // namespace
}  // namespace zelvoh::fleets::testing
