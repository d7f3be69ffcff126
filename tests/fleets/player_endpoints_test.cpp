// The player endpoints of this file's routes with players subscribed to their event
// channels through the handler itself.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "channel/channel_support.h"
#include "com/accounts/account_storage.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/lists/transactions_storage.h"
#include "fleets_fixture.h"
#include "http/url.h"

namespace zelvoh::fleets {
namespace {

using channel::testing::SseClient;
using namespace std::chrono_literals;

// Follows events from a POST on the handler's routes to the event streams of subscribed players.
// Each test starts the server, opens one or two streams with Subscribe(), posts, then reads the
// frames with Next() or checks with Drain() that none came. A frame begins with a number that
// counts up on its own channel from 0, so the expected numbers also show that no other event
// slipped in between. The second device, in the same ensemble, tells events for a whole site from
// events for one device.
class Subscribed : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    devices[0].ActiveBilling = true;
    // A device of the ensemble whose id continues D's.
    ensembles[0].DevicesIds.push_back(D + "0");
    devices.push_back(MakeDevice(D + "0", E));
    devices.back().ActiveBilling = true;
  }
  std::unique_ptr<SseClient> Subscribe(const std::string& did) {
    // The token travels in the query here and not in a header, so it has to be escaped.
    auto client = std::make_unique<SseClient>(
        server_->Port(), "/fleets/subscribe/" + G + "-" + did + "-M/p?token=" + http::QueryEscape(T));
    // Checking the answer here makes a refused subscription fail at its cause and not later as a
    // missing event.
    EXPECT_NE(client->Head().find("200 OK"), std::string::npos);
    return client;
  }
};

TEST_F(Subscribed, DeactivationRequestReachesThePlayer) {
  Start();
  auto player = Subscribe(D);
  // Only the exact lower case "true" makes the request cancelable: "TRUE" is accepted with 201 but
  // reaches the player as false.
  for (const char* cancelable : {"true", "TRUE"}) {
    EXPECT_EQ(Call("POST", "/fleets/device/send/deactivation/" + GDM() + "/" + cancelable, T).Status, 201);
  }
  EXPECT_EQ(player->Next(), "0 x ded (true)");
  EXPECT_EQ(player->Next(), "1 x ded (false)");
  std::vector<std::string> natures;
  for (const auto& t : com::TransactionsOn(D)) natures.push_back(t.Nature);
  EXPECT_EQ(natures, (std::vector<std::string>{"DidSendDED", "DidSendDED"}));
}

TEST_F(Subscribed, RemoteControlReachesEveryPlayerOfTheSite) {
  Start();
  auto first = Subscribe(D), second = Subscribe(D + "0");
  EXPECT_EQ(Call("POST", "/fleets/next/" + GD(), T).Status, 201);
  EXPECT_EQ(first->Next(), "0 x nxt");
  EXPECT_EQ(second->Next(), "0 x nxt");
  // Unlike the skip to the next track, a volume goes to the named device alone: it is event 1 on
  // the first channel and nothing comes on the second.
  EXPECT_EQ(Call("POST", "/fleets/setVolume/" + GD() + "/40", T).Status, 201);
  EXPECT_EQ(first->Next(), "1 x svl(40)");
  EXPECT_TRUE(second->Drain(100ms).empty());
}

TEST_F(Subscribed, IdentificationReachesExactlyTheRoutesDevice) {
  Start();
  auto player = Subscribe(D), other = Subscribe(D + "0");
  auto done = Call("POST", "/fleets/identify/" + GDM() + "?locale=fr", TI);
  EXPECT_EQ(done.Status, 200);
  auto window = player->Next();
  ASSERT_TRUE(window);
  // The url goes on with the server's host, so only the text before it is compared here and the
  // path after it separately.
  EXPECT_EQ(window->rfind("0 x opu [{\"id\":\"window-identify" + GDM() + "\",\"url\":\"", 0), 0u) << *window;
  EXPECT_NE(window->find("/i/identify/" + GDM() + "?locale=fr\",\"width\":800"), std::string::npos) << *window;
  EXPECT_EQ(Call("POST", "/fleets/i/confirm/identification/" + GDM(), T, "").Status, 404);
  EXPECT_EQ(Call("POST", "/fleets/i/confirm/identification/" + GDM(), T, "{}").Status, 200);
  // The number 1 directly after the window's 0 shows that the refused confirmation in between sent
  // nothing to the player.
  EXPECT_EQ(player->Next(), "1 x clu [{\"id\":\"window-identify" + GDM() + "\"}]");
  EXPECT_TRUE(other->Drain(100ms).empty());
}

TEST_F(Subscribed, TrackSendingReachesTheTargetGroupsPlayers) {
  com::List list;
  list.Lid = accTid + ".list";
  list.Access = "/@shop/" + list.Lid + ".json";
  for (int64_t i = 0; i < 6; i++) {
    com::ListTrack t;
    t.Access = "/CAT/o/t" + std::to_string(i) + ".mp3";
    t.Lid = list.Lid;
    list.Tracks[i] = t;
    list.AllTracks[i] = t;
  }
  com::SharedListsStorage().StoreList(list);
  Start();
  auto player = Subscribe(D);
  // The body maps a position in the queue to a track's index in the list: position 0 takes track 5
  // and position 1 takes track 2, so t5 must come before t2 in the event.
  auto done = Call("POST", "/fleets/tracks/from/" + list.Lid + "/send/to/a/" + G, TI, R"({"0":5,"1":2})");
  EXPECT_EQ(done.Status, 200);
  auto queue = player->Next();
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->rfind("0 x ptq [[\"/CAT/", 0), 0u) << *queue;
  EXPECT_LT(queue->find("t5."), queue->find("t2.")) << *queue;
  // One batch: the queue, then the next track.
  EXPECT_EQ(queue->substr(queue->size() - 11), "\xC2\xA1|!0 x nxt") << *queue;
}

}  // namespace
}  // namespace zelvoh::fleets
