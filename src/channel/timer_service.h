#pragma once
// One thread and one heap of timers for the whole player channel: every channel's ring,
// the pauses of a spread-out send and later the runtime's deadlines. A task runs on the
// service's thread, so it must be short and never wait (a dispatch queues and returns).
//
// The service reads time from its Clock. With a manual clock, tests move the clock and
// call Wake, which returns once every task fallen due has run.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "com/core/clock.h"

namespace zelvoh::channel {

class TimerService {
 public:
  using TimerId = uint64_t;
  // A task learns the time it was due at (a ring carries its tick's time).
  using Task = std::function<void(com::TimePoint due)>;

  explicit TimerService(const com::Clock& clock = com::RealClock());
  // Stops the thread; tasks not yet run are dropped.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  const com::Clock& Clock() const { return clock_; }

  // Runs the task once, `delay` from now (at once for zero or less).
  TimerId After(com::Nanoseconds delay, Task task);
  // Runs the task every `period`, the first time one period from now. A tick that
  // falls behind by whole periods skips them, as a ticker drops ticks nobody took.
  TimerId Every(com::Nanoseconds period, Task task);
  // The task will not start after this call, and a run of it already under way on the
  // service's thread has ended when the call returns, so that what the task reaches may
  // go next. Called from a task (the service's own thread), it waits for nothing.
  void Cancel(TimerId id);
  // Runs, on the service's thread, every task due at the clock's present time, and
  // those they schedule for it; returns when they have run. Never call it from a task.
  void Wake();
  // Timers armed and not cancelled.
  size_t Pending() const;

 private:
  struct entry {
    Task task;
    com::Nanoseconds period{0};  // zero: once
  };
  struct due {
    com::TimePoint at;
    uint64_t order;  // ties run in the order they were armed
    TimerId id;
    bool operator>(const due& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  TimerId arm(com::Nanoseconds delay, com::Nanoseconds period, Task task);
  void run();

  const com::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_, woken_, ran_;
  std::priority_queue<due, std::vector<due>, std::greater<due>> heap_;
  std::unordered_map<TimerId, entry> entries_;
  TimerId nextId_ = 1;
  uint64_t order_ = 0;
  uint64_t wakeAsked_ = 0, wakeDone_ = 0;
  TimerId running_ = 0;  // the task under way on the thread, 0 for none
  bool stop_ = false;
  std::thread thread_;
};

// The process's service, on the real clock.
TimerService& SharedTimerService();

}  // namespace zelvoh::channel
