/*
 * Checks the conversions between text, Unix seconds, calendar fields and instants, and the
 * arithmetic that keeps instants inside their range. An instant counts nanoseconds from 1970 in a
 * signed 64-bit integer, so it reaches only from September 1677 to April 2262, and many cases sit
 * on those two edges. The functions answer an impossible result in different ways: an error beside
 * a fallback instant, an empty result, or the nearest end of the range.
 */
#include "com/core/times.h"

#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "com/core/settings.h"

namespace zelvoh::com {
namespace {

using namespace std::chrono_literals;

// Winter time is one hour ahead of UTC and summer time two: 1700000000 is 22:13:20 in UTC and
// reads 23:13:20. The last two cases are one second apart, yet the clock jumps from 01:59:59 to
// 03:00:00, so the offset has to follow from the instant.
TEST(Times, ParisTime) {
  struct Case {
    int64_t unix;
    std::string want, abbreviation;
  } cases[] = {
      {1700000000, "2023-11-14 23:13:20", "CET"},
      {1690000000, "2023-07-22 06:26:40", "CEST"},
      {1711846799, "2024-03-31 01:59:59", "CET"},   // one second before the spring change
      {1711846800, "2024-03-31 03:00:00", "CEST"},
  };
  for (const auto& c : cases) {
    ZonedTime z = ParisTime(TimePoint(std::chrono::seconds(c.unix)));
    EXPECT_EQ(z.DateTimeString(), c.want) << c.unix;
    EXPECT_EQ(z.Abbreviation, c.abbreviation) << c.unix;
    EXPECT_EQ(z.Instant, TimePoint(std::chrono::seconds(c.unix)));
  }
}

// The whole text has to be an integer that fits in 64 bits. The bad texts give the epoch, the same
// answer as for "0", so a caller cannot tell a bad text from a zero.
TEST(Times, UnixTimeFromString) {
  EXPECT_EQ(UnixTimeFromString("1700000000").Instant, TimePoint(1700000000s));
  EXPECT_EQ(UnixTimeFromString("-5").Instant, TimePoint(-5s));
  for (std::string bad : {"", "12a", "1.5", " 1", "99999999999999999999"}) {
    EXPECT_EQ(UnixTimeFromString(bad).Instant, TimePoint{}) << bad;
  }
}

TEST(Times, TimeFromMiniDate) {
  // The day's last second, for days whose instants fit in nanoseconds.
  struct Good {
    // 2262-04-10 is the last day that ends inside the range: the greatest instant falls on
    // 2262-04-11 at 23:47:16, before that day's 23:59:59. This is why the 11th is among the bad
    // texts below, although part of it can be held.
    std::string text, at;
  } good[] = {{"2022-03-21", "2022-03-21 23:59:59"},
              {"2024-02-29", "2024-02-29 23:59:59"},
              {"1677-09-22", "1677-09-22 23:59:59"},
              {"2262-04-10", "2262-04-10 23:59:59"}};
  for (const auto& c : good) {
    auto [t, err] = TimeFromMiniDate(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(InUTC(t).DateTimeString(), c.at) << c.text;
  }
  // Malformed texts, fields out of range, and days beyond what an instant holds.
  for (std::string bad : {"2022-3-21", "21/03/2022", "", "2022-03-21x", "2022-03-21 10:00:00", "2022-13-01",
                          "2022-00-10", "2022-01-40", "2022-01-00", "2022-02-30", "2023-02-29", "2262-04-11",
                          "1677-09-20", "0001-01-01", "9999-12-31"}) {
    auto [fallback, badErr] = TimeFromMiniDate(bad);
    EXPECT_TRUE(badErr) << bad;
    EXPECT_EQ(fallback, TimeBirthOfUnix) << bad;
  }
}

TEST(Times, InstantsStayInTheirRange) {
  // The whole seconds that fit: 9223372036854775807 / 1000000000 = 9223372036. One second more, on
  // either side, needs a larger nanosecond count than 64 bits hold.
  constexpr int64_t edge = std::numeric_limits<int64_t>::max() / 1000000000;
  EXPECT_EQ(InstantFromUnixSeconds(0), TimePoint());
  EXPECT_EQ(UnixSeconds(*InstantFromUnixSeconds(edge)), edge);
  EXPECT_EQ(UnixSeconds(*InstantFromUnixSeconds(-edge)), -edge);
  EXPECT_FALSE(InstantFromUnixSeconds(edge + 1));
  EXPECT_FALSE(InstantFromUnixSeconds(-edge - 1));

  const TimePoint late = *InstantFromUnixSeconds(edge);
  const TimePoint early = *InstantFromUnixSeconds(-edge);
  const TimePoint now = *InstantFromUnixSeconds(1700000000);
  EXPECT_EQ(DifferenceOf(now, now - std::chrono::hours(1)), std::chrono::hours(1));
  EXPECT_EQ(DifferenceOf(now - std::chrono::hours(1), now), -std::chrono::hours(1));
  // From 1700000000 to the late edge is 7523372036 seconds, which fits. Between the two edges lie
  // 18446744072 seconds, twice the limit, so both orders give no value.
  EXPECT_TRUE(DifferenceOf(late, now));
  EXPECT_FALSE(DifferenceOf(late, early));
  EXPECT_FALSE(DifferenceOf(early, late));

  EXPECT_EQ(ShiftedBy(now, std::chrono::seconds(-5)), now - std::chrono::seconds(5));
  EXPECT_FALSE(ShiftedBy(TimePoint::max(), std::chrono::nanoseconds(1)));
  EXPECT_FALSE(ShiftedBy(TimePoint::min(), std::chrono::nanoseconds(-1)));
}

TEST(Times, SaturatedArithmeticStopsAtTheEnds) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t a, b, sum, product;
  } cases[] = {
      {2, 3, 5, 6},          {max, 1, max, max},         {min, -1, min, max},
      {max, min, -1, min},   {4294967296, 4294967296, 8589934592, max},
      {-4294967296, 4294967296, 0, min},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SaturatedSum(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(SaturatedProduct(c.a, c.b), c.product) << c.a << " * " << c.b;
  }
  EXPECT_EQ(SaturatedSeconds(2), 2s);
  EXPECT_EQ(SaturatedSeconds(max / 1000), Nanoseconds::max());
  EXPECT_EQ(SaturatedDays(-max), Nanoseconds::min());
  const TimePoint now = std::chrono::system_clock::now();
  EXPECT_EQ(SaturatedShift(now, 5s), now + 5s);
  EXPECT_EQ(SaturatedShift(now, SaturatedDays(365 * 300)), TimePoint::max());
  EXPECT_EQ(SaturatedShift(TimePoint{} - 1s, Nanoseconds::min()), TimePoint::min());
  // The 146000 days are cut to the maximum before the minus sign applies. As now is well after
  // 1970, now minus that step still lies above TimePoint::min() and is returned exactly.
  EXPECT_EQ(SaturatedShift(now, -SaturatedDays(365 * 400)), now - Nanoseconds::max());  // the step stops, not the sum
  EXPECT_EQ(SaturatedUnixSeconds(max), TimePoint::max());
  EXPECT_EQ(SaturatedUnixSeconds(-60), TimePoint{} - 60s);
}

// The nanosecond range does not bind a count of days: 0001-01-01 reads here but is an error for
// TimeFromMiniDate. For 2024-03-07, 19723 days lead to 1 January 2024 and 31 + 29 + 6 = 66 more
// give 19789.
TEST(Times, DaysFromMiniDate) {
  struct Case {
    std::string text;
    int64_t days;
  } cases[] = {{"1970-01-01", 0}, {"1969-12-31", -1}, {"2024-03-07", 19789}, {"0001-01-01", -719162}};
  for (const auto& c : cases) {
    auto [days, err] = DaysFromMiniDate(c.text);
    EXPECT_FALSE(err) << c.text;
    EXPECT_EQ(days, c.days) << c.text;
  }
  for (std::string bad : {"2022-3-21", "2022-02-30", "yesterday", "", "2022-03-21x"})
    EXPECT_TRUE(DaysFromMiniDate(bad).second) << bad;
}

TEST(Times, DateTimeText) {
  auto [t, err] = ParseDateTimeText("2030-05-01 10:00:00");
  EXPECT_FALSE(err);
  EXPECT_EQ(InUTC(t).DateTimeString(), "2030-05-01 10:00:00");
  // Malformed texts and years whose instants do not fit in nanoseconds are errors.
  for (std::string bad : {"2030-05-01 24:00:00", "2030-05-01 25:00:00", "2030-05-01 10:60:00", "2030-05-01 10:00:60",
                          "2030-13-01 10:00:00", "2030-04-31 10:00:00", "2030-05-01T10:00:00", "2030-05-01 10:00", "2999-01-01 00:00:00",
                          "1000-01-01 00:00:00"}) {
    auto [fallback, badErr] = ParseDateTimeText(bad);
    EXPECT_TRUE(badErr) << bad;
    EXPECT_EQ(fallback, TimeBirthOfUnix);
  }
}

// The reader remembers the last day it read; whatever it read before, each text must read
// as the general parser reads it: same instant, same error.
TEST(Times, DateTimeReaderReadsAsTheGeneralParserAfterAnyText) {
  // The texts aim at what a remembered day could spoil: the same day with a bad time, invalid days
  // next to valid ones, and the days cut by the range's ends, where 23:47:16 fits and 23:47:17
  // does not. '/' and ':' are the characters just before '0' and just after '9', which a loose
  // digit check would let in.
  const std::string texts[] = {
      "2030-05-01 10:00:00", "2030-05-01 00:00:00", "2030-05-01 23:59:59", "2030-05-01 24:00:00",
      "2030-05-01 23:60:00", "2030-05-01 23:59:60", "2030-05-01 1a:00:00", "2030-05-01 10::0:00",
      "2030-05-01 10:00:0/", "2030-05-01 10-00-00", "2030-05-01T10:00:00", "2030-05-01 10:00:0",
      "2030-05-01 10:00:000", "2030-05-01 10:00:00\r", "2030-05-01 +1:00:00", "2030-05-01 \xb1\xb0:00:00",
      "2030-05-02 10:00:00", "2024-02-29 12:30:45", "2023-02-29 12:30:45", "2000-02-29 00:00:01",
      "2100-02-29 00:00:01", "2024-04-30 08:00:00", "2024-04-31 08:00:00", "2024-12-31 23:59:59",
      "2025-01-01 00:00:00", "2024-00-10 08:00:00", "2024-13-10 08:00:00", "2024-01-00 08:00:00",
      "1970-01-01 00:00:00", "1969-12-31 23:59:59", "2262-04-11 23:47:16", "2262-04-11 23:47:17",
      "2262-04-11 00:00:00", "2262-04-12 00:00:00", "1677-09-21 00:12:44", "1677-09-21 00:12:43",
      "1677-09-21 23:59:59", "0000-01-01 00:00:00", "9999-12-31 23:59:59", "",
      "2030-05-01", "2030-05-01 ", "2030-05-01 10:00:00 +0200", " 2030-05-01 10:00:00",
  };
  auto expectSame = [](DateTimeReader& reader, const std::string& text, const std::string& after) {
    auto [want, wantErr] = ParseDateTimeText(text);
    auto [got, gotErr] = reader.Read(text);
    EXPECT_EQ(got, want) << text << " after " << after;
    EXPECT_EQ(gotErr, wantErr) << text << " after " << after;
  };
  for (const auto& before : texts) {
    for (const auto& text : texts) {
      // A new reader for each pair limits the remembered day to what the first text left behind.
      // Reading the text twice then covers both a change of day and a repeat, also when the first
      // reading failed.
      DateTimeReader reader;
      reader.Read(before);
      expectSame(reader, text, before);
      expectSame(reader, text, text);
    }
  }
  DateTimeReader inOrder;
  for (int second = 0; second < 86400; second += 7) {
    const std::string text = fmt::format("2024-02-29 {:02d}:{:02d}:{:02d}", second / 3600, second / 60 % 60, second % 60);
    auto [got, err] = inOrder.Read(text);
    ASSERT_FALSE(err) << text;
    ASSERT_EQ(got, ParseDateTimeText("2024-02-29 00:00:00").first + std::chrono::seconds(second)) << text;
  }
}

TEST(Times, CivilFields) {
  CivilTime c = InUTC(TimePoint(1700000000s) + 5ns).Civil();
  EXPECT_EQ(c.Year, 2023);
  EXPECT_EQ(c.Month, 11);
  EXPECT_EQ(c.Day, 14);
  EXPECT_EQ(c.Hour, 22);
  EXPECT_EQ(c.Nanosecond, 5);
  EXPECT_EQ(c.Weekday, 2);  // a Tuesday
  EXPECT_EQ(InUTC(TimePoint(-1s)).DateTimeString(), "1969-12-31 23:59:59");
  EXPECT_EQ(InUTC(TimePoint(-1ns)).Civil().Nanosecond, 999999999);
  // The ends of the range: the day they fall in starts (or, an hour east, ends) beyond it.
  EXPECT_EQ(InUTC(TimePoint::min()).DateTimeString(), "1677-09-21 00:12:43");
  // Seconds beyond the range stop at a whole second, -9223372036, which reads 00:12:44.
  // TimePoint::min() lies about 0.85 seconds earlier and rounds down to 00:12:43.
  EXPECT_EQ(InUTC(UnixTimeFromString("-99999999999").Instant).DateTimeString(), "1677-09-21 00:12:44");
  EXPECT_EQ((ZonedTime{TimePoint::max(), 3600s, "CET"}).DateTimeString(), "2262-04-12 00:47:16");
  EXPECT_EQ((ZonedTime{TimePoint::min(), -3600s, "X"}).DateTimeString(), "1677-09-20 23:12:43");
}

}  // namespace
}  // namespace zelvoh::com
