#pragma once
// Clients that hold connections and stall or trickle, renewing each one the server ends.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/support.h"

namespace zelvoh::testing {

// `count` connections that each send `start` (a head and part of its body) and stall, or
// trickle: send `trickle` every 0.5 to 0.9 s; each one answered or closed is sent again
// `renewAfter` later, from a thread of their own, as a client that keeps its holdings does.
class RenewedStalls {
 public:
  // `waits`: a start the socket does not take at once is waited for (5 s at most), else
  // what it takes is sent and the rest dropped, as by a client that sends what it can and
  // then trickles.
  RenewedStalls(uint16_t port, size_t count, std::string start, std::chrono::milliseconds renewAfter,
                std::string trickle = "", bool waits = true)
      : port_(port),
        count_(count),
        start_(std::move(start)),
        renewAfter_(renewAfter),
        trickle_(std::move(trickle)),
        waits_(waits) {
    thread_ = std::thread([this] { run(); });
  }
  ~RenewedStalls() {
    stop_ = true;
    thread_.join();
  }
  // Waits until each connection has sent its start once.
  bool AllSent() {
    for (int i = 0; i < 600 && sent_ < count_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return sent_ >= count_;
  }
  size_t Renewed() const { return renewed_; }

 private:
  std::unique_ptr<http::testing::RawConnection> open() {
    auto connection = std::make_unique<http::testing::RawConnection>(port_);
    timeval patience{5, 0};
    ::setsockopt(connection->Fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    // What the socket does not take within that time is given up: the helper refused or closed.
    ::send(connection->Fd(), start_.data(), start_.size(), MSG_NOSIGNAL | (waits_ ? 0 : MSG_DONTWAIT));
    sent_++;
    return connection;
  }

  void run() {
    std::vector<std::unique_ptr<http::testing::RawConnection>> connections(count_);
    // When each connection is made again, or sends its next trickle.
    std::vector<std::chrono::steady_clock::time_point> due(count_, std::chrono::steady_clock::now());
    std::minstd_rand random(7);
    auto nextTrickle = [&] { return std::chrono::milliseconds(500 + random() % 400); };
    std::vector<pollfd> polled;
    std::vector<size_t> which;
    char sink[16 << 10];
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      polled.clear();
      which.clear();
      for (size_t i = 0; i < count_ && !stop_; ++i) {
        if (!connections[i] && due[i] <= now) {
          connections[i] = open();
          due[i] = now + nextTrickle();
        } else if (connections[i] && !trickle_.empty() && due[i] <= now) {
          ::send(connections[i]->Fd(), trickle_.data(), trickle_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          due[i] = now + nextTrickle();
        }
        if (connections[i]) {
          polled.push_back(pollfd{connections[i]->Fd(), POLLIN, 0});
          which.push_back(i);
        }
      }
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (size_t k = 0; k < polled.size(); ++k) {
        if (polled[k].revents == 0) continue;
        // An answer (a refusal, a 408) or a close: the connection is made again later.
        while (::recv(polled[k].fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        connections[which[k]].reset();
        due[which[k]] = std::chrono::steady_clock::now() + renewAfter_;
        renewed_++;
      }
    }
  }

  const uint16_t port_;
  const size_t count_;
  const std::string start_;
  const std::chrono::milliseconds renewAfter_;
  const std::string trickle_;
  const bool waits_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::atomic<size_t> renewed_{0};
  std::thread thread_;
};

}  // namespace zelvoh::testing
