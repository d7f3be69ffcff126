#pragma once
// Pseudo dates and times of selectors: dates and times of day written digit by digit,
// where a wildcard letter takes the digit of the moment examined (YYYY/12/24 is
// Christmas Eve of any year, HH:00:00 the start of every hour).
//
// Everything works on wall-clock digits: a player's local time is carried as a UTC
// instant whose digits are the local ones, and resolved values are UTC instants of the
// merged digits, so they compare directly. Instants are whole seconds from year 0 to
// 9999, beyond the range of nanosecond time points.
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "com/core/clock.h"
#include "com/core/error.h"

namespace zelvoh::programs {

using WallTime = std::chrono::sys_seconds;

// 00:00:00 on 1 January of year 1: what a value that cannot be repaired resolves to.
inline constexpr WallTime ZeroWallTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

// A time point's whole seconds.
WallTime WallTimeOf(com::TimePoint t);
// The clock's current time on the process's local wall clock, carried as UTC.
WallTime LocalWallNow(const com::Clock& clock);
// The digits of t as "2006-01-02 15:04:05".
std::string WallTimeText(WallTime t);
// Day of the month 1..31 and weekday 0..6 (Sunday first) of t's wall clock.
unsigned DayOfMonth(WallTime t);
unsigned DayOfWeek(WallTime t);

// The fourteen characters year, month, day, hour, minute, second (4, 2, 2, 2, 2, 2)
// read as a UTC instant; an impossible day or month is repaired to the month's last day
// (a month above 12 becoming 12); what cannot be repaired is ZeroWallTime.
WallTime timeFromReferenceHandlingOverflows(const std::array<char32_t, 14>& text);

struct pseudoDate {
  char32_t y1 = '0', y2 = '0', y3 = '0', y4 = '0';
  char32_t m1 = '0', m2 = '1';
  char32_t d1 = '0', d2 = '1';

  // "YYYY/MM/DD".
  std::string String() const;
  // The date's digits merged with the reference's, at the reference's time of day.
  WallTime timeFrom(WallTime reference) const;
  bool superiorToUsing(const pseudoDate& other, WallTime at) const;
  bool equalsUsing(const pseudoDate& other, WallTime at) const;
  // Against the clock's current local wall-clock time.
  bool superiorTo(const pseudoDate& other, const com::Clock& clock = com::RealClock()) const;
  bool equals(const pseudoDate& other, const com::Clock& clock = com::RealClock()) const;
};

struct pseudoTime {
  char32_t h1 = '0', h2 = '0';
  char32_t m1 = '0', m2 = '0';
  char32_t s1 = '0', s2 = '0';

  // "HH:MM:SS".
  std::string String() const;
  // The time's digits merged with the reference's, on the reference's date.
  WallTime timeFrom(WallTime reference) const;
  bool superiorToUsing(const pseudoTime& other, WallTime at) const;
  bool equalsUsing(const pseudoTime& other, WallTime at) const;
  bool superiorTo(const pseudoTime& other, const com::Clock& clock = com::RealClock()) const;
  bool equals(const pseudoTime& other, const com::Clock& clock = com::RealClock()) const;
};

// Both ends inclusive; a range whose min resolves after its max holds nothing (no wrap).
struct pseudoDateRange {
  pseudoDate min;
  pseudoDate max;

  // "min>max".
  std::string String() const;
  bool equalsUsing(const pseudoDateRange& other, WallTime at) const;
  bool equals(const pseudoDateRange& other, const com::Clock& clock = com::RealClock()) const;
  // Both ends resolved against t itself: compares dates only.
  bool contains(WallTime t) const;
};

struct pseudoTimeRange {
  pseudoTime min;
  pseudoTime max;

  std::string String() const;
  bool equalsUsing(const pseudoTimeRange& other, WallTime at) const;
  bool equals(const pseudoTimeRange& other, const com::Clock& clock = com::RealClock()) const;
  // Both ends resolved against t itself: compares times of day only.
  bool contains(WallTime t) const;
};

inline constexpr pseudoDate minPseudoDate{};
inline constexpr pseudoTime minPseudoTime{};
inline constexpr pseudoDateRange anyPseudoDateRange{minPseudoDate, {'9', '9', '9', '9', '1', '2', '3', '1'}};
inline constexpr pseudoTimeRange AnyPseudoTimeRange{minPseudoTime, {'2', '3', '5', '9', '5', '9'}};

// "YYYY/MM/DD" (any case; wildcards Y, M, D in their own positions). "*" is not a date:
// the selector reader handles a whole range written "*". minPseudoDate on error.
Result<pseudoDate> pseudoDateFromString(std::string_view text);
// "HH:MM:SS" (wildcards H, M, S). minPseudoTime on error.
Result<pseudoTime> pseudoTimeFromString(std::string_view text);

}  // namespace zelvoh::programs
