#pragma once
// The helper's 1 Hz timer: once a day, at 12 h and a minute and second drawn at start,
// it asks for the daily status report. A tick that comes late (a busy machine, a report
// that took long) still finds the day's report due until the hour is over.
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include "com/core/clock.h"

namespace zelvoh::helper {

class Cron1HZ {
 public:
  // Draws the report minute and second (0 to 58 each) from the process generator.
  explicit Cron1HZ(std::function<void()> sendDailyProofs, const com::Clock& clock = com::RealClock());
  Cron1HZ(std::function<void()> sendDailyProofs, int minute, int second, const com::Clock& clock = com::RealClock());

  // One tick of the daily rule at the clock's local time: once today's report time has
  // passed (within the hour of 12), when the timer already ran at that time and no
  // report was due yet today, the day is counted as done and the report is asked for.
  // Returns whether it was asked for.
  bool Tick();

  int Minute() const { return minute_; }
  int Second() const { return second_; }

 private:
  std::function<void()> sendDailyProofs_;
  const com::Clock& clock_;
  int minute_ = 0;
  int second_ = 0;
  // A helper started after today's report time waits for tomorrow's.
  com::TimePoint created_;
  std::optional<std::tm> lastDailyProofsTime_;
};

// A timer whose reports go to sendDailyProofs, already ticking. Its thread also runs
// `every20s` (if any) every twenty seconds, so that light housekeeping needs no thread.
std::shared_ptr<Cron1HZ> NewZelvoHCron1HZ(std::function<void()> sendDailyProofs, std::function<void()> every20s = {});

}  // namespace zelvoh::helper
