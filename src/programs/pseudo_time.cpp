/*
 * Turns dates and times of day written with wildcard letters into whole-second instants and
 * compares them. A reader splits and upper-cases the text into characters; timeFrom then lays them
 * over the fourteen digits of a reference moment, and timeFromReferenceHandlingOverflows reads the
 * merged text back, repairing dates that do not exist. Comparisons and ranges resolve both sides
 * against the same moment, so their answer holds for that moment only. What cannot be resolved
 * becomes ZeroWallTime rather than an error.
 */
#include "programs/pseudo_time.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/core/utf8.h"

namespace zelvoh::programs {

using namespace std::chrono;

namespace {

using Digits = std::array<char32_t, 14>;

bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }

// The value of count characters from first, all decimal digits; none otherwise.
std::optional<int> Number(const Digits& text, size_t first, size_t count) {
  int value = 0;
  for (size_t i = first; i < first + count; i++) {
    // A letter or a sign left in the text makes the whole number fail, not just its own digit.
    if (!IsDigit(text[i])) return std::nullopt;
    value = value * 10 + static_cast<int>(text[i] - '0');
  }
  return value;
}

// A decimal integer with an optional sign, as the repair reads the year and the month.
std::optional<int> SignedNumber(const Digits& text, size_t first, size_t count) {
  bool negative = false;
  if (text[first] == '+' || text[first] == '-') {
    negative = text[first] == '-';
    first++;
    count--;
  }
  if (count == 0) return std::nullopt;
  auto value = Number(text, first, count);
  if (!value) return std::nullopt;
  return negative ? -*value : *value;
}

// m must be 1 to 12, which the callers check first. February gives 29 in 2024 and 28 in 2023.
unsigned LastDayOf(int y, unsigned m) {
  return static_cast<unsigned>(year_month_day_last(year{y}, month_day_last(month{m})).day());
}

// The time of day of characters 8 to 13, when they are one.
std::optional<seconds> TimeOfDay(const Digits& text) {
  auto h = Number(text, 8, 2), mi = Number(text, 10, 2), s = Number(text, 12, 2);
  if (!h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  return hours(*h) + minutes(*mi) + seconds(*s);
}

Digits ReferenceDigits(WallTime reference) {
  Digits out{};
  // floor, unlike a truncating cast, keeps the time of day from going negative for moments before
  // 1970.
  const auto day = floor<days>(reference);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{reference - day};
  const int values[] = {static_cast<int>(ymd.year()),        static_cast<int>(unsigned(ymd.month())),
                        static_cast<int>(unsigned(ymd.day())), static_cast<int>(hms.hours().count()),
                        static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count())};
  const int widths[] = {4, 2, 2, 2, 2, 2};
  size_t at = 0;
  for (size_t part = 0; part < 6; part++) {
    int value = values[part];
    // Digits are written from the right, so 7 in a width of 2 becomes 07. A five-digit year would
    // lose its first digit, which is why Resolve checks InDigitRange before calling.
    for (int w = widths[part] - 1; w >= 0; w--) {
      out[at + w] = static_cast<char32_t>('0' + value % 10);
      value /= 10;
    }
    at += widths[part];
  }
  return out;
}

// Two decimal digits as a number; none otherwise.
std::optional<int> Number2(char32_t tens, char32_t units) {
  if (!IsDigit(tens) || !IsDigit(units)) return std::nullopt;
  return static_cast<int>(tens - '0') * 10 + static_cast<int>(units - '0');
}

bool InDigitRange(WallTime reference) {
  const int y = static_cast<int>(year_month_day{floor<days>(reference)}.year());
  return y >= 0 && y <= 9999;
}

void AppendChars(std::string& out, std::initializer_list<char32_t> chars) {
  for (char32_t c : chars) out += static_cast<char>(c);
}

std::string UpperBytes(std::string_view part) { return com::ToUpperUnicode(part); }

// The reference's fourteen digits with the pseudo value's characters from position
// `first`, where they are not their position's wildcard letter, then read.
WallTime Resolve(WallTime reference, size_t first, std::initializer_list<char32_t> mine,
                 std::u32string_view wildcards) {
  if (!InDigitRange(reference)) return ZeroWallTime;
  // Every character a wildcard gives the reference itself, without writing and reading
  // digits: a hello resolves dozens of these.
  size_t k = 0;
  if (std::all_of(mine.begin(), mine.end(), [&](char32_t c) { return c == wildcards[k++]; })) return reference;
  Digits text = ReferenceDigits(reference);
  size_t i = 0;
  for (char32_t c : mine) {
    // A letter is a wildcard only in its own place; elsewhere it is written into the text like a
    // digit. YYYY/12/24 at 2023-05-17 08:30:00 turns 20230517083000 into 20231224083000.
    if (c != wildcards[i]) text[first + i] = c;
    i++;
  }
  return timeFromReferenceHandlingOverflows(text);
}

}  // namespace

WallTime timeFromReferenceHandlingOverflows(const Digits& text) {
  auto y = Number(text, 0, 4), m = Number(text, 4, 2), d = Number(text, 6, 2);
  auto timeOfDay = TimeOfDay(text);
  // The order of the tests matters: the optionals are checked before they are read, and the
  // month's range before LastDayOf needs it.
  if (y && m && d && timeOfDay && *m >= 1 && *m <= 12 && *d >= 1 &&
      static_cast<unsigned>(*d) <= LastDayOf(*y, static_cast<unsigned>(*m)))
    return sys_days{year{*y} / *m / *d} + *timeOfDay;

  // The repair: the month's last day, a month above 12 being December.
  auto repairedYear = SignedNumber(text, 0, 4), repairedMonth = SignedNumber(text, 4, 2);
  if (!repairedYear || !repairedMonth) return ZeroWallTime;
  // The day characters are not read again: 2023/02/30 becomes 2023-02-28, and 2023/13/05 becomes
  // 2023-12-31, not the 5th.
  int month = *repairedMonth > 12 ? 12 : *repairedMonth;
  // The rebuilt text keeps the year's characters (0001 for year 0) and writes the month
  // on two digits, so a month below 1 or a signed year does not parse again.
  int yearValue = 1;
  // Year 0 stays when its date exists, as 0000/02/29 does, but a repaired date moves to year 1:
  // 0000/02/30 gives 0001-02-28.
  if (*repairedYear != 0) {
    if (!y) return ZeroWallTime;
    yearValue = *y;
  }
  // Only dates are repaired; a time of day such as 24:00:00 ends here.
  if (month < 1 || !timeOfDay) return ZeroWallTime;
  const unsigned last = LastDayOf(yearValue, static_cast<unsigned>(month));
  return sys_days{year{yearValue} / month / last} + *timeOfDay;
}

WallTime WallTimeOf(com::TimePoint t) { return floor<seconds>(t); }

WallTime LocalWallNow(const com::Clock& clock) {
  // The local fields are rebuilt as if they were UTC: 14:30 on a clock two hours ahead is carried
  // as 14:30 UTC, not 12:30, so the result must not be compared with real instants.
  const com::CivilTime c = com::InLocal(clock.Now()).Civil();
  return sys_days{year{c.Year} / c.Month / c.Day} + hours(c.Hour) + minutes(c.Minute) + seconds(c.Second);
}

std::string WallTimeText(WallTime t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

unsigned DayOfMonth(WallTime t) { return unsigned(year_month_day{floor<days>(t)}.day()); }

unsigned DayOfWeek(WallTime t) { return weekday{floor<days>(t)}.c_encoding(); }

// ---- pseudoDate

std::string pseudoDate::String() const {
  std::string out;
  AppendChars(out, {y1, y2, y3, y4});
  out += '/';
  AppendChars(out, {m1, m2});
  out += '/';
  AppendChars(out, {d1, d2});
  return out;
}

WallTime pseudoDate::timeFrom(WallTime reference) const {
  return Resolve(reference, 0, {y1, y2, y3, y4, m1, m2, d1, d2}, U"YYYYMMDD");
}

bool pseudoDate::superiorToUsing(const pseudoDate& other, WallTime at) const {
  return timeFrom(at) > other.timeFrom(at);
}

// Compares resolved instants, not spelling: YYYY/12/24 equals 2023/12/24 at a moment in 2023 but
// not in 2024, and 2023/02/30 equals 2023/02/31 through the repair.
bool pseudoDate::equalsUsing(const pseudoDate& other, WallTime at) const {
  return timeFrom(at) == other.timeFrom(at);
}

// The clock is read once, so both dates resolve against the same second even around midnight.
bool pseudoDate::superiorTo(const pseudoDate& other, const com::Clock& clock) const {
  return superiorToUsing(other, LocalWallNow(clock));
}

bool pseudoDate::equals(const pseudoDate& other, const com::Clock& clock) const {
  return equalsUsing(other, LocalWallNow(clock));
}

// ---- pseudoTime

std::string pseudoTime::String() const {
  std::string out;
  AppendChars(out, {h1, h2});
  out += ':';
  AppendChars(out, {m1, m2});
  out += ':';
  AppendChars(out, {s1, s2});
  return out;
}

WallTime pseudoTime::timeFrom(WallTime reference) const {
  // A whole valid time of day is that time on the reference's day.
  const std::optional<int> h = Number2(h1, h2), mi = Number2(m1, m2), s = Number2(s1, s2);
  // Gives what Resolve would, without the trip through digits. A reference outside years 0 to 9999
  // is left to Resolve, which answers ZeroWallTime.
  if (h && mi && s && *h <= 23 && *mi <= 59 && *s <= 59 && InDigitRange(reference))
    return floor<days>(reference) + hours(*h) + minutes(*mi) + seconds(*s);
  // HH:30:00 at 08:12:45 becomes 08:30:00. A half-wild hour depends on the moment: 2H:00:00 is
  // 21:00:00 at 11 o'clock, but at 18 it reads hour 28 and gives ZeroWallTime.
  return Resolve(reference, 8, {h1, h2, m1, m2, s1, s2}, U"HHMMSS");
}

bool pseudoTime::superiorToUsing(const pseudoTime& other, WallTime at) const {
  return timeFrom(at) > other.timeFrom(at);
}

bool pseudoTime::equalsUsing(const pseudoTime& other, WallTime at) const {
  return timeFrom(at) == other.timeFrom(at);
}

bool pseudoTime::superiorTo(const pseudoTime& other, const com::Clock& clock) const {
  return superiorToUsing(other, LocalWallNow(clock));
}

bool pseudoTime::equals(const pseudoTime& other, const com::Clock& clock) const {
  return equalsUsing(other, LocalWallNow(clock));
}

// ---- ranges

std::string pseudoDateRange::String() const { return min.String() + ">" + max.String(); }

bool pseudoDateRange::equalsUsing(const pseudoDateRange& other, WallTime at) const {
  return min.equalsUsing(other.min, at) && max.equalsUsing(other.max, at);
}

bool pseudoDateRange::equals(const pseudoDateRange& other, const com::Clock& clock) const {
  return equalsUsing(other, LocalWallNow(clock));
}

// Both ends take t's own time of day, so the last day counts whole: with max 2023/12/24, 23:59:59
// on that day is still inside.
bool pseudoDateRange::contains(WallTime t) const { return min.timeFrom(t) <= t && t <= max.timeFrom(t); }

std::string pseudoTimeRange::String() const { return min.String() + ">" + max.String(); }

bool pseudoTimeRange::equalsUsing(const pseudoTimeRange& other, WallTime at) const {
  return min.equalsUsing(other.min, at) && max.equalsUsing(other.max, at);
}

bool pseudoTimeRange::equals(const pseudoTimeRange& other, const com::Clock& clock) const {
  return equalsUsing(other, LocalWallNow(clock));
}

// HH:00:00>HH:29:59 holds the first half of every hour: at 08:12:00 its ends are 08:00:00 and
// 08:29:59.
bool pseudoTimeRange::contains(WallTime t) const { return min.timeFrom(t) <= t && t <= max.timeFrom(t); }

// ---- readers

Result<pseudoDate> pseudoDateFromString(std::string_view text) {
  const auto parts = com::SplitString(text, "/");
  if (parts.size() != 3)
    return {minPseudoDate, Error("invalid components: a date is written \"YYYY/MM/DD\" (4 characters for the "
                                 "year, 2 for the month and 2 for the day, separated by \"/\") or \"*\"")};
  // Upper-casing comes first because Resolve knows its wildcards only as capitals, and the sizes
  // checked next must be those of the bytes indexed below.
  const std::string y = UpperBytes(parts[0]), m = UpperBytes(parts[1]), d = UpperBytes(parts[2]);
  if (y.size() != 4 || m.size() != 2 || d.size() != 2)
    return {minPseudoDate, Error("the date must contain 4 characters for the year, 2 for the month and 2 for the "
                                 "day \"YYYY/MM/DD\" or \"*\"")};
  // Going through unsigned char keeps bytes above 127 at 128 to 255 instead of sign-extending
  // them.
  auto c = [](char b) { return static_cast<char32_t>(static_cast<unsigned char>(b)); };
  return {pseudoDate{c(y[0]), c(y[1]), c(y[2]), c(y[3]), c(m[0]), c(m[1]), c(d[0]), c(d[1])}, {}};
}

Result<pseudoTime> pseudoTimeFromString(std::string_view text) {
  const auto parts = com::SplitString(text, ":");
  if (parts.size() != 3) return {minPseudoTime, Error("invalid components \"HH:MM:SS\" or \"*\"")};
  const std::string h = UpperBytes(parts[0]), m = UpperBytes(parts[1]), s = UpperBytes(parts[2]);
  if (h.size() != 2 || m.size() != 2 || s.size() != 2)
    return {minPseudoTime,
            Error("the time must contain 2 characters for the hour, minute and seconds \"HH:MM:SS\"")};
  auto c = [](char b) { return static_cast<char32_t>(static_cast<unsigned char>(b)); };
  // Only the lengths are checked here: 25:00:00 reads without error and becomes ZeroWallTime when
  // resolved.
  return {pseudoTime{c(h[0]), c(h[1]), c(m[0]), c(m[1]), c(s[0]), c(s[1])}, {}};
}

}  // namespace zelvoh::programs
