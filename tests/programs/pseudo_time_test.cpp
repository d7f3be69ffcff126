// Pseudo dates and times: reading, text, resolution with its repair, comparisons and
// ranges.
#include "programs/pseudo_time.h"

#include <gtest/gtest.h>

#include "programs_support.h"

namespace zelvoh::programs {
namespace {

using testing::At;
using testing::Date;
using testing::Time;

// Wildcards take their digits from the reference, and a day that the month lacks becomes its last
// day: "YYYY/MM/31" against November gives the 30th. Substitution goes digit by digit, so "1M"
// against month 09 reads 19, which ends at December 31. Day 00 also gives the last day of the
// month, but month 00 gives the zero time.
TEST(PseudoTime, ResolutionRepairsOverflowingDays) {
  struct Case {
    // The separator decides which reader the row goes through.
    std::string pseudo;  // a date has "/", a time ":"
    // It also supplies what the pseudo value lacks: a date keeps the reference's time of day, a
    // time keeps its date.
    std::string reference;
    // "0001-01-01 00:00:00" stands for a value that could not be resolved, such as hour 25, minute
    // 60 or a letter within a number.
    std::string result;
  } cases[] = {
      {"YYYY/MM/31", "2022-11-15 10:20:30", "2022-11-30 10:20:30"},
      {"YYYY/02/29", "2023-05-01 08:00:00", "2023-02-28 08:00:00"},
      {"YYYY/1M/01", "2022-09-10 09:00:00", "2022-12-31 09:00:00"},
      {"HH:30:00", "2022-03-01 14:10:00", "2022-03-01 14:30:00"},
      {"25:00:00", "2022-03-01 14:10:00", "0001-01-01 00:00:00"},
      {"YYYY/MM/00", "2024-02-10 07:06:05", "2024-02-29 07:06:05"},
      {"YYYY/00/01", "2024-02-10 07:06:05", "0001-01-01 00:00:00"},
      {"2024/02/29", "2026-06-01 12:00:00", "2024-02-29 12:00:00"},
      {"2023/02/29", "2026-06-01 12:00:00", "2023-02-28 12:00:00"},
      {"0000/01/01", "2026-06-01 12:00:00", "0000-01-01 12:00:00"},
      {"0000/02/30", "2026-06-01 12:00:00", "0001-02-28 12:00:00"},
      {"9999/12/31", "2026-06-01 12:00:00", "9999-12-31 12:00:00"},
      {"2O22/01/01", "2026-06-01 12:00:00", "0001-01-01 00:00:00"},
      {"Y8:00:00", "2026-06-01 12:00:00", "0001-01-01 00:00:00"},
      {"HH:60:00", "2026-06-01 12:00:00", "0001-01-01 00:00:00"},
      {"23:59:59", "2026-06-01 12:00:00", "2026-06-01 23:59:59"},
      {"YYYY/Y1/01", "2026-06-01 12:00:00", "0001-01-01 00:00:00"},
      // Wholly wildcards, or a whole time of day.
      {"YYYY/MM/DD", "2024-02-29 23:59:59", "2024-02-29 23:59:59"},
      {"HH:MM:SS", "2024-02-29 23:59:59", "2024-02-29 23:59:59"},
      {"00:00:00", "2024-02-29 23:59:59", "2024-02-29 00:00:00"},
      {"12:34:56", "9999-12-31 01:00:00", "9999-12-31 12:34:56"},
      {"23:60:00", "2026-06-01 12:00:00", "0001-01-01 00:00:00"},
      {"HH:MM:SS", "10000-01-01 00:00:00", "0001-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    WallTime resolved;
    if (c.pseudo.find('/') != std::string::npos) {
      resolved = Date(c.pseudo).timeFrom(At(c.reference));
    } else {
      // Time also expects the reading to succeed, so "25:00:00" and "Y8:00:00" are accepted as
      // text and fail only when resolved.
      resolved = Time(c.pseudo).timeFrom(At(c.reference));
    }
    EXPECT_EQ(WallTimeText(resolved), c.result) << c.pseudo << " against " << c.reference;
  }
  // Ties the text used in the rows above to the constant itself.
  EXPECT_EQ(ZeroWallTime, At("0001-01-01 00:00:00"));
}

// Reading checks the number of parts first and then their lengths; letters come back in upper
// case.
TEST(PseudoTime, ReadingAndText) {
  auto [lower, err] = pseudoDateFromString("yyyy/mm/dd");
  ASSERT_FALSE(err);
  EXPECT_EQ(lower.String(), "YYYY/MM/DD");
  // Both sides are resolved against the one instant given, here 2026-03-04.
  EXPECT_TRUE(lower.equalsUsing(Date("YYYY/MM/DD"), At("2026-03-04 05:06:07")));
  EXPECT_EQ(Date("2022/03/01").String(), "2022/03/01");
  EXPECT_EQ(Time("hh:00:00").String(), "HH:00:00");

  // Reported when splitting on "/" does not give three parts: "2022-03-01" gives one, and the
  // trailing slash of "2022/03/01/" adds a fourth.
  const std::string twoForms = "invalid components: a date is written \"YYYY/MM/DD\" (4 characters for the year, "
                               "2 for the month and 2 for the day, separated by \"/\") or \"*\"";
  // Reported when there are three parts but one has the wrong length, as the year in "22/03/01" or
  // the month in "2022/3/01".
  const std::string lengths =
      "the date must contain 4 characters for the year, 2 for the month and 2 for the day \"YYYY/MM/DD\" or \"*\"";
  const std::pair<std::string, std::string> badDates[] = {
      {"2022-03-01", twoForms}, {"*", twoForms}, {"2022/03/01/", twoForms}, {"22/03/01", lengths}, {"2022/3/01", lengths},
  };
  for (const auto& [text, error] : badDates) {
    auto [date, dateErr] = pseudoDateFromString(text);
    EXPECT_EQ(dateErr.Text(), error) << text;
    // A failed reading still returns a well-formed date, so only the error tells it from a real
    // "0000/01/01".
    EXPECT_EQ(date.String(), "0000/01/01");
  }
  const std::pair<std::string, std::string> badTimes[] = {
      {"08:00", "invalid components \"HH:MM:SS\" or \"*\""},
      {"*", "invalid components \"HH:MM:SS\" or \"*\""},
      {"8:00:00", "the time must contain 2 characters for the hour, minute and seconds \"HH:MM:SS\""},
      {"08:00:000", "the time must contain 2 characters for the hour, minute and seconds \"HH:MM:SS\""},
  };
  for (const auto& [text, error] : badTimes) {
    auto [time, timeErr] = pseudoTimeFromString(text);
    EXPECT_EQ(timeErr.Text(), error) << text;
    // Likewise for times: the value returned with an error reads as midnight.
    EXPECT_EQ(time.String(), "00:00:00");
  }
  EXPECT_EQ(anyPseudoDateRange.String(), "0000/01/01>9999/12/31");
  EXPECT_EQ(AnyPseudoTimeRange.String(), "00:00:00>23:59:59");
}

// Both ends belong to a range, and wildcards in them are filled from the instant being tested. A
// range whose start resolves later than its end holds nothing.
TEST(PseudoTime, RangesHoldTheirEndsAndNeverWrap) {
  // This instant equals ZeroWallTime, yet it is an ordinary member of the range.
  EXPECT_TRUE(anyPseudoDateRange.contains(At("0001-01-01 00:00:00")));
  EXPECT_TRUE(anyPseudoDateRange.contains(At("9999-12-31 23:59:59")));
  EXPECT_TRUE(anyPseudoDateRange.contains(At("2026-12-15 01:02:03")));

  // 23:00 is past the 02:00 end of its own day and 01:00 is before the 22:00 start, so a range
  // over midnight has to be written as two.
  const pseudoTimeRange night{Time("22:00:00"), Time("02:00:00")};
  for (auto t : {"2026-01-01 23:00:00", "2026-01-01 01:00:00", "2026-01-01 22:00:00", "2026-01-01 12:00:00"})
    EXPECT_FALSE(night.contains(At(t))) << t;

  // Equal ends leave exactly one second, on every date.
  const pseudoTimeRange second{Time("08:00:00"), Time("08:00:00")};
  EXPECT_FALSE(second.contains(At("2026-01-01 07:59:59")));
  EXPECT_TRUE(second.contains(At("2026-01-01 08:00:00")));
  EXPECT_FALSE(second.contains(At("2026-01-01 08:00:01")));
  EXPECT_TRUE(second.contains(At("2030-07-14 08:00:00")));

  // An end that cannot be resolved: open at the start, empty at the end.
  const pseudoTimeRange openStart{Time("Y8:00:00"), Time("09:00:00")};
  // The unresolved start becomes the zero time, which is earlier than the tested instant, so only
  // the 09:00 end limits the range.
  EXPECT_TRUE(openStart.contains(At("2026-01-01 00:00:00")));
  const pseudoTimeRange empty{Time("00:00:00"), Time("Y8:00:00")};
  // With the zero time as its end, the range closes before any of these instants, even midnight,
  // which equals its start.
  for (auto t : {"2026-01-01 00:00:00", "2026-01-01 12:00:00"}) EXPECT_FALSE(empty.contains(At(t))) << t;

  // For an instant in 2026 the ends are 2026-12-01 and 2026-01-31: the year does not roll over for
  // the second one.
  const pseudoDateRange december{Date("YYYY/12/01"), Date("YYYY/01/31")};
  EXPECT_FALSE(december.contains(At("2026-12-15 00:00:00")));
  EXPECT_FALSE(december.contains(At("2026-01-15 00:00:00")));
  // The last day counts in full: 23:59:59 on the 15th is inside, midnight on the 16th is outside.
  const pseudoDateRange firstHalf{Date("YYYY/MM/01"), Date("YYYY/MM/15")};
  EXPECT_TRUE(firstHalf.contains(At("2026-03-15 23:59:59")));
  EXPECT_FALSE(firstHalf.contains(At("2026-03-16 00:00:00")));
}

// Both operands are resolved at the clock's current reading, so the same pair can compare
// differently once the clock moves.
TEST(PseudoTime, ComparisonsReadTheInjectedClock) {
  // The process's zone is UTC in the tests (see programs_support.h).
  com::ManualClock clock(testing::Instant("2026-01-01 10:00:00"));
  const pseudoDate today = Date("2026/01/01");
  EXPECT_TRUE(Date("YYYY/MM/DD").equals(today, clock));
  EXPECT_FALSE(Date("YYYY/MM/DD").superiorTo(today, clock));
  clock.Set(testing::Instant("2026-01-02 10:00:00"));
  EXPECT_FALSE(Date("YYYY/MM/DD").equals(today, clock));
  EXPECT_TRUE(Date("YYYY/MM/DD").superiorTo(today, clock));
  // Only the year comes from the clock here, so the result holds on January 2 and changes when the
  // year does.
  EXPECT_TRUE(Date("YYYY/01/01").equals(today, clock));
  clock.Set(testing::Instant("2027-01-02 10:00:00"));
  EXPECT_FALSE(Date("YYYY/01/01").equals(today, clock));

  // The clock still reads 10:00:00, so "HH:30:00" becomes 10:30:00.
  EXPECT_TRUE(Time("HH:30:00").superiorTo(Time("10:00:00"), clock));
  EXPECT_TRUE(Time("10:00:00").equals(Time("HH:00:00"), clock));
  // superiorTo is strict: equal times are not superior.
  EXPECT_FALSE(Time("10:00:00").superiorTo(Time("10:00:00"), clock));
  // Ranges are equal when both resolved ends are: at 10:00 this one is 10:00:00 to 10:59:59, so a
  // different end alone breaks equality.
  const pseudoTimeRange tenOclock{Time("HH:00:00"), Time("HH:59:59")};
  EXPECT_TRUE(tenOclock.equals({Time("10:00:00"), Time("10:59:59")}, clock));
  EXPECT_FALSE(tenOclock.equals({Time("10:00:00"), Time("11:59:59")}, clock));
}

}  // namespace
}  // namespace zelvoh::programs
