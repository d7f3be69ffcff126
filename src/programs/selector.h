#pragma once
// A selector: one line of a channel with its calendar and clock constraints (days of
// the month, weekday, date range, time range) and the actions that apply while they
// hold. Instants are the player's local wall-clock digits carried as UTC.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/core/clock.h"
#include "programs/actions.h"
#include "programs/flat_tables.h"
#include "programs/parser_line.h"
#include "programs/pseudo_time.h"

namespace zelvoh::programs {

struct rangeDaysInMonth {
  uint8_t min = 1;
  uint8_t max = 31;

  // "[1:15]".
  std::string String() const;
};

using selectorRef = std::string;
using weekDay = std::string;

// Sunday first.
extern const std::vector<std::string> weekdays;

// "*" 0, "mon" 1 ... "sun" 7, anything else 8.
int WeekDayPosition(std::string_view day);
// Exactly "*" or one of weekdays.
bool stringIsAValidWeekDay(std::string_view text);

struct Selector {
  std::string SourcePath;
  parserLineRef SelectorLine;  // its filtered text identifies the selector in its channel
  parserLines ActionLines;
  selectorRef Reference;
  programs::rangeDaysInMonth RangeDaysInMonth;
  weekDay WeekDay = "*";
  pseudoDateRange DateRange = anyPseudoDateRange;
  pseudoTimeRange TimeRange = AnyPseudoTimeRange;
  std::vector<Action> Actions;

  // "[1:15] mon * 08:00:00>11:59:59 { \n   a1->play (object:lounge) \n}\n"; a whole
  // range is written "*" when its ends equal those of "*" today.
  std::string String(const com::Clock& clock = com::RealClock()) const;
  // The days of the month and the weekday admit t.
  bool canBeRelevantForTheCurrentDayOf(WallTime t) const;
  // In force at t: day constraints, date range and time range.
  bool isRelevantFor(WallTime t) const;
  // The time range resolved on date, when the date range holds date.
  std::optional<std::pair<WallTime, WallTime>> minAndMaxValidTimeForDate(WallTime date) const;
  // The filtered text of its line ("" without one).
  const std::string& LineText() const;
};

using SelectorRef = std::shared_ptr<Selector>;

// Which starts earlier, as four alternatives (not an order): s2's date start or time
// start is later, s2's first day is later, or s's weekday comes first. Pseudo values
// resolve against `now` (the local wall clock).
bool startsBeforeAt(const Selector& s, const Selector& s2, WallTime now);
// What startsBeforeAt compares of one selector, resolved against one instant.
struct startKey {
  WallTime dateMin{};
  WallTime timeMin{};
  uint8_t dayMin = 1;
  int weekDay = 0;
};
startKey StartKeyOf(const Selector& s, WallTime now);
bool startsBefore(const startKey& s, const startKey& s2);
bool startsBefore(const Selector& s, const Selector& s2, const com::Clock& clock = com::RealClock());
// s is all days and s2 a day name, s's weekday comes first, or s spans fewer days.
bool dayRelatedConstraintsAreMoreFocused(const Selector& s, const Selector& s2);
// The same constraints (actions, reference and lines aside).
bool equals(const Selector& s, const Selector& s2, const com::Clock& clock = com::RealClock());

// Dense numbers (from 0) for selector records, found by their address alone: passes over
// every channel's list keep their tables by number without reading the records, which
// lie scattered in memory. Only records alive while it is used may be numbered.
class selectorNumbers {
 public:
  uint32_t Of(const Selector* selector) {
    const auto [number, added] = numbers_.Emplace(selector, static_cast<uint32_t>(numbers_.size()));
    return number;
  }
  size_t size() const { return numbers_.size(); }

 private:
  addressTable numbers_;
};

// The selectors of one channel, in the channel's order.
class selectors : public std::vector<SelectorRef> {
 public:
  using std::vector<SelectorRef>::vector;

  size_t Len() const { return size(); }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  bool Less(size_t i, size_t j, const com::Clock& clock = com::RealClock()) const {
    return startsBefore(*(*this)[i], *(*this)[j], clock);
  }

  // Sorts by Less. Less is not an order (it may hold both ways or neither), so this is
  // a merge sort, which stays in bounds and ends whatever the test answers; it is stable.
  void Sort(const com::Clock& clock = com::RealClock());
  void SortBy(const std::function<bool(const Selector&, const Selector&)>& less);
  // Sorts as Sort does, with each selector's key given (all resolved against one instant).
  void SortByKeys(const std::function<startKey(Selector&)>& keyOf);
  // The same with the keys given by position; the order taken: the entry now at k was
  // at order[k].
  std::vector<uint32_t> SortOnKeys(const std::vector<startKey>& keys);

 private:
  // Puts the entry at order[k] at position k.
  void permute(const std::vector<uint32_t>& order);
};

}  // namespace zelvoh::programs
