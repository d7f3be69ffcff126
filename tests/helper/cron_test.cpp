// The daily rule of the helper's 1 Hz timer, on a manual clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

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
  struct Step {
    com::TimePoint at;
    bool sends;
  };
  // Ticks at each instant in turn, checking whether each asks for the report.
  void RunSteps(const std::vector<Step>& steps) {
    int expected = 0;
    for (const auto& step : steps) {
      clock_.Set(step.at);
      EXPECT_EQ(cron_.Tick(), step.sends);
      if (step.sends) expected++;
      EXPECT_EQ(sent_, expected);
    }
  }

  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    tzset();
  }
  int sent_ = 0;
  com::ManualClock clock_;
  helper::Cron1HZ cron_{[this] { sent_++; }, 40, 10, clock_};
};

TEST_F(Cron, OneReportADayAtTheDrawnTime) {
  std::vector<Step> steps = {
      {At(2026, 12, 31, 12, 30, 0), false},
      {At(2026, 12, 31, 12, 40, 9), false},
      {At(2026, 12, 31, 12, 40, 10), true},
      {At(2026, 12, 31, 12, 40, 10), false},  // the same second again
      {At(2026, 12, 31, 13, 40, 10), false},
      {At(2027, 1, 1, 12, 40, 10), true},     // a new year is a new day
      {At(2027, 1, 2, 0, 40, 10), false},
      {At(2027, 1, 2, 12, 40, 10), true},
  };
  RunSteps(steps);
}

TEST_F(Cron, ALateTickStillSendsTheDaysReportWithinTheHour) {
  std::vector<Step> steps = {
      {At(2026, 12, 14, 12, 40, 9), false},
      {At(2026, 12, 14, 12, 40, 13), true},   // the ticks of 12:40:10 to 12:40:12 were missed
      {At(2026, 12, 14, 12, 41, 0), false},   // once a day
      {At(2026, 12, 15, 12, 59, 59), true},   // a whole hour late is still today's
      {At(2026, 12, 16, 13, 0, 0), false},    // after the hour, the day is lost
      {At(2026, 12, 16, 13, 40, 10), false},
      {At(2026, 12, 17, 12, 40, 10), true},
  };
  RunSteps(steps);
}

TEST_F(Cron, AHelperStartedAfterTheReportTimeWaitsForTheNextDay) {
  struct Case {
    com::TimePoint start;
    com::TimePoint firstReport;
  } cases[] = {
      {At(2026, 12, 14, 12, 30, 0), At(2026, 12, 14, 12, 40, 10)},
      {At(2026, 12, 14, 12, 50, 0), At(2026, 12, 15, 12, 40, 10)},
      {At(2026, 12, 14, 12, 40, 10), At(2026, 12, 14, 12, 40, 10)},
  };
  for (const auto& c : cases) {
    com::ManualClock clock(c.start);
    int sent = 0;
    helper::Cron1HZ cron([&] { sent++; }, 40, 10, clock);
    // One tick a second from the start until the first report.
    for (com::TimePoint t = c.start; t <= c.firstReport + std::chrono::seconds(2); t += std::chrono::seconds(1)) {
      clock.Set(t);
      if (cron.Tick()) {
        EXPECT_EQ(t, c.firstReport);
      }
    }
    EXPECT_EQ(sent, 1);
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
