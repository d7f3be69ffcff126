// Player channels served for real: subscribers on a loopback server read their event
// streams while the registry numbers, filters, re-sends, rings and archives batches.
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "channel/event_builders.h"
#include "captured_log.h"
#include "channel_support.h"
#include "com/core/log.h"
#include "http/response_recorder.h"
#include "http/work_pool.h"

namespace zelvoh::channel::testing {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EventsStack, KeepsTheLastTenBatches) {
  sse::EventsStack stack;
  for (EoiID id = 1; id <= 11; ++id) stack.Put(id, {"x svl(" + std::to_string(id) + ")"});
  auto all = stack.GetEventsFrom(0);
  std::vector<EoiID> ids;
  for (const auto& [id, _] : all) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<EoiID>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  auto after = stack.GetEventsFrom(5);
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after.begin()->first, 6);
  EXPECT_EQ(after.begin()->second, Events{"x svl(6)"});
  EXPECT_EQ(after.rbegin()->first, 11);
  EXPECT_TRUE(stack.GetEventsFrom(-1).empty());
}

class PlayerChannel : public ChannelFixture {};

TEST_F(PlayerChannel, FramesCarryChannelWideIdsFilteredByClass) {
  Start();
  auto player = Subscribe("d1", "p", "tp");
  EXPECT_NE(player->Head().find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(player->Head().find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(player->Head().find("Connection: keep-alive\r\n"), std::string::npos);
  auto viewer = Subscribe("d1", "v", "tv");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(resets, (std::vector<com::Did>{"d1", "d1"}));
  }
  auto channel = Channel("d1");
  channel->Dispatch({"x ply"});
  EXPECT_EQ(player->Next(), "0 x ply");
  // Filtered out for the viewer: nothing written, the id stays.
  EXPECT_EQ(channel->LastEoiID(), 1);
  channel->Dispatch({"x inf(k) hello", "x ply"});
  EXPECT_EQ(viewer->Next(), "1 x inf(k) hello");
  auto both = player->Next();
  ASSERT_TRUE(both);
  EXPECT_TRUE(*both == "1 x inf(k) hello\xC2\xA1|!1 x ply" || *both == "2 x inf(k) hello\xC2\xA1|!2 x ply") << *both;

  // A player and a remote control take one id each.
  auto remote = Subscribe("d1", "r", "tr");
  EoiID before = channel->LastEoiID();
  channel->Dispatch({"x pse"});
  std::set<std::string> frames{*player->Next(), *remote->Next()};
  EXPECT_EQ(frames, (std::set<std::string>{std::to_string(before) + " x pse", std::to_string(before + 1) + " x pse"}));
  EXPECT_EQ(channel->LastEoiID(), before + 2);
  // Stored once, under the id of its first write.
  auto stored = channel->StoredEventsFrom(before - 1);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, before);
}

TEST_F(PlayerChannel, ReconnectionResendsWhatCameAfterItsId) {
  Start();
  auto first = Subscribe("d1", "p", "t1");
  auto channel = Channel("d1");
  for (int i = 0; i < 6; ++i) channel->Dispatch({"x svl(" + std::to_string(i) + ")"});
  for (int i = 0; i < 6; ++i) EXPECT_EQ(first->Next(), std::to_string(i) + " x svl(" + std::to_string(i) + ")");

  // Out of range: nothing is sent again; the next frame is the next batch.
  for (std::string last : {"0", "2147483647", "-5", "many"}) {
    auto again = Subscribe("d1", "p", "t-" + last, last);
    EoiID next = channel->LastEoiID();
    channel->Dispatch({"x nxt"});
    EXPECT_EQ(again->Next(), std::to_string(next) + " x nxt") << last;
  }
  // Batches after 3 come again, in order, under fresh ids, and are stored under those ids
  // as new batches are: a reconnection from an id of the replay resumes it.
  auto stored = channel->StoredEventsFrom(3);
  ASSERT_EQ(stored.size(), 6u);  // 4, 5 and the four "x nxt"
  std::vector<std::string> replayed;
  for (const auto& [id, events] : stored) replayed.push_back(events[0]);
  const EoiID next = channel->LastEoiID();
  auto back = Subscribe("d1", "p", "t-back", "3");
  sse::SortedEventsMap restored;
  for (size_t k = 0; k < replayed.size(); ++k) {
    EXPECT_EQ(back->Next(), std::to_string(next + EoiID(k)) + " " + replayed[k]);
    restored[next + EoiID(k)] = {replayed[k]};
  }
  EXPECT_TRUE(back->Drain(150ms).empty());
  EXPECT_EQ(channel->StoredEventsFrom(next - 1), restored);
  // Dropped after the replay's second frame: the four after it come again.
  const EoiID resumed = channel->LastEoiID();
  auto again = Subscribe("d1", "p", "t-back", std::to_string(next + 1));
  for (size_t k = 2; k < replayed.size(); ++k) {
    EXPECT_EQ(again->Next(), std::to_string(resumed + EoiID(k) - 2) + " " + replayed[k]);
  }
  EXPECT_TRUE(again->Drain(150ms).empty());
}

TEST_F(PlayerChannel, ATokenConnectedAgainReplacesItsOldConnection) {
  Start();
  auto old = Subscribe("d1", "p", "same");
  auto renewed = Subscribe("d1", "p", "same");
  auto channel = Channel("d1");
  EXPECT_EQ(channel->Subscribers(), 1u);
  channel->Dispatch({"x ply"});
  EXPECT_EQ(renewed->Next(), "0 x ply");
  EXPECT_FALSE(old->Next(200ms));
  // The old connection's close leaves the newer one registered.
  old->Close();
  std::this_thread::sleep_for(200ms);
  channel->Dispatch({"x pse"});
  EXPECT_EQ(renewed->Next(), "1 x pse");
  EXPECT_EQ(registry->Count(), 1);
  // The last one leaving destroys the channel; its id is kept for the next one.
  renewed->Close();
  ASSERT_TRUE(Eventually([&] { return registry->Count() == 0; }));
  EXPECT_TRUE(channel->Destroyed());
  auto [gone, err] = registry->GetDispatcher(gid + "-d1");
  EXPECT_EQ(err.Text(), "dispatcher identified by " + gid + "-d1 does not exist");
  channel->Dispatch({"x nxt"});  // late: dropped
  auto back = Subscribe("d1", "p", "same");
  Channel("d1")->Dispatch({"x rsq"});
  EXPECT_EQ(back->Next(), "2 x rsq");
}

// The same token connecting again while its old connection leaves: the old one's
// channel is destroyed as idle between the lookup and the new subscription, and the
// subscriber lands on the device's next channel, which goes on with the numbering.
TEST_F(PlayerChannel, AReconnectionRacingTheIdleDestructionLandsOnALiveChannel) {
  Start();
  auto old = Subscribe("d1", "p", "same");
  auto first = Channel("d1");
  first->Dispatch({"x ply"});
  EXPECT_EQ(old->Next(), "0 x ply");
  std::atomic<bool> raced{false};
  onReset = [&] {
    if (raced.exchange(true)) return;
    old->Close();
    EXPECT_TRUE(Eventually([&] { return registry->Count() == 0; }));
  };
  auto renewed = Subscribe("d1", "p", "same");
  onReset = nullptr;
  EXPECT_TRUE(raced);
  EXPECT_TRUE(first->Destroyed());
  auto live = Channel("d1");
  ASSERT_TRUE(live);
  EXPECT_NE(live, first);
  EXPECT_EQ(live->Subscribers(), 1u);
  live->Dispatch({"x pse"});
  EXPECT_EQ(renewed->Next(), "1 x pse");
}

TEST_F(PlayerChannel, CreationRulesAndTheRememberedId) {
  Start();
  auto [channel, err] = registry->CreateDispatcher(gid + "-d2", false);
  ASSERT_FALSE(err);
  auto [twice, dupErr] = registry->CreateDispatcher(gid + "-d2", false);
  EXPECT_EQ(dupErr.Text(), "duplicated instantiation attempt of a dispatcher identified by: " + gid + "-d2");
  for (std::string bad : {"nodash", "-d1", "g-", "a-b-c", "..-d1", "g-..", ".hidden-d1", "g-d\\1"}) {
    auto [none, badErr] = registry->CreateDispatcher(bad, false);
    EXPECT_EQ(badErr.Text(), "invalid Gid Did: " + bad) << bad;
    EXPECT_FALSE(none);
  }
  EXPECT_EQ(registry->Count(), 1);
  channel->SetLastCoiId(42);
  registry->DeactivateDispatcher(gid + "-d2", *channel);
  EXPECT_EQ(registry->Count(), 0);
  auto [again, againErr] = registry->CreateDispatcher(gid + "-d2", false);
  ASSERT_FALSE(againErr);
  EXPECT_EQ(again->LastEoiID(), 42);
  auto player = Subscribe("d2", "p", "t");
  again->Dispatch({"x ply"});
  EXPECT_EQ(player->Next(), "42 x ply");
  // A channel with a subscriber is not deactivated.
  registry->DeactivateDispatcher(gid + "-d2", *again);
  EXPECT_EQ(registry->Count(), 1);
}

// A channel gone while its last subscriber was leaving: the late notice must not take
// the device's newer channel, idle as it is until its player subscribes.
TEST_F(PlayerChannel, ALateNoticeOfAGoneChannelLeavesTheNewerOne) {
  Start();
  auto [old, err] = registry->CreateDispatcher(gid + "-d2", false);
  ASSERT_FALSE(err);
  registry->RemoveDispatcher(gid + "-d2");
  auto [newer, newerErr] = registry->CreateDispatcher(gid + "-d2", false);
  ASSERT_FALSE(newerErr);
  registry->DeactivateDispatcher(gid + "-d2", *old);
  EXPECT_EQ(registry->Count(), 1);
  auto [found, findErr] = registry->GetDispatcher(gid + "-d2");
  EXPECT_EQ(found, newer);
  registry->DeactivateDispatcher(gid + "-d2", *newer);
  EXPECT_EQ(registry->Count(), 0);
}

TEST_F(PlayerChannel, RingsEveryMinuteForPlayersOnly) {
  Start();
  auto player = Subscribe("d1", "p", "tp");
  auto remote = Subscribe("d1", "r", "tr");
  size_t armed = timers.Pending();
  clock.Advance(RingPeriod);
  timers.Wake();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  EXPECT_EQ(player->Next(), "0 x rng(" + std::to_string(seconds) + ")");
  EXPECT_TRUE(remote->Drain(150ms).empty());
  clock.Advance(RingPeriod);
  timers.Wake();
  EXPECT_EQ(player->Next(), "1 x rng(" + std::to_string(seconds + 60) + ")");
  // Rings are not archived.
  archiver.Flush();
  EXPECT_FALSE(std::filesystem::exists(repo.Path() + "/fleets/events"));

  Channel("d1")->Destroy();
  EXPECT_EQ(timers.Pending(), armed - 1);
  EXPECT_TRUE(player->Ended());
  EXPECT_TRUE(remote->Ended());
  clock.Advance(RingPeriod);
  timers.Wake();
  EXPECT_FALSE(player->Next(100ms));
}

TEST_F(PlayerChannel, SendEventsToTargets) {
  Start();
  auto d1 = Subscribe("d1", "p", "t1");
  auto d2 = Subscribe("d2", "p", "t2");
  auto d3 = Subscribe("d3", "p", "t3");
  registry->SendEventsTo("*", {gid + "-d3"}, {"x ply"}, com::Nanoseconds{0});
  timers.Wake();
  EXPECT_EQ(d1->Next(), "0 x ply");
  EXPECT_EQ(d2->Next(), "0 x ply");
  EXPECT_TRUE(d3->Drain(150ms).empty());

  // With an interval: one device with a channel per interval, d2 (no channel) skipped.
  d2->Close();
  ASSERT_TRUE(Eventually([&] { return registry->Count() == 2; }));
  registry->SendEventsTo(gid + "-d.*", {}, {"x nxt"}, std::chrono::milliseconds(100));
  timers.Wake();
  EXPECT_TRUE(d1->Drain(100ms).empty());
  clock.Advance(std::chrono::milliseconds(100));
  timers.Wake();
  EXPECT_EQ(d1->Next(), "1 x nxt");
  EXPECT_TRUE(d3->Drain(100ms).empty());
  clock.Advance(std::chrono::milliseconds(100));
  timers.Wake();
  EXPECT_EQ(d3->Next(), "0 x nxt");

  // Commands are cut at the separator; an empty piece reaches nobody.
  registry->SendCommandsTo(gid + "-d1", {}, "x rsq\xC2\xA1|!x ply\xC2\xA1|!", com::Nanoseconds{0});
  timers.Wake();
  EXPECT_EQ(d1->Next(), "2 x rsq\xC2\xA1|!2 x ply");
}

TEST_F(PlayerChannel, ASubscriberThatStopsReadingMissesBatches) {
  Start();
  CapturedLog log;
  auto reader = Subscribe("d1", "p", "reader");
  auto stuck = Subscribe("d1", "p", "stuck", "", 4096);
  auto channel = Channel("d1");
  // Large batches fill the stuck client's socket buffers (4 MiB at most on loopback);
  // its later frames wait in the queue.
  const std::string payload(64 << 10, 'z');
  for (int i = 0; i < 96; ++i) {
    channel->Dispatch({"x inf(k) " + payload});
    auto frame = reader->Next();
    ASSERT_TRUE(frame);
  }
  // Once its oldest frame has waited past the channel's patience (whenever that is on a
  // busy machine), each batch skips it, with one line, and still reaches the reader.
  const char* kSkip = "sse.Dispatcher impatience:  Skipping client ";
  int skipsBefore = 0, skipsAfter = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(20ms);  // a probe, not a duration the test relies on
    skipsBefore = log.Count(kSkip);
    channel->Dispatch({"x ply"});
    auto frame = reader->Next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->substr(frame->find(' ')), " x ply");
    skipsAfter = log.Count(kSkip);
    if (skipsAfter != skipsBefore || std::chrono::steady_clock::now() > deadline) break;
  }
  EXPECT_EQ(skipsAfter - skipsBefore, 1);
  EXPECT_EQ(channel->Subscribers(), 2u);
}

TEST_F(PlayerChannel, IdleSubscribersHoldNoThread) {
  Start();
  auto warm = Subscribe("d1", "p", "warm");
  int resting = http::testing::ThreadCount();
  std::vector<std::unique_ptr<SseClient>> idle;
  // Five subscribers on each of a hundred channels (a channel holds a few).
  auto channelOf = [](int i) { return "s" + std::to_string(i % 100); };
  for (int i = 0; i < 500; ++i) idle.push_back(Subscribe(channelOf(i), "p", "t" + std::to_string(i)));
  size_t subscribers = 0;
  for (int i = 0; i < 100; ++i) subscribers += Channel(channelOf(i))->Subscribers();
  EXPECT_EQ(subscribers, 500u);
  // The server's small handler pool may still grow to its bound on a busy machine; what
  // matters is that 500 subscribers add no thread of their own.
  EXPECT_LE(http::testing::ThreadCount(), resting + 4);
  // One id per subscriber of the channel, in no fixed order.
  Channel(channelOf(0))->Dispatch({"x ply"});
  std::set<std::string> frames;
  for (int i = 0; i < 500; i += 100) frames.insert(idle[i]->Next().value_or("none"));
  EXPECT_EQ(frames.size(), 5u);
  EXPECT_EQ(*frames.begin(), "0 x ply");
  EXPECT_TRUE(idle[1]->Drain(100ms).empty());
}

TEST_F(PlayerChannel, TheServerStoppingEndsEveryStream) {
  Start();
  auto a = Subscribe("d1", "p", "a");
  auto b = Subscribe("d2", "r", "b");
  server.reset();
  EXPECT_TRUE(a->Ended());
  EXPECT_TRUE(b->Ended());
  EXPECT_EQ(registry->Count(), 0);
}

TEST_F(PlayerChannel, ClosingLinesNameTheDevicesLastAddress) {
  Start();
  CapturedLog log;
  auto known = Subscribe("d1", "p", "a");
  auto unknown = Subscribe("d9", "p", "b");
  known->Close();
  unknown->Close();
  ASSERT_TRUE(Eventually([&] { return registry->Count() == 0; }));
  std::lock_guard lock(log.mu);
  auto has = [&](const std::string& line) {
    return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
  };
  EXPECT_TRUE(has("[sse.Dispatcher] Connected " + gid + "-d1 lastEventId: 2147483647"));
  EXPECT_TRUE(has("[sse.Dispatcher] <-closingNotification " + gid + "-d1 IP: 10.0.0.7"));
  EXPECT_TRUE(has("[sse.Dispatcher] end of connection " + gid + "-d1 IP: 10.0.0.7"));
  EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [&](const std::string& l) {
    return l.rfind("[sse.Dispatcher] <-closingNotification " + gid + "-d9 error: unexisting device", 0) == 0;
  }));
}

TEST_F(PlayerChannel, ConnectNeedsADelegateAndAStream) {
  Start();
  http::Request r;
  r.Method = "GET";
  sse::Dispatcher bare;
  bare.Configure("x-y", nullptr, &SharedEventsSerializer(), &accounts);
  http::ResponseRecorder w;
  bare.Connect(w, r, "t", 0, "p", false, {"x", "y", "m"});
  EXPECT_EQ(w.Code(), 417);
  EXPECT_EQ(bare.Subscribers(), 0u);
  // An answer that cannot be held open (an in-memory one) is refused the same way.
  auto [channel, err] = registry->CreateDispatcher(gid + "-d1", false);
  ASSERT_FALSE(err);
  http::ResponseRecorder w2;
  channel->connect(w2, r, "p", gid, 0, "d1", "m1", "t");
  EXPECT_EQ(w2.Code(), 417);
  EXPECT_EQ(channel->Subscribers(), 0u);
}

TEST_F(PlayerChannel, ClassFilter) {
  Start();
  auto [channel, err] = registry->CreateDispatcher(gid + "-d1", false);
  ASSERT_FALSE(err);
  Events batch{"x inf(k) v", "x ply", "x plg [\"a\"]", "x rng(1)", "x sel [\"c\",\"m\"]"};
  EXPECT_EQ(channel->Filter(batch, "v"), (Events{"x inf(k) v"}));
  EXPECT_EQ(channel->Filter(batch, "pr"), batch);
  EXPECT_EQ(channel->Filter(batch, "p"), (Events{"x inf(k) v", "x ply", "x rng(1)"}));
  EXPECT_TRUE(channel->Filter(batch, "i").empty());
  EXPECT_EQ(channel->Filter(batch, "\xC3\xA9p"), channel->Filter(batch, "p"));
}

class EventArchiveTest : public ChannelFixture {};

TEST_F(EventArchiveTest, SignificantBatchesGoToTheDevicesLocalDay) {
  // 23:30 UTC at a site one hour ahead of UTC: the local day is the next one.
  clock.Set(com::TimePoint(std::chrono::seconds(kStart + 11 * 3600 + 1800)));
  Start(-std::chrono::hours(1));
  auto player = Subscribe("d1", "p", "tp");
  auto channel = Channel("d1");
  channel->Dispatch({"x rng(1)"});
  channel->Dispatch({"x inf(k) v"});
  channel->Dispatch({"x sek(3)"});
  channel->Dispatch({"x rsq", "x ply"});
  archiver.Flush();
  std::string path = repo.Path() + "/fleets/events/" + gid + "/d1/2026/12/15-tue.txt";
  // Delivered under 3, archived under the channel's next id.
  EXPECT_EQ(readFile(path), "2026-12-15 00:30:00 4 " + gid + " d1 m1 4 x rsq\xC2\xA1|!4 x ply\n");

  // Lines follow the order of delivery.
  for (int i = 0; i < 1000; ++i) channel->Dispatch({"x svl(" + std::to_string(i) + ")"});
  archiver.Flush();
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(std::getline(in, line));
    std::string id = std::to_string(5 + i);
    EXPECT_EQ(line, "2026-12-15 00:30:00 " + id + " " + gid + " d1 m1 " + id + " x svl(" + std::to_string(i) + ")");
  }
  EXPECT_FALSE(std::getline(in, line));
}

// An archive line is written on the archiver's thread, yet counted for the request that
// dispatched its batch, as every other byte that request writes.
TEST_F(EventArchiveTest, ALineIsCountedForTheRequestThatDispatchedIt) {
  struct Counted : http::WriteCounter {
    std::atomic<uint64_t> bytes{0};
    void AddWritten(uint64_t n, std::string_view) override { bytes += n; }
    void Removed(std::string_view) override {}
  };
  Start();
  auto player = Subscribe("d1", "p", "tp");
  auto counted = std::make_shared<Counted>();
  {
    http::HoldingWriteCounter holding(counted);
    Channel("d1")->Dispatch({"x ply"});
  }
  EXPECT_EQ(player->Next(), "0 x ply");
  archiver.Flush();
  EXPECT_EQ(counted->bytes.load(), std::string("2026-12-14 12:00:00 1 " + gid + " d1 m1 1 x ply\n").size());
}

TEST_F(EventArchiveTest, AFailedAppendIsLoggedAndDeliveryGoesOn) {
  Start();
  CapturedLog log;
  // A file where the device's folder should be: the append cannot create its tree.
  std::filesystem::create_directories(repo.Path() + "/fleets/events/" + gid);
  std::ofstream(repo.Path() + "/fleets/events/" + gid + "/d1") << "in the way";
  auto player = Subscribe("d1", "p", "tp");
  Channel("d1")->Dispatch({"x ply"});
  EXPECT_EQ(player->Next(), "0 x ply");
  archiver.Flush();
  // Logged by its target and size, not its content.
  const std::string line = "2026-12-14 12:00:00 1 " + gid + " d1 m1 1 x ply\n";
  EXPECT_EQ(log.Count("Failed to append " + std::to_string(line.size()) + " bytes to " + repo.Path() +
                      "/fleets/events/" + gid + "/d1/2026/12/14-mon.txt: "),
            1);
  Channel("d1")->Dispatch({"x pse"});
  EXPECT_EQ(player->Next(), "1 x pse");
}

TEST(EventArchiveLine, Format) {
  EventArchive record;
  record.Id = 41;
  record.LocalTime = com::TimePoint(std::chrono::seconds(1797249600 + 3723));
  record.Gid = "g";
  record.Did = "d";
  record.Mid = "m";
  record.EventsBytes = "41 x ply";
  EXPECT_EQ(record.Bytes(), "2026-12-14 13:02:03 41 g d m 41 x ply\n");
}

}  // namespace
}  // namespace zelvoh::channel::testing
