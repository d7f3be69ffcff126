// Delivering a batch to one device or to every device of an ensemble, through a real
// server: channels, text answers, and the answers for devices without channel.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "channel/delivery.h"
#include "com/accounts/account_storage.h"
#include "com/test_support.h"
#include "com/web/access_gates.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets {
namespace {

using testing::RecordingChannel;

// Two small routes stand in front of the delivery functions: /one delivers to the device named in
// the path, /all to each device of its ensemble. Both pass the remote-control gate first and share
// one lookup, so a test decides which devices are connected just by filling channels.
class Delivery : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    D2 = accTid + ".d2";
    D3 = accTid + ".d3";
    // The order matters: the ensemble test expects the outcomes of D, D2 and D3 in this sequence,
    // and the first one sets the status.
    ensembles[0] = MakeEnsemble(E, {D, D2, D3});
    devices.push_back(MakeDevice(D2, E));
    devices.push_back(MakeDevice(D3, E));
    StoreAccount();
    // Reads channels at the time of each request, so a test can connect or disconnect devices
    // between two calls without building the routes again. The key is the group and device id
    // joined by a hyphen. The error text is part of what is checked, as it ends up in the 404
    // bodies.
    lookup = [this](const com::GidDidString& gidDid) -> Result<std::shared_ptr<com::Dispatcher>> {
      if (auto it = channels.find(gidDid); it != channels.end()) return {it->second, Error()};
      return {nullptr, Error("dispatcher identified by " + gidDid + " does not exist")};
    };
    router.POST("/one/:Gid-Did", com::GuardedRoute(com::MemberCanRemoteControlDid,
                                                   [this](http::ResponseWriter& w, http::Request& r,
                                                          const http::Params&, const com::Sec& sec) {
                                                     channel::handleEventsForGidDidString(
                                                         w, r, {"x ply"}, sec.ReqGid + "-" + sec.ReqDid, sec, lookup);
                                                   }));
    router.POST("/all/:Gid-Did", com::GuardedRoute(com::MemberCanRemoteControlDid,
                                                   [this](http::ResponseWriter& w, http::Request& r,
                                                          const http::Params& p, const com::Sec& sec) {
                                                     channel::iterateOnBrothers(
                                                         w, r, p, sec,
                                                         [&](const std::string&, const std::string& layer,
                                                             com::Dispatcher& receiver) {
                                                           // The layer comes from the iteration and is put in
                                                           // front of the event, which gives "x nxt" for these
                                                           // devices.
                                                           channel::handleEvents(w, r, {layer + " nxt"}, receiver, sec);
                                                         },
                                                         lookup);
                                                   }));
    server_ = std::make_unique<http::testing::RunningServer>(router.AsHandler());
  }
  void TearDown() override {
    // Stopped first, since the route handlers hold this and use the lookup, the channels and the
    // router.
    server_.reset();
    FleetsFixture::TearDown();
  }

  std::string D2, D3;
  std::map<std::string, std::shared_ptr<RecordingChannel>> channels;
  channel::ChannelLookup lookup;
  http::Router router;
};

// The number of recorded batches tells the cases apart: it stays at 1 when the events are only
// returned and rises to 2 once Invoke asks for delivery, although both requests answer 201.
TEST_F(Delivery, OneDeviceWithChannelTextOrNeither) {
  auto channel = std::make_shared<RecordingChannel>();
  channels[G + "-" + D] = channel;
  auto delivered = Call("POST", "/one/" + GD(), T);
  EXPECT_EQ(delivered.Status, 201);
  EXPECT_EQ(delivered.Body, "");
  ASSERT_EQ(channel->Batches().size(), 1u);
  EXPECT_EQ(channel->Batches()[0], com::Events{"x ply"});
  // Returned, not delivered; with Invoke delivered and answered without body.
  auto returned = Call("POST", "/one/" + GD(), T, "", {{"Respond", "true"}});
  EXPECT_EQ(returned.Status, 201);
  EXPECT_EQ(returned.Body, "0 x ply");
  EXPECT_EQ(channel->Batches().size(), 1u);
  // The mixed case of "tRUE" shows that the header's value is matched without regard to case.
  auto invoked = Call("POST", "/one/" + GD(), T, "", {{"Respond", "tRUE"}, {"Invoke", "true"}});
  EXPECT_EQ(invoked.Status, 201);
  EXPECT_EQ(invoked.Body, "");
  EXPECT_EQ(channel->Batches().size(), 2u);
}

// The device is registered but has no entry in channels. Its stored proof is filled in because the
// warning describes the client from it: version, system and architecture.
TEST_F(Delivery, DeviceWithoutSubscriberAnswers205AndWarns) {
  com::Device device = com::SharedAccountStorage().GetDevice(com::GidDid{G, D2}).first;
  device.CurrentProof = com::VoidProof();
  device.CurrentProof.Gid = G;
  device.CurrentProof.Did = D2;
  device.CurrentProof.Mid = "M";
  device.CurrentProof.Token = "t";
  device.CurrentProof.HelperVersion = "1.2.3";
  // Shown as macOs in the expected log line, not under this name.
  device.CurrentProof.System.GoOS = "darwin";
  device.CurrentProof.ArchBits = 64;
  ASSERT_FALSE(com::SharedAccountStorage().CommitDevice(device, com::DurableCoder));
  // Starts after the commit, so that just the lines from here on are searched.
  zelvoh::testing::LogCapture logs;
  auto response = Call("POST", "/one/" + G + "-" + D2, T);
  EXPECT_EQ(response.Status, 205);
  // The detailed check runs inside a condition, so a log without the warning would pass unnoticed
  // if this flag were not tested afterwards.
  bool warned = false;
  for (const auto& line : logs.Lines()) {
    if (line.find("WARNING The Dispatcher for") != std::string::npos) {
      EXPECT_NE(line.find("WARNING The Dispatcher for " + G + "-" + D2 + " EXT-" + E +
                          " ( 1.2.3 macOs 64 ) is not available. The client may be disconnected"),
                std::string::npos)
          << line;
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
  // A device the registry does not know: the lookup's error.
  auto unknown = Call("POST", "/one/" + G + "-" + accTid + ".d9", TI);
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_NE(unknown.Body.find("unexisting device (GidDid: "), std::string::npos) << unknown.Body;
}

TEST_F(Delivery, EnsembleOutcomesShareOneAnswer) {
  // The middle device has a channel: the first outcome (no channel) sets the status.
  auto channel = std::make_shared<RecordingChannel>();
  channels[G + "-" + D2] = channel;
  auto response = Call("POST", "/all/" + GD(), T);
  EXPECT_EQ(response.Status, 404);
  // Each device without a channel adds its own message, so the body is two JSON objects one after
  // the other and does not parse as a single document.
  EXPECT_EQ(response.Body, "{\"message\": \"dispatcher identified by " + G + "-" + D +
                               " does not exist\" }{\"message\": \"dispatcher identified by " + G + "-" + D3 +
                               " does not exist\" }");
  // The failure for the first device does not end the iteration: the second one still receives its
  // batch.
  ASSERT_EQ(channel->Batches().size(), 1u);
  EXPECT_EQ(channel->Batches()[0], com::Events{"x nxt"});

  // The first device has one: 201.
  channels[G + "-" + D] = channel;
  EXPECT_EQ(Call("POST", "/all/" + GD(), T).Status, 201);
  EXPECT_EQ(channel->Batches().size(), 3u);

  // Returned as text: one text per device, in the ensemble's order.
  channels.clear();
  // The path names the last device and the answer still covers all three, so the device only
  // serves to find its ensemble. No channel is needed when the events are returned as text.
  auto returned = Call("POST", "/all/" + G + "-" + D3, T, "", {{"Respond", "true"}});
  EXPECT_EQ(returned.Status, 201);
  EXPECT_EQ(returned.Body, "0 x nxt0 x nxt0 x nxt");
}

}  // namespace
}  // namespace zelvoh::fleets
