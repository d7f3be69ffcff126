/*
 * Writes instants as RFC 3339 text and reads them back. The writers put ZeroTime down as one fixed
 * text and hand other instants to a shared formatter, steered by an offset and a fraction flag.
 * Reading goes left to right through the fixed columns, an optional fraction and the zone, and a
 * malformed part ends in one common error. The reader that keeps the offset does the work; the
 * plain one drops that offset.
 */
#include "com/core/time_text.h"

#include <charconv>
#include <ctime>

#include <date/date.h>
#include <fmt/format.h>

namespace zelvoh::com {
namespace {

constexpr const char* kZeroText = "0001-01-01T00:00:00Z";

// Shifts the instant by the offset and splits the result as if it were UTC, so 09:01:09.5 UTC at
// 3600 gives 10:01:09.5+01:00. Callers divert ZeroTime first, since the start of its day lies
// before the earliest instant.
std::string Format(TimePoint t, long offsetSeconds, bool withFraction) {
  using namespace std::chrono;
  auto local = t + seconds(offsetSeconds);
  // Rounding down keeps the time of day from going negative before 1970: one second before the
  // epoch is 1969-12-31 at 23:59:59.
  auto days = floor<date::days>(local);
  date::year_month_day ymd{days};
  auto timeOfDay = local - days;
  auto h = duration_cast<hours>(timeOfDay);
  auto m = duration_cast<minutes>(timeOfDay - h);
  auto s = duration_cast<seconds>(timeOfDay - h - m);
  auto ns = duration_cast<nanoseconds>(timeOfDay - h - m - s).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                m.count(), s.count());
  if (withFraction && ns != 0) {
    // Padding to nine digits comes before trimming: 50000000 ns becomes "050000000", then "05".
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offsetSeconds == 0) return out + "Z";
  char sign = offsetSeconds < 0 ? '-' : '+';
  long off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

long LocalOffset(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return local.tm_gmtoff;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string RFC3339Nano(TimePoint t) { return t == ZeroTime ? kZeroText : Format(t, 0, true); }

std::string RFC3339NanoLocal(TimePoint t) { return t == ZeroTime ? kZeroText : Format(t, LocalOffset(t), true); }

std::string RFC3339(TimePoint t) { return t == ZeroTime ? kZeroText : Format(t, 0, false); }

std::string RFC3339NanoAt(TimePoint t, std::chrono::seconds offset) {
  return t == ZeroTime ? kZeroText : Format(t, static_cast<long>(offset.count()), true);
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto [zoned, err] = ParseRFC3339WithOffset(s);
  return {zoned.Instant, err};
}

Result<OffsetTime> ParseRFC3339WithOffset(std::string_view s) {
  auto bad = [&]() { return Result<OffsetTime>{{}, Errorf("cannot read \"{}\" as an RFC 3339 time", s)}; };
  int year, month, day, hour, minute, second;
  // Twenty characters are the 19 fixed columns plus a zone of at least one; testing this first
  // keeps the direct indexing in bounds.
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, not rounded. The 5 of ".05" adds 5 *
      // 10000000 ns.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      pos++;
    }
    if (pos == start) return bad();
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  // Second 60 is let through as a leap second and rolls over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  // Years a TimePoint cannot hold (the peers' zero time among them) read as ZeroTime.
  if (year < 1678 || year > 2261) return {OffsetTime{}, Error()};
  using namespace std::chrono;
  // The columns hold local time, so the offset is subtracted: 11:01:09+02:00 becomes 09:01:09 UTC.
  auto t = TimePoint(date::sys_days(ymd).time_since_epoch()) + hours(hour) + minutes(minute) + seconds(second) +
           duration_cast<TimePoint::duration>(nanoseconds(nanos)) - seconds(offset);
  return {OffsetTime{t, seconds(offset)}, Error()};
}

}  // namespace zelvoh::com
