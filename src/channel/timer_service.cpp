#include "channel/timer_service.h"

#include <algorithm>

#include "com/core/log.h"

namespace zelvoh::channel {

TimerService::TimerService(const com::Clock& clock) : clock_(clock) {
  thread_ = std::thread([this] { run(); });
}

TimerService::~TimerService() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

TimerService::TimerId TimerService::After(com::Nanoseconds delay, Task task) {
  return arm(std::max(delay, com::Nanoseconds{0}), com::Nanoseconds{0}, std::move(task));
}

TimerService::TimerId TimerService::Every(com::Nanoseconds period, Task task) {
  period = std::max(period, com::Nanoseconds{1});
  return arm(period, period, std::move(task));
}

TimerService::TimerId TimerService::arm(com::Nanoseconds delay, com::Nanoseconds period, Task task) {
  TimerId id;
  bool first;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    entries_.emplace(id, entry{std::move(task), period});
    auto at = clock_.Now() + std::chrono::duration_cast<com::TimePoint::duration>(delay);
    first = heap_.empty() || at < heap_.top().at;
    heap_.push(due{at, order_++, id});
  }
  if (first) cv_.notify_all();
  return id;
}

void TimerService::Cancel(TimerId id) {
  std::unique_lock lock(mu_);
  entries_.erase(id);  // its heap slot is skipped when it comes up
  if (std::this_thread::get_id() == thread_.get_id()) return;
  ran_.wait(lock, [&] { return running_ != id; });
}

void TimerService::Wake() {
  std::unique_lock lock(mu_);
  uint64_t ticket = ++wakeAsked_;
  cv_.notify_all();
  woken_.wait(lock, [&] { return wakeDone_ >= ticket || stop_; });
}

size_t TimerService::Pending() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void TimerService::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    uint64_t asked = wakeAsked_;
    auto now = clock_.Now();
    // Every task due now, those they arm for now included.
    while (!heap_.empty() && heap_.top().at <= now && !stop_) {
      due next = heap_.top();
      heap_.pop();
      auto it = entries_.find(next.id);
      if (it == entries_.end()) continue;
      Task task = it->second.task;
      if (it->second.period.count() > 0) {
        auto period = std::chrono::duration_cast<com::TimePoint::duration>(it->second.period);
        auto at = next.at + period;
        if (at <= now) at += period * ((now - at) / period + 1);
        heap_.push(due{at, order_++, next.id});
      } else {
        entries_.erase(it);
      }
      running_ = next.id;
      lock.unlock();
      try {
        task(next.at);
      } catch (const std::exception& e) {
        com::Log("[TimerService] a task failed:", e.what());
      }
      // Destroyed here, off the lock: what it holds may cancel timers of its own.
      task = nullptr;
      lock.lock();
      running_ = 0;
      ran_.notify_all();
      now = clock_.Now();
    }
    if (wakeDone_ < asked) {
      wakeDone_ = asked;
      woken_.notify_all();
    }
    if (wakeAsked_ != asked || stop_) continue;
    // Drop cancelled slots at the top so that they do not set the wait.
    while (!heap_.empty() && !entries_.count(heap_.top().id)) heap_.pop();
    if (heap_.empty()) {
      cv_.wait(lock, [&] { return stop_ || !heap_.empty() || wakeAsked_ != asked; });
    } else {
      // A manual clock does not move by itself: Wake ends the wait then.
      auto wait = std::min<com::TimePoint::duration>(heap_.top().at - now, std::chrono::hours(1));
      cv_.wait_for(lock, wait);
    }
  }
  woken_.notify_all();
}

TimerService& SharedTimerService() {
  static TimerService* service = new TimerService();  // lives as long as the process
  return *service;
}

}  // namespace zelvoh::channel
