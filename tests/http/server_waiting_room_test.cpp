// Connections that wait at the connection cap: the one idle longest of those that stall or
// trickle closes for a client held back; a head in its first second, a body that keeps its
// pace and a busy one never do, whatever the open-file limit lets the connections hold; and
// request heads in flight keep to the process's head budget.
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/body_memory.h"
#include "http/server_refusals.h"
#include "http/support.h"
#include "http/waiting_room.h"

namespace zelvoh::http::testing {
namespace {

using namespace std::chrono_literals;

// The connection cap lowered to `cap` while the test runs, by the connections' memory
// rather than the open-file limit: this process's other descriptors (the clients' own
// sockets, what earlier tests left to close) would count against that.
struct CapLowered {
  explicit CapLowered(size_t cap) {
    SetConnectionMemory(cap * kConnectionRoom);
    ok = ConnectionCap() == cap;
  }
  ~CapLowered() { SetConnectionMemory(kDefaultConnectionMemory); }
  bool ok = false;
};

// True once the server has closed the connection (within `wait`); false while it stays
// open with nothing to read.
bool ClosedByServer(RawConnection& c, std::chrono::milliseconds wait) {
  pollfd p{c.Fd(), POLLIN, 0};
  if (::poll(&p, 1, int(wait.count())) <= 0) return false;
  char byte;
  return ::recv(c.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// True while the server has neither answered nor closed the connection.
bool NothingCame(RawConnection& c) {
  pollfd p{c.Fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

const std::string kGet = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";

// A body that comes from its own thread, `piece` bytes every `every` (by default about
// 2 KB a second, as a slow honest client sends), until it ends.
class PacedBody {
 public:
  PacedBody(uint16_t port, size_t length, size_t piece = 128, std::chrono::milliseconds every = 62ms)
      : connection(port), length_(length) {
    connection.Send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
    sender_ = std::thread([this, piece, every] {
      const std::string bytes(piece, 't');
      while (!ending_ && sent_ + piece < length_) {
        if (::send(connection.Fd(), bytes.data(), piece, MSG_NOSIGNAL) != ssize_t(piece)) return;
        sent_ += piece;
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~PacedBody() { stop(); }
  // Sends the rest of the body at once.
  void End() {
    if (stop()) connection.Send(std::string(length_ - sent_, 't'));
  }
  RawConnection connection;

 private:
  const size_t length_;
  std::atomic<size_t> sent_{0};
  std::atomic<bool> ending_{false};
  std::thread sender_;
  // False when it had stopped already.
  bool stop() {
    if (ending_.exchange(true)) return false;
    sender_.join();
    return true;
  }
};

// A connection that asked once and was answered: it waits for its next request now.
std::unique_ptr<RawConnection> Answered(uint16_t port) {
  auto c = std::make_unique<RawConnection>(port);
  c->Send(kGet);
  EXPECT_NE(c->ReadUntil("ok").find("200 OK"), std::string::npos);
  return c;
}

// A server that answers "ok", or "posted" and the body, with the connection cap at kCap.
constexpr size_t kCap = 10;
struct ServedAtTheCap {
  ServedAtTheCap() {
    // Each loop has served once: what the tests time is from when a connection is accepted,
    // not from when its loop first got going.
    for (int i = 0; i < 4; ++i) {
      RawConnection c(server.Port());
      c.Send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      c.Closed();
    }
  }
  RunningServer server{[](ResponseWriter& w, Request& r) {
    w.Write(r.Method == "POST" ? "posted " + std::string(r.Body()) : "ok");
  }, {}, 2};
  CapLowered lowered{kCap};
};

TEST(ServerWaitingRoom, AtTheCapTheLongestIdleConnectionClosesForEachClientWaitingAndABusyOneStays) {
  ServedAtTheCap at;
  ASSERT_TRUE(at.lowered.ok);
  RunningServer& server = at.server;
  // The oldest connection is busy: its body keeps coming.
  PacedBody busy(server.Port(), 100000);
  // A head stalled half-way is idle from when its connection began to wait, and may give
  // way once it has been a second.
  RawConnection stalled(server.Port());
  stalled.Send("GET /x HTTP/1.1\r\nHo");
  const auto stalledFrom = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(20ms);
  std::vector<std::unique_ptr<RawConnection>> idle;
  while (idle.size() + 2 < kCap) {
    idle.push_back(Answered(server.Port()));
    std::this_thread::sleep_for(5ms);  // their waits begin in this order
  }
  std::this_thread::sleep_until(stalledFrom + kIdleBeforeGivingWay + 100ms);
  // The cap is full: each newcomer is answered, and the one idle longest closes for it,
  // the head part-way told so.
  auto first = Answered(server.Port());
  const std::string told = stalled.ReadUntil("\r\n\r\n");
  EXPECT_EQ(told.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << told;
  EXPECT_TRUE(stalled.Closed());
  EXPECT_FALSE(ClosedByServer(*idle[0], 100ms));
  auto second = Answered(server.Port());
  EXPECT_TRUE(ClosedByServer(*idle[0], 5s));
  EXPECT_FALSE(ClosedByServer(*idle[1], 100ms));
  auto third = Answered(server.Port());
  EXPECT_TRUE(ClosedByServer(*idle[1], 5s));
  for (size_t i = 2; i < idle.size(); ++i) EXPECT_FALSE(ClosedByServer(*idle[i], 0ms)) << "connection " << i;
  // The busy one was passed over each time, and ends its exchange.
  EXPECT_FALSE(ClosedByServer(busy.connection, 0ms));
  busy.End();
  const std::string posted = "posted " + std::string(100000, 't');
  EXPECT_NE(busy.connection.ReadUntil(posted).find(posted), std::string::npos);
  // One that asked again is among the newest waiting now: the older ones go before it.
  idle[2]->Send(kGet);
  EXPECT_NE(idle[2]->ReadUntil("ok").find("200 OK"), std::string::npos);
  auto fourth = Answered(server.Port());
  EXPECT_TRUE(ClosedByServer(*idle[3], 5s));
  EXPECT_FALSE(ClosedByServer(*idle[2], 100ms));
  // One whose next head has begun to come waits in a head from then: in its first second
  // it stays, though it was idle longest, and its request is read.
  idle[4]->Send("GET /x HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(50ms);
  auto fifth = Answered(server.Port());
  EXPECT_FALSE(ClosedByServer(*idle[4], 0ms));
  idle[4]->Send("st: a\r\n\r\n");
  EXPECT_NE(idle[4]->ReadUntil("ok").find("200 OK"), std::string::npos);
}

const std::string kStalledBody = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\ns";

TEST(ServerWaitingRoom, AtTheCapABodyThatStalledGivesWayWith408AndOneStillComingStays) {
  ServedAtTheCap at;
  ASSERT_TRUE(at.lowered.ok);
  RunningServer& server = at.server;
  // No read time-out: only the cap ends a body here.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  const uint64_t before = BodyMemoryHeld();
  while (stalled.size() + 1 < kCap) {
    stalled.push_back(std::make_unique<RawConnection>(server.Port()));
    stalled.back()->Send(kStalledBody);
    if (stalled.size() == 1) std::this_thread::sleep_for(300ms);  // the first stalls longest
  }
  // Every body has begun (each holds room for all it declared): none is a head any more.
  for (int i = 0; i < 500 && BodyMemoryHeld() < before + (kCap - 1) * 100; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(BodyMemoryHeld(), before + (kCap - 1) * 100);
  // The last one keeps coming.
  PacedBody coming(server.Port(), 100000);
  // The cap is full of bodies: a newcomer is answered once one has stalled a second, the
  // one stalled longest, whose client is told so.
  auto first = Answered(server.Port());
  const std::string told = stalled[0]->ReadUntil("\r\n\r\n");
  EXPECT_EQ(told.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << told;
  EXPECT_TRUE(stalled[0]->Closed());
  // The others have not stalled a second yet: the next newcomer has the idle one close.
  auto second = Answered(server.Port());
  EXPECT_TRUE(ClosedByServer(*first, 5s));
  // Once they have, one of them gives way before the idle one that waited less.
  std::this_thread::sleep_for(500ms);
  auto third = Answered(server.Port());
  EXPECT_FALSE(ClosedByServer(*second, 0ms));
  size_t gaveWay = 0;
  std::vector<bool> told408(stalled.size(), false);
  for (size_t i = 1; i < stalled.size(); ++i) {
    told408[i] = stalled[i]->ReadFor(200ms).rfind("HTTP/1.1 408 Request Timeout\r\n", 0) == 0;
    gaveWay += told408[i];
  }
  EXPECT_EQ(gaveWay, 1u);
  // The body still coming was passed over; it ends, and so does a stalled one that stayed.
  EXPECT_FALSE(ClosedByServer(coming.connection, 0ms));
  coming.End();
  const std::string posted = "posted " + std::string(100000, 't');
  EXPECT_NE(coming.connection.ReadUntil(posted).find(posted), std::string::npos);
  const size_t stayed = told408[1] ? 2 : 1;
  stalled[stayed]->Send(std::string(99, 's'));
  const std::string rest = stalled[stayed]->ReadUntil("posted " + std::string(100, 's'));
  EXPECT_NE(rest.find("200 OK"), std::string::npos) << rest;
}

TEST(ServerWaitingRoom, WhichWaitingConnectionsMayGiveWayAndWhichFirst) {
  const WaitClock::time_point now = WaitClock::time_point() + std::chrono::hours(1);
  auto ago = [&](std::chrono::milliseconds d) { return now - d; };
  struct Row {
    std::string name;
    WaitState wait;
    bool may;
  };
  const Row rows[] = {
      {"kept alive, just answered", {WaitKind::KeptAlive, now}, true},
      {"kept alive for 5 s", {WaitKind::KeptAlive, ago(5000ms)}, true},
      {"a head in its first second", {WaitKind::Head, ago(900ms)}, false},
      {"a head past its first second", {WaitKind::Head, ago(1500ms)}, true},
      {"a body trickling within its grace", {WaitKind::Body, ago(300ms), ago(1500ms), 4}, false},
      {"a body trickling past its grace", {WaitKind::Body, ago(400ms), ago(3000ms), 6}, true},
      {"a body keeping 2 KB a second", {WaitKind::Body, ago(100ms), ago(30000ms), 61440}, false},
      {"a body just below the least rate", {WaitKind::Body, ago(50ms), ago(11000ms), kLeastBodyRate * 10 - 1}, true},
      {"a body at the least rate", {WaitKind::Body, ago(50ms), ago(11000ms), kLeastBodyRate * 10 + 1}, false},
      {"a body that came fast and stalled", {WaitKind::Body, ago(1200ms), ago(5000ms), 10 << 20}, true},
      {"a body that came fast, paused under a second", {WaitKind::Body, ago(800ms), ago(5000ms), 10 << 20}, false},
      {"a body that stalled within its grace", {WaitKind::Body, ago(1100ms), ago(1200ms), 100}, true},
      {"a body of more bytes than a year pays for", {WaitKind::Body, ago(100ms), ago(10000ms), UINT64_MAX}, false},
  };
  std::vector<std::pair<WaitClock::time_point, std::string>> giving;
  for (const Row& row : rows) {
    const auto since = IdleSince(row.wait);
    EXPECT_EQ(MayGiveWay(row.wait.kind, since, now), row.may) << row.name;
    if (row.may) giving.emplace_back(since, row.name);
  }
  // Those that may give way go the one idle longest first.
  std::sort(giving.begin(), giving.end());
  std::vector<std::string> order;
  for (const auto& [since, name] : giving) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"kept alive for 5 s", "a body trickling past its grace",
                                             "a head past its first second", "a body that came fast and stalled",
                                             "a body that stalled within its grace", "a body just below the least rate",
                                             "kept alive, just answered"}));
}

TEST(ServerWaitingRoom, AtTheCapATricklingBodyGivesWayAndNeitherAYoungHeadNorABodyKeepingItsPaceDoes) {
  ServedAtTheCap at;
  ASSERT_TRUE(at.lowered.ok);
  RunningServer& server = at.server;
  // A body at about 2 KB a second, and one at a byte every 200 ms, both past their grace.
  PacedBody keepsPace(server.Port(), 100000);
  PacedBody trickles(server.Port(), 1000, 1, 200ms);
  std::this_thread::sleep_for(kBodyGrace + 200ms);
  // The rest of the cap: new connections whose heads are still coming.
  const std::string partHead = "GET /x HTTP/1.1\r\nHo";
  const std::string whole = "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> heads;
  while (heads.size() + 2 < kCap) {
    heads.push_back(std::make_unique<RawConnection>(server.Port()));
    heads.back()->Send(partHead);
  }
  // A newcomer sent whole: the trickling body gives way to it, told so.
  RawConnection newcomer(server.Port());
  newcomer.Send(whole);
  EXPECT_NE(newcomer.ReadUntil("ok").find("200 OK"), std::string::npos);
  const std::string told = trickles.connection.ReadUntil("\r\n\r\n");
  EXPECT_EQ(told.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << told;
  for (size_t i = 0; i < heads.size(); ++i) EXPECT_TRUE(NothingCame(*heads[i])) << "head " << i;
  // The cap full again, of the body and heads in their first second: the next newcomer
  // waits until the first head has been a second, which then gives way, told so.
  heads.push_back(std::make_unique<RawConnection>(server.Port()));
  heads.back()->Send(partHead);
  const auto headsFrom = std::chrono::steady_clock::now();
  RawConnection waits(server.Port());
  waits.Send(whole);
  const auto young = headsFrom + kIdleBeforeGivingWay - 300ms - std::chrono::steady_clock::now();
  if (young > 100ms) {
    EXPECT_EQ(waits.ReadFor(std::chrono::duration_cast<std::chrono::milliseconds>(young)), "");
  }
  EXPECT_NE(waits.ReadUntil("ok").find("200 OK"), std::string::npos);
  size_t gaveWay = 0;
  for (auto& head : heads) {
    gaveWay += head->ReadFor(100ms).rfind("HTTP/1.1 408 Request Timeout\r\n", 0) == 0;
  }
  EXPECT_EQ(gaveWay, 1u);
  // The body that kept its pace stayed, and ends.
  EXPECT_TRUE(NothingCame(keepsPace.connection));
  keepsPace.End();
  const std::string posted = "posted " + std::string(100000, 't');
  EXPECT_NE(keepsPace.connection.ReadUntil(posted).find(posted), std::string::npos);
}

// The open-file limit raised as far as the process may, and the connections' memory
// ceiling set, while the test runs.
struct FilesRaised {
  FilesRaised() {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit raised = saved;
    raised.rlim_cur = std::min<rlim_t>(saved.rlim_max, rlim_t(1) << 20);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = size_t(raised.rlim_cur);
  }
  ~FilesRaised() {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    SetConnectionMemory(kDefaultConnectionMemory);
  }
  rlimit saved{};
  size_t limit = 0;
};

TEST(ServerWaitingRoom, TheConnectionsKeepToTheirMemoryCeilingWhateverTheOpenFileLimit) {
  RunningServer server([](ResponseWriter& w, Request&) { w.Write("ok"); }, {}, 2);
  FilesRaised raised;
  constexpr size_t kWithinCeiling = size_t(kDefaultConnectionMemory / kConnectionRoom);
  EXPECT_LE(ConnectionCap(), kWithinCeiling);
  if (raised.limit > kWithinCeiling + 64) {
    EXPECT_EQ(ConnectionCap(), kWithinCeiling);
  }
  // With room for ten connections, ten are all that are held, however many descriptors
  // are left: the eleventh has the one idle longest closed for it.
  SetConnectionMemory(10 * kConnectionRoom);
  ASSERT_EQ(ConnectionCap(), 10u);
  std::vector<std::unique_ptr<RawConnection>> idle;
  while (idle.size() < 10) {
    idle.push_back(Answered(server.Port()));
    std::this_thread::sleep_for(5ms);
  }
  auto eleventh = Answered(server.Port());
  EXPECT_TRUE(ClosedByServer(*idle[0], 5s));
  for (size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(ClosedByServer(*idle[i], 0ms)) << "connection " << i;
}

// The head budget lowered, while the test runs.
struct HeadBudgetLowered {
  explicit HeadBudgetLowered(uint64_t bytes) { SetHeadMemoryBudget(bytes); }
  ~HeadBudgetLowered() { SetHeadMemoryBudget(kDefaultHeadMemory); }
};

bool HeldReaches(uint64_t bytes) {
  for (int i = 0; i < 500; ++i) {
    if (HeadMemoryHeld() >= bytes) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The server's refusals as its slot is told of them.
struct WaitingRoomRefusals : ServerRefusals {
  WaitingRoomRefusals() { SetSharedServerRefusals(this); }
  ~WaitingRoomRefusals() override { SetSharedServerRefusals(nullptr); }
  void Refused(std::string_view what, std::string_view address, const Request* request,
               std::string_view line) override {
    std::lock_guard lock(mu);
    told.push_back(std::string(what) + "|" + std::string(address) + "|" + (request ? "request" : "none") + "|" +
                   std::string(line));
  }
  std::vector<std::string> Told() {
    std::lock_guard lock(mu);
    return told;
  }
  std::mutex mu;
  std::vector<std::string> told;
};

TEST(ServerWaitingRoom, HeadsInFlightKeepToTheHeadBudgetAndAHeadWithoutRoomIs503) {
  RunningServer server([](ResponseWriter& w, Request& r) { w.Write("ok " + r.Header.Get("X-Long").substr(0, 3)); });
  HeadBudgetLowered budget(64 << 10);
  WaitingRoomRefusals refusals;
  const uint64_t before = HeadMemoryHeld();
  const std::string head = "GET /x HTTP/1.1\r\nHost: a\r\nX-Long: ";
  const std::string long1(60 << 10, 'a');
  // One head of 60 KiB grows its room to 64 KiB: most of the budget.
  RawConnection large(server.Port());
  large.Send(head + long1);
  ASSERT_TRUE(HeldReaches(before + (62 << 10)));
  // Another that grows finds no room left: 503, and the connection closes.
  RawConnection refused(server.Port());
  refused.Send(head + std::string(8 << 10, 'b'));
  const std::string answer = refused.ReadUntil("\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(refused.Closed());
  // Told to the slot by the client's address alone, before any request was read.
  EXPECT_EQ(refusals.Told(), std::vector<std::string>{"no memory left for a request head|127.0.0.1|none|"
                                                      "http: no memory left for a request head from 127.0.0.1"});
  // A small head needs no more than the room every connection keeps: answered meanwhile.
  RawConnection small(server.Port());
  small.Send(kGet);
  EXPECT_NE(small.ReadUntil("ok").find("200 OK"), std::string::npos);
  // The large head ends and is answered; its room goes back to the budget once answered.
  large.Send("\r\n\r\n");
  EXPECT_NE(large.ReadUntil("ok aaa").find("200 OK"), std::string::npos);
  for (int i = 0; i < 500 && HeadMemoryHeld() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(HeadMemoryHeld(), before);
  // With the room back, a head as large is read whole.
  RawConnection again(server.Port());
  again.Send(head + std::string(60 << 10, 'c') + "\r\n\r\n");
  EXPECT_NE(again.ReadUntil("ok ccc").find("200 OK"), std::string::npos);
}

}  // namespace
}  // namespace zelvoh::http::testing
