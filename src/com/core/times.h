#pragma once
// Points in time in a named zone: UTC, "Europe/Paris" (from the system tz database) and
// the process's local zone.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/core/clock.h"
#include "com/core/error.h"

namespace zelvoh::com {

// The wall-clock reading of an instant in some zone.
struct CivilTime {
  int Year = 1970;
  int Month = 1;  // 1..12
  int Day = 1;    // 1..31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int64_t Nanosecond = 0;
  int Weekday = 4;  // 0 = Sunday
};

// An instant with the zone it is shown in.
struct ZonedTime {
  TimePoint Instant;
  std::chrono::seconds Offset{0};  // east of UTC
  std::string Abbreviation;        // "UTC", "CET", "CEST", ...

  CivilTime Civil() const;
  // "2006-01-02 15:04:05" in the zone.
  std::string DateTimeString() const;
  // "2006-01-02_15_04_05" in the zone: the time in names of mailed files.
  std::string FileNameDateTimeString() const;
};

// The instant's wall-clock reading at a fixed offset.
CivilTime CivilAt(TimePoint t, std::chrono::seconds offset);

// Whole seconds since the Unix epoch, rounded down.
inline int64_t UnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The current time in UTC.
ZonedTime NowUTC();
ZonedTime InUTC(TimePoint t);
// The same instant in "Europe/Paris".
ZonedTime ParisTime(TimePoint t);
// The same instant in a zone of the tz database.
Result<ZonedTime> InZone(TimePoint t, std::string_view zoneName);
// The names of the system's zone database, sorted; empty when it cannot be read.
std::vector<std::string> TimeZoneNames();
// The same instant in the process's local zone (TZ, else the system's).
ZonedTime InLocal(TimePoint t);

// That many decimal seconds after the Unix epoch, in the local zone; a text that does
// not read as a decimal integer gives the epoch.
ZonedTime UnixTimeFromString(std::string_view text);
// "YYYY-MM-DD hh:mm:ss" read as UTC; otherwise TimeBirthOfUnix and the error.
Result<TimePoint> ParseDateTimeText(std::string_view text);
// Reads texts as ParseDateTimeText does, with the same results and errors, but remembers
// the last day it read: the lines of a history file mostly share their day, and only
// the time of day is read then.
class DateTimeReader {
 public:
  Result<TimePoint> Read(std::string_view text) {
    if (text.size() == 19 && known_ && wordAt(text.data()) == dayHead_ && wordAt(text.data() + 3) == dayTail_ &&
        text[13] == ':' && text[16] == ':') {
      const int h = twoDigits(text[11], text[12]), mi = twoDigits(text[14], text[15]), s = twoDigits(text[17], text[18]);
      // A bad digit gives a negative number, a figure out of range a too large one.
      if (static_cast<unsigned>(h) <= 23 && static_cast<unsigned>(mi) <= 59 && static_cast<unsigned>(s) <= 59) {
        const int64_t seconds = dayStart_ + h * 3600 + mi * 60 + s;
        return {TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds))), Error()};
      }
    }
    return readDay(text);
  }

 private:
  static uint64_t wordAt(const char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
  }
  static int twoDigits(char tens, char ones) {
    const unsigned t = static_cast<unsigned char>(tens) - '0', o = static_cast<unsigned char>(ones) - '0';
    return t > 9 || o > 9 ? -1 : static_cast<int>(t * 10 + o);
  }
  // The general reading, which also remembers the day of a text that reads.
  Result<TimePoint> readDay(std::string_view text);

  // "YYYY-MM-DD " of the day last read, as two words that overlap (bytes 0-7 and 3-10).
  uint64_t dayHead_ = 0, dayTail_ = 0;
  int64_t dayStart_ = 0;  // its first second after the Unix epoch
  bool known_ = false;    // only days whose every second fits in an instant are kept
};
// "YYYY-MM-DD" read as that day at 23:59:59 UTC; otherwise (a malformed text, a field out of
// range, a day whose instant does not fit in nanoseconds) TimeBirthOfUnix and the error.
Result<TimePoint> TimeFromMiniDate(std::string_view date);
// "YYYY-MM-DD" read as its number of days since 1970-01-01 (negative before), for any
// year from 0 to 9999; otherwise 0 and the same error as TimeFromMiniDate.
Result<int64_t> DaysFromMiniDate(std::string_view date);

// Instants are counted in nanoseconds: only years from about 1678 to 2261 fit. The
// instant that many seconds after the Unix epoch, or nothing when it does not fit.
std::optional<TimePoint> InstantFromUnixSeconds(int64_t seconds);
// later - earlier, or nothing when the two lie too far apart (about 292 years) for the
// difference to fit in nanoseconds.
std::optional<Nanoseconds> DifferenceOf(TimePoint later, TimePoint earlier);
// t + d, or nothing when the sum leaves the range of instants.
std::optional<TimePoint> ShiftedBy(TimePoint t, Nanoseconds d);

// Saturating arithmetic: a result beyond the range of 64-bit integers, or of instants,
// is held at the nearest end instead of wrapping round to the other.
int64_t SaturatedSum(int64_t a, int64_t b);
int64_t SaturatedProduct(int64_t a, int64_t b);
// A whole number of seconds or days as nanoseconds.
Nanoseconds SaturatedSeconds(int64_t seconds);
Nanoseconds SaturatedDays(int64_t days);
// t + d, the earliest or latest instant when the sum leaves the range.
TimePoint SaturatedShift(TimePoint t, Nanoseconds d);
// The instant that many seconds after the Unix epoch, held within the range.
TimePoint SaturatedUnixSeconds(int64_t seconds);

// A decimal signed 64-bit integer with an optional sign and nothing else.
Result<int64_t> ParseInt64(std::string_view text);

}  // namespace zelvoh::com
