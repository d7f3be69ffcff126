// Request bodies held in memory while they arrive share one budget for the process:
// stalled senders hold no more than it, a body that finds no room is refused with 503
// (read as an answer, not a reset), requests without a body are answered meanwhile, and
// what a body held comes back when its exchange ends.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/body_memory.h"
#include "http/router.h"
#include "support.h"

namespace zelvoh::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RunningServer;

// The budget lowered while it lives.
struct SmallBodyBudget {
  explicit SmallBodyBudget(uint64_t bytes) : saved(BodyMemoryBudget()) { SetBodyMemoryBudget(bytes); }
  ~SmallBodyBudget() { SetBodyMemoryBudget(saved); }
  uint64_t saved;
};

template <typename F>
bool Within(std::chrono::milliseconds wait, F condition) {
  for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

std::string Head(size_t length) {
  return "PUT /member HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(BodyMemory, HoldsGiveBackWhatTheyTookAndNeverPassTheBudget) {
  SmallBodyBudget budget(1000);
  const uint64_t before = BodyMemoryHeld();
  {
    BodyMemoryHold a, b;
    EXPECT_TRUE(a.Grow(600));
    EXPECT_FALSE(b.Grow(401 + before));
    EXPECT_EQ(b.Held(), 0u);
    EXPECT_TRUE(b.Grow(400 - before));
    EXPECT_FALSE(a.Grow(1));
    BodyMemoryHold moved = std::move(a);
    EXPECT_EQ(a.Held(), 0u);
    EXPECT_EQ(BodyMemoryHeld(), 1000u);
    moved.Release();
    EXPECT_TRUE(a.Grow(600));
  }
  EXPECT_EQ(BodyMemoryHeld(), before);
}

TEST(BodyMemory, AMembersShareIsOfWhatTheOthersLeaveSoOneHoldingNothingFindsRoom) {
  constexpr uint64_t kBudget = 1 << 20;
  SmallBodyBudget budget(kBudget);
  ASSERT_EQ(BodyMemoryHeld(), 0u);
  // Four members take all they may, as bodies grow, 4 KiB at a time.
  std::vector<BodyMemoryHold> holds;
  uint64_t others = 0;
  for (const char* member : {"g-a", "g-b", "g-c", "g-d"}) {
    holds.push_back(BodyMemoryHold::ForMember(member));
    while (holds.back().Grow(4096)) {
    }
    // A share of what the ones before left, not of the whole.
    EXPECT_EQ(holds.back().Held(), (kBudget - others) / kMemberShareOfBodyMemory / 4096 * 4096) << member;
    others += holds.back().Held();
  }
  EXPECT_EQ(BodyMemoryHeld(), others);
  // A member that holds its share gets no more, in any of its bodies.
  EXPECT_FALSE(BodyMemoryHold::ForMember("g-a").Grow(4096));
  // One that holds nothing finds room.
  BodyMemoryHold fifth = BodyMemoryHold::ForMember("g-e");
  EXPECT_TRUE(fifth.Grow(64 << 10));
  // What a member gives back is room again.
  holds.front().Release();
  BodyMemoryHold again = BodyMemoryHold::ForMember("g-a");
  EXPECT_TRUE(again.Grow(4096));
  holds.clear();
  fifth.Release();
  again.Release();
  EXPECT_EQ(BodyMemoryHeld(), 0u);
}

// The small pool lowered while it lives.
struct SmallUnadmittedPool {
  explicit SmallUnadmittedPool(uint64_t bytes) { SetUnadmittedBodyMemoryBudget(bytes); }
  ~SmallUnadmittedPool() { SetUnadmittedBodyMemoryBudget(kDefaultUnadmittedBodyMemory); }
};

TEST(BodyMemory, InTheSmallPoolTheBodyWhoseBytesCameLongestAgoGivesWayWhateverItsAge) {
  SmallUnadmittedPool pool(300);
  std::vector<int> evicted;
  auto body = [&](int n) { return BodyMemoryHold::Unadmitted([&evicted, n] { evicted.push_back(n); }); };
  // The clock moves between steps, so that their order is the order of their bytes.
  auto step = [] { std::this_thread::sleep_for(2ms); };
  BodyMemoryHold a = body(0), b = body(1), c = body(2);
  ASSERT_TRUE(a.Grow(100));
  step();
  ASSERT_TRUE(b.Grow(100));
  step();
  ASSERT_TRUE(c.Grow(100));
  step();
  a.Progressed();  // a's bytes came last: b stalled longest
  step();
  // The pool is full of bodies a few milliseconds old: one that grows is taken at once.
  BodyMemoryHold d = body(3);
  EXPECT_TRUE(d.Grow(100));
  EXPECT_EQ(evicted, std::vector<int>{1});
  EXPECT_EQ(b.Held(), 0u);
  EXPECT_FALSE(b.Grow(1));  // given way: it grows no more
  // A whole body never gives way; of the others, a stalled before d grew.
  c.Settle();
  step();
  BodyMemoryHold e = body(4);
  EXPECT_TRUE(e.Grow(100));
  EXPECT_EQ(evicted, (std::vector<int>{1, 0}));
  // When all that may give way would not make room, none gives way.
  BodyMemoryHold f = body(5);
  EXPECT_FALSE(f.Grow(201));
  EXPECT_EQ(evicted, (std::vector<int>{1, 0}));
  EXPECT_EQ(UnadmittedBodyMemoryHeld(), 300u);
  EXPECT_TRUE(f.Grow(200));
  EXPECT_EQ(evicted, (std::vector<int>{1, 0, 3, 4}));
}

TEST(BodyMemory, StalledBodiesKeepToTheBudgetAndOthersAreStillAnswered) {
  constexpr uint64_t kBudget = 256 << 10;
  SmallBodyBudget budget(kBudget);
  RunningServer server([](ResponseWriter& w, Request& r) { w.Write("got " + std::to_string(r.Body().size())); });
  // Two senders stall short of the end of bodies of 120000 bytes: the room their bodies
  // took as they came (at most what they declared) fills most of the budget.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server.Port()));
    stalled.back()->Send(Head(120000) + std::string(100000, 's'));
  }
  ASSERT_TRUE(Within(5s, [] { return BodyMemoryHeld() == 240000; })) << BodyMemoryHeld();

  // A third body finds no room, while its client is still sending: it reads the refusal.
  RawConnection refused(server.Port());
  refused.Send(Head(300000));
  std::thread sender([&] {
    std::string part(30000, 'r');
    for (int i = 0; i < 10; ++i) {
      if (::send(refused.Fd(), part.data(), part.size(), MSG_NOSIGNAL) != ssize_t(part.size())) return;
    }
  });
  std::string answer = refused.ReadUntil("\r\n\r\n");
  sender.join();
  EXPECT_EQ(answer.substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n") << answer;
  EXPECT_LE(BodyMemoryHeld(), kBudget);

  // A request without a body is answered meanwhile.
  auto [read, err] = Perform(testing::Req("GET", server.Url("/member")));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(read.Body, "got 0");

  // A stalled sender that goes gives its room back: a body is taken again. (The two
  // stalled bodies alone leave less than 50000 bytes: the wait is for the release.)
  constexpr uint64_t kNext = 50000;
  stalled.front()->Close();
  ASSERT_TRUE(Within(5s, [] { return BodyMemoryHeld() + kNext <= kBudget; })) << BodyMemoryHeld();
  auto [write, writeErr] = Perform(testing::Req("PUT", server.Url("/member"), std::string(kNext, 'w')));
  ASSERT_FALSE(writeErr) << writeErr.Text();
  EXPECT_EQ(write.Status, 200);
  EXPECT_EQ(write.Body, "got 50000");
  stalled.clear();
  EXPECT_TRUE(Within(5s, [] { return BodyMemoryHeld() == 0; })) << BodyMemoryHeld();
}

}  // namespace
}  // namespace zelvoh::http
