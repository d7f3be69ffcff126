/*
 * Shows instants in a zone, reads dates and integers from text, and does arithmetic that respects
 * the 64-bit nanosecond range of an instant. The zone functions settle an offset and an
 * abbreviation for an instant, and the wall-clock fields are worked out from these only when asked
 * for. The date readers share one strict field parser and check separately whether the result fits
 * an instant. DateTimeReader also keeps the last day read, which its inline fast path relies on.
 * Arithmetic comes in two styles: one answers nothing on overflow, the other stops at the nearest
 * end.
 */
#include "com/core/times.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "com/core/settings.h"

namespace zelvoh::com {

CivilTime CivilAt(TimePoint t, std::chrono::seconds offset) {
  // Whole seconds and the nanoseconds within, split by hand: near either end of the
  // nanosecond range, the start of the day (or the zone's offset) lies outside it.
  const int64_t n = std::chrono::time_point_cast<std::chrono::nanoseconds>(t).time_since_epoch().count();
  int64_t secs = n / 1000000000;
  int64_t nanos = n % 1000000000;
  // Division rounds toward zero, so an instant before 1970 can leave a negative remainder; one
  // second is borrowed to make it positive. For n = -1, secs 0 and nanos -1 become -1 and
  // 999999999, the last nanosecond of 1969.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  const date::sys_seconds local{std::chrono::seconds(secs) + offset};
  // The day is taken after the offset is added, so date and weekday follow the local clock:
  // Saturday 23:30 UTC at +3600 reads as Sunday 00:30.
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<std::chrono::seconds> hms{local - day};
  CivilTime c;
  c.Year = static_cast<int>(ymd.year());
  c.Month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.Day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.Hour = static_cast<int>(hms.hours().count());
  c.Minute = static_cast<int>(hms.minutes().count());
  c.Second = static_cast<int>(hms.seconds().count());
  c.Nanosecond = nanos;
  c.Weekday = static_cast<int>(date::weekday{day}.c_encoding());
  return c;
}

CivilTime ZonedTime::Civil() const { return CivilAt(Instant, Offset); }

std::string ZonedTime::DateTimeString() const {
  CivilTime c = Civil();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
}

std::string ZonedTime::FileNameDateTimeString() const {
  CivilTime c = Civil();
  return fmt::format("{:04d}-{:02d}-{:02d}_{:02d}_{:02d}_{:02d}", c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
}

ZonedTime InUTC(TimePoint t) { return ZonedTime{t, std::chrono::seconds(0), "UTC"}; }

ZonedTime NowUTC() { return InUTC(std::chrono::system_clock::now()); }

// The offset and abbreviation are those in force at t, so one zone can give different ones in
// summer and winter. An unknown name or an unreadable database arrives as an exception; it becomes
// an error beside the same instant in UTC, which callers can still show.
Result<ZonedTime> InZone(TimePoint t, std::string_view zoneName) {
  try {
    const date::time_zone* zone = date::locate_zone(zoneName);
    auto info = zone->get_info(std::chrono::time_point_cast<std::chrono::seconds>(t));
    return {ZonedTime{t, info.offset, info.abbrev}, Error()};
  } catch (const std::exception& e) {
    return {InUTC(t), Errorf("unknown time zone {}: {}", zoneName, e.what())};
  }
}

std::vector<std::string> TimeZoneNames() {
  std::vector<std::string> names;
  try {
    for (const auto& zone : date::get_tzdb().zones) {
      // Files of the database folder that name no zone of their own.
      if (zone.name() == "localtime" || zone.name() == "posixrules" || zone.name() == "Factory") continue;
      names.push_back(zone.name());
    }
  } catch (const std::exception&) {
    return {};
  }
  std::sort(names.begin(), names.end());
  // Only neighbouring duplicates are removed, so this must follow the sort.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

ZonedTime ParisTime(TimePoint t) {
  auto [zoned, err] = InZone(t, "Europe/Paris");
  if (!err) return zoned;
  // Without a tz database: the zone's rule since 1996 (last Sundays of March and October
  // at 01:00 UTC), which covers every instant the program meets.
  CivilTime utc = CivilAt(t, std::chrono::seconds(0));
  // Gives the instant of a clock change. Both changes fall at 01:00 UTC, which is why the year is
  // taken from the UTC reading; for 2024 they are March 31 and October 27.
  auto lastSunday = [](int year, unsigned month) {
    date::year_month_day ymd{date::year{year} / date::month{month} / date::Sunday[date::last]};
    return date::sys_days{ymd} + std::chrono::hours(1);
  };
  auto start = lastSunday(utc.Year, 3), end = lastSunday(utc.Year, 10);
  // The start belongs to summer and the end already to winter, so the two periods neither overlap
  // nor leave a gap.
  bool summer = t >= start && t < end;
  return ZonedTime{t, std::chrono::seconds(summer ? 7200 : 3600), summer ? "CEST" : "CET"};
}

ZonedTime InLocal(TimePoint t) {
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm tm {};
  // A time the C library cannot break down is shown in UTC instead of failing.
  if (localtime_r(&secs, &tm) == nullptr) return InUTC(t);
  return ZonedTime{t, std::chrono::seconds(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Checking the characters first leaves only overflow for the conversion to refuse, which keeps
  // the two errors apart. It also catches a lone sign and a second one, as in "+-5".
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return {0, Errorf("invalid integer {:?}", std::string(text))};
  }
  // Read the magnitude as unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || ptr != digits.data() + digits.size() || magnitude > limit) {
    return {0, Errorf("integer out of range {:?}", std::string(text))};
  }
  // Negates while still unsigned: 5 becomes 2^64 - 5, which reads as -5. A magnitude of 2^63 maps
  // to itself and reads as the lowest value, whereas negating it as a signed number would
  // overflow.
  int64_t value = negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
  return {value, Error()};
}

ZonedTime UnixTimeFromString(std::string_view text) {
  auto [secs, err] = ParseInt64(text);
  // A number too large for 64 bits is an error as well and gives the epoch; only those that parse
  // reach the clamping below.
  if (err) secs = 0;
  // Beyond what a time point holds in nanoseconds: the nearest end of the range.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
  if (secs > kMaxSeconds) secs = kMaxSeconds;
  if (secs < -kMaxSeconds) secs = -kMaxSeconds;
  return InLocal(TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs))));
}

namespace {

// "YYYY-MM-DD hh:mm:ss" read as UTC: the day since the epoch and the second of the day.
struct DateTimeFields {
  // Held as a day count, not as an instant, so that every year from 0000 to 9999 fits.
  date::sys_days day;
  std::chrono::seconds second;
};

Result<DateTimeFields> ParseDateTimeFields(std::string_view text) {
  // Read digit by digit: history files hand over hundreds of thousands of these.
  auto number = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The length test must stay first: the rest indexes up to byte 18 with no bounds check of its
  // own.
  bool shaped = text.size() == 19 && text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' &&
                text[16] == ':' && number(0, 4, y) && number(5, 2, mo) && number(8, 2, d) && number(11, 2, h) &&
                number(14, 2, mi) && number(17, 2, s);
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  // The calendar check refuses days such as 2023-02-29. Second 60 is refused too, unlike in the
  // RFC 3339 reader.
  if (!shaped || !ymd.ok() || h > 23 || mi > 59 || s > 59) {
    return {DateTimeFields{},
            Errorf("parsing time {:?} as \"2006-01-02 15:04:05\": cannot parse", std::string(text))};
  }
  return {DateTimeFields{date::sys_days{ymd}, std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s)},
          Error()};
}

}  // namespace

// Fails at two stages: "9999-12-31 23:59:59" passes the field parser but is then refused because
// its instant does not fit.
Result<TimePoint> ParseDateTimeText(std::string_view text) {
  auto [fields, err] = ParseDateTimeFields(text);
  if (err) return {TimeBirthOfUnix, err};
  const auto at = fields.day + fields.second;
  auto instant = InstantFromUnixSeconds(at.time_since_epoch().count());
  if (!instant) return {TimeBirthOfUnix, Errorf("parsing time {:?}: year out of range", std::string(text))};
  return {*instant, Error()};
}

// Takes the texts that Read cannot answer from the remembered day. Both error returns come before
// any member is changed, so a bad line leaves the remembered day usable for the next one.
Result<TimePoint> DateTimeReader::readDay(std::string_view text) {
  auto [fields, err] = ParseDateTimeFields(text);
  if (err) return {TimeBirthOfUnix, err};
  const int64_t dayStart = date::sys_seconds(fields.day).time_since_epoch().count();
  const auto instant = InstantFromUnixSeconds(dayStart + fields.second.count());
  if (!instant) return {TimeBirthOfUnix, Errorf("parsing time {:?}: year out of range", std::string(text))};
  // Read converts seconds without a range check, so both the first second of the day and its last,
  // 86399 later, must fit. A day cut by either end of the range is read but not remembered.
  known_ = InstantFromUnixSeconds(dayStart).has_value() && InstantFromUnixSeconds(dayStart + 86399).has_value();
  if (known_) {
    // These bytes have just passed the parser, so a later text with equal words needs no new check
    // of its date.
    dayHead_ = wordAt(text.data());
    dayTail_ = wordAt(text.data() + 3);
    dayStart_ = dayStart;
  }
  return {*instant, Error()};
}

std::optional<TimePoint> InstantFromUnixSeconds(int64_t seconds) {
  constexpr int64_t maxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  // Tested before the conversion, which multiplies by 1000000000 and would overflow past
  // 9223372036 seconds either way.
  if (seconds > maxSeconds || seconds < -maxSeconds) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds)));
}

std::optional<Nanoseconds> DifferenceOf(TimePoint later, TimePoint earlier) {
  int64_t d = 0;
  if (__builtin_sub_overflow(later.time_since_epoch().count(), earlier.time_since_epoch().count(), &d)) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<Nanoseconds>(TimePoint::duration(d));
}

std::optional<TimePoint> ShiftedBy(TimePoint t, Nanoseconds d) {
  int64_t sum = 0;
  const int64_t step = std::chrono::duration_cast<TimePoint::duration>(d).count();
  if (__builtin_add_overflow(t.time_since_epoch().count(), step, &sum)) return std::nullopt;
  return TimePoint(TimePoint::duration(sum));
}

int64_t SaturatedSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both numbers have the same sign, so the sign of b alone tells which
  // end was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t SaturatedProduct(int64_t a, int64_t b) {
  int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  // Zero cannot overflow, so comparing signs is enough: equal signs went past the top, different
  // ones past the bottom.
  return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

Nanoseconds SaturatedSeconds(int64_t seconds) { return Nanoseconds(SaturatedProduct(seconds, 1000000000)); }

// 106751 days still fit; 106752 are held at the maximum.
Nanoseconds SaturatedDays(int64_t days) { return Nanoseconds(SaturatedProduct(days, int64_t{86400} * 1000000000)); }

// A shift held at the lower end gives TimePoint::min(), the same value as ZeroTime.
TimePoint SaturatedShift(TimePoint t, Nanoseconds d) {
  const int64_t step = std::chrono::duration_cast<TimePoint::duration>(d).count();
  return TimePoint(TimePoint::duration(SaturatedSum(t.time_since_epoch().count(), step)));
}

// Limited twice, first as nanoseconds and then as an instant: 10000000000 seconds give the latest
// instant.
TimePoint SaturatedUnixSeconds(int64_t seconds) { return SaturatedShift(TimePoint{}, SaturatedSeconds(seconds)); }

// Adding a fixed time reuses the strict parser, and the same one as in TimeFromMiniDate keeps the
// error texts equal. It does not affect the count: 1970-01-02 gives 1 and 1969-12-31 gives -1.
Result<int64_t> DaysFromMiniDate(std::string_view date) {
  auto [fields, err] = ParseDateTimeFields(fmt::format("{} 23:59:59", date));
  if (err) return {0, err};
  return {fields.day.time_since_epoch().count(), Error()};
}

Result<TimePoint> TimeFromMiniDate(std::string_view date) {
  // Any valid day reads as a day count, but only about 1678..2261 fit in an instant.
  return ParseDateTimeText(fmt::format("{} 23:59:59", date));
}

}  // namespace zelvoh::com
