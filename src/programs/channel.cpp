/*
 * Works out which selectors a channel has, its own and those inherited through parent channels,
 * and which of them applies at a given local time. Inherited lists are built on first reading from
 * a shared structure and copied only when a channel needs to change its own. RelevantSelectorsFor
 * then picks the current selector, the one to follow and the deadline at which the choice ends.
 */
#include "programs/channel.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <unordered_set>

namespace zelvoh::programs {

programs::selectors inheritedSelectors::ListOf(uint32_t at, size_t size) const {
  std::vector<const entry*> taken;
  taken.reserve(size);
  std::unordered_set<uint32_t> replaced;  // references held by a nearer channel
  for (uint32_t n = at; n != none; n = nodes[n].parent) {
    const entry* first = entries.data() + nodes[n].from;
    const entry* last = entries.data() + nodes[n].to;
    // The channel's own entries are all taken. An ancestor's entry must pass on and must not have
    // its reference held nearer: if the channel holds reference 7, a parent's 7 is dropped, while
    // its entries with reference 0 stay.
    for (const entry* e = first; e != last; ++e)
      if (n == at || (e->passesOn && (e->reference == 0 || replaced.count(e->reference) == 0))) taken.push_back(e);
    // Done after the whole node is tested, so entries of one channel never replace each other.
    // Entries that were not taken still hide theirs further up.
    for (const entry* e = first; e != last; ++e)
      if (e->reference != 0) replaced.insert(e->reference);
  }
  std::sort(taken.begin(), taken.end(), [](const entry* a, const entry* b) { return a->order < b->order; });
  programs::selectors out;
  out.reserve(taken.size());
  for (const entry* e : taken) out.push_back(e->selector);
  return out;
}

const programs::selectors& channelSelectors::List() const {
  if (!shared_) return list_;
  share& s = *shared_;
  // Concurrent first readers wait for a single build; later calls return the same list.
  std::call_once(s.built, [&s] { s.list = s.all->ListOf(s.node, s.size); });
  return s.list;
}

programs::selectors& channelSelectors::Own() {
  if (shared_) {
    // The copy must come before the reset, since List reads from the share.
    list_ = List();
    shared_.reset();
  }
  return list_;
}

channelSelectors::shares::shares(std::shared_ptr<const inheritedSelectors> all, size_t count)
    : all_(std::move(all)), block_(new share[count]), count_(count) {}

void channelSelectors::shares::Give(channelSelectors& list, uint32_t node, size_t size) {
  if (next_ == count_) throw std::logic_error("no share left to give");
  share& s = block_[next_++];
  s.all = all_;
  s.node = node;
  s.size = size;
  list.list_.clear();
  // The pointer owns the whole block while pointing at one share, so the block lives until the
  // last list lets go.
  list.shared_ = std::shared_ptr<share>(block_, &s);
}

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

  // True only for an end at exactly 23:59:59; one second later would already be the next day, so
  // the handover search below is skipped.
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
    // The earliest start still ahead wins, and on equal starts the first in list order stays.
    if (qualifies && (!next || c.min < next->min)) next = c;
  }

  if (current != nullptr && currentMinMax && !currentLastTillMidnight) {
    const WallTime t2 = currentMinMax->max + std::chrono::seconds(1);
    for (const auto& c : candidates) {
      if (sameLineAsCurrent(c)) continue;
      // Prefers a selector that applies right after the current one ends. With an end at 12:00:00,
      // one relevant at 12:00:01 replaces a next that starts at 14:00.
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
