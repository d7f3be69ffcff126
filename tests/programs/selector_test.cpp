// Selectors: text, day constraints, the two ordering predicates, relevance, and the
// sort of a channel's selectors; channels: the choice of the current and next selectors.
#include "programs/selector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "programs/channel.h"
#include "programs_support.h"

namespace zelvoh::programs {
namespace {

using testing::At;
using testing::Date;
using testing::Time;

// A selector of the given constraints; "*" for a whole range. Its line text is the
// description itself, so different descriptions are different selectors of a channel.
SelectorRef Sel(uint8_t minDay, uint8_t maxDay, const std::string& weekDay, const std::string& dates,
                const std::string& times) {
  auto s = std::make_shared<Selector>();
  s->RangeDaysInMonth = {minDay, maxDay};
  s->WeekDay = weekDay;
  if (dates != "*") {
    const auto gt = dates.find('>');
    s->DateRange = {Date(dates.substr(0, gt)), Date(dates.substr(gt + 1))};
  }
  if (times != "*") {
    const auto gt = times.find('>');
    s->TimeRange = {Time(times.substr(0, gt)), Time(times.substr(gt + 1))};
  }
  s->SelectorLine = std::make_shared<parserLine>();
  s->SelectorLine->FilteredString = fmt::format("[{}:{}] {} {} {}", minDay, maxDay, weekDay, dates, times);
  return s;
}

SelectorRef AllDays(const std::string& times) { return Sel(1, 31, "*", "*", times); }

TEST(Selector, Text) {
  auto s = Sel(1, 15, "mon", "*", "08:00:00>11:59:59");
  Action play;
  play.actor = std::make_shared<Actor>(Actor{"a1", U'a'});
  play.verb = actionVerbs.play;
  play.params = defaultValuesForKeys(actionVerbs.play);
  play.params["object"] = "lounge";
  play.params["cut"] = "true";
  play.order = {{0, "object"}, {1, "cut"}};
  s->Actions.push_back(play);
  EXPECT_EQ(s->String(), "[1:15] mon * 08:00:00>11:59:59 { \n   a1->play (object:lounge,cut:true) \n}\n");

  EXPECT_EQ(AllDays("*")->String(), "* * * * {  \n}\n");
  EXPECT_EQ(Sel(1, 30, "*", "*", "*")->String(), "[1:30] * * * {  \n}\n");
  EXPECT_EQ(Sel(1, 31, "sun", "2024/12/01>2024/12/31", "*")->String(), "* sun 2024/12/01>2024/12/31 * {  \n}\n");
  // Written differently but equal to "*" today.
  EXPECT_EQ(Sel(1, 31, "*", "0000/01/01>9999/12/31", "00:00:00>23:59:59")->String(), "* * * * {  \n}\n");

  Channel channel;
  channel.cid = "base";
  channel.selectors = {AllDays("*"), Sel(2, 3, "*", "*", "*")};
  EXPECT_EQ(channel.String(), "#channel:base\n* * * * {  \n}\n\n[2:3] * * * {  \n}\n\n");
}

TEST(Selector, WeekDays) {
  for (auto valid : {"*", "sun", "mon", "tue", "wed", "thu", "fri", "sat"}) EXPECT_TRUE(stringIsAValidWeekDay(valid));
  for (auto invalid : {"Mon", "monday", "", " mon", "**"}) EXPECT_FALSE(stringIsAValidWeekDay(invalid)) << invalid;
}

TEST(Selector, DayConstraintsReadTheLocalWallClock) {
  auto tens = Sel(10, 20, "*", "*", "*");
  EXPECT_FALSE(tens->isRelevantFor(At("2026-12-09 12:00:00")));
  EXPECT_TRUE(tens->isRelevantFor(At("2026-12-10 00:00:00")));
  EXPECT_TRUE(tens->isRelevantFor(At("2026-12-20 23:59:59")));
  EXPECT_FALSE(tens->isRelevantFor(At("2026-12-21 00:00:00")));
  EXPECT_FALSE(tens->canBeRelevantForTheCurrentDayOf(At("2026-12-21 00:00:00")));

  // Monday 14 December 2026, 23:30 on a clock five hours behind UTC: already Tuesday in
  // UTC, but the runtime hands the local digits.
  auto monday = Sel(1, 31, "mon", "*", "*");
  EXPECT_TRUE(monday->isRelevantFor(At("2026-12-14 23:30:00")));
  EXPECT_FALSE(monday->isRelevantFor(At("2026-12-15 04:30:00")));

  auto ended = Sel(1, 31, "*", "2026/12/01>2026/12/13", "*");
  EXPECT_FALSE(ended->minAndMaxValidTimeForDate(At("2026-12-14 10:00:00")));
  auto [min, max] = *Sel(1, 31, "mon", "*", "08:00:00>11:59:59")->minAndMaxValidTimeForDate(At("2026-12-15 10:00:00"));
  EXPECT_EQ(WallTimeText(min), "2026-12-15 08:00:00");  // weekday aside
  EXPECT_EQ(WallTimeText(max), "2026-12-15 11:59:59");
}

TEST(Selector, OrderingPredicatesAreAlternatives) {
  auto all = AllDays("*");
  auto mon = Sel(1, 31, "mon", "*", "*");
  EXPECT_TRUE(startsBefore(*all, *mon));
  EXPECT_FALSE(startsBefore(*mon, *all));
  EXPECT_TRUE(dayRelatedConstraintsAreMoreFocused(*all, *mon));
  EXPECT_TRUE(dayRelatedConstraintsAreMoreFocused(*mon, *all));

  auto a = Sel(1, 31, "*", "*", "08:00:00>12:00:00");
  auto b = Sel(1, 7, "*", "*", "*");
  EXPECT_FALSE(startsBefore(*a, *b));
  EXPECT_TRUE(startsBefore(*b, *a));
  EXPECT_TRUE(dayRelatedConstraintsAreMoreFocused(*b, *a));
  EXPECT_FALSE(dayRelatedConstraintsAreMoreFocused(*a, *b));

  // One starts later by date, the other by time: each starts before the other.
  auto laterDate = Sel(1, 31, "*", "YYYY/06/01>YYYY/12/31", "08:00:00>09:00:00");
  auto laterTime = Sel(1, 31, "*", "YYYY/01/01>YYYY/12/31", "10:00:00>11:00:00");
  EXPECT_TRUE(startsBefore(*laterDate, *laterTime));
  EXPECT_TRUE(startsBefore(*laterTime, *laterDate));
  // Equal on all four points: neither.
  EXPECT_FALSE(startsBefore(*all, *AllDays("*")));
}

TEST(Selector, EqualityResolvesAgainstToday) {
  com::ManualClock clock(testing::Instant("2026-12-15 10:00:00"));
  auto wild = Sel(1, 31, "*", "YYYY/MM/DD>YYYY/MM/DD", "*");
  auto today = Sel(1, 31, "*", "2026/12/15>2026/12/15", "*");
  EXPECT_TRUE(equals(*wild, *today, clock));
  clock.Set(testing::Instant("2026-12-16 10:00:00"));
  EXPECT_FALSE(equals(*wild, *today, clock));
  EXPECT_FALSE(equals(*AllDays("*"), *Sel(1, 31, "mon", "*", "*"), clock));
  EXPECT_FALSE(equals(*AllDays("*"), *Sel(1, 30, "*", "*", "*"), clock));
  EXPECT_TRUE(equals(*AllDays("*"), *Sel(1, 31, "*", "*", "00:00:00>23:59:59"), clock));
}

TEST(Selector, SortStaysInBoundsWhateverLessAnswers) {
  // Dates start later while times start earlier: Less holds both ways for most pairs.
  selectors tangled;
  for (int i = 0; i < 50; i++)
    tangled.push_back(Sel(1, 31, "*", fmt::format("2026/01/{:02}>2026/12/31", i % 28 + 1),
                          fmt::format("{:02}:00:00>23:59:59", 23 - i % 24)));
  const std::set<SelectorRef> before(tangled.begin(), tangled.end());
  tangled.Sort();
  EXPECT_EQ(std::set<SelectorRef>(tangled.begin(), tangled.end()), before);
  EXPECT_EQ(tangled.Len(), 50u);

  // Any answers at all: always true, always false, alternating.
  int calls = 0;
  const std::function<bool(const Selector&, const Selector&)> answers[] = {
      [](const Selector&, const Selector&) { return true; },
      [](const Selector&, const Selector&) { return false; },
      [&calls](const Selector&, const Selector&) { return ++calls % 2 == 0; },
  };
  for (const auto& less : answers) {
    tangled.SortBy(less);
    EXPECT_EQ(std::set<SelectorRef>(tangled.begin(), tangled.end()), before);
  }

  // Where Less orders one way only, the result is ascending; equal ones keep their order.
  selectors plain = {AllDays("12:00:00>13:00:00"), AllDays("08:00:00>09:00:00"), AllDays("10:00:00>11:00:00"),
                     AllDays("08:00:00>08:30:00")};
  const auto eight = plain[1], eightAgain = plain[3];
  plain.Sort();
  std::vector<std::string> starts;
  for (const auto& s : plain) starts.push_back(s->TimeRange.min.String());
  EXPECT_EQ(starts, (std::vector<std::string>{"08:00:00", "08:00:00", "10:00:00", "12:00:00"}));
  EXPECT_EQ(plain[0], eight);
  EXPECT_EQ(plain[1], eightAgain);
  EXPECT_TRUE(plain.Less(1, 2));
  EXPECT_FALSE(plain.Less(2, 1));
  EXPECT_FALSE(plain.Less(0, 1));
}

// ---- channels

struct Expected {
  SelectorRef current;  // by identity
  std::string next;     // the line text of the next, "" for none
  std::string deadline; // "" for none
};

void ExpectSelection(const Channel& channel, const std::string& at, const Expected& expected) {
  auto got = channel.RelevantSelectorsFor(At(at));
  EXPECT_EQ(got.current, expected.current) << at;
  EXPECT_EQ(got.next ? got.next->LineText() : "", expected.next) << at;
  EXPECT_EQ(got.deadline ? WallTimeText(*got.deadline) : "", expected.deadline) << at;
}

TEST(Channel, CurrentNextAndDeadline) {
  Channel channel;
  auto a = AllDays("08:00:00>11:59:59"), b = AllDays("12:00:00>17:59:59");
  channel.selectors = {a, b};
  ExpectSelection(channel, "2026-12-15 10:00:00", {a, b->LineText(), "2026-12-15 12:00:00"});
  ExpectSelection(channel, "2026-12-15 12:00:00", {b, "", "2026-12-15 17:59:59"});
  ExpectSelection(channel, "2026-12-15 07:00:00", {nullptr, a->LineText(), "2026-12-15 08:00:00"});
  ExpectSelection(channel, "2026-12-15 19:00:00", {nullptr, "", ""});

  // The follow-up of a selector inside an all-day one: the all-day one again, from its
  // own start.
  Channel noon;
  auto all = AllDays("*"), lunch = AllDays("12:00:00>13:59:59");
  noon.selectors = {all, lunch};
  ExpectSelection(noon, "2026-12-15 12:30:00", {lunch, all->LineText(), "2026-12-15 00:00:00"});
  // Ending at midnight: no follow-up, the deadline is its end.
  ExpectSelection(noon, "2026-12-15 15:00:00", {all, "", "2026-12-15 23:59:59"});
}

TEST(Channel, SelectionEdges) {
  ExpectSelection(Channel{}, "2026-12-15 10:00:00", {nullptr, "", ""});
  Channel otherDays;
  otherDays.selectors = {Sel(1, 10, "*", "*", "*"), Sel(1, 31, "sat", "*", "*")};
  ExpectSelection(otherDays, "2026-12-15 10:00:00", {nullptr, "", ""});

  // Equal starts after the local time: the first in channel order is next.
  Channel twins;
  auto first = Sel(1, 31, "*", "*", "14:00:00>15:00:00"), second = Sel(1, 31, "*", "*", "14:00:00>16:00:00");
  twins.selectors = {first, second};
  ExpectSelection(twins, "2026-12-15 10:00:00", {nullptr, first->LineText(), "2026-12-15 14:00:00"});

  // A Monday selector never replaces an all-days one before it; outside its hours it is
  // current on Mondays.
  Channel week;
  auto morning = AllDays("08:00:00>11:59:59"), monday = Sel(1, 31, "mon", "*", "*");
  week.selectors = {morning, monday};
  EXPECT_EQ(week.RelevantSelectorsFor(At("2026-12-14 09:00:00")).current, morning);
  EXPECT_EQ(week.RelevantSelectorsFor(At("2026-12-14 13:00:00")).current, monday);
  EXPECT_EQ(week.RelevantSelectorsFor(At("2026-12-15 13:00:00")).current, nullptr);
}

TEST(Channel, CurrentIsTheChannelsObjectAndNextACopy) {
  Channel channel;
  auto a = AllDays("08:00:00>11:59:59"), b = AllDays("12:00:00>17:59:59");
  channel.selectors = {a, b};
  auto early = channel.RelevantSelectorsFor(At("2026-12-15 08:00:01"));
  auto late = channel.RelevantSelectorsFor(At("2026-12-15 11:59:59"));
  EXPECT_EQ(early.current, a);
  EXPECT_EQ(late.current, a);
  ASSERT_TRUE(early.next && late.next);
  EXPECT_NE(&*early.next, b.get());
  EXPECT_EQ(early.next->SelectorLine, b->SelectorLine);
  EXPECT_TRUE(channel.ContainsSelectorReference(""));
  b->Reference = "day";
  EXPECT_TRUE(channel.ContainsSelectorReference("day"));
  EXPECT_FALSE(channel.ContainsSelectorReference("Day"));
}

}  // namespace
}  // namespace zelvoh::programs
