#pragma once
// Injectable time source: stores and timers take a Clock so recency, expiry and
// daily rules are tested without sleeping.
#include <chrono>
#include <mutex>

namespace zelvoh::com {

using TimePoint = std::chrono::system_clock::time_point;
using Nanoseconds = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// The process's real clock. Never destroyed: threads that run until the process ends
// (timers) may still read it while the exit runs the destructors of statics.
inline const Clock& RealClock() {
  static const SystemClock* clock = new SystemClock;
  return *clock;
}

// A clock that only moves when told to (tests).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{}) : now_(start) {}
  TimePoint Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void Set(TimePoint t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void Advance(Nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
};

}  // namespace zelvoh::com
