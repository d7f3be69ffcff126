#pragma once
// RFC 3339 text of points in time, as records store them: up to nine fractional
// digits with trailing zeros dropped, and the zone offset ("Z" for UTC).
// The zero time of peers' records, "0001-01-01T00:00:00Z", lies outside the range of
// TimePoint; it reads as ZeroTime and ZeroTime writes back as that text.
#include <string>
#include <string_view>

#include "com/core/clock.h"
#include "com/core/error.h"

namespace zelvoh::com {

inline constexpr TimePoint ZeroTime = TimePoint::min();

// In UTC: "2022-03-21T09:01:09.5Z".
std::string RFC3339Nano(TimePoint t);
// In the process's local zone: "2022-03-21T10:01:09.5+01:00".
std::string RFC3339NanoLocal(TimePoint t);
// Seconds only, in UTC: "2022-03-21T09:01:09Z".
std::string RFC3339(TimePoint t);
// At a fixed offset east of UTC: "2022-03-21T11:01:09.5+02:00" ("Z" for 0).
std::string RFC3339NanoAt(TimePoint t, std::chrono::seconds offset);

// Reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)".
Result<TimePoint> ParseRFC3339(std::string_view text);

// A point in time with the offset it was written with.
struct OffsetTime {
  TimePoint Instant = ZeroTime;
  std::chrono::seconds Offset{0};  // east of UTC
};
// The same, keeping the offset (0 for ZeroTime).
Result<OffsetTime> ParseRFC3339WithOffset(std::string_view text);

}  // namespace zelvoh::com
