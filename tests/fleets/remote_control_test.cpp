// Remote control of a site's playback through a real server: the bodies behind their
// gate with channels that record what they are handed.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "channel/delivery.h"
#include "com/web/access_gates.h"
#include "fleets/remote_control.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets {
namespace {

class RecordingChannel : public com::Dispatcher {
 public:
  void Dispatch(const com::Events& events) override {
    std::lock_guard lock(mu);
    batches.push_back(events);
  }
  std::vector<com::Events> Batches() {
    std::lock_guard lock(mu);
    return batches;
  }

 private:
  std::mutex mu;
  std::vector<com::Events> batches;
};

using Body = void (*)(http::ResponseWriter&, http::Request&, const http::Params&, const com::Sec&,
                      const channel::ChannelLookup&);

class RemoteControl : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    D2 = accTid + ".d2";
    ensembles[0] = MakeEnsemble(E, {D, D2});
    devices[0].ActiveBilling = true;
    devices.push_back(MakeDevice(D2, E));
    devices.back().ActiveBilling = true;
  }
  void StartRoutes() {
    StoreAccount();
    lookup = [this](const com::GidDidString& gidDid) -> Result<std::shared_ptr<com::Dispatcher>> {
      std::lock_guard lock(mu);
      if (auto it = channels.find(gidDid); it != channels.end()) return {it->second, Error()};
      return {nullptr, Error("dispatcher identified by " + gidDid + " does not exist")};
    };
    const std::pair<const char*, Body> routes[] = {
        {"/fleets/play/:Gid-Did", play},
        {"/fleets/pause/:Gid-Did", pause},
        {"/fleets/seek/:Gid-Did/:position", seekPosition},
    };
    for (const auto& [path, body] : routes) {
      router.POST(path, com::GuardedRoute(com::MemberCanRemoteControlDid,
                                          [this, body = body](http::ResponseWriter& w, http::Request& r,
                                                              const http::Params& p, const com::Sec& sec) {
                                            body(w, r, p, sec, lookup);
                                          }));
    }
    routes_ = std::make_unique<http::testing::RunningServer>(router.AsHandler());
  }
  void TearDown() override {
    routes_.reset();
    FleetsFixture::TearDown();
  }
  std::shared_ptr<RecordingChannel> connect(const std::string& did) {
    auto channel = std::make_shared<RecordingChannel>();
    std::lock_guard lock(mu);
    channels[G + "-" + did] = channel;
    return channel;
  }
  http::Response Post(const std::string& path, std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest request;
    request.Method = "POST";
    request.Url = routes_->Url(path);
    request.Header.Set("Authorization", T);
    for (const auto& [name, value] : headers) request.Header.Set(name, value);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }

  std::string D2;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<RecordingChannel>> channels;
  channel::ChannelLookup lookup;
  http::Router router;
  std::unique_ptr<http::testing::RunningServer> routes_;
};

TEST_F(RemoteControl, PlayAndPauseReachEveryPlayerOfTheSite) {
  StartRoutes();
  auto first = connect(D), second = connect(D2);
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
  auto returned = Post("/fleets/play/" + GD(), {{"Respond", "true"}});
  EXPECT_EQ(returned.Status, 201);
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
  for (const char* position : {"12", "x12", "12x"}) Post("/fleets/seek/" + GD() + "/" + position);
  auto returned = Post("/fleets/seek/" + GD() + "/+7", {{"Respond", "true"}});
  EXPECT_EQ(returned.Body, "0 x sek(7)0 x sek(7)");  // returned for each player, not handed over
  auto batches = channel->Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], com::Events{"x sek(12)"});
  EXPECT_EQ(batches[1], com::Events{"x sek(0)"});
  EXPECT_EQ(batches[2], com::Events{"x sek(0)"});
}

}  // namespace
}  // namespace zelvoh::fleets
