// Bodies told apart by whom the entry admitted at their head: what no gate admitted sends
// a small body, held in a pool of its own where the body whose bytes came longest ago
// gives way to one that grows; a member's bodies hold at most its share of what the others
// leave of the budget; a member's large body
// goes into the file its admission opens, refused at the head when it would not fit (or
// not now, told when to come back) and stopped when the room runs out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/body_memory.h"
#include "support.h"

namespace zelvoh::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RunningServer;

struct Budgets {
  Budgets(uint64_t budget, uint64_t unadmitted) : saved(BodyMemoryBudget()) {
    SetBodyMemoryBudget(budget);
    SetUnadmittedBodyMemoryBudget(unadmitted);
  }
  ~Budgets() {
    SetBodyMemoryBudget(saved);
    SetUnadmittedBodyMemoryBudget(kDefaultUnadmittedBodyMemory);
  }
  uint64_t saved;
};

template <typename F>
bool WithinAdmission(std::chrono::milliseconds wait, F condition) {
  for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

std::string AdmissionHead(const std::string& who, size_t length) {
  return "PUT /body HTTP/1.1\r\nHost: x\r\nX-Member: " + who + "\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// The admission the entry gives: the member the "X-Member" header names, nobody without it.
BodyRule AdmittedByHeader(const Request& r, BodySpool spool = {}) {
  BodyRule rule{.Limit = 64 << 20};
  rule.Admission = std::make_shared<BodyAdmission>();
  rule.Admission->Holder = r.Header.Get("X-Member");
  if (!rule.Admission->Holder.empty()) rule.Admission->Spool = std::move(spool);
  return rule;
}

void Echo(ResponseWriter& w, Request& r) {
  const auto& body = r.Body();
  if (r.BodyError()) return HttpError(w, r.BodyError().Text(), 413);
  w.Write("got " + std::to_string(body.size()));
}

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(BodyAdmission, WhatNoGateAdmittedIsSmallHeldApartAndItsLongestStalledBodyGivesWay) {
  constexpr uint64_t kPool = 200 << 10;
  Budgets budgets(64 << 20, kPool);
  RunningServer server(Echo, {}, 2, "127.0.0.1", [](const Request& r) { return AdmittedByHeader(r); });

  // Beyond the small bound, answered at the head, the body unread.
  RawConnection large(server.Port());
  large.Send(AdmissionHead("", kUnadmittedBodyLimit + 1));
  const std::string refused = large.ReadUntil("\r\n\r\n");
  EXPECT_EQ(StatusLine(refused), "HTTP/1.1 413 Payload Too Large") << refused;
  EXPECT_TRUE(large.Closed());
  // A chunked one stops at the bound as it comes.
  RawConnection chunked(server.Port());
  const std::string piece = "8000\r\n" + std::string(0x8000, 'c') + "\r\n";
  chunked.Send("PUT /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + piece + piece + piece);
  EXPECT_EQ(StatusLine(chunked.ReadUntil("\r\n\r\n")), "HTTP/1.1 413 Payload Too Large");

  // Stalled small bodies fill the small pool, and only it.
  const uint64_t budgetHeld = BodyMemoryHeld();
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server.Port()));
    stalled.back()->Send(AdmissionHead("", 60000) + std::string(59000, 's'));
    // One after the other: which waited longest is then known.
    const uint64_t held = 60000 * uint64_t(i + 1);
    ASSERT_TRUE(WithinAdmission(5s, [held] { return UnadmittedBodyMemoryHeld() == held; })) << UnadmittedBodyMemoryHeld();
  }
  EXPECT_EQ(BodyMemoryHeld(), budgetHeld);
  // A member's body is taken meanwhile, from the budget.
  RawConnection member(server.Port());
  member.Send(AdmissionHead("g-m", 100000) + std::string(100000, 'm'));
  EXPECT_NE(member.ReadUntil("got 100000").find("got 100000"), std::string::npos);

  // A sign-in that comes whole is taken at once, however young the stalled bodies: the
  // one whose bytes came longest ago gives way to it.
  RawConnection signIn(server.Port());
  signIn.Send(AdmissionHead("", 30000) + std::string(30000, 'i'));
  EXPECT_NE(signIn.ReadUntil("got 30000").find("got 30000"), std::string::npos);
  EXPECT_EQ(StatusLine(stalled[0]->ReadFor(2s)), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(stalled[1]->ReadFor(100ms), "");
  EXPECT_LE(UnadmittedBodyMemoryHeld(), kPool);
  // A body whose bytes came since gives way after one that stalled before them, even one
  // that came later.
  stalled.push_back(std::make_unique<RawConnection>(server.Port()));
  stalled.back()->Send(AdmissionHead("", 60000) + std::string(59000, 's'));
  ASSERT_TRUE(WithinAdmission(5s, [] { return UnadmittedBodyMemoryHeld() == 180000; })) << UnadmittedBodyMemoryHeld();
  stalled[1]->Send(std::string(500, 's'));
  std::this_thread::sleep_for(200ms);  // read by the server
  RawConnection second(server.Port());
  second.Send(AdmissionHead("", 30000) + std::string(30000, 'j'));
  EXPECT_NE(second.ReadUntil("got 30000").find("got 30000"), std::string::npos);
  EXPECT_EQ(StatusLine(stalled[2]->ReadFor(2s)), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(stalled[3]->ReadFor(100ms), "");
  // The others, sent whole at last, are served.
  stalled[1]->Send(std::string(500, 's'));
  EXPECT_NE(stalled[1]->ReadUntil("got 60000").find("got 60000"), std::string::npos);
  stalled[3]->Send(std::string(1000, 's'));
  EXPECT_NE(stalled[3]->ReadUntil("got 60000").find("got 60000"), std::string::npos);
  stalled.clear();
  EXPECT_TRUE(WithinAdmission(5s, [] { return UnadmittedBodyMemoryHeld() == 0; })) << UnadmittedBodyMemoryHeld();
}

TEST(BodyAdmission, AMembersStalledBodiesHoldNoMoreThanItsShareOfWhatTheOthersLeave) {
  constexpr uint64_t kBudget = 1 << 20;
  Budgets budgets(kBudget, kDefaultUnadmittedBodyMemory);
  RunningServer server(Echo, {}, 2, "127.0.0.1", [](const Request& r) { return AdmittedByHeader(r); });
  const uint64_t share = kBudget / kMemberShareOfBodyMemory;
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server.Port()));
    stalled.back()->Send(AdmissionHead("g-a", 120000) + std::string(110000, 'a'));
  }
  ASSERT_TRUE(WithinAdmission(5s, [] { return BodyMemoryHeld() == 240000; })) << BodyMemoryHeld();
  // Its next body finds its share taken; another member's is served.
  RawConnection more(server.Port());
  more.Send(AdmissionHead("g-a", share - 240000 + 1) + std::string(share - 240000 + 1, 'a'));
  EXPECT_EQ(StatusLine(more.ReadUntil("\r\n\r\n")), "HTTP/1.1 503 Service Unavailable");
  // Another member's share is of what the first leaves: a body of it is served, one
  // larger is not.
  const uint64_t otherShare = (kBudget - 240000) / kMemberShareOfBodyMemory;
  RawConnection beyond(server.Port());
  beyond.Send(AdmissionHead("g-b", otherShare + 1) + std::string(otherShare + 1, 'b'));
  EXPECT_EQ(StatusLine(beyond.ReadUntil("\r\n\r\n")), "HTTP/1.1 503 Service Unavailable");
  // What the refused bodies held is given back as their exchanges end.
  ASSERT_TRUE(WithinAdmission(5s, [] { return BodyMemoryHeld() == 240000; })) << BodyMemoryHeld();
  RawConnection other(server.Port());
  other.Send(AdmissionHead("g-b", otherShare) + std::string(otherShare, 'b'));
  const std::string served = "got " + std::to_string(otherShare);
  EXPECT_NE(other.ReadUntil(served).find(served), std::string::npos);
  stalled.clear();
  EXPECT_TRUE(WithinAdmission(5s, [] { return BodyMemoryHeld() == 0; })) << BodyMemoryHeld();
}

TEST(BodyAdmission, AMembersLargeBodyGoesIntoTheFileItsAdmissionOpensWithinTheRoom) {
  testing::TempDir folder;
  std::atomic<int64_t> room{64 << 20};
  std::atomic<int64_t> declaredAsked{0};
  std::atomic<uint64_t> ended{0};
  BodySpool spool{
      .Open = [&](int64_t declared, bool) -> Result<int> {
        declaredAsked = declared;
        if (declared > room) return {-1, Error("insufficient storage: the disk is full")};
        return {::open(folder.Path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), Error()};
      },
      .Room = [&](uint64_t more) { return int64_t(more) > room ? Error("insufficient storage: the disk is full") : Error(); },
      .Wait = nullptr,
      .Ended = [&](uint64_t size) { ended += size; },
      .Refused = nullptr,
  };
  RunningServer server(Echo, {}, 2, "127.0.0.1", [&](const Request& r) { return AdmittedByHeader(r, spool); });

  // Declared larger than the room: refused at its head.
  room = 3 << 20;
  RawConnection tooLarge(server.Port());
  tooLarge.Send(AdmissionHead("g-m", 4 << 20));
  EXPECT_EQ(StatusLine(tooLarge.ReadUntil("\r\n\r\n")), "HTTP/1.1 507 Insufficient Storage");
  EXPECT_EQ(declaredAsked.load(), 4 << 20);
  // Within it: spooled into the admission's file and read whole; the spool was ended,
  // with the body's size, before the answer went out.
  RawConnection fits(server.Port());
  fits.Send(AdmissionHead("g-m", 2 << 20) + std::string(2 << 20, 'x'));
  EXPECT_NE(fits.ReadUntil("got 2097152").find("got 2097152"), std::string::npos);
  EXPECT_EQ(ended.load(), 2u << 20);
  // A chunked body stops where the room ends.
  RawConnection chunked(server.Port());
  chunked.Send("PUT /body HTTP/1.1\r\nHost: x\r\nX-Member: g-m\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string piece = "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
  for (int i = 0; i < 3; ++i) chunked.Send(piece);
  room = 0;
  std::thread sender([&] {
    for (int i = 0; i < 4; ++i) {
      if (::send(chunked.Fd(), piece.data(), piece.size(), MSG_NOSIGNAL) != ssize_t(piece.size())) return;
    }
  });
  EXPECT_EQ(StatusLine(chunked.ReadUntil("\r\n\r\n")), "HTTP/1.1 507 Insufficient Storage");
  sender.join();
  // A body cut off never came whole.
  EXPECT_EQ(ended.load(), 2u << 20);
  // Nothing was left in the folder: the files have no name.
  EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

// The answers the server gives itself once a head is in end as the entry's own do: its
// last steps run once each (the body out of their reach), and the headers they set go out
// with the refusal, the server's framing kept; a request the handler answers takes none.
TEST(BodyAdmission, TheServersOwnRefusalsTakeTheEntrysLastSteps) {
  std::atomic<int> ran{0};
  std::atomic<bool> bodyRead{false};
  BodySpool noRoom{.Open = [](int64_t, bool) -> Result<int> { return {-1, Error("no room")}; },
                   .Room = nullptr,
                   .Wait = nullptr,
                   .Ended = nullptr,
                   .Refused = nullptr};
  BodySpool notNow{.Open = [](int64_t, bool) -> Result<int> { return {-1, Error("share taken", ErrorCause::Busy)}; },
                   .Room = nullptr,
                   .Wait = [] { return std::chrono::seconds(7); },
                   .Ended = nullptr,
                   .Refused = nullptr};
  RunningServer server(Echo, {}, 2, "127.0.0.1", [&](const Request& r) {
    BodyRule rule = AdmittedByHeader(r, r.Header.Get("X-Member") == "g-busy" ? notNow : noRoom);
    if (r.Header.Has("X-Small-Route")) rule.Limit = 64 << 10;
    rule.LastSteps = [&](ResponseWriter& w, Request& req) {
      ++ran;
      if (!req.Body().empty()) bodyRead = true;
      w.Header().Set("X-Last-Step", req.Path);
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("X-Broken", "a\r\nInjected: yes");
    };
    return rule;
  });
  struct Case {
    std::string name, request, status, field = "";
  };
  const std::string chunk = "8000\r\n" + std::string(0x8000, 'c') + "\r\n";
  const std::string mebibyteChunk = "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
  const Case cases[] = {
      {"declared beyond the small bound", AdmissionHead("", kUnadmittedBodyLimit + 1), "413 Payload Too Large"},
      {"chunked past the small bound",
       "PUT /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk + chunk,
       "413 Payload Too Large"},
      {"a member's with no room for its file", AdmissionHead("g-m", 8 << 20), "507 Insufficient Storage"},
      {"a member's past its route's limit", AdmissionHead("g-m", (64 << 20) + 1), "413 Payload Too Large"},
      // Past it as it comes, before it would go to a file (which has no room here).
      {"a member's chunked past its route's limit",
       "PUT /body HTTP/1.1\r\nHost: x\r\nX-Member: g-m\r\nX-Small-Route: 1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           mebibyteChunk + mebibyteChunk,
       "413 Payload Too Large"},
      {"a member's its admission takes not now", AdmissionHead("g-busy", 8 << 20), "429 Too Many Requests",
       "\r\nRetry-After: 7\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = ran;
    RawConnection refused(server.Port());
    refused.Send(c.request);
    const std::string head = refused.ReadUntil("\r\n\r\n");
    EXPECT_EQ(StatusLine(head), "HTTP/1.1 " + c.status) << head;
    EXPECT_NE(head.find("\r\nX-Last-Step: /body\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("application/json"), std::string::npos) << head;
    EXPECT_EQ(head.find("Injected"), std::string::npos) << head;
    if (!c.field.empty()) {
      EXPECT_NE(head.find(c.field), std::string::npos) << head;
    }
    EXPECT_EQ(ran, before + 1);
  }
  EXPECT_FALSE(bodyRead);
  RawConnection served(server.Port());
  served.Send(AdmissionHead("", 10) + std::string(10, 's'));
  EXPECT_NE(served.ReadUntil("got 10").find("got 10"), std::string::npos);
  EXPECT_EQ(ran, int(std::size(cases)));
}

}  // namespace
}  // namespace zelvoh::http
