/*
 * Checks conversion between points in time and RFC 3339 text in both directions. Known Unix
 * seconds are formatted in UTC, in the local zone or at a given offset, and texts are parsed back
 * to the same instants. The local zone test changes the TZ setting of the whole process and leaves
 * it at UTC.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "com/core/time_text.h"

using namespace zelvoh::com;
using namespace std::chrono;

namespace {

TimePoint At(int64_t unixSeconds, int64_t nanos = 0) {
  return TimePoint(duration_cast<TimePoint::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

// Trailing zeros of the fraction go, and a zero fraction loses its dot as well, while leading
// zeros stay: one nanosecond is .000000001. Times before 1970 are valid, so -1 is the last second
// of 1969.
TEST(TimeText, FormatsWithTrimmedFraction) {
  EXPECT_EQ(RFC3339Nano(At(1647853269)), "2022-03-21T09:01:09Z");
  EXPECT_EQ(RFC3339Nano(At(1647853269, 500000000)), "2022-03-21T09:01:09.5Z");
  EXPECT_EQ(RFC3339Nano(At(1647853269, 123456789)), "2022-03-21T09:01:09.123456789Z");
  EXPECT_EQ(RFC3339(At(1647853269, 123456789)), "2022-03-21T09:01:09Z");
  EXPECT_EQ(RFC3339Nano(At(0, 1)), "1970-01-01T00:00:00.000000001Z");
  EXPECT_EQ(RFC3339Nano(At(-1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(RFC3339Nano(ZeroTime), "0001-01-01T00:00:00Z");
}

TEST(TimeText, LocalZoneCarriesItsOffset) {
  // The C library rereads TZ when tzset is called. Paris is one hour ahead in March and two in
  // June, so the offset must come from the date being formatted.
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  EXPECT_EQ(RFC3339NanoLocal(At(1647853269)), "2022-03-21T10:01:09+01:00");
  EXPECT_EQ(RFC3339NanoLocal(At(1656000000)), "2022-06-23T18:00:00+02:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(RFC3339NanoLocal(At(1647853269)), "2022-03-21T09:01:09Z");
}

// Offsets are subtracted to reach UTC: 04:31:09-04:30 is 09:01:09Z. A tenth fraction digit is
// dropped, not refused.
TEST(TimeText, ParsesWhatItWritesAndWhatPeersWrite) {
  struct Case {
    std::string text;
    TimePoint expected;
  } cases[] = {
      {"2022-03-21T09:01:09Z", At(1647853269)},
      {"2022-03-21T10:01:09+01:00", At(1647853269)},
      {"2022-03-21T04:31:09-04:30", At(1647853269)},
      {"2022-03-21T09:01:09.123456789Z", At(1647853269, 123456789)},
      {"2022-03-21T09:01:09.1234567891Z", At(1647853269, 123456789)},
      {"0001-01-01T00:00:00Z", ZeroTime},
  };
  for (const auto& c : cases) {
    auto [t, err] = ParseRFC3339(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(t, c.expected) << c.text;
  }
  // Refused are missing parts, dates that do not exist, a dot without digits, trailing text and an
  // offset without its colon.
  for (std::string bad : {"", "2022-03-21", "2022-03-21T09:01:09", "2022-13-01T00:00:00Z", "2022-02-30T00:00:00Z",
                          "2022-03-21T09:01:09.Z", "2022-03-21T09:01:09Zx", "2022-03-21T09:01:09+0100"}) {
    EXPECT_TRUE(ParseRFC3339(bad).second) << bad;
  }
}

TEST(TimeText, KeepsTheOffsetAPointInTimeWasWrittenWith) {
  for (std::string text : {"2022-03-21T10:01:09.5+01:00", "2022-03-21T04:31:09-04:30", "2022-03-21T09:01:09Z",
                           "0001-01-01T00:00:00Z"}) {
    auto [t, err] = ParseRFC3339WithOffset(text);
    ASSERT_FALSE(err) << text;
    // Formatting with the parsed offset must give back the exact text, with "Z" for a zero offset.
    EXPECT_EQ(RFC3339NanoAt(t.Instant, t.Offset), text);
  }
  auto [east, err] = ParseRFC3339WithOffset("2022-03-21T10:01:09+01:00");
  EXPECT_EQ(east.Instant, At(1647853269));
  EXPECT_EQ(east.Offset, std::chrono::hours(1));
  EXPECT_TRUE(ParseRFC3339WithOffset("2022-03-21T10:01:09+0100").second);
}

}  // namespace
