// One batch to many channels: the frames each subscriber reads, the one copy of the
// batch the channels keep, and which live channels a target reaches.
#include "channel_support.h"

namespace zelvoh::channel::testing {
namespace {

class FanOut : public ChannelFixture {};

// The stack's rules over puts in any order: once ten puts were made, each put first
// drops the smallest id; an id put again replaces its batch and still counts.
TEST(StackOfBatches, KeepsItsRulesWhateverTheOrderOfIds) {
  struct stackCase {
    const char* name;
    std::vector<EoiID> puts;
    std::vector<EoiID> kept;
  };
  const std::vector<stackCase> cases = {
      {"ascending", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"descending", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2}, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"an id again counts as a put", {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"one id only", {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, {5}},
      {"mixed", {4, 9, 1, 7, 7, 3, 12, 2, 8, 6, 5, 10}, {2, 3, 5, 6, 7, 8, 9, 10, 12}},
  };
  for (const auto& c : cases) {
    sse::EventsStack stack;
    for (EoiID id : c.puts) stack.Put(id, {"x svl(" + std::to_string(id) + ")"});
    std::vector<EoiID> kept;
    for (const auto& [id, events] : stack.GetEventsFrom(0)) {
      kept.push_back(id);
      EXPECT_EQ(events, Events{"x svl(" + std::to_string(id) + ")"}) << c.name;
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    auto after = stack.SharedFrom(c.kept[c.kept.size() / 2]);
    EXPECT_EQ(after.size(), c.kept.size() - c.kept.size() / 2 - 1) << c.name;
  }
}

// Frames are "data: ", the chosen events each behind the id, joined by the separator,
// then a blank line; long texts take the same form as short ones.
TEST_F(FanOut, FramesOfShortLongAndEscapedEvents) {
  const std::string sep = "\xC2\xA1|!";
  const std::string longText(700, 'q');
  const std::string otherLong(2000, 'w');
  struct frameCase {
    const char* name;
    Events batch;
    std::string frame;  // with "#" where the id stands
  };
  const std::vector<frameCase> cases = {
      {"one short event", {"x ply"}, "# x ply"},
      {"two short events", {"x rsq", "x ply"}, "# x rsq" + sep + "# x ply"},
      {"one long event", {"x atq(" + longText + ")"}, "# x atq(" + longText + ")"},
      {"long, short, long", {"x atq(" + longText + ")", "x ply", "x ptq(" + otherLong + ")"},
       "# x atq(" + longText + ")" + sep + "# x ply" + sep + "# x ptq(" + otherLong + ")"},
      {"line breaks and separators escaped, long and short",
       {"x inf(k) a\r\nb", "x atq(" + longText + "\n" + sep + longText + ")"},
       "# x inf(k) a  b" + sep + "# x atq(" + longText + " \\u00a1|!" + longText + ")"},
      {"events of other classes left out", {"x plg [\"a\"]", "x atq(" + otherLong + ")", "x sel [\"c\"]"},
       "# x atq(" + otherLong + ")"},
  };
  Start();
  auto player = Subscribe("d1", "p", "tp");
  auto channel = Channel("d1");
  for (const auto& c : cases) {
    const EoiID id = channel->LastEoiID();
    std::string expected = c.frame;
    for (size_t at = expected.find('#'); at != std::string::npos; at = expected.find('#', at))
      expected.replace(at, 1, std::to_string(id));
    channel->Dispatch(c.batch);
    EXPECT_EQ(player->Next(), expected) << c.name;
    // The same bytes when the batch reaches the channel through the registry.
    registry->SendEventsTo(gid + "-d1", {}, c.batch, com::Nanoseconds{0});
    timers.Wake();
    std::string again = c.frame;
    for (size_t at = again.find('#'); at != std::string::npos; at = again.find('#', at))
      again.replace(at, 1, std::to_string(id + 1));
    EXPECT_EQ(player->Next(), again) << c.name;
  }
}

TEST_F(FanOut, EveryChannelKeepsTheSameCopyOfABatch) {
  Start();
  std::vector<std::unique_ptr<SseClient>> players;
  for (const char* did : {"d1", "d2", "d3"}) players.push_back(Subscribe(did, "p", std::string("t") + did));
  const Events batch{"x atq(" + std::string(20 << 10, 'z') + ")"};
  registry->SendEventsTo("*", {}, batch, com::Nanoseconds{0});
  timers.Wake();
  for (auto& p : players) ASSERT_TRUE(p->Next());
  std::vector<sse::SharedEvents> held;
  for (const char* did : {"d1", "d2", "d3"}) {
    auto stored = Channel(did)->SharedStoredFrom(-2);
    ASSERT_EQ(stored.size(), 1u) << did;
    held.push_back(stored[0].second);
  }
  EXPECT_EQ(*held[0], batch);
  EXPECT_EQ(held[0], held[1]);
  EXPECT_EQ(held[0], held[2]);
  // A reconnection replays it as stored.
  auto back = Subscribe("d2", "p", "t-back", "-1");
  EXPECT_EQ(Channel("d2")->StoredEventsFrom(-2).begin()->second, batch);
}

// Which channels a target reaches: devices the account registry knows and the target
// selects, less the excluded ones; a channel of an unknown device is never reached.
TEST_F(FanOut, TargetsReachOnlyKnownSelectedLiveChannels) {
  Start();
  struct targetCase {
    std::string target;
    com::GidDidStrings excluded;
    std::set<std::string> reached;
  };
  const std::vector<targetCase> cases = {
      {"*", {}, {"d1", "d2"}},
      {"*", {gid + "-d2"}, {"d1"}},
      {gid + "-d1", {}, {"d1"}},
      {"d[23]$", {}, {"d2"}},
      {"d9", {}, {}},
      {"(", {}, {}},  // a pattern that does not compile selects nobody
  };
  // d1 and d2 are known and subscribed, d3 is known without a channel, d9 has a channel
  // but is no device of the registry.
  std::map<std::string, std::unique_ptr<SseClient>> subscribers;
  for (const char* did : {"d1", "d2", "d9"}) subscribers[did] = Subscribe(did, "p", std::string("t") + did);
  int round = 0;
  for (const auto& c : cases) {
    const std::string marker = "x svl(" + std::to_string(round++) + ")";
    registry->SendEventsTo(c.target, c.excluded, {marker}, com::Nanoseconds{0});
    timers.Wake();
    // Then a batch to each channel directly: whoever was not reached reads it first.
    for (auto& [did, client] : subscribers) Channel(did)->Dispatch({"x nxt"});
    std::set<std::string> reached;
    for (auto& [did, client] : subscribers) {
      auto first = client->Next();
      ASSERT_TRUE(first) << c.target << " " << did;
      if (first->ends_with(marker)) {
        reached.insert(did);
        auto next = client->Next();
        ASSERT_TRUE(next);
        EXPECT_TRUE(next->ends_with(" x nxt")) << *next;
      } else {
        EXPECT_TRUE(first->ends_with(" x nxt")) << *first;
      }
    }
    EXPECT_EQ(reached, c.reached) << c.target;
  }
}

// Sends to every device hand each channel to the thread that writes its subscriber: the
// channels of all threads read the same frames, numbered by their own channel, filtered
// by their subscriber's classes, in the order the batches were sent, and before what is
// dispatched to them after the sends.
TEST_F(FanOut, SendsToAllKeepEachChannelsNumberingClassesAndOrderOnEveryThread) {
  Start();
  auto coder = com::NewRandomCoder().first;
  std::vector<std::string> dids;
  for (int i = 0; i < 24; ++i) {
    com::Device d;
    d.Gid = gid;
    d.Did = "f" + std::to_string(i);
    d.Eid = "e1";
    ASSERT_FALSE(accounts.CommitDevice(d, coder));
    dids.push_back(d.Did);
  }
  // Every fourth device has a viewer only; the others a player.
  std::vector<std::unique_ptr<SseClient>> clients;
  std::vector<EoiID> firstIds;
  std::set<const void*> writers;
  for (size_t i = 0; i < dids.size(); ++i) {
    clients.push_back(Subscribe(dids[i], i % 4 == 3 ? "v" : "p", "t" + dids[i]));
    // A channel goes on from an id of its own.
    Channel(dids[i])->SetLastCoiId(EoiID(10 * i));
    firstIds.push_back(EoiID(10 * i));
    writers.insert(Channel(dids[i])->Writer());
  }
  EXPECT_GE(writers.size(), 2u) << "the subscribers should be spread over the I/O threads";
  registry->SendEventsTo("*", {}, {"x ply"}, com::Nanoseconds{0});
  registry->SendEventsTo("*", {}, {"x inf(k) a", "x nxt"}, com::Nanoseconds{0});
  registry->SendEventsTo("*", {}, {"x pse"}, com::Nanoseconds{0});
  timers.Wake();
  for (const auto& did : dids) Channel(did)->Dispatch({"x inf(k) end", "x rsq"});
  const std::string sep = "\xC2\xA1|!";
  for (size_t i = 0; i < dids.size(); ++i) {
    auto id = [&](EoiID k) { return std::to_string(firstIds[i] + k); };
    std::vector<std::string> expected;
    if (i % 4 == 3) {
      expected = {id(0) + " x inf(k) a", id(1) + " x inf(k) end"};
    } else {
      expected = {id(0) + " x ply", id(1) + " x inf(k) a" + sep + id(1) + " x nxt", id(2) + " x pse",
                  id(3) + " x inf(k) end" + sep + id(3) + " x rsq"};
    }
    std::vector<std::string> frames;
    for (size_t k = 0; k < expected.size(); ++k) {
      auto frame = clients[i]->Next();
      ASSERT_TRUE(frame) << dids[i] << " frame " << k;
      frames.push_back(*frame);
    }
    EXPECT_EQ(frames, expected) << dids[i];
    EXPECT_FALSE(clients[i]->Next(50ms)) << dids[i];
    // The sent batches are stored under the ids they were written with; none for a
    // batch that its only subscriber filtered out entirely.
    std::vector<EoiID> stored;
    for (const auto& [at, events] : Channel(dids[i])->StoredEventsFrom(-2)) stored.push_back(at);
    std::vector<EoiID> storedExpected = i % 4 == 3 ? std::vector<EoiID>{firstIds[i], firstIds[i] + 1}
                                                   : std::vector<EoiID>{firstIds[i], firstIds[i] + 1, firstIds[i] + 2,
                                                                        firstIds[i] + 3};
    EXPECT_EQ(stored, storedExpected) << dids[i];
  }
}

}  // namespace
}  // namespace zelvoh::channel::testing
