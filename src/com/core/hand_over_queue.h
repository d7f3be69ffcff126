#pragma once
// A blocking hand-over queue between threads: senders wait while it is full (when it
// has a capacity), receivers wait for an item; closing it wakes every waiter, and the
// items already queued are still received.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace zelvoh::com {

template <typename T>
class HandOverQueue {
 public:
  // A capacity of 0: senders never wait.
  explicit HandOverQueue(size_t capacity = 0) : capacity_(capacity) {}

  // False when the queue was closed, or the cancel flag rose while waiting for room.
  bool Send(T value, const std::atomic<bool>* cancel = nullptr) {
    std::unique_lock lock(mu_);
    while (capacity_ > 0 && items_.size() >= capacity_ && !closed_) {
      if (cancel != nullptr && cancel->load()) return false;
      notFull_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (closed_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // The next item; nothing once the queue is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
    return popLocked();
  }

  // The same, giving up at the deadline.
  enum class Got { Item, Closed, Timeout };
  template <typename Deadline>
  Got ReceiveUntil(T& out, const Deadline& deadline) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; })) return Got::Timeout;
    auto item = popLocked();
    if (!item) return Got::Closed;
    out = std::move(*item);
    return Got::Item;
  }

  // Whether the queue was closed: a sender may stop preparing what it would send.
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return value;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace zelvoh::com
