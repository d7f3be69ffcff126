// What one client may hold of the player channels: streams per token and per device end
// oldest first, the newest receiving; the process's streams stay below what its
// descriptors allow, beyond which a subscription is refused.
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "channel_support.h"
#include "http/server.h"

namespace zelvoh::channel::testing {
namespace {

class StreamBounds : public ChannelFixture {};

// The process's open-file limit lowered while it lives.
struct LoweredFileLimit {
  explicit LoweredFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = soft;
    ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
  bool ok = false;
};

using Streams = std::vector<std::unique_ptr<SseClient>>;

// The streams at these places ended (their connection closed), the others stay open.
void ExpectEnded(Streams& streams, const std::vector<size_t>& ended) {
  for (size_t i = 0; i < streams.size(); ++i) {
    const bool shouldEnd = std::find(ended.begin(), ended.end(), i) != ended.end();
    EXPECT_EQ(streams[i]->Ended(shouldEnd ? 5s : 100ms), shouldEnd) << "stream " << i;
  }
}

TEST_F(StreamBounds, ATokensOldestStreamsEndBeyondItsBoundAndTheNewestReceives) {
  Start();
  const size_t before = sse::OpenStreams();
  Streams streams;
  for (size_t i = 0; i < sse::MaxStreamsPerToken + 2; ++i) streams.push_back(Subscribe("d1", "p", "same"));
  ExpectEnded(streams, {0, 1});
  auto channel = Channel("d1");
  EXPECT_EQ(channel->Subscribers(), 1u);
  EXPECT_EQ(sse::OpenStreams(), before + sse::MaxStreamsPerToken);
  channel->Dispatch({"x ply"});
  EXPECT_EQ(streams.back()->Next(), "0 x ply");
  for (size_t i = 2; i + 1 < streams.size(); ++i) EXPECT_FALSE(streams[i]->Next(100ms)) << "stream " << i;
  // Another token of the same device is not touched by this one's bound.
  auto remote = Subscribe("d1", "r", "remote");
  EXPECT_FALSE(remote->Ended(100ms));
  EXPECT_EQ(channel->Subscribers(), 2u);
  // Every stream going leaves nothing counted.
  streams.clear();
  remote.reset();
  ASSERT_TRUE(Eventually([&] { return registry->Count() == 0; }));
  EXPECT_EQ(sse::OpenStreams(), before);
}

TEST_F(StreamBounds, ADevicesStreamsBeyondItsBoundEndReplacedOnesFirstThenTheOldest) {
  Start();
  Streams streams;
  // 0 is replaced by 1 (one token), then eight tokens of their own: two too many.
  streams.push_back(Subscribe("d1", "p", "first"));
  streams.push_back(Subscribe("d1", "p", "first"));
  for (size_t i = 0; i < sse::MaxStreamsPerDevice; ++i) {
    streams.push_back(Subscribe("d1", "p", "token" + std::to_string(i)));
  }
  ExpectEnded(streams, {0, 1});
  auto channel = Channel("d1");
  EXPECT_EQ(channel->Subscribers(), sse::MaxStreamsPerDevice);
  channel->Dispatch({"x ply"});
  for (size_t i = 2; i < streams.size(); ++i) EXPECT_TRUE(streams[i]->Next()) << "stream " << i;
  // One more: the oldest receiving one gives way.
  streams.push_back(Subscribe("d1", "p", "late"));
  EXPECT_TRUE(streams[2]->Ended());
  EXPECT_FALSE(streams.back()->Ended(100ms));
  EXPECT_EQ(channel->Subscribers(), sse::MaxStreamsPerDevice);
}

// Whatever the order the streams came in, the device's player stream (the newest
// receiving one of the player class) is the last to give way: other tokens' remote
// streams end each other, replaced streams before receiving ones.
TEST_F(StreamBounds, TheDevicesPlayerStreamGoesLast) {
  Start();
  struct Case {
    const char* name;
    // Each stream's classes and token, in the order they come.
    std::vector<std::pair<std::string, std::string>> streams;
    size_t player;
    std::vector<size_t> ended;
  };
  std::vector<std::pair<std::string, std::string>> remotes;
  for (size_t i = 0; i < sse::MaxStreamsPerDevice + 2; ++i) remotes.push_back({"r", "remote" + std::to_string(i)});
  auto after = [&](std::vector<std::pair<std::string, std::string>> first) {
    first.insert(first.end(), remotes.begin(), remotes.end());
    return first;
  };
  const Case cases[] = {
      // The player first, then ten remote controls: the three oldest remotes end.
      {"player first", after({{"p", "player"}}), 0, {1, 2, 3}},
      // A "pr" stream is the player's too.
      {"player and remote", after({{"pr", "player"}}), 0, {1, 2, 3}},
      // The player connected twice: its older, replaced stream goes first.
      {"player replaced", after({{"p", "player"}, {"p", "player"}}), 1, {0, 2, 3, 4}},
      // Two player-class streams: the newest is the player's, the older one goes in turn.
      {"two players", after({{"p", "old"}, {"p", "player"}}), 1, {0, 2, 3, 4}},
  };
  int round = 0;
  for (const auto& c : cases) {
    // A device of its own each round, its channel new.
    const std::string did = "dp" + std::to_string(++round);
    Streams streams;
    for (const auto& [classes, token] : c.streams) streams.push_back(Subscribe(did, classes, token + did));
    ExpectEnded(streams, c.ended);
    auto channel = Channel(did);
    EXPECT_EQ(channel->Subscribers(), sse::MaxStreamsPerDevice) << c.name;
    channel->Dispatch({"x ply"});
    auto frame = streams[c.player]->Next();
    ASSERT_TRUE(frame) << c.name;
    EXPECT_NE(frame->find("x ply"), std::string::npos) << c.name << " " << *frame;
  }
}

// One token across many devices: beyond its bound in the process its oldest streams end,
// whichever channel holds them, and their channels go when it was their last subscriber.
TEST_F(StreamBounds, ATokensStreamsAcrossDevicesEndOldestFirstBeyondItsBound) {
  Start();
  const size_t before = sse::OpenStreams();
  auto other = Subscribe("d1", "p", "player");
  Streams streams;
  for (size_t i = 0; i < sse::MaxStreamsPerTokenInProcess + 3; ++i) {
    streams.push_back(Subscribe("many" + std::to_string(i), "r", "roaming"));
  }
  ExpectEnded(streams, {0, 1, 2});
  EXPECT_FALSE(other->Ended(100ms));
  EXPECT_EQ(sse::OpenStreams(), before + 1 + sse::MaxStreamsPerTokenInProcess);
  for (size_t i = 0; i < 3; ++i) {
    const std::string gidDid = gid + "-many" + std::to_string(i);
    EXPECT_TRUE(Eventually([&] { return static_cast<bool>(registry->GetDispatcher(gidDid).second); })) << gidDid;
  }
  // The newest still receive.
  auto newest = Channel("many" + std::to_string(streams.size() - 1));
  newest->Dispatch({"x inf(volume) 5"});
  EXPECT_TRUE(streams.back()->Next());
  // The token's own streams on one device count too: two more there end the next oldest.
  const std::string last = "many" + std::to_string(streams.size() - 1);
  streams.push_back(Subscribe(last, "r", "roaming"));
  streams.push_back(Subscribe(last, "r", "roaming"));
  EXPECT_TRUE(streams[3]->Ended());
  EXPECT_TRUE(streams[4]->Ended());
  EXPECT_FALSE(streams[5]->Ended(100ms));
  EXPECT_EQ(sse::OpenStreams(), before + 1 + sse::MaxStreamsPerTokenInProcess);
  streams.clear();
  other.reset();
  ASSERT_TRUE(Eventually([&] { return registry->Count() == 0; }));
  EXPECT_EQ(sse::OpenStreams(), before);
}

// Player-class streams are not counted against their token: a token at its bound keeps
// every player stream it opens, and another token's player streams on the same devices,
// however many, end none of its streams; its other streams stay bounded, oldest first.
TEST_F(StreamBounds, PlayerClassStreamsAreLeftOutOfTheirTokensBound) {
  Start();
  const size_t bound = sse::MaxStreamsPerTokenInProcess;
  Streams remotes;
  for (size_t i = 0; i < bound; ++i) remotes.push_back(Subscribe("watched" + std::to_string(i), "r", "chain"));
  Streams players;
  for (size_t i = 0; i < bound + 8; ++i) {
    // A player that is also a remote control is of the player class too.
    players.push_back(Subscribe("shop" + std::to_string(i), i % 2 ? "p" : "pr", "chain"));
  }
  // Another token's player streams on every one of those devices.
  Streams others;
  for (size_t i = 0; i < players.size(); ++i) others.push_back(Subscribe("shop" + std::to_string(i), "p", "other"));
  for (size_t i = 0; i < players.size(); ++i) {
    EXPECT_FALSE(players[i]->Ended(i == 0 ? 100ms : 0ms)) << "player " << i;
    EXPECT_FALSE(others[i]->Ended(0ms)) << "other " << i;
  }
  for (size_t i = 0; i < remotes.size(); ++i) EXPECT_FALSE(remotes[i]->Ended(0ms)) << "remote " << i;
  // Both players of a device receive what it is sent.
  Channel("shop0")->Dispatch({"x ply"});
  EXPECT_TRUE(players[0]->Next());
  EXPECT_TRUE(others[0]->Next());
  // One more remote: the token's oldest remote ends, and every player stays.
  remotes.push_back(Subscribe("watched" + std::to_string(bound), "r", "chain"));
  EXPECT_TRUE(remotes[0]->Ended());
  for (size_t i = 1; i < remotes.size(); ++i) EXPECT_FALSE(remotes[i]->Ended(0ms)) << "remote " << i;
  for (size_t i = 0; i < players.size(); ++i) EXPECT_FALSE(players[i]->Ended(0ms)) << "player " << i;
  Channel("shop" + std::to_string(bound))->Dispatch({"x ply"});
  EXPECT_TRUE(players[bound]->Next());
}

// The open-file limit lowered for the test: the streams of every channel together stop
// at the cap it leaves; the next subscription is refused, another client's request is
// still answered, and a subscription is taken again once a stream went.
TEST_F(StreamBounds, TheProcessStreamsStopBelowTheOpenFileLimit) {
  Start();
  // Low enough that this process's own ends of the streams fit beside the helper's.
  LoweredFileLimit limit(100);
  ASSERT_TRUE(limit.ok);
  const size_t cap = http::EventStreamCap();
  ASSERT_LT(cap, http::ConnectionCap());
  const size_t before = sse::OpenStreams();
  Streams streams;
  // A device each: no device's own bound comes into play.
  for (size_t i = before; i < cap; ++i) {
    streams.push_back(Subscribe("cap" + std::to_string(i), "p", "token" + std::to_string(i)));
  }
  EXPECT_EQ(sse::OpenStreams(), cap);
  SseClient refused(server->Port(), "/subscribe/" + gid + "-d3-m1/p?token=refused");
  EXPECT_NE(refused.Head().find("503"), std::string::npos) << refused.Head();
  SseClient other(server->Port(), "/elsewhere");
  EXPECT_EQ(other.Head(1s).rfind("HTTP/1.1 404", 0), 0u) << other.Head();
  streams.front()->Close();
  ASSERT_TRUE(Eventually([&] { return sse::OpenStreams() < cap; }));
  auto taken = Subscribe("d3", "p", "taken");
  EXPECT_FALSE(taken->Ended(100ms));
}

// A stream holds one descriptor: the streams' share of the descriptors the clients have
// lets ten thousand players subscribe under an open-file limit of twenty thousand, and
// leaves the rest of that room to other clients.
TEST(StreamCap, TenThousandStreamsFitUnderTwentyThousandDescriptors) {
  LoweredFileLimit limit(20000);
  if (!limit.ok) GTEST_SKIP() << "the hard open-file limit is below 20000";
  const size_t streams = http::EventStreamCap(), room = http::ConnectionCap();
  EXPECT_GE(streams, 10000u);
  EXPECT_LE(room, 20000u - 64);
  // A quarter of the room at least for the others' requests, two descriptors each at most.
  EXPECT_GE(room - std::min(room, streams), room / 4);
}

}  // namespace
}  // namespace zelvoh::channel::testing
