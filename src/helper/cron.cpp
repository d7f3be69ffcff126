/*
 * Asks for a report once a day from a detached thread that sleeps a second between passes. Each
 * pass calls Tick, which weighs the local time against the minute and second fixed at construction
 * and the day of the last run. No lock guards that day, so Tick must not run on two threads at
 * once.
 */
#include "helper/cron.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include "com/core/random.h"

namespace zelvoh::helper {

namespace {

std::tm LocalTime(com::TimePoint t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

bool EarlierDay(const std::tm& a, const std::tm& b) {
  if (a.tm_year != b.tm_year) return a.tm_year < b.tm_year;
  if (a.tm_mon != b.tm_mon) return a.tm_mon < b.tm_mon;
  return a.tm_mday < b.tm_mday;
}

}  // namespace

Cron1HZ::Cron1HZ(std::function<void()> sendDailyProofs, int minute, int second, const com::Clock& clock)
    : sendDailyProofs_(std::move(sendDailyProofs)), clock_(clock), minute_(minute), second_(second),
      created_(clock.Now()) {}

Cron1HZ::Cron1HZ(std::function<void()> sendDailyProofs, const com::Clock& clock)
    : sendDailyProofs_(std::move(sendDailyProofs)), clock_(clock), created_(clock.Now()) {
  com::SeedRandom(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  minute_ = static_cast<int>(com::RandInt63n(59));
  second_ = static_cast<int>(com::RandInt63n(59));
}

bool Cron1HZ::Tick() {
  std::tm now = LocalTime(clock_.Now());
  // With minute 20 and second 30, 12:20:29 is refused, 12:20:30 to 12:59:59 pass, and 13:00:00 is
  // refused.
  if (now.tm_hour != 12 || now.tm_min < minute_ || (now.tm_min == minute_ && now.tm_sec < second_)) return false;
  std::tm due = now;
  due.tm_min = minute_;
  due.tm_sec = second_;
  due.tm_isdst = -1;
  // The due time has whole seconds only: without the floor, a timer created at 12:20:30.4 would
  // miss a report due at 12:20:30.
  if (std::chrono::floor<std::chrono::seconds>(created_) > std::chrono::system_clock::from_time_t(std::mktime(&due))) {
    return false;
  }
  if (lastDailyProofsTime_ && !EarlierDay(*lastDailyProofsTime_, now)) return false;
  // Marked before the call, so a callback that throws still leaves the day done.
  lastDailyProofsTime_ = now;
  sendDailyProofs_();
  return true;
}

std::shared_ptr<Cron1HZ> NewZelvoHCron1HZ(std::function<void()> sendDailyProofs, std::function<void()> every20s) {
  auto cron = std::make_shared<Cron1HZ>(std::move(sendDailyProofs));
  // The task holds the timer and is never stopped.
  std::thread([cron, every20s = std::move(every20s)] {
    for (uint64_t tick = 1;; ++tick) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      cron->Tick();
      if (every20s && tick % 20 == 0) every20s();
    }
  }).detach();
  return cron;
}

}  // namespace zelvoh::helper
