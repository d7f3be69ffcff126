#pragma once
// Player-channel tests: a registry of channels on its own account registry, manual
// clock, timer service and archive writer, served on a loopback port; and a client that
// reads the event stream frame by frame.
#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/player_dispatcher.h"
#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/lists/time_shifts.h"
#include "http/router.h"
#include "http/support.h"

namespace zelvoh::channel::testing {

using namespace std::chrono_literals;
using http::testing::RawConnection;
using http::testing::RunningServer;

// Reads a chunked event stream: the head, then one frame at a time.
class SseClient {
 public:
  // `receiveBuffer` > 0 makes a small socket buffer (a client that stops reading fills it soon).
  SseClient(uint16_t port, const std::string& path, int receiveBuffer = 0, const std::string& host = "localhost") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  }
  ~SseClient() { Close(); }
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The status line and header fields; empty when they do not come in time.
  std::string Head(std::chrono::milliseconds wait = 5s) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (head_.empty()) {
      size_t end = raw_.find("\r\n\r\n");
      if (end != std::string::npos) {
        head_ = raw_.substr(0, end + 4);
        raw_.erase(0, end + 4);
        break;
      }
      if (!fill(deadline)) break;
    }
    return head_;
  }

  // The next frame's payload (between "data: " and the blank line); nothing when none
  // comes in time or the stream ended.
  std::optional<std::string> Next(std::chrono::milliseconds wait = 5s) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    if (Head(wait).empty()) return std::nullopt;
    for (;;) {
      decode();
      size_t end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string frame = body_.substr(0, end);
        body_.erase(0, end + 2);
        EXPECT_EQ(frame.rfind("data: ", 0), 0u) << frame;
        return frame.substr(std::min<size_t>(6, frame.size()));
      }
      if (ended_ || !fill(deadline)) return std::nullopt;
    }
  }
  // Every frame that comes within the wait.
  std::vector<std::string> Drain(std::chrono::milliseconds wait) {
    std::vector<std::string> frames;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto frame = Next(left);
      if (!frame) break;
      frames.push_back(*frame);
    }
    return frames;
  }
  // The answer ended (its last chunk came, or the connection closed).
  bool Ended(std::chrono::milliseconds wait = 5s) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      decode();
      if (ended_ || closed_) return true;
      if (!fill(deadline)) return ended_ || closed_;
    }
  }
  int Fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    raw_.append(buf, size_t(n));
    return true;
  }
  // Moves whole chunks from raw_ to body_.
  void decode() {
    if (head_.empty()) return;
    while (!ended_) {
      size_t line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      if (size == 0) {
        ended_ = true;
        return;
      }
      if (raw_.size() < line + 2 + size + 2) return;
      body_.append(raw_, line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
    }
  }

  int fd_ = -1;
  std::string raw_, head_, body_;
  bool ended_ = false, closed_ = false;
};

// Waits up to five seconds for the condition.
template <typename F>
bool Eventually(F condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// One account, one group, one site whose clock offset the test chooses, three devices.
class ChannelFixture : public ::testing::Test {
 protected:
  // 2026-12-14 12:00:00 UTC, a Monday.
  static constexpr int64_t kStart = 1797249600;

  ChannelFixture() : clock(com::TimePoint(std::chrono::seconds(kStart))) {}

  void SetUp() override {
    savedRepository_ = com::RepositoryPath;
    com::SetRepositoryPaths(repo.Path());
  }
  void TearDown() override {
    server.reset();
    registry.reset();
    // Events of this test are written before its repository goes.
    archiver.Flush();
    com::SetRepositoryPaths(savedRepository_);
  }

  // Stores the account, then starts the registry and the server.
  void Start(com::Nanoseconds siteOffset = {}) {
    com::Account account;
    account.AccTid = accTid;
    account.Name = "Shop";
    com::Group group;
    group.Gid = gid;
    group.AccTid = accTid;
    group.Name = "Group";
    group.EnsemblesIds.push_back("e1");
    com::Ensemble site;
    site.Eid = "e1";
    site.Gid = gid;
    site.MainDid = com::NoDid;
    site.TimeOffset = siteOffset;
    std::vector<com::Device> devices;
    for (const char* did : {"d1", "d2", "d3"}) {
      com::Device d;
      d.Gid = gid;
      d.Did = did;
      d.Eid = "e1";
      if (d.Did == "d1") {
        d.CurrentProof.Gid = gid;
        d.CurrentProof.Did = did;
        d.CurrentProof.Ip = "10.0.0.7";
      }
      devices.push_back(d);
      site.DevicesIds.push_back(did);
    }
    auto [data, err] = com::NewAccountDataFrom(account, {group}, {site}, {}, devices);
    ASSERT_FALSE(err) << err.Text();
    accounts.StoreAccountData(data);
    // Committed devices are the ones targets select.
    auto coder = com::NewRandomCoder().first;
    for (const auto& d : devices) ASSERT_FALSE(accounts.CommitDevice(d, coder));

    DispatcherStorageOptions options;
    options.accounts = &accounts;
    options.timeShifts = &shifts;
    options.timers = &timers;
    options.archiver = &archiver;
    options.resetLastSelector = [this](const com::Did& did) {
      {
        std::lock_guard lock(mu);
        resets.push_back(did);
      }
      if (onReset) onReset();
    };
    registry = std::make_unique<DispatcherStorage>(options);

    router.GET("/subscribe/:Gid-Did-Mid/:subs", [this](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
      auto gdm = com::NewGidDidMidFromString(p.ByName("Gid-Did-Mid"));
      std::string text = gdm.Gid + "-" + gdm.Did;
      auto [channel, err] = registry->GetOrCreateDispatcher(text, false);
      if (err) {
        w.WriteHeader(403);
        w.Write(err.Text());
        return;
      }
      EoiID last = 2147483647;
      try {
        if (auto q = r.FormValue("lastEoiID"); !q.empty()) last = std::stoll(q);
      } catch (const std::exception&) {
      }
      channel->connect(w, r, p.ByName("subs"), gdm.Gid, last, gdm.Did, gdm.Mid, r.FormValue("token"));
    });
    server = std::make_unique<RunningServer>(router.AsHandler());
  }

  // A subscriber of the device with its classes and token, its head read.
  std::unique_ptr<SseClient> Subscribe(const std::string& did, const std::string& classes, const std::string& token,
                                       const std::string& lastEoiID = "", int receiveBuffer = 0) {
    std::string path = "/subscribe/" + gid + "-" + did + "-m1/" + classes + "?token=" + token;
    if (!lastEoiID.empty()) path += "&lastEoiID=" + lastEoiID;
    auto client = std::make_unique<SseClient>(server->Port(), path, receiveBuffer);
    EXPECT_NE(client->Head().find("200 OK"), std::string::npos);
    // Registered once its head came; the registration happens before the head is sent.
    return client;
  }

  std::shared_ptr<Dispatcher> Channel(const std::string& did) {
    auto [channel, err] = registry->GetDispatcher(gid + "-" + did);
    EXPECT_FALSE(err) << err.Text();
    return channel;
  }

  zelvoh::testing::TempDir repo;
  com::ManualClock clock;
  com::AccountsDataStorage accounts{com::AccountsDataStorageOptions{repo.Path()}};
  com::TimeShiftsStorage shifts{&accounts, clock};
  TimerService timers{clock};
  EventArchiver archiver;
  std::unique_ptr<DispatcherStorage> registry;
  http::Router router;
  std::unique_ptr<RunningServer> server;
  std::string accTid = "0.acc1", gid = "0.acc1.g1";
  std::mutex mu;
  std::vector<com::Did> resets;
  // Runs on every subscription between the channel's lookup and the subscriber's
  // registration (on the server's thread).
  std::function<void()> onReset;

 private:
  std::string savedRepository_;
};

}  // namespace zelvoh::channel::testing
