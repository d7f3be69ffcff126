#pragma once
// Helpers of the HTTP tests: a server on a loopback port, raw connections, temporary folders.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/client.h"
#include "http/server.h"
#include "support/temp_dir.h"

namespace zelvoh::http::testing {

class RunningServer {
 public:
  // host: a loopback address, "127.0.0.1" or "::1".
  // rules: how bodies are read (unset: as the live routers declared).
  explicit RunningServer(HandlerFunc handler, Timeouts timeouts = {}, int ioThreads = 0,
                         std::string host = "127.0.0.1", BodyRules rules = {})
      : server_(std::move(handler), timeouts), host_(std::move(host)) {
    if (ioThreads > 0) server_.SetIoThreads(ioThreads);
    if (rules) server_.SetBodyRules(std::move(rules));
    auto err = server_.Listen(host_, 0);
    EXPECT_FALSE(err) << err.Text();
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~RunningServer() {
    server_.Stop();
    thread_.join();
  }
  uint16_t Port() const { return server_.Port(); }
  std::string Url(const std::string& path) const {
    const std::string host = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
    return "http://" + host + ":" + std::to_string(Port()) + path;
  }
  Server& Get() { return server_; }

 private:
  Server server_;
  std::string host_;
  std::thread thread_;
};

// Every body streamed to its handler as it comes, without a limit: as forwarding reads them.
inline BodyRule StreamedBody(const Request&) { return BodyRule{.Limit = uint64_t(INT64_MAX), .Time = {}, .Stream = true}; }

// A plain TCP connection for what a library client hides (pipelining, raw bytes).
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  ~RawConnection() { ::close(fd_); }
  void Send(const std::string& data) { ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size())); }
  // Reads until `needle` has been seen `times` times, or the peer closes, or ten seconds pass.
  std::string ReadUntil(const std::string& needle, int times = 1) {
    std::string out;
    char buf[4096];
    for (;;) {
      int seen = 0;
      for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++seen;
      if (seen >= times) return out;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, size_t(n));
    }
  }
  // True when the peer closed the connection (reads to the end).
  bool Closed() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }
  // Ends the sending side only: the server reads an end of stream.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset, as a player that aborts a download.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  // Reads what comes within `wait`, then returns it (a closed peer ends it sooner).
  std::string ReadFor(std::chrono::milliseconds wait) {
    timeval tv{long(wait.count() / 1000), long(wait.count() % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, size_t(n));
    }
  }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

using zelvoh::testing::TempDir;

// A listening TCP socket on a free loopback port, for peers written in a test.
inline int ListenOnLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 512), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// The threads of this process now.
inline int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A one-shot signal between a handler and a test.
class Signal {
 public:
  void Raise() {
    std::lock_guard lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  // False when ten seconds pass first (a hang becomes a failure, not a stuck test).
  bool Wait(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

inline ClientRequest Req(std::string method, std::string url, std::string body = "") {
  ClientRequest r;
  r.Method = std::move(method);
  r.Url = std::move(url);
  r.Body = std::move(body);
  return r;
}

inline std::string Pattern(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1103515245 + 12345;
    c = char(x >> 16);
  }
  return out;
}

}  // namespace zelvoh::http::testing
