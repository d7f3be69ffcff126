/*
 * Decides whether a selector holds at a local time and puts a channel's selectors in starting
 * order. Pseudo dates and times are first resolved against one instant, into a startKey for
 * sorting or into plain ends for comparing. The sorts work out an order of positions from those
 * keys or from a given test, and only then move the references.
 */
#include "programs/selector.h"

#include <algorithm>

#include <fmt/format.h>

namespace zelvoh::programs {

const std::vector<std::string> weekdays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

std::string rangeDaysInMonth::String() const { return fmt::format("[{}:{}]", min, max); }

int WeekDayPosition(std::string_view day) {
  static const std::string_view order[] = {"*", "mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  for (int i = 0; i < 8; i++)
    if (day == order[i]) return i;
  return 8;
}

bool stringIsAValidWeekDay(std::string_view text) {
  if (text == "*") return true;
  for (const auto& day : weekdays)
    if (text == day) return true;
  return false;
}

// ---- Selector

std::string Selector::String(const com::Clock& clock) const {
  const WallTime now = LocalWallNow(clock);
  std::string out;
  out += RangeDaysInMonth.min == 1 && RangeDaysInMonth.max == 31 ? std::string("*") : RangeDaysInMonth.String();
  out += ' ';
  out += WeekDay;
  out += ' ';
  out += DateRange.equalsUsing(anyPseudoDateRange, now) ? std::string("*") : DateRange.String();
  out += ' ';
  out += TimeRange.equalsUsing(AnyPseudoTimeRange, now) ? std::string("*") : TimeRange.String();
  out += " { ";
  for (const auto& action : Actions) out += "\n   " + action.String();
  out += " \n}\n";
  return out;
}

bool Selector::canBeRelevantForTheCurrentDayOf(WallTime t) const {
  const unsigned d = DayOfMonth(t);
  if (d < RangeDaysInMonth.min || d > RangeDaysInMonth.max) return false;
  if (WeekDay == "*") return true;
  // weekdays is indexed by the day number, so its Sunday-first order must match DayOfWeek;
  // WeekDayPosition uses another order, with Monday at 1, for sorting only.
  return weekdays[DayOfWeek(t)] == WeekDay;
}

bool Selector::isRelevantFor(WallTime t) const {
  return canBeRelevantForTheCurrentDayOf(t) && DateRange.contains(t) && TimeRange.contains(t);
}

std::optional<std::pair<WallTime, WallTime>> Selector::minAndMaxValidTimeForDate(WallTime date) const {
  // Only the date range is tested: the result can be a pair on a day that the weekday or the days
  // of the month exclude.
  if (!DateRange.contains(date)) return std::nullopt;
  return std::make_pair(TimeRange.min.timeFrom(date), TimeRange.max.timeFrom(date));
}

const std::string& Selector::LineText() const {
  // Static, so that the reference returned for a selector without a line stays valid.
  static const std::string none;
  return SelectorLine ? SelectorLine->FilteredString : none;
}

bool startsBeforeAt(const Selector& s, const Selector& s2, WallTime now) {
  return startsBefore(StartKeyOf(s, now), StartKeyOf(s2, now));
}

startKey StartKeyOf(const Selector& s, WallTime now) {
  return {s.DateRange.min.timeFrom(now), s.TimeRange.min.timeFrom(now), s.RangeDaysInMonth.min,
          WeekDayPosition(s.WeekDay)};
}

bool startsBefore(const startKey& s, const startKey& s2) {
  // Both directions can hold: a start at 08:00 from day 10 comes before one at 09:00 from day 1 by
  // its time, and the second comes before the first by its day.
  return s2.dateMin > s.dateMin || s2.timeMin > s.timeMin || s2.dayMin > s.dayMin || s.weekDay < s2.weekDay;
}

bool startsBefore(const Selector& s, const Selector& s2, const com::Clock& clock) {
  return startsBeforeAt(s, s2, LocalWallNow(clock));
}

bool dayRelatedConstraintsAreMoreFocused(const Selector& s, const Selector& s2) {
  if (s.WeekDay != "*" && s2.WeekDay == "*") return true;
  if (WeekDayPosition(s.WeekDay) < WeekDayPosition(s2.WeekDay)) return true;
  // Inclusive days less one: [1:15] gives 14 and is narrower than [1:31] with 30. Reversed ends
  // wrap in uint8_t, so [20:5] gives 241 and counts as wide.
  const auto span = static_cast<uint8_t>(s.RangeDaysInMonth.max - s.RangeDaysInMonth.min);
  const auto span2 = static_cast<uint8_t>(s2.RangeDaysInMonth.max - s2.RangeDaysInMonth.min);
  return span < span2;
}

bool equals(const Selector& s, const Selector& s2, const com::Clock& clock) {
  const WallTime now = LocalWallNow(clock);
  return s.RangeDaysInMonth.min == s2.RangeDaysInMonth.min && s.RangeDaysInMonth.max == s2.RangeDaysInMonth.max &&
         s.WeekDay == s2.WeekDay && s.DateRange.equalsUsing(s2.DateRange, now) &&
         s.TimeRange.equalsUsing(s2.TimeRange, now);
}

// ---- selectors

namespace {

// Bottom-up merge sort of the positions 0..n-1: every index it reads lies inside the
// runs it merges, so it stays in bounds and ends whatever less answers.
template <typename Less>
std::vector<uint32_t> mergeSortedOrder(size_t n, Less less) {
  std::vector<uint32_t> from(n), to(n);
  for (size_t i = 0; i < n; i++) from[i] = static_cast<uint32_t>(i);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      // The clamps handle a short tail: with n = 3 and width 1 the last run starts at 2, mid and
      // hi are both 3, and the entry is simply copied.
      const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      // The right run's entry goes first only when less says so; otherwise the left one does,
      // which keeps ties in their former order.
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) to[k++] = less(from[j], from[i]) ? from[j++] : from[i++];
      while (i < mid) to[k++] = from[i++];
      while (j < hi) to[k++] = from[j++];
    }
    std::swap(from, to);
  }
  return from;
}

}  // namespace

void selectors::Sort(const com::Clock& clock) {
  const WallTime now = LocalWallNow(clock);
  // now is read once and captured, so no two keys are resolved against different instants.
  SortByKeys([now](Selector& s) { return StartKeyOf(s, now); });
}

void selectors::SortByKeys(const std::function<startKey(Selector&)>& keyOf) {
  std::vector<startKey> keys;
  keys.reserve(size());
  for (const auto& s : *this) keys.push_back(keyOf(*s));
  SortOnKeys(keys);
}

// keys must hold an entry for each position of the list, in its present order, because the test
// indexes it unchecked.
std::vector<uint32_t> selectors::SortOnKeys(const std::vector<startKey>& keys) {
  std::vector<uint32_t> order =
      mergeSortedOrder(size(), [&keys](uint32_t a, uint32_t b) { return startsBefore(keys[a], keys[b]); });
  permute(order);
  return order;
}

void selectors::SortBy(const std::function<bool(const Selector&, const Selector&)>& less) {
  // less reads the list through positions while sorting, so nothing may move until the whole order
  // is known; permute runs after that.
  permute(mergeSortedOrder(size(), [this, &less](uint32_t a, uint32_t b) { return less(*(*this)[a], *(*this)[b]); }));
}

void selectors::permute(const std::vector<uint32_t>& order) {
  std::vector<SelectorRef> sorted;
  sorted.reserve(size());
  // order must name each position exactly once: a repeated one would find a reference already
  // moved away, and an omitted one would lose its selector.
  for (uint32_t i : order) sorted.push_back(std::move((*this)[i]));
  static_cast<std::vector<SelectorRef>&>(*this) = std::move(sorted);
}

}  // namespace zelvoh::programs
