#include "programs/channel.h"

#include <chrono>

namespace zelvoh::programs {

std::string Channel::String(const com::Clock& clock) const {
  std::string out = "#channel:" + cid + "\n";
  for (const auto& selector : selectors) out += selector->String(clock) + "\n";
  return out;
}

bool Channel::ContainsSelectorReference(const std::string& reference) const {
  for (const auto& selector : selectors)
    if (selector->Reference == reference) return true;
  return false;
}

RelevantSelectors Channel::RelevantSelectorsFor(WallTime localTime, const com::Clock& clock) const {
  const WallTime now = LocalWallNow(clock);
  SelectorRef current;
  std::optional<selMinMax> currentMinMax;
  std::vector<selMinMax> candidates;
  for (const auto& s : selectors) {
    if (!s->canBeRelevantForTheCurrentDayOf(localTime)) continue;
    if (s->isRelevantFor(localTime)) {
      if (current == nullptr) {
        current = s;
      } else if (startsBeforeAt(*current, *s, now) && !dayRelatedConstraintsAreMoreFocused(*current, *s)) {
        current = s;
      }
    }
    auto range = s->minAndMaxValidTimeForDate(localTime);
    if (!range) continue;
    candidates.push_back({s.get(), range->first, range->second});
    if (current == s) currentMinMax = candidates.back();
  }

  const bool currentLastTillMidnight =
      current != nullptr && currentMinMax &&
      currentMinMax->max - std::chrono::floor<std::chrono::days>(currentMinMax->max) ==
          std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::seconds(59);
  auto sameLineAsCurrent = [&](const selMinMax& c) {
    return current != nullptr && c.sel->LineText() == current->LineText();
  };

  std::optional<selMinMax> next;
  for (const auto& c : candidates) {
    if (sameLineAsCurrent(c)) continue;
    const bool qualifies = current != nullptr && currentMinMax ? c.min > currentMinMax->min && c.min > localTime
                                                               : c.min > localTime;
    if (qualifies && (!next || c.min < next->min)) next = c;
  }

  if (current != nullptr && currentMinMax && !currentLastTillMidnight) {
    const WallTime t2 = currentMinMax->max + std::chrono::seconds(1);
    for (const auto& c : candidates) {
      if (sameLineAsCurrent(c)) continue;
      if (c.sel->isRelevantFor(t2) && (!next || !next->sel->isRelevantFor(t2))) next = c;
    }
  }

  RelevantSelectors out;
  out.current = current;
  if (next) {
    out.next = *next->sel;
    out.deadline = next->min;
  } else if (current != nullptr && currentMinMax) {
    out.deadline = currentMinMax->max;
  }
  return out;
}

}  // namespace zelvoh::programs
