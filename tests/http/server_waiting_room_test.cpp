// Connections that wait at the connection cap: the one idle longest of those that stall or
// trickle closes for a client held back; a head in its first second, a body that keeps its
// pace and a busy one never do, whatever the open-file limit lets the connections hold; and
// request heads in flight keep to the process's head budget.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/request.h"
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

// Waits until `count` connections of the process are listed as waiting in that way: what a
// test orders by is then what the server saw, whatever the machine's pace.
bool ListedWaiting(WaitKind kind, size_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (WaitsListed(kind) == count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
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
  ASSERT_TRUE(ListedWaiting(WaitKind::Head, 1));
  const auto stalledFrom = std::chrono::steady_clock::now();  // it waits since before
  std::vector<std::unique_ptr<RawConnection>> idle;
  while (idle.size() + 2 < kCap) {
    idle.push_back(Answered(server.Port()));
    // Their waits begin in this order: each is listed before the next one asks.
    ASSERT_TRUE(ListedWaiting(WaitKind::KeptAlive, idle.size()));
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
  ASSERT_TRUE(ListedWaiting(WaitKind::Head, 1));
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
  // No read time-out: only the cap ends a body here. Each body has begun (listed as one)
  // before the next one's head comes: they are behind their pace in this order.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  while (stalled.size() + 1 < kCap) {
    stalled.push_back(std::make_unique<RawConnection>(server.Port()));
    stalled.back()->Send(kStalledBody);
    ASSERT_TRUE(ListedWaiting(WaitKind::Body, stalled.size()));
  }
  // The last one keeps coming.
  PacedBody coming(server.Port(), 100000);
  // The cap is full of bodies: a newcomer is let in once one is behind its pace (its grace
  // over), the one furthest behind, whose client is told so. The newcomer's own body keeps
  // its pace, and its room.
  PacedBody first(server.Port(), 100000);
  const std::string told = stalled[0]->ReadUntil("\r\n\r\n");
  EXPECT_EQ(told.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << told;
  EXPECT_TRUE(stalled[0]->Closed());
  stalled[0]->Close();
  // The next newcomer has the next one close, and that one only.
  RawConnection second(server.Port());
  second.Send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(second.ReadUntil("ok").find("200 OK"), std::string::npos);
  const std::string next = stalled[1]->ReadUntil("\r\n\r\n");
  EXPECT_EQ(next.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << next;
  for (size_t i = 2; i < stalled.size(); ++i) EXPECT_TRUE(NothingCame(*stalled[i])) << "body " << i;
  // The body still coming was passed over; it ends, and so does a stalled one that stayed.
  const std::string posted = "posted " + std::string(100000, 't');
  for (PacedBody* body : {&coming, &first}) {
    EXPECT_FALSE(ClosedByServer(body->connection, 0ms));
    body->End();
    EXPECT_NE(body->connection.ReadUntil(posted).find(posted), std::string::npos);
  }
  stalled[2]->Send(std::string(99, 's'));
  const std::string rest = stalled[2]->ReadUntil("posted " + std::string(100, 's'));
  EXPECT_NE(rest.find("200 OK"), std::string::npos) << rest;
}

// A body's pieces: how many bytes came how long after its head.
using Pieces = std::vector<std::pair<std::chrono::milliseconds, uint64_t>>;

// `bytes` every `period`, from `from` until `until`.
Pieces Every(std::chrono::milliseconds period, uint64_t bytes, std::chrono::milliseconds until,
             std::chrono::milliseconds from = 0ms) {
  Pieces pieces;
  for (auto at = from; at <= until; at += period) pieces.emplace_back(at, bytes);
  return pieces;
}

Pieces Then(Pieces first, const Pieces& next) {
  first.insert(first.end(), next.begin(), next.end());
  return first;
}

const WaitClock::time_point kHead = WaitClock::time_point() + std::chrono::hours(1);

// The pace of a body whose head came at kHead, once the pieces up to `at` came.
BodyPace PaceAt(const Pieces& pieces, std::chrono::milliseconds at) {
  BodyPace pace = BodyPace::From(kHead);
  for (const auto& [when, bytes] : pieces) {
    if (when <= at) pace.Brought(bytes, kHead + when);
  }
  return pace;
}

// The first instant (looked at every 10 ms, up to `until`) the body, judged on `window`,
// may give way at; -1 ms when it never may.
std::chrono::milliseconds FirstGivingWay(const Pieces& pieces, std::chrono::milliseconds until,
                                         WaitClock::duration window = kPaceWindow) {
  BodyPace pace = BodyPace::From(kHead, window);
  size_t next = 0;
  for (auto at = 0ms; at <= until; at += 10ms) {
    for (; next < pieces.size() && pieces[next].first <= at; ++next) pace.Brought(pieces[next].second, kHead + pieces[next].first);
    const WaitState wait{WaitKind::Body, kHead + at, pace};
    if (MayGiveWay(WaitKind::Body, IdleSince(wait), kHead + at)) {
      EXPECT_TRUE(pace.Behind(kHead + at));
      return at;
    }
  }
  return -1ms;
}

TEST(ServerWaitingRoom, ABodyIsJudgedOnItsRecentPaceNotOnWhatItSentSinceItsHead) {
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(kPaceWindow);
  const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(kBodyGrace);
  struct Row {
    std::string name;
    Pieces pieces;
    // When it first may give way: never (-1 ms), or within [from, to].
    std::chrono::milliseconds from, to;
  };
  const Row rows[] = {
      // What keeps the least rate over its window stays through pauses of a second or two.
      {"4 KiB every 2 s", Every(2000ms, 4096, 60000ms), -1ms, -1ms},
      {"1 KiB every 1.2 s", Every(1200ms, 1024, 60000ms), -1ms, -1ms},
      {"2 KiB every 1 s", Every(1000ms, 2048, 60000ms), -1ms, -1ms},
      {"2 KB a second in pieces of 128 bytes", Every(62ms, 128, 60000ms), -1ms, -1ms},
      {"the least rate to the byte, each second", Every(1000ms, kLeastBodyRate, 60000ms), -1ms, -1ms},
      {"2 KB a second with pauses of 2 s", Then(Then(Every(100ms, 200, 10000ms), Every(100ms, 200, 22000ms, 12000ms)),
                                                 Every(100ms, 200, 60000ms, 24000ms)),
       -1ms, -1ms},
      // One that sends much at once and then trickles gives way once its window is over:
      // 1.1 MiB would pay for 2,200 s since its head.
      {"1.1 MiB at once, then a byte every 0.7 s", Then({{0ms, 1100 << 10}}, Every(700ms, 1, 60000ms, 700ms)),
       window, window + 1500ms},
      {"1.1 MiB after 1 s, then a byte every 0.5 s", Then({{1000ms, 1100 << 10}}, Every(500ms, 1, 60000ms, 1500ms)),
       1000ms + window, 1000ms + window + 1500ms},
      {"4 KiB at once, then nothing", {{0ms, 4096}}, window, window + 1500ms},
      // One that trickles or stalls from the start gives way as its grace ends.
      {"a byte every 0.5 s", Every(500ms, 1, 60000ms), grace, grace + 100ms},
      {"nothing after its head", {}, grace, grace},
      // Below the least rate over its window, whatever it sent long before.
      {"2 KB a second for 20 s, then 300 bytes a second", Then(Every(100ms, 200, 20000ms), Every(1000ms, 300, 60000ms, 21000ms)),
       20000ms + window, 20000ms + window + 8000ms},
      {"just below the least rate", Every(1000ms, kLeastBodyRate - 50, 60000ms), 5000ms, 30000ms},
      {"more bytes than any window", {{0ms, UINT64_MAX}}, window, window + 1500ms},
  };
  for (const Row& row : rows) {
    const auto at = FirstGivingWay(row.pieces, 60000ms);
    if (row.from < 0ms) {
      EXPECT_EQ(at, -1ms) << row.name;
    } else {
      EXPECT_GE(at, row.from) << row.name;
      EXPECT_LE(at, row.to) << row.name;
    }
  }
  // One that was slow and then keeps the rate is past its arrears within a second.
  const Pieces sped = Then(Every(1000ms, 100, 20000ms), Every(100ms, 200, 40000ms, 20100ms));
  EXPECT_TRUE(PaceAt(sped, 20000ms).Behind(kHead + 20000ms));
  for (auto at = 21000ms; at <= 40000ms; at += 10ms) {
    ASSERT_FALSE(PaceAt(sped, at).Behind(kHead + at)) << at.count() << " ms";
  }
}

// Below the cap a body spooled to disk is judged on a longer window: an honest link's pause
// of 10 s, or pieces seconds apart, keep it; one that trickles from its head, or trickles
// after much at once, still ends within a minute.
TEST(ServerWaitingRoom, BelowTheCapASpooledBodyIsJudgedOnALongerWindow) {
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(kSpooledPaceWindow);
  const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(kBodyGrace);
  struct Row {
    std::string name;
    Pieces pieces;
    std::chrono::milliseconds from, to;  // never (-1 ms), or within [from, to]
  };
  const Row rows[] = {
      {"1 MiB a second, one stall of 10 s after 8 MiB",
       Then(Every(100ms, 100 << 10, 8000ms), Every(100ms, 100 << 10, 120000ms, 18000ms)), -1ms, -1ms},
      {"1 MiB at once, then 8 KiB every 2.5 s", Then({{0ms, 1 << 20}}, Every(2500ms, 8 << 10, 120000ms, 2500ms)), -1ms,
       -1ms},
      {"64 KiB every 2.5 s", Every(2500ms, 64 << 10, 120000ms), -1ms, -1ms},
      {"8 KiB every 3 s", Every(3000ms, 8 << 10, 120000ms), -1ms, -1ms},
      {"a byte every 12 s", Every(12000ms, 1, 120000ms), grace, grace + 100ms},
      {"1.1 MiB at once, then a byte every 12 s", Then({{0ms, 1100 << 10}}, Every(12000ms, 1, 120000ms, 12000ms)),
       window, window + 1500ms},
      {"8 MiB, then nothing", {{0ms, 8 << 20}}, window, window + 1500ms},
  };
  for (const Row& row : rows) {
    const auto at = FirstGivingWay(row.pieces, 120000ms, kSpooledPaceWindow);
    if (row.from < 0ms) {
      EXPECT_EQ(at, -1ms) << row.name;
    } else {
      EXPECT_GE(at, row.from) << row.name;
      EXPECT_LE(at, row.to) << row.name;
    }
  }
}

TEST(ServerWaitingRoom, WhichWaitingConnectionsMayGiveWayAndWhichFirst) {
  const auto nowFromHead = 30000ms;
  const WaitClock::time_point now = kHead + nowFromHead;
  auto ago = [&](std::chrono::milliseconds d) { return now - d; };
  auto body = [&](const Pieces& pieces) { return WaitState{WaitKind::Body, now, PaceAt(pieces, nowFromHead)}; };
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
      {"a body keeping 2 KB a second", body(Every(62ms, 128, nowFromHead)), false},
      {"a body in bursts of 4 KiB every 2 s", body(Every(2000ms, 4096, nowFromHead)), false},
      {"a body that came fast and stalled 8 s ago", body(Every(100ms, 20000, nowFromHead - 8000ms)), true},
      {"a body that came fast and paused 2 s", body(Every(100ms, 20000, nowFromHead - 2000ms)), false},
      {"a body trickling a byte every 0.5 s", body(Every(500ms, 1, nowFromHead)), true},
      {"a body trickling 200 bytes a second", body(Every(500ms, 100, nowFromHead)), true},
  };
  std::vector<std::pair<WaitClock::time_point, std::string>> giving;
  for (const Row& row : rows) {
    const auto since = IdleSince(row.wait);
    EXPECT_EQ(MayGiveWay(row.wait.kind, since, now), row.may) << row.name;
    if (row.may) giving.emplace_back(since, row.name);
  }
  // Those that may give way go the one idle longest first: of bodies, the one furthest behind
  // its pace, the slowest by its recent rate.
  std::sort(giving.begin(), giving.end());
  std::vector<std::string> order;
  for (const auto& [since, name] : giving) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"a body that came fast and stalled 8 s ago", "kept alive for 5 s",
                                             "a body trickling a byte every 0.5 s", "a body trickling 200 bytes a second",
                                             "a head past its first second", "kept alive, just answered"}));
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

// A receive time-out of `wait` for what the connection reads next.
void PatientFor(RawConnection& c, std::chrono::seconds wait) {
  timeval patience{long(wait.count()), 0};
  ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
}

// A body sent from its own thread, `piece` bytes every `every` (the first with its head),
// written whole before its answer is read, as an honest client on a link that comes in
// bursts: what it read, or how a send failed.
class BurstyBody {
 public:
  BurstyBody(uint16_t port, size_t pieces, size_t piece, std::chrono::milliseconds every) : connection_(port) {
    PatientFor(connection_, 60s);
    sender_ = std::thread([this, pieces, piece, every] {
      const std::string bytes(piece, 'b');
      std::string first = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(pieces * piece) + "\r\n\r\n";
      for (size_t i = 0; i < pieces; ++i) {
        if (i > 0) std::this_thread::sleep_for(every);
        const std::string data = i == 0 ? first + bytes : bytes;
        if (::send(connection_.Fd(), data.data(), data.size(), MSG_NOSIGNAL) != ssize_t(data.size())) {
          answer_ = std::string("send failed: ") + std::strerror(errno);
          return;
        }
      }
      answer_ = connection_.ReadUntil("posted");
    });
  }
  ~BurstyBody() { Answer(); }
  const std::string& Answer() {
    if (sender_.joinable()) sender_.join();
    return answer_;
  }

 private:
  RawConnection connection_;
  std::string answer_;
  std::thread sender_;
};

TEST(ServerWaitingRoom, AtTheCapABodyThatSentMuchAtOnceThenTricklesGivesWayAndBurstsKeepingThePaceStay) {
  ServedAtTheCap at;
  ASSERT_TRUE(at.lowered.ok);
  RunningServer& server = at.server;
  // 64 KiB at once, which would pay for two minutes at the least rate since its head, then
  // a byte every 300 ms until its answer comes: it then writes the rest of its body, and
  // only then reads.
  constexpr size_t kFront = 64 << 10, kTrickleAtMost = 200, kRest = 16 << 10;
  RawConnection front(server.Port());
  PatientFor(front, 60s);
  front.Send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kFront + kTrickleAtMost + kRest) +
             "\r\n\r\n" + std::string(kFront, 'f'));
  std::string frontFailed, frontAnswer;
  std::thread frontClient([&] {
    size_t trickled = 0;
    for (; trickled < kTrickleAtMost; ++trickled) {
      pollfd p{front.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 300) > 0) break;  // its answer came
      if (::send(front.Fd(), "f", 1, MSG_NOSIGNAL) != 1) {
        frontFailed = std::string("trickle: ") + std::strerror(errno);
        return;
      }
    }
    const std::string rest(kTrickleAtMost - trickled + kRest, 'f');
    for (size_t at = 0; at < rest.size(); at += 4096) {
      std::this_thread::sleep_for(50ms);
      const size_t n = std::min<size_t>(4096, rest.size() - at);
      if (::send(front.Fd(), rest.data() + at, n, MSG_NOSIGNAL) != ssize_t(n)) {
        frontFailed = std::string("rest: ") + std::strerror(errno);
        return;
      }
    }
    frontAnswer = front.ReadUntil("\r\n\r\n");
  });
  // Honest bodies that keep the least rate in bursts, with pauses of one to two seconds.
  BurstyBody every2s(server.Port(), 5, 4096, 2000ms);
  BurstyBody every1200ms(server.Port(), 8, 1024, 1200ms);
  BurstyBody every1s(server.Port(), 9, 2048, 1000ms);
  // The rest of the cap: bodies at 2 KB a second.
  std::vector<std::unique_ptr<PacedBody>> paced;
  while (paced.size() + 4 < kCap) paced.push_back(std::make_unique<PacedBody>(server.Port(), 100000));
  // The cap is full: a newcomer is answered once the body that sent much at once is behind
  // its pace, and that one gives way.
  RawConnection newcomer(server.Port());
  PatientFor(newcomer, 60s);
  newcomer.Send(kGet);
  EXPECT_NE(newcomer.ReadUntil("ok").find("200 OK"), std::string::npos);
  frontClient.join();
  EXPECT_EQ(frontFailed, "");
  EXPECT_EQ(frontAnswer.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << frontAnswer;
  // The bursts were kept, each answered.
  for (BurstyBody* bursty : {&every2s, &every1200ms, &every1s}) {
    EXPECT_EQ(bursty->Answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << bursty->Answer();
  }
  for (auto& body : paced) {
    EXPECT_TRUE(NothingCame(body->connection));
    body->End();
    const std::string posted = "posted " + std::string(100000, 't');
    EXPECT_NE(body->connection.ReadUntil(posted).find(posted), std::string::npos);
  }
}

TEST(ServerWaitingRoom, BelowTheCapASpooledBodyBehindItsPaceIsEndedWith408AndOneInMemoryWaitsOn) {
  // No read time-out, and room for every connection: only its pace ends a body here.
  RunningServer server([](ResponseWriter& w, Request& r) { w.Write("posted " + std::to_string(r.Body().size())); }, {}, 2);
  // A small body in memory that stalled after its first byte.
  RawConnection inMemory(server.Port());
  inMemory.Send(kStalledBody);
  ASSERT_TRUE(ListedWaiting(WaitKind::Body, 1));
  // A body that goes to disk: more than is held in memory at once, then a byte now and then
  // (none comes within the test).
  const size_t sent = size_t(kInMemoryBody) + (64 << 10);
  RawConnection spooled(server.Port());
  PatientFor(spooled, 60s);
  spooled.Send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(sent + (1 << 20)) + "\r\n\r\n" +
               std::string(sent, 's'));
  const std::string told = spooled.ReadUntil("\r\n\r\n");
  EXPECT_EQ(told.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << told;
  // The one in memory, further behind still, is left to the read time-out (none here): it
  // comes whole and is answered.
  EXPECT_TRUE(NothingCame(inMemory));
  inMemory.Send(std::string(99, 's'));
  const std::string rest = inMemory.ReadUntil("posted 100");
  EXPECT_NE(rest.find("200 OK"), std::string::npos) << rest;
}

// A body larger than memory holds needs a file, one more descriptor. At a cap full of
// bodies that keep their pace, none of which may give way, it waits its turn rather than
// being refused: once it has waited a second, the first slot that frees is its own, ahead
// of a client waiting to be accepted. When none frees within its patience it is told when
// to come back.
TEST(ServerWaitingRoom, AtTheCapABodyThatNeedsAFileWaitsItsTurnAheadOfNewConnections) {
  const struct {
    const char* name;
    bool oneEnds;  // one of the bodies at the cap comes whole meanwhile
  } rows[] = {{"one of the bodies at the cap ends", true}, {"none ends within its patience", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ServedAtTheCap at;
    ASSERT_TRUE(at.lowered.ok);
    const uint16_t port = at.server.Port();
    std::vector<std::unique_ptr<PacedBody>> coming;
    // Long enough to outlast the patience at 2 KB a second.
    while (coming.size() + 1 < kCap) coming.push_back(std::make_unique<PacedBody>(port, 120000));
    ASSERT_TRUE(ListedWaiting(WaitKind::Body, kCap - 1));
    // What memory holds of it, and a little more: the rest waits for its file.
    const size_t length = size_t(kInMemoryBody) * 2, first = size_t(kInMemoryBody) + 4096;
    RawConnection large(port);
    PatientFor(large, 60s);
    std::thread sender([&] {
      large.Send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
                 std::string(first, 'l'));
    });
    RawConnection newcomer(port);
    newcomer.Send(kGet);
    // Past its first second of waiting, the body comes before the newcomer.
    std::this_thread::sleep_for(kDescriptorPriorityAfter + 500ms);
    EXPECT_TRUE(NothingCame(large));
    if (!row.oneEnds) {
      const std::string told = large.ReadUntil("\r\n\r\n");
      sender.join();
      EXPECT_EQ(told.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << told;
      EXPECT_NE(told.find("\r\nRetry-After: "), std::string::npos) << told;
      continue;
    }
    coming[0]->End();
    EXPECT_NE(coming[0]->connection.ReadUntil("posted").find("200 OK"), std::string::npos);
    sender.join();
    // The slot that freed went to the body waiting for its file, not to the newcomer: the
    // body has its grace again, as its wait was the server's.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(NothingCame(newcomer));
    EXPECT_TRUE(NothingCame(large));
    large.Send(std::string(length - first, 'l'));
    const std::string answer = large.ReadUntil(std::string(64, 'l'));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
    // Once the body came whole its connection waits between requests, and gives way.
    EXPECT_NE(newcomer.ReadUntil("ok").find("200 OK"), std::string::npos);
  }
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
