// The helper binary, run with a low open-file limit, against one client that holds as much
// as it can: many event streams of one token on one device, then many large bodies sent
// and stalled. What the client holds stays bounded, and a member's read is answered
// throughout.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel/channel_support.h"
#include "http/server.h"
#include "http/support.h"
#include "http/url.h"
#include "support/sample_helper.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using zelvoh::channel::testing::SseClient;
using zelvoh::http::testing::RawConnection;
using zelvoh::testing::SampleHelper;
using zelvoh::testing::TempDir;
using namespace std::chrono_literals;

namespace {

struct BoundsFolder {
  TempDir tmp;
};

// The sample's helper under an open-file limit of `files`.
struct BoundsLayout : BoundsFolder, SampleHelper {
  explicit BoundsLayout(int files) : SampleHelper(tmp.path(), tmp.path() / "repository", 'c') {
    const std::string limit = std::to_string(files);
    launcher = {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit};
    // Memory freed is given back at once, so that what the helper holds is what it has.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=1";
  }

  // The estate made and its helper started, its standard error read while it serves so
  // that its log never stops it. This process opens as many sockets as it sends requests.
  std::unique_ptr<zelvoh::testing::HelperProcess> Serve() {
    return ServeManyClients();
  }
};

// The helper's open sockets: its listeners and connections. Its I/O loops open their
// own descriptors on first use, as load spreads over them, so those are not counted.
size_t OpenSockets(pid_t pid) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) n++;
  }
  return n;
}

// Resident memory, in bytes.
uint64_t Resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(OneClientBounds, ATokensManyStreamsEndOldestFirstAndTheHelperKeepsItsDescriptors) {
  BoundsLayout l(256);
  auto helper = l.Serve();
  const std::string mid = l.OwnMember().value("mid", "");
  ASSERT_FALSE(mid.empty());
  const size_t resting = OpenSockets(helper->Pid());
  // The token travels in the query, as a browser's event source sends it.
  const std::string path = "/fleets/subscribe/" + l.gidDid + "-" + mid + "/p?token=" + zelvoh::http::QueryEscape(l.token);
  // More streams than the helper has descriptors: each is answered as it comes.
  std::vector<std::unique_ptr<SseClient>> streams;
  for (int i = 0; i < 300; ++i) {
    streams.push_back(std::make_unique<SseClient>(l.port, path, 0, "127.0.0.1:" + std::to_string(l.port)));
    const std::string head = streams.back()->Head();
    ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "stream " << i << ": " << head;
    ASSERT_NE(head.find("text/event-stream"), std::string::npos) << head;
  }
  // The newest ones stay, the older ones were ended.
  for (size_t i = 0; i < streams.size(); ++i) {
    const bool newest = i + 4 >= streams.size();
    EXPECT_EQ(streams[i]->Ended(newest ? 200ms : 5s), !newest) << "stream " << i;
  }
  // An ended stream's connection is closed once its last bytes are out, which may take
  // the helper a moment after the client saw the end.
  size_t open = OpenSockets(helper->Pid());
  for (int i = 0; i < 200 && open > resting + 8; ++i) {
    std::this_thread::sleep_for(50ms);
    open = OpenSockets(helper->Pid());
  }
  EXPECT_LE(open, resting + 8);
  // A member's read is answered, and so is the player.
  EXPECT_EQ(l.Call("GET", "/authorities/member/me").Status, 200);
  EXPECT_EQ(l.Call("GET", "/version").Status, 200);
  streams.clear();
  l.StopReading(helper);
}

TEST(OneClientBounds, StalledLargeBodiesKeepToTheMemoryBudgetAndAReadIsAnswered) {
  BoundsLayout l(1024);
  auto helper = l.Serve();
  const std::string target = "/stocks/list/0.sample.stalled";
  const uint64_t resting = Resident(helper->Pid());
  // A token that opens: a JSON body comes in only once the head's token has opened, and
  // a list, which may weigh megabytes, is read whole before its route's gate looks at it.
  const std::string head = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) +
                           "\r\nAuthorization: " + l.token +
                           "\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n";
  const std::string body(1048476, 'b');
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 400; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(l.port));
    stalled.back()->Send(head);
    stalled.back()->Send(body);
  }
  // What they hold stays within the budget (64 MiB) and the room each connection reads
  // through, far below what the bodies would take.
  const uint64_t held = Resident(helper->Pid()) - std::min(resting, Resident(helper->Pid()));
  EXPECT_LT(held, uint64_t(200) << 20) << "resident grew by " << (held >> 20) << " MiB";
  // Bodies beyond the budget went on to disk, where one that stalls is ended once its pace
  // is behind on its window (half a minute below the cap), or were refused when no
  // descriptor was left for their file.
  size_t refused = 0;
  std::vector<bool> answered(stalled.size());
  for (int round = 0; round < 60 && refused < 300; ++round) {
    for (size_t i = 0; i < stalled.size(); ++i) {
      if (answered[i]) continue;
      const std::string answer = stalled[i]->ReadFor(10ms);
      answered[i] = !answer.empty();
      if (answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 ||
          answer.rfind("HTTP/1.1 408 Request Timeout\r\n", 0) == 0) {
        refused++;
      }
    }
    if (refused < 300) std::this_thread::sleep_for(500ms);
  }
  EXPECT_GE(refused, 300u);
  // A member's read is answered while they stall.
  EXPECT_EQ(l.Call("GET", "/authorities/member/me").Status, 200);
  stalled.clear();
  l.StopReading(helper);
}

// What the peer sent that is there to read now, without waiting; `closed` tells whether it
// closed the connection.
std::string ReadyNow(RawConnection& c, bool& closed) {
  std::string out;
  char buf[4096];
  closed = false;
  for (;;) {
    ssize_t n = ::recv(c.Fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) closed = true;
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

TEST(OneClientBounds, IdleConnectionsPastTheCapGiveWayAndANewClientIsAnswered) {
  BoundsLayout l(256);
  auto helper = l.Serve();
  const std::string ask = "GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) + "\r\n\r\n";
  // Twice as many kept-alive connections as the cap leaves (256 less the reserve), each
  // answered once and then silent, as a player between two polls.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 400; ++i) {
    idle.push_back(std::make_unique<RawConnection>(l.port));
    idle.back()->Send(ask);
    const std::string answer = idle.back()->ReadUntil("\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "connection " << i << ": " << answer;
    // The helper is stopped below either way, so that its last words tell what happened.
    if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) break;
  }
  // The oldest gave way, the newest stay.
  size_t closed = 0;
  for (auto& c : idle) {
    bool gone = false;
    ReadyNow(*c, gone);
    closed += gone;
  }
  EXPECT_GE(closed, 400u - 192u);
  bool newestGone = false;
  ReadyNow(*idle.back(), newestGone);
  EXPECT_FALSE(newestGone);
  // A member's read and the player's are answered while the idle ones hold the cap.
  EXPECT_EQ(l.Call("GET", "/authorities/member/me").Status, 200);
  EXPECT_EQ(l.Call("GET", "/version").Status, 200);
  idle.clear();
  l.StopReading(helper);
}

TEST(OneClientBounds, StalledHeadsKeepToTheHeadBudgetAndAReadIsAnswered) {
  BoundsLayout l(1024);
  auto helper = l.Serve();
  const uint64_t resting = Resident(helper->Pid());
  // Most of a 64 KiB head each, and then nothing.
  const std::string head = "GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) +
                           "\r\nX-Filler: " + std::string(60000, 'h');
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 800; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(l.port));
    stalled.back()->Send(head);
  }
  // Every head is read as far as it came: held whole (the room grows to 64 KiB), or
  // refused once the budget has no room left.
  size_t refused = 0, answered = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::vector<bool> done(stalled.size(), false);
  while (std::chrono::steady_clock::now() < until) {
    for (size_t i = 0; i < stalled.size(); ++i) {
      if (done[i]) continue;
      bool gone = false;
      const std::string got = ReadyNow(*stalled[i], gone);
      if (got.empty() && !gone) continue;
      done[i] = true;
      answered++;
      refused += got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0;
    }
    // Those held take the budget; the rest are answered.
    if (answered >= stalled.size() - (zelvoh::http::kDefaultHeadMemory >> 16) - 16) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(refused, stalled.size() - (zelvoh::http::kDefaultHeadMemory >> 16) - 16);
  // What the heads hold stays within the budget (twice: the smaller rooms a head grew
  // through stay with the allocator) and what each connection keeps (its session, its
  // socket's records, and under the sanitizer the red zones and shadow around them), below
  // what 800 heads of 64 KiB would take (50 MiB, and as much again for the rooms they grew
  // through). The refusals above are what tells the budget; this bounds the rest.
  const uint64_t held = Resident(helper->Pid()) - std::min(resting, Resident(helper->Pid()));
  EXPECT_LT(held, zelvoh::http::kDefaultHeadMemory * 2 + stalled.size() * (32 << 10))
      << "resident grew by " << (held >> 20) << " MiB";
  // A member's read is answered while they stall.
  EXPECT_EQ(l.Call("GET", "/authorities/member/me").Status, 200);
  stalled.clear();
  l.StopReading(helper);
}

}  // namespace
