// Subscriptions through the player handler on a real server, and what reaches their
// event streams: route events, the dispatch monitor's events, the archive.
#include <gtest/gtest.h>

#include <filesystem>

#include "channel/channel_support.h"
#include "channel/event_archive.h"
#include "channel/shell_acknowledgement.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/dispatcher_monitor.h"
#include "com/core/coder.h"
#include "fleets_fixture.h"
#include "com/test_support.h"
#include "http/url.h"

namespace zelvoh::fleets {
namespace {

using channel::testing::Eventually;
using channel::testing::SseClient;
using namespace std::chrono_literals;

class Subscription : public testing::FleetsFixture {
 protected:
  std::string SubscribePath(const std::string& classes, const std::string& token, const std::string& query = "",
                            const std::string& mid = "M") {
    std::string path = "/fleets/subscribe/" + GDM(mid) + "/" + classes;
    std::string sep = "?";
    if (!token.empty()) {
      path += "?token=" + http::QueryEscape(token);
      sep = "&";
    }
    if (!query.empty()) path += sep + query;
    return path;
  }
  std::unique_ptr<SseClient> Subscribe(const std::string& classes, const std::string& token,
                                       const std::string& query = "", const std::string& mid = "M") {
    auto client = std::make_unique<SseClient>(server_->Port(), SubscribePath(classes, token, query, mid));
    EXPECT_NE(client->Head().find("200 OK"), std::string::npos);
    EXPECT_NE(client->Head().find("Content-Type: text/event-stream\r\n"), std::string::npos);
    return client;
  }
  com::Device Device() const { return com::SharedAccountStorage().GetDevice(com::GidDid{G, D}).first; }
};

TEST_F(Subscription, ClassesAndTokenAreChecked) {
  Start();
  struct Case {
    std::string classes, token;
    int status;
    std::string message;
  } cases[] = {
      {"x", T, 403, "Invalid subscription classifiersx"},
      {"i", T, 403, "Invalid subscription classifiersi"},
  };
  for (const auto& c : cases) {
    auto response = Call("GET", SubscribePath(c.classes, c.token));
    EXPECT_EQ(response.Status, c.status) << c.classes;
    EXPECT_EQ(response.Body, "{\"message\": \"" + c.message + "\" }") << c.classes;
  }
  auto anonymous = Call("GET", SubscribePath("p", ""));
  EXPECT_EQ(anonymous.Status, 403);
  EXPECT_NE(anonymous.Body.find("invalid Token"), std::string::npos) << anonymous.Body;
  auto stranger = Call("GET", SubscribePath("p", TN, "", "N"));
  EXPECT_EQ(stranger.Status, 403);
  EXPECT_NE(stranger.Body.find("is not allowed to remote control or use the device " + D), std::string::npos)
      << stranger.Body;
  // Ids that cannot name the channel's folders are refused before a channel is made,
  // even for an internal member, whom the gate lets through.
  for (const std::string& gdm : {"..-" + D + "-I", G + "-.hidden-I", G + "-..-I"}) {
    auto refused = Call("GET", "/fleets/subscribe/" + gdm + "/p?token=" + http::QueryEscape(TI));
    EXPECT_EQ(refused.Status, 403) << gdm;
    EXPECT_NE(refused.Body.find("Dispatcher creation did fail: "), std::string::npos) << gdm << " " << refused.Body;
  }
  EXPECT_FALSE(com::SharedDispatcherMonitor().DeviceIsConnectedToDispatcher(Device()));
  // A letter the list knows is enough; the others stay and match nothing.
  auto mixed = Subscribe("px", T);
  auto player = Subscribe("p", TI, "", "I");
  EXPECT_TRUE(com::SharedDispatcherMonitor().DeviceIsConnectedToDispatcher(Device()));
}

TEST_F(Subscription, RouteEventsReachTheSubscriberWithChannelWideIds) {
  Start();
  auto player = Subscribe("p", T);
  auto sync = Call("POST", "/fleets/ask/synchronization/" + GD(), T);
  EXPECT_EQ(sync.Status, 201);
  EXPECT_EQ(sync.Body, "");
  EXPECT_EQ(player->Next(), "0 x syn(0)");
  auto infos = Call("POST", "/fleets/send/" + GD() + "/volume", T, "75");
  EXPECT_EQ(infos.Status, 201);
  EXPECT_EQ(player->Next(), "1 x inf(volume) 75");
  // Returned as text to the caller, nothing sent.
  auto returned = Call("POST", "/fleets/ask/reload/configuration/" + GD(), T, "", {{"Respond", "true"}});
  EXPECT_EQ(returned.Body, "0 x cnf");

  // The same token again with an id out of the re-sending range: the next batch only.
  // Once the channel has gone with its last subscriber (a subscriber that comes while
  // it goes has its stream ended, and reconnects).
  player->Close();
  ASSERT_TRUE(Eventually([&] { return !com::SharedDispatcherMonitor().DeviceIsConnectedToDispatcher(Device()); }));
  auto again = Subscribe("p", T, "lastEoiID=0");
  EXPECT_EQ(Call("POST", "/fleets/ask/auto/update/" + GDM(), T).Status, 201);
  EXPECT_EQ(again->Next(), "2 x aut (true)");
  EXPECT_TRUE(again->Drain(100ms).empty());
}

TEST_F(Subscription, MissingNegativeOrWordLastIdsResendNothing) {
  Start();
  auto first = Subscribe("p", T);
  Call("POST", "/fleets/ask/reload/configuration/" + GD(), T);
  Call("POST", "/fleets/ask/auto/update/" + GDM(), T);
  EXPECT_EQ(first->Drain(300ms).size(), 2u);
  for (std::string query : {"", "lastEoiID=-5", "lastEoiID=many"}) {
    // Other members' tokens, so that each is a subscriber of its own.
    auto token = com::NewToken(com::GidMid{G, "I"});
    auto client = Subscribe("p", token, query, "I");
    Call("POST", "/fleets/ask/synchronization/" + GD(), T);
    auto frame = client->Next();
    ASSERT_TRUE(frame) << query;
    EXPECT_NE(frame->find(" x syn(0)"), std::string::npos) << query << " " << *frame;
    EXPECT_TRUE(client->Drain(100ms).empty()) << query;
  }
  // An id in range re-sends what came after it.
  auto back = Subscribe("p", TI, "lastEoiID=1", "I");
  auto resent = back->Drain(300ms);
  EXPECT_GE(resent.size(), 1u);
}

// A replay is stored again under the ids it was re-sent with: a player that drops during
// it resumes from the last id it got.
TEST_F(Subscription, AReplayedBatchResumesFromItsNewIdAtTheNextReconnect) {
  Start();
  auto first = Subscribe("p", T);
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(Call("POST", "/fleets/send/" + GD() + "/volume", T, std::to_string(i)).Status, 201);
    ASSERT_EQ(first->Next(), std::to_string(i) + " x inf(volume) " + std::to_string(i));
  }
  // The same token again: the newer connection takes the older one's place in the channel.
  auto second = Subscribe("p", T, "lastEoiID=3");
  for (int i = 4; i < 12; ++i) {
    ASSERT_EQ(second->Next(), std::to_string(i + 8) + " x inf(volume) " + std::to_string(i));
  }
  EXPECT_TRUE(second->Drain(100ms).empty());
  // Dropped after frame 15: frames 16 to 19 come again, under the channel's next ids.
  auto third = Subscribe("p", T, "lastEoiID=15");
  for (int i = 8; i < 12; ++i) {
    ASSERT_EQ(third->Next(), std::to_string(i + 12) + " x inf(volume) " + std::to_string(i));
  }
  EXPECT_TRUE(third->Drain(100ms).empty());
  // And new batches follow on.
  ASSERT_EQ(Call("POST", "/fleets/send/" + GD() + "/volume", T, "99").Status, 201);
  EXPECT_EQ(third->Next(), "24 x inf(volume) 99");
}

// Eight other members' remote controls fill the device beside its player: one of them
// gives way, never the player's stream, and a remote control's play reaches the player.
TEST_F(Subscription, OtherTokensRemoteStreamsLeaveThePlayersStreamInPlace) {
  std::vector<com::Mid> controllers{"M"};
  for (int i = 0; i < 8; ++i) {
    controllers.push_back("R" + std::to_string(i));
    members.push_back(MakeMember(controllers.back()));
  }
  devices[0].RemoteControllers = com::JsonList<com::Mid>(controllers);
  Start();
  auto player = Subscribe("p", T);
  std::vector<std::unique_ptr<SseClient>> remotes;
  for (size_t i = 1; i < controllers.size(); ++i) {
    remotes.push_back(Subscribe("r", TokenFor(controllers[i]), "", controllers[i]));
  }
  EXPECT_TRUE(remotes.front()->Ended());
  for (size_t i = 1; i < remotes.size(); ++i) EXPECT_FALSE(remotes[i]->Ended(50ms)) << "remote " << i;
  EXPECT_FALSE(player->Ended(100ms));
  auto play = Call("POST", "/fleets/play/" + GD(), TokenFor(controllers.back()));
  EXPECT_EQ(play.Status, 201);
  auto frame = player->Next();
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->find(" x ply"), std::string::npos) << *frame;
}

TEST_F(Subscription, EnsembleOfThreeWithOneSubscriber) {
  const std::string D2 = accTid + ".d2", D3 = accTid + ".d3";
  ensembles[0] = MakeEnsemble(E, {D, D2, D3});
  devices.push_back(MakeDevice(D2, E));
  devices.push_back(MakeDevice(D3, E));
  Start();
  auto player = std::make_unique<SseClient>(server_->Port(), "/fleets/subscribe/" + G + "-" + D2 + "-M/p?token=" +
                                                                 http::QueryEscape(T));
  ASSERT_NE(player->Head().find("200 OK"), std::string::npos);
  // The first device has no channel: its 404 is the answer's status.
  auto sync = Call("POST", "/fleets/ask/synchronization/" + GD(), T);
  EXPECT_EQ(sync.Status, 404);
  EXPECT_EQ(sync.Body, "{\"message\": \"dispatcher identified by " + GD() +
                           " does not exist\" }{\"message\": \"dispatcher identified by " + G + "-" + D3 +
                           " does not exist\" }");
  EXPECT_EQ(player->Next(), "0 x syn(0)");
  // Addressed through the subscribed device, the same: the ensemble's order decides.
  auto viaSecond = Call("POST", "/fleets/ask/reload/configuration/" + G + "-" + D2, T);
  EXPECT_EQ(viaSecond.Status, 404);
  EXPECT_EQ(player->Next(), "1 x cnf");
}

TEST_F(Subscription, MonitorSeesAndReachesTheSubscribers) {
  Start();
  auto& monitor = com::SharedDispatcherMonitor();
  EXPECT_FALSE(monitor.DeviceIsConnectedToDispatcher(Device()));
  auto player = Subscribe("p", T);
  auto remote = Subscribe("r", TI, "", "I");
  EXPECT_TRUE(monitor.DeviceIsConnectedToDispatcher(Device()));

  com::Sec sec;
  sec.ReqGid = G;
  sec.ReqDid = D;
  monitor.SendDeviceDeactivationEvent(false, sec, com::Nanoseconds::zero());
  EXPECT_EQ(player->Next(), "0 x ded (false)");
  EXPECT_TRUE(remote->Drain(100ms).empty());

  monitor.AskForPlayerState(Device());
  EXPECT_EQ(player->Next(), "1 x aps");
  monitor.CloseQRWindow(Device());
  EXPECT_EQ(player->Next(), "2 x clu [{\"id\":\"qr.zelvo\"}]");

  ASSERT_FALSE(monitor.AskShellCommandExecution(Device(), "echo $1", {"hi", "there"}, "caller-token"));
  auto she = player->Next();
  ASSERT_TRUE(she);
  const std::string prefix = "3 x she (\"";
  ASSERT_EQ(she->rfind(prefix, 0), 0u) << *she;
  std::string rest = she->substr(prefix.size());
  const size_t comma = rest.find("\",\"");
  ASSERT_NE(comma, std::string::npos);
  const std::string body = rest.substr(0, comma);
  const std::string token = rest.substr(comma + 3, rest.size() - comma - 3 - 2);
  EXPECT_EQ(rest.substr(rest.size() - 2), "\")");
  channel::CommandBody command;
  ASSERT_FALSE(com::SharedDurableCoder.DecryptJsonAtobString(body, command));
  EXPECT_EQ(command.Script, "echo $1");
  EXPECT_EQ(command.Args, (std::vector<std::string>{"hi", "there"}));
  auto [caller, err] = com::DurableCoder.DecryptHexString(token);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(caller, "caller-token");

  player->Close();
  remote->Close();
  EXPECT_TRUE(Eventually([&] { return !monitor.DeviceIsConnectedToDispatcher(Device()); }));
}

TEST_F(Subscription, TheChannelIsTheRequestedDevicesOwn) {
  // An internal member of another group subscribes to D: the channel and its archive
  // are those of D's group.
  const std::string G2 = accTid + ".g2";
  com::Member outsider = MakeMember("O");
  outsider.Gid = G2;
  outsider.IsInternal = true;
  members.push_back(outsider);
  com::Group other;
  other.Gid = G2;
  other.AccTid = accTid;
  other.Name = "Other";
  other.MembersIds.push_back("O");
  otherGroups.push_back(other);
  Start();
  auto token = com::NewToken(com::GidMid{G2, "O"});
  auto client = Subscribe("p", token, "", "O");
  EXPECT_TRUE(com::SharedDispatcherMonitor().DeviceIsConnectedToDispatcher(Device()));
  ASSERT_EQ(Call("POST", "/fleets/ask/reload/configuration/" + GD(), TI).Status, 201);
  EXPECT_EQ(client->Next(), "0 x cnf");
  channel::SharedEventArchiver().Flush();
  EXPECT_TRUE(std::filesystem::exists(repo_.Path() + "/fleets/events/" + G + "/" + D));
  EXPECT_FALSE(std::filesystem::exists(repo_.Path() + "/fleets/events/" + G2));
}

TEST_F(Subscription, PatchSyncOfPlayersOnlyInServerMode) {
  Start();
  const std::string saved = com::CurrentRunningMode;
  zelvoh::testing::LogCapture logs;
  auto synced = [&] {
    for (const auto& line : logs.Lines()) {
      if (line.find("[PatchStore] sync patches of " + GD()) != std::string::npos) return true;
    }
    return false;
  };
  com::CurrentRunningMode = "helper";
  auto inHelper = Subscribe("p", T);
  com::CurrentRunningMode = "server";
  auto remote = Subscribe("r", TI, "", "I");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(synced());
  auto player = Subscribe("pv", com::NewToken(com::GidMid{G, "M"}));
  com::CurrentRunningMode = saved;
  EXPECT_TRUE(Eventually(synced));
}

}  // namespace
}  // namespace zelvoh::fleets
