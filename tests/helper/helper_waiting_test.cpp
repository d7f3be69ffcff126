// The helper online in front of a central service that holds its answers: however many
// requests wait for it (reachability, missing media, a download others wait for, sealed
// media to clients that do not read), a local route, a forwarded request and
// "/reachable" are still answered. Raw sockets on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "com/core/coder.h"
#include "com/core/hash_index.h"
#include "com/core/hash_storage.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "helper/download.h"
#include "helper/helper.h"
#include "http/client.h"
#include "http/support.h"
#include "com/test_support.h"
#include "local_helper_fixture.h"

using namespace zelvoh;
using RawConnection = zelvoh::http::testing::RawConnection;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// As many as the helper's server has I/O threads, and one more.
const int kHostile = std::clamp<int>(int(std::thread::hardware_concurrency()), 2, 8) + 1;
// How many of them reach the central service at once: the helper's pools run eight.
const int kRunning = std::min(kHostile, 8);

class HelperWaiting : public zelvoh::testing::LocalHelper {
 protected:
  void SetUp() override {
    LocalHelper::SetUp();
    savedShared_ = com::SharedDurableCoder;
    com::SharedDurableCoder = com::NewRandomCoder().first;
    h_.rotatingDurableCoders = {com::DurableCoder, com::SharedDurableCoder};
    helper::SetCurrentDefiner(&h_);
    Central("/", [this](http::ResponseWriter& w, http::Request& r) { CentralHandler(w, r); });
  }
  void TearDown() override {
    Release();
    h_.WaitForBackgroundTasks();
    helper::SetCurrentDefiner(nullptr);
    com::SharedDurableCoder = savedShared_;
    LocalHelper::TearDown();
  }

  // The central service: what it holds is parked (no thread of its own waits) until
  // Release; the rest answers at once.
  void CentralHandler(http::ResponseWriter& w, http::Request& r) {
    std::unique_lock lock(centralMu_);
    ++asked_[r.Path];
    cv_.notify_all();
    bool hold = (r.Path == "/reachable" && holdReachable_) || held_.count(r.Path) > 0;
    if (hold && !released_) {
      auto parked = w.Park();
      ASSERT_TRUE(parked);
      waiting_.push_back({&w, &r, std::move(parked)});
      return;
    }
    lock.unlock();
    answer(w, r);
  }
  void answer(http::ResponseWriter& w, http::Request& r) {
    const std::string prefix = "/repository/read";
    if (r.Path.rfind(prefix, 0) == 0) {
      std::lock_guard lock(centralMu_);
      auto it = files_.find(r.Path.substr(prefix.size()));
      if (it == files_.end()) {
        w.WriteHeader(404);
        return;
      }
      (void)w.Write(it->second);
      return;
    }
    (void)w.Write(r.Path == "/reachable" ? "" : "forwarded " + r.Path);
  }
  void Release() {
    std::vector<parkedCall> calls;
    {
      std::lock_guard lock(centralMu_);
      released_ = true;
      calls.swap(waiting_);
    }
    for (auto& c : calls) answer(*c.w, *c.r);
  }
  // Waits until the central service was asked `times` times for paths that begin with `path`.
  bool Asked(const std::string& path, int times) {
    std::unique_lock lock(centralMu_);
    return cv_.wait_for(lock, 20s, [&] {
      int n = 0;
      for (const auto& [p, count] : asked_) n += p.rfind(path, 0) == 0 ? count : 0;
      return n >= times;
    });
  }

  http::Response Get(const std::string& path) {
    http::ClientRequest request;
    request.Url = "http://127.0.0.1:" + std::to_string(HelperPort()) + path;
    request.Timeout = 20s;
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << path << ": " << err.Text();
    return response;
  }

  // A local route, a forwarded request and "/reachable" answer while the others wait.
  void ExpectProbesAnswered(bool reachableToo = true) {
    auto local = Get("/locally/is/performing/offline");
    EXPECT_EQ(local.Status, 200);
    EXPECT_EQ(local.Body, "{\"offline\":false}");
    auto forwarded = Get("/forward/probe");
    EXPECT_EQ(forwarded.Status, 200);
    EXPECT_EQ(forwarded.Body, "forwarded /forward/probe");
    if (reachableToo) { EXPECT_EQ(Get("/reachable").Status, 200); }
  }

  std::vector<std::unique_ptr<RawConnection>> Open(const std::vector<std::string>& paths) {
    std::vector<std::unique_ptr<RawConnection>> out;
    for (const auto& p : paths) {
      out.push_back(std::make_unique<RawConnection>(HelperPort()));
      out.back()->Send("GET " + p + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(HelperPort()) + "\r\n\r\n");
    }
    return out;
  }

  void Seal(const std::string& relativePath, const std::string& content) {
    std::string plain = base_ / "plain";
    zelvoh::testing::WriteRaw(plain, content);
    ASSERT_FALSE(com::EncryptFile(plain, repo + relativePath, com::DurableCoder));
  }

  struct parkedCall {
    http::ResponseWriter* w;
    http::Request* r;
    std::shared_ptr<void> hold;
  };
  com::Coder savedShared_;
  std::mutex centralMu_;
  std::condition_variable cv_;
  std::map<std::string, int> asked_;
  std::map<std::string, std::string> files_;
  std::set<std::string> held_;
  bool holdReachable_ = false;
  bool released_ = false;
  std::vector<parkedCall> waiting_;
};

TEST_F(HelperWaiting, ReachabilityChecksWithASilentCentralHoldNoIoThread) {
  holdReachable_ = true;
  auto clients = Open(std::vector<std::string>(size_t(kHostile), "/reachable"));
  ASSERT_TRUE(Asked("/reachable", kRunning));
  ExpectProbesAnswered(false);
  Release();
  for (auto& c : clients) EXPECT_EQ(c->ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(HelperWaiting, MissingMediaWithASilentCentralHoldsNoIoThread) {
  std::vector<std::string> paths;
  for (int i = 0; i < kHostile; ++i) {
    std::string rel = "/stocks/catalogs/cat/n/m" + std::to_string(i) + ".m4a";
    files_[rel] = "media " + std::to_string(i);
    held_.insert("/repository/read" + rel);
    paths.push_back("/stocks/media/cat/n/m" + std::to_string(i) + ".m4a");
  }
  auto clients = Open(paths);
  ASSERT_TRUE(Asked("/repository/read/stocks/catalogs/cat/n/m", kRunning));
  ExpectProbesAnswered();
  Release();
  for (int i = 0; i < kHostile; ++i) {
    std::string body = "media " + std::to_string(i);
    EXPECT_NE(clients[i]->ReadUntil(body).find(body), std::string::npos) << i;
  }
}

TEST_F(HelperWaiting, RequestsWaitingForAnotherOnesDownloadAreParkedUntilItEnds) {
  const std::string rel = "/stocks/catalogs/cat/n/one.m4a";
  files_[rel] = "the one media";
  held_.insert("/repository/read" + rel);
  zelvoh::testing::LogCapture log;
  auto first = Open({"/stocks/media/cat/n/one.m4a"});
  ASSERT_TRUE(Asked("/repository/read" + rel, 1));
  ExpectProbesAnswered();
  int resting = http::testing::ThreadCount();
  auto waiting = Open(std::vector<std::string>(size_t(kHostile), "/stocks/media/cat/n/one.m4a"));
  // Released only once every one of them has been taken in: one that came after the end
  // of the download would be served at once, not woken from its wait.
  auto takenIn = [&] {
    auto lines = log.Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
             return line.find("Forced Download: " + rel) != std::string::npos;
           }) >= kHostile + 1;
  };
  for (auto until = std::chrono::steady_clock::now() + 20s; !takenIn();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "not every waiting request was taken in";
    std::this_thread::sleep_for(5ms);
  }
  ExpectProbesAnswered();
  // Parked, they hold no thread each (one watches them all).
  EXPECT_LE(http::testing::ThreadCount(), resting + 2);
  Release();
  EXPECT_NE(first[0]->ReadUntil("the one media").find("the one media"), std::string::npos);
  for (auto& c : waiting) EXPECT_NE(c->ReadUntil("the one media").find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_EQ(asked_["/repository/read" + rel], 1);
}

TEST_F(HelperWaiting, AParkedWaitEndsWithItsTimeOut) {
  h_.forcedWaitTimeout = 300ms;
  const std::string rel = "/stocks/catalogs/cat/n/late.m4a";
  files_[rel] = "late";
  held_.insert("/repository/read" + rel);
  auto first = Open({"/stocks/media/cat/n/late.m4a"});
  ASSERT_TRUE(Asked("/repository/read" + rel, 1));
  auto late = Get("/stocks/media/cat/n/late.m4a");
  EXPECT_EQ(late.Status, 408);
  EXPECT_EQ(late.Body, "{\"message\": \"_downloadOrWaitBeforeServingFile time out for: " + rel + "\" }");
  // The download itself goes on and serves the request that made it.
  Release();
  EXPECT_NE(first[0]->ReadUntil("late").find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(HelperWaiting, SealedMediaToClientsThatNeverReadHoldsNoIoThread) {
  const std::string rel = "/stocks/catalogs/cat/n/big.m4a";
  std::string content = http::testing::Pattern((5 << 20) + 17);
  Seal(rel, content);
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kHostile; ++i) {
    clients.push_back(std::make_unique<RawConnection>(HelperPort()));
    int small = 4096;
    ::setsockopt(clients.back()->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    clients.back()->Send("GET /stocks/media/cat/n/big.m4a HTTP/1.1\r\nHost: 127.0.0.1:" +
                         std::to_string(HelperPort()) + "\r\n\r\n");
  }
  // Each has begun its answer.
  for (auto& c : clients) EXPECT_EQ(c->ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
  ExpectProbesAnswered();
  clients.clear();
  ExpectProbesAnswered();
  // A reader gets the whole plain content.
  auto whole = Get("/stocks/media/cat/n/big.m4a");
  EXPECT_EQ(whole.Status, 200);
  EXPECT_TRUE(whole.Body == content) << whole.Body.size();
}

TEST_F(HelperWaiting, RangesOfOneSealedFileAtOnceEachGetTheirBytes) {
  const std::string rel = "/stocks/catalogs/cat/n/ranges.m4a";
  std::string content = http::testing::Pattern((3 << 20) + 5);
  Seal(rel, content);
  std::vector<std::thread> readers;
  std::vector<http::Response> answers(8);
  for (size_t i = 0; i < answers.size(); ++i) {
    readers.emplace_back([&, i] {
      http::ClientRequest request;
      request.Url = "http://127.0.0.1:" + std::to_string(HelperPort()) + "/stocks/media/cat/n/ranges.m4a";
      request.Header.Set("Range", "bytes=" + std::to_string(i * 300000) + "-" + std::to_string(i * 300000 + 1023));
      request.Timeout = 20s;
      answers[i] = http::Perform(std::move(request)).first;
    });
  }
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].Status, 206) << i;
    EXPECT_TRUE(answers[i].Body == content.substr(i * 300000, 1024)) << i;
  }
}

}  // namespace
