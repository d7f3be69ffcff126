// The helper binary's log under attack: renewed sign-in forms that the server refuses for
// want of memory, and a scan of distinct paths that do not exist, with or without a token
// that opens, each add a few lines whatever their number, name no client port and cut the
// paths they show; a token written as escapes in a path is hidden as one written plain.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.h"
#include "http/support.h"
#include "support/helper_process.h"
#include "support/refused_lines.h"
#include "support/sample_helper.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace log_growth {

using zelvoh::http::testing::RawConnection;
using zelvoh::testing::HelperProcess;
using zelvoh::testing::RefusedLines;
using zelvoh::testing::SampleHelper;
using zelvoh::testing::SmallDisk;
using zelvoh::testing::TempDir;
using namespace std::chrono_literals;

// The scratch folder, and a small disk of its own in it when asked for.
struct GrowthFolders {
  explicit GrowthFolders(bool smallDisk) {
    if (smallDisk) disk.emplace(tmp / "disk", 64ull << 20);
  }
  TempDir tmp;
  std::optional<SmallDisk> disk;
};

struct GrowthLayout : GrowthFolders, SampleHelper {
  explicit GrowthLayout(bool smallDisk = false)
      : GrowthFolders(smallDisk),
        SampleHelper(tmp.path(), tmp.path() / (smallDisk ? "disk/repository" : "repository"), 'b') {}

  // The helper started over the sample estate, its log read while it serves; this process
  // may open as many sockets as it sends requests.
  std::unique_ptr<HelperProcess> Serve() { return ServeManyClients(); }
  // Stops it with its kill word: what it logged once started, counts written at the stop
  // included.
  std::string StopAndReadLog(std::unique_ptr<HelperProcess>& helper) {
    helper->Send("SHUKBP\n");
    reader.join();
    EXPECT_EQ(helper->Wait(), 1);
    std::string log = helper->err.substr(started);
    helper.reset();
    return log;
  }
};

std::vector<std::string> LinesWith(const std::string& log, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Each character as a "%xx" escape.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  return out;
}

// Connections that each send all but the last 100 bytes of a 64 KiB sign-in form and
// stall; each one answered (refused, or closed) is sent again at once, until `renewals`
// were. Returns how many were seen answered 503, and how many connections were opened.
std::pair<size_t, size_t> RenewStalledForms(uint16_t port, size_t connections, size_t renewals) {
  constexpr size_t kForm = 64 << 10;
  const std::string form = "POST /authorities/connect HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(kForm) + "\r\n\r\n" + std::string(kForm - 100, 'f');
  std::vector<std::unique_ptr<RawConnection>> open(connections);
  for (auto& c : open) {
    c = std::make_unique<RawConnection>(port);
    c->Send(form);
  }
  size_t renewed = 0, refused = 0;
  // A bound on the wait only, should the helper stop answering.
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (renewed < renewals && std::chrono::steady_clock::now() < giveUp) {
    std::vector<pollfd> ready;
    for (auto& c : open) ready.push_back(pollfd{c->Fd(), POLLIN, 0});
    if (::poll(ready.data(), ready.size(), 200) <= 0) continue;
    for (size_t i = 0; i < open.size(); ++i) {
      if (ready[i].revents == 0) continue;
      char answer[64] = {};
      const ssize_t n = ::recv(open[i]->Fd(), answer, sizeof answer - 1, MSG_DONTWAIT);
      if (n > 0 && std::string(answer, size_t(n)).rfind("HTTP/1.1 503", 0) == 0) refused++;
      open[i] = std::make_unique<RawConnection>(port);
      open[i]->Send(form);
      renewed++;
    }
  }
  EXPECT_GE(renewed, renewals);
  return {refused, connections + renewed};
}

// The server refuses renewed forms for want of room in the strangers' pool: its lines
// come once and then as a count, by the client's address alone.
TEST(LogGrowth, RenewedSignInFormsTheServerRefusesAddAFewLinesWithoutPorts) {
  GrowthLayout l;
  auto helper = l.Serve();
  const auto [refused, opened] = RenewStalledForms(l.port, 256, 1200);
  EXPECT_GT(refused, 0u);
  const std::string log = l.StopAndReadLog(helper);

  const auto lines = LinesWith(log, "http: ");
  EXPECT_LE(lines.size(), 6u) << log.substr(0, 4096);
  const RefusedLines noMemory = RefusedLines::In(log, "http: no memory left for a request body from 127.0.0.1");
  EXPECT_LE(noMemory.lines, 3u);
  // Each refusal is of a connection opened; some are refused after the client stopped reading.
  // On a busy machine the renewed forms come slowly enough that the stalled ones all give
  // way to them (a 503 the server does not log) and none is refused: then no line is due.
  if (noMemory.lines > 0) {
    EXPECT_GT(noMemory.refusals, 0u);
  }
  EXPECT_LE(noMemory.refusals, opened);
  // No line names the client by its port (the helper's own may be named, as the Host asked).
  const std::string own = "127.0.0.1:" + std::to_string(l.port);
  const std::regex named("127\\.0\\.0\\.1:[0-9]+");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), named); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(it->str(), own) << log.substr(0, 4096);
  }
  EXPECT_LT(log.size(), size_t(64 << 10));
}

// A scanner asks distinct paths of 3 KB that do not exist, with no token and with a token
// that opens (every player of a chain holds one): each writes a few first lines, then one
// count, each path cut to its bound. Its lines are bounded a minute, so a minute's scan
// adds no more than the few seconds' scan here does.
TEST(LogGrowth, AScanOfDistinctMissingPathsAddsAFewBoundedLinesWithOrWithoutAToken) {
  GrowthLayout l;
  auto helper = l.Serve();
  constexpr int kScan = 600;
  // No hexadecimal run in it, which the log would show as a token.
  const std::string filler(3000, 'z');
  const std::string scans[] = {"/p/stranger-scan-", "/p/member-scan-"};
  for (const std::string& scan : scans) {
    for (int i = 0; i < kScan; i++) {
      zelvoh::http::ClientRequest request;
      request.Url = l.address + scan + std::to_string(i) + "-" + filler;
      request.FollowRedirects = false;
      if (scan == "/p/member-scan-") request.Header.Set("Authorization", "Bearer " + l.token);
      auto [response, err] = zelvoh::http::Perform(std::move(request));
      ASSERT_FALSE(err) << err.Text();
      ASSERT_EQ(response.Status, 404);
    }
  }
  const std::string log = l.StopAndReadLog(helper);

  for (const std::string& scan : scans) {
    SCOPED_TRACE(scan);
    const RefusedLines lines = RefusedLines::In(log, scan);
    EXPECT_GE(lines.lines, 2u) << log.substr(0, 4096);
    EXPECT_LE(lines.lines, 20u) << log.substr(0, 4096);
    // Every request is accounted for, in its own line or in the count.
    EXPECT_EQ(lines.refusals, uint64_t(kScan));
    for (const std::string& line : LinesWith(log, scan)) {
      EXPECT_EQ(line.find(std::string(160, 'z')), std::string::npos) << line.size();
      EXPECT_LT(line.size(), 600u) << line;
    }
  }
  EXPECT_LT(log.size(), size_t(64 << 10));
}

// Below the floor a record write is refused 507 and its line names its path: a token
// written there as escapes, whole or in part, is hidden as the decoded path shows it.
TEST(LogGrowth, ATokenWrittenAsEscapesInAPathIsHiddenInTheLog) {
  GrowthLayout l(true);
  if (!l.disk->Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << l.disk->WhyNot();
  auto helper = l.Serve();
  ASSERT_TRUE(l.disk->FillBelowFloor()) << l.disk->Free() << " free, floor " << l.disk->Floor();
  const std::string half = l.token.substr(0, l.token.size() / 2);
  for (const std::string& lid : {Escaped(l.token), Escaped(half) + l.token.substr(half.size())}) {
    const std::string body =
        nlohmann::ordered_json{{"lid", "0.sample.x"}, {"access", "/sample/o/0.sample.x.json"}, {"name", "Escaped"}}
            .dump();
    EXPECT_EQ(l.Call("POST", "/stocks/list/" + lid, body).Status, 507);
  }
  const std::string log = l.StopAndReadLog(helper);

  const auto refusals = LinesWith(log, "answered 507");
  ASSERT_FALSE(refusals.empty()) << log;
  EXPECT_NE(refusals[0].find("/stocks/list/<token>"), std::string::npos) << refusals[0];
  for (const std::string& shown : {l.token.substr(0, 64), l.token.substr(l.token.size() - 64),
                                   Escaped(l.token.substr(0, 22)), Escaped(l.token.substr(l.token.size() - 22))}) {
    EXPECT_EQ(log.find(shown), std::string::npos) << shown << "\n" << log;
  }
}

}  // namespace log_growth
