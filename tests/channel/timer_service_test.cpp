// The shared timer service on a manual clock.
#include "channel/timer_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvoh::channel {
namespace {

using namespace std::chrono_literals;

struct Fired {
  std::mutex mu;
  std::vector<std::pair<std::string, com::TimePoint>> runs;
  TimerService::Task Note(std::string name) {
    return [this, name](com::TimePoint due) {
      std::lock_guard lock(mu);
      runs.emplace_back(name, due);
    };
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [n, _] : runs) out.push_back(n);
    return out;
  }
};

TEST(TimerService, RunsTasksWhenTheClockReachesThem) {
  com::ManualClock clock(com::TimePoint(std::chrono::seconds(1000)));
  TimerService timers(clock);
  Fired fired;
  timers.After(200ms, fired.Note("b"));
  timers.After(100ms, fired.Note("a"));
  auto cancelled = timers.After(150ms, fired.Note("never"));
  timers.After(0ms, fired.Note("now"));
  timers.Wake();
  EXPECT_EQ(fired.Names(), std::vector<std::string>{"now"});
  timers.Cancel(cancelled);
  clock.Advance(100ms);
  timers.Wake();
  EXPECT_EQ(fired.Names(), (std::vector<std::string>{"now", "a"}));
  clock.Advance(1s);
  timers.Wake();
  EXPECT_EQ(fired.Names(), (std::vector<std::string>{"now", "a", "b"}));
  EXPECT_EQ(timers.Pending(), 0u);
}

TEST(TimerService, PeriodicTasksTickUntilCancelled) {
  com::ManualClock clock(com::TimePoint(std::chrono::seconds(1000)));
  TimerService timers(clock);
  Fired fired;
  auto ring = timers.Every(60s, fired.Note("ring"));
  // A task may arm another one due at once: it runs in the same wake.
  timers.After(60s, [&](com::TimePoint) { timers.After(0ms, fired.Note("chained")); });
  clock.Advance(60s);
  timers.Wake();
  EXPECT_EQ(fired.Names(), (std::vector<std::string>{"ring", "chained"}));
  EXPECT_EQ(fired.runs[0].second, com::TimePoint(std::chrono::seconds(1060)));
  // Three periods late: one tick, the missed ones dropped.
  clock.Advance(180s);
  timers.Wake();
  clock.Advance(59s);
  timers.Wake();
  EXPECT_EQ(fired.Names().size(), 3u);
  clock.Advance(1s);
  timers.Wake();
  EXPECT_EQ(fired.Names().size(), 4u);
  EXPECT_EQ(fired.runs[3].second, com::TimePoint(std::chrono::seconds(1300)));
  timers.Cancel(ring);
  clock.Advance(600s);
  timers.Wake();
  EXPECT_EQ(fired.Names().size(), 4u);
  EXPECT_EQ(timers.Pending(), 0u);
}

TEST(TimerService, RealClockWaitsTheDelay) {
  TimerService timers;
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  auto start = std::chrono::steady_clock::now();
  timers.After(50ms, [&](com::TimePoint) {
    std::lock_guard lock(mu);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return ran; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
}

}  // namespace
// Once Cancel returns, a run of the task under way has ended, so that what the task
// reaches may go at once.
TEST(TimerService, CancelWaitsForARunUnderWay) {
  com::ManualClock clock(com::TimePoint(std::chrono::seconds(1000)));
  TimerService timers(clock);
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false}, cancelled{false};
  auto id = timers.After(0ms, [&](com::TimePoint) {
    started.set_value();
    released.wait();
    finished = true;
  });
  std::thread waker([&] { timers.Wake(); });
  started.get_future().wait();
  bool finishedWhenCancelled = false;
  std::thread canceller([&] {
    timers.Cancel(id);
    finishedWhenCancelled = finished;
    cancelled = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(cancelled);
  release.set_value();
  canceller.join();
  waker.join();
  EXPECT_TRUE(finishedWhenCancelled);
}

// A task that cancels its own timer (a channel's last holder ending inside its ring)
// does not wait for itself; cancelling another timer from a task waits for nothing.
TEST(TimerService, ATaskMayCancelItsOwnTimer) {
  com::ManualClock clock(com::TimePoint(std::chrono::seconds(1000)));
  TimerService timers(clock);
  Fired fired;
  TimerService::TimerId self = 0;
  auto other = timers.After(2s, fired.Note("other"));
  std::atomic<int> rings{0};
  self = timers.Every(1s, [&](com::TimePoint) {
    ++rings;
    timers.Cancel(self);
    timers.Cancel(other);
  });
  clock.Advance(3s);
  timers.Wake();
  EXPECT_EQ(rings, 1);
  EXPECT_TRUE(fired.Names().empty());
  EXPECT_EQ(timers.Pending(), 0u);
}

}  // namespace zelvoh::channel
