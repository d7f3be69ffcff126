// The daily rule of the helper's 1 Hz timer, on a manual clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "helper/cron.h"

using namespace zelvoh;

namespace {

com::TimePoint At(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

class Cron : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    tzset();
  }
  int sent_ = 0;
  com::ManualClock clock_;
  helper::Cron1HZ cron_{[this] { sent_++; }, 40, 10, clock_};
};

TEST_F(Cron, OneReportADayAtTheDrawnTime) {
  struct Step {
    com::TimePoint at;
    bool sends;
  } steps[] = {
      {At(2026, 12, 31, 12, 30, 0), false},
      {At(2026, 12, 31, 12, 40, 9), false},
      {At(2026, 12, 31, 12, 40, 10), true},
      {At(2026, 12, 31, 12, 40, 10), false},  // the same second again
      {At(2026, 12, 31, 13, 40, 10), false},
      {At(2027, 1, 1, 12, 40, 10), true},     // a new year is a new day
      {At(2027, 1, 2, 0, 40, 10), false},
      {At(2027, 1, 2, 12, 40, 10), true},
  };
  int expected = 0;
  for (const auto& step : steps) {
    clock_.Set(step.at);
    EXPECT_EQ(cron_.Tick(), step.sends);
    if (step.sends) expected++;
    EXPECT_EQ(sent_, expected);
  }
}

TEST_F(Cron, DrawnMinuteAndSecondAreNever59) {
  for (int i = 0; i < 200; i++) {
    helper::Cron1HZ drawn([] {}, clock_);
    EXPECT_GE(drawn.Minute(), 0);
    EXPECT_LE(drawn.Minute(), 58);
    EXPECT_GE(drawn.Second(), 0);
    EXPECT_LE(drawn.Second(), 58);
  }
}

}  // namespace
