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

// The open-file limit lowered for the test: the streams of every channel together stop
// at the cap it leaves; the next subscription is refused, and taken again once one went.
TEST_F(StreamBounds, TheProcessStreamsStopBelowTheOpenFileLimit) {
  Start();
  LoweredFileLimit limit(150);
  ASSERT_TRUE(limit.ok);
  const size_t cap = http::EventStreamCap();
  ASSERT_LT(cap, 3 * sse::MaxStreamsPerDevice);
  const size_t before = sse::OpenStreams();
  Streams streams;
  for (size_t i = before; i < cap; ++i) {
    const std::string did = "d" + std::to_string(1 + i % 3);
    streams.push_back(Subscribe(did, "p", "token" + std::to_string(i)));
  }
  EXPECT_EQ(sse::OpenStreams(), cap);
  SseClient refused(server->Port(), "/subscribe/" + gid + "-d3-m1/p?token=refused");
  EXPECT_NE(refused.Head().find("503"), std::string::npos) << refused.Head();
  streams.front()->Close();
  ASSERT_TRUE(Eventually([&] { return sse::OpenStreams() < cap; }));
  auto taken = Subscribe("d3", "p", "taken");
  EXPECT_FALSE(taken->Ended(100ms));
}

}  // namespace
}  // namespace zelvoh::channel::testing
