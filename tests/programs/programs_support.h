#pragma once
// Small helpers of the program-language tests: wall-clock instants from text, pseudo
// values from text, and the local zone fixed to UTC so that "now" on the local wall
// clock is the injected clock's reading.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "com/core/times.h"
#include "programs/pseudo_time.h"

namespace zelvoh::testing {

inline const bool programsZoneIsUTC = [] {
  setenv("TZ", "UTC0", 1);
  tzset();
  return true;
}();

// "2006-01-02 15:04:05" as wall-clock digits; years 0 to 9999.
inline programs::WallTime At(const std::string& text) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s), 6) << text;
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) + seconds(s);
}

// The same as a time point of the clocks.
inline com::TimePoint Instant(const std::string& text) { return com::TimePoint(At(text)); }

inline programs::pseudoDate Date(const std::string& text) {
  auto [date, err] = programs::pseudoDateFromString(text);
  EXPECT_FALSE(err) << text << ": " << err.Text();
  return date;
}

inline programs::pseudoTime Time(const std::string& text) {
  auto [time, err] = programs::pseudoTimeFromString(text);
  EXPECT_FALSE(err) << text << ": " << err.Text();
  return time;
}

}  // namespace zelvoh::testing
