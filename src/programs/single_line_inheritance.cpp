// Inheritance along single lines of parents, with the selector checks that depend on
// it, in time and memory that grow with the program rather than with the sum of the
// channels' lists.
//
// When every channel has at most one parent and the selectors' starts compare as an
// order (no two starts with one earlier in one part and later in another), a channel's
// list is: its own selectors, then those of its parent, grandparent and so on, each
// ancestor's own selectors taken when they pass on (no reference, or the first of
// their reference in that ancestor) and no nearer channel holds their reference; all
// sorted by start, the nearer channel first between equal starts, then the ancestor's
// own order. That order is the same in every channel, so it is worked out once for the
// whole program, and each channel keeps only its own selectors and its parent.
// The checks then work per selector rather than per channel and entry: where a selector
// is first met in the channels' order, and the first channel where a selector with the
// same constraints stands beside it.
#include <algorithm>
#include <numeric>
#include <optional>
#include <tuple>
#include <string_view>

#include <fmt/format.h>

#include "programs/flat_tables.h"
#include "programs/parser.h"

namespace zelvoh::programs {

namespace {

constexpr uint32_t noPlace = UINT32_MAX;

bool startLexLess(const startKey& a, const startKey& b) {
  return std::tie(a.dateMin, a.timeMin, a.dayMin, a.weekDay) < std::tie(b.dateMin, b.timeMin, b.dayMin, b.weekDay);
}

bool startSame(const startKey& a, const startKey& b) {
  return a.dateMin == b.dateMin && a.timeMin == b.timeMin && a.dayMin == b.dayMin && a.weekDay == b.weekDay;
}

// No part of a is later than b's.
bool startNowhereLater(const startKey& a, const startKey& b) {
  return a.dateMin <= b.dateMin && a.timeMin <= b.timeMin && a.dayMin <= b.dayMin && a.weekDay <= b.weekDay;
}

// A start as a key of the table of distinct starts.
struct startOf {
  startKey key;
  bool operator==(const startOf& other) const { return startSame(key, other.key); }
};
struct startHash {
  uint64_t operator()(const startOf& s) const {
    uint64_t h = mixedBits(static_cast<uint64_t>(s.key.dateMin.time_since_epoch().count()));
    h = mixedBits(h ^ static_cast<uint64_t>(s.key.timeMin.time_since_epoch().count()));
    return mixedBits(h ^ (uint64_t{s.key.dayMin} << 32 | static_cast<uint32_t>(s.key.weekDay)));
  }
};

// One owner's members of a class of equal selectors, on the way down a line.
struct ownerGroup {
  uint32_t owner = 0;
  uint32_t from = 0, to = 0;  // the members, in the class's list
  uint32_t passing = 0;       // members that pass on to the owner's descendants
  bool passingAbove = false;  // a member of an ancestor passes on down to this owner
  uint32_t belowBest = noPlace;  // first channel below holding a member of its own
};

// Stable: `to` holds `from` ordered by key, each key below range.
template <typename T, typename Key>
void countingSort(const std::vector<T>& from, std::vector<T>& to, uint32_t range, Key key) {
  std::vector<uint32_t> start(size_t{range} + 1, 0);
  for (const T& x : from) start[key(x) + 1]++;
  for (uint32_t k = 0; k < range; k++) start[k + 1] += start[k];
  to.resize(from.size());
  for (const T& x : from) to[start[key(x)]++] = x;
}

// The channels lie scattered in memory, in no relation to their order: the passes over
// them ask for a channel this many places before reading it.
constexpr uint32_t channelsAhead = 8;

}  // namespace

bool Parser::inheritAlongSingleLines(const std::string& path) {
  const auto n = static_cast<uint32_t>(channelOrder_.size());
  const auto records = static_cast<uint32_t>(facts_.size());

  // ---- the shape, checked before anything changes

  // Each record in one channel's list.
  std::vector<uint32_t> owner(records, noPlace), ownPos(records, 0);
  for (uint32_t place = 0; place < n; place++) {
    const auto& numbers = channelNumbers_[place];
    for (uint32_t i = 0; i < numbers.size(); i++) {
      if (owner[numbers[i]] != noPlace) return false;
      owner[numbers[i]] = place;
      ownPos[numbers[i]] = i;
    }
  }
  if (std::find(owner.begin(), owner.end(), noPlace) != owner.end()) return false;

  // At most one parent that exists, and no loop.
  textIds placeOf;  // by id: the place + 1, the ids being distinct
  placeOf.reserve(n);
  for (uint32_t place = 0; place < n; place++) {
    if (place + channelsAhead < n) __builtin_prefetch(channelOrder_[place + channelsAhead].first);
    placeOf.Of(*channelOrder_[place].first);
  }
  std::vector<uint32_t> parent(n, noPlace);
  // Every parent written, by channel from parentStart on: its place, or none.
  std::vector<uint32_t> written, parentStart(n + 1, 0);
  for (uint32_t place = 0; place < n; place++) {
    if (place + channelsAhead < n) __builtin_prefetch(channelOrder_[place + channelsAhead].second);
    if (place + channelsAhead / 2 < n) __builtin_prefetch(channelOrder_[place + channelsAhead / 2].second->parents.data());
    for (const com::Cid& id : channelOrder_[place].second->parents) {
      const uint32_t found = placeOf.Find(id);
      if (found == 0) {
        written.push_back(noPlace);
        continue;
      }
      if (parent[place] != noPlace) return false;
      parent[place] = found - 1;
      written.push_back(parent[place]);
    }
    parentStart[place + 1] = static_cast<uint32_t>(written.size());
  }
  {
    std::vector<uint8_t> seen(n, 0);  // 1 on the line being followed, 2 known to end
    std::vector<uint32_t> line;
    for (uint32_t place = 0; place < n; place++) {
      line.clear();
      uint32_t at = place;
      while (at != noPlace && seen[at] == 0) {
        seen[at] = 1;
        line.push_back(at);
        at = parent[at];
      }
      if (at != noPlace && seen[at] == 1) return false;
      for (const uint32_t p : line) seen[p] = 2;
    }
  }

  // The starts form one order: sorted part by part, each is nowhere later than the next.
  // Only the distinct starts are sorted: selectors share few of them.
  std::vector<uint32_t> startRank(records, 0);
  uint32_t ranks = 0;
  {
    denseIds<startOf, startHash> startIds;
    std::vector<startKey> distinct;
    for (uint32_t x = 0; x < records; x++) {
      startRank[x] = startIds.Of(startOf{facts_[x].start}) - 1;
      if (startRank[x] == distinct.size()) distinct.push_back(facts_[x].start);
    }
    std::vector<uint32_t> byStart(distinct.size());
    std::iota(byStart.begin(), byStart.end(), 0);
    std::sort(byStart.begin(), byStart.end(),
              [&distinct](uint32_t a, uint32_t b) { return startLexLess(distinct[a], distinct[b]); });
    std::vector<uint32_t> rankOf(distinct.size());
    for (uint32_t k = 0; k < byStart.size(); k++) {
      if (k > 0 && !startNowhereLater(distinct[byStart[k - 1]], distinct[byStart[k]])) return false;
      rankOf[byStart[k]] = ranks++;
    }
    for (uint32_t x = 0; x < records; x++) startRank[x] = rankOf[startRank[x]];
  }

  // Each channel's own selectors in their sorted order, and which of them pass on; by
  // channel, its distinct references with the first selector holding each. Both laid
  // out flat, a channel's part from ownStart (referenceStart) on.
  std::vector<uint32_t> ownList(records), ownStart(n + 1, 0);
  std::vector<char> passesOn(records, 1);
  std::vector<uint32_t> repeats(n, 0);  // own selectors repeating an own reference
  std::vector<std::pair<uint32_t, uint32_t>> references;
  std::vector<uint32_t> referenceStart(n + 1, 0);
  {
    std::vector<uint32_t> firstSeen(records + 1, 0);  // by reference: the channel's place + 1
    for (uint32_t place = 0; place < n; place++) {
      const auto& numbers = channelNumbers_[place];
      ownStart[place + 1] = ownStart[place] + static_cast<uint32_t>(numbers.size());
      const auto first = ownList.begin() + ownStart[place];
      std::copy(numbers.begin(), numbers.end(), first);
      std::stable_sort(first, first + static_cast<std::ptrdiff_t>(numbers.size()),
                       [&startRank](uint32_t a, uint32_t b) { return startRank[a] < startRank[b]; });
      for (auto it = first; it != first + static_cast<std::ptrdiff_t>(numbers.size()); ++it) {
        const uint32_t ref = facts_[*it].reference;
        if (ref == 0) continue;
        if (firstSeen[ref] != place + 1) {
          firstSeen[ref] = place + 1;
          references.emplace_back(ref, *it);
        } else {
          passesOn[*it] = 0;
          repeats[place]++;
        }
      }
      referenceStart[place + 1] = static_cast<uint32_t>(references.size());
    }
  }
  struct span {
    const uint32_t* first;
    const uint32_t* last;
    const uint32_t* begin() const { return first; }
    const uint32_t* end() const { return last; }
    size_t size() const { return static_cast<size_t>(last - first); }
  };
  auto ownOf = [&ownList, &ownStart](uint32_t place) {
    return span{ownList.data() + ownStart[place], ownList.data() + ownStart[place + 1]};
  };

  // Down the lines, from every first ancestor: where each channel's subtree lies in the
  // walk, the first channel of each subtree in the channels' order, the size of each
  // list, and the selectors a descendant replaces by reference.
  std::vector<uint32_t> roots, children(n), childStart(n + 1, 0);
  for (uint32_t place = 0; place < n; place++)
    if (parent[place] != noPlace) childStart[parent[place] + 1]++;
  for (uint32_t place = 0; place < n; place++) childStart[place + 1] += childStart[place];
  {
    std::vector<uint32_t> fill(childStart.begin(), childStart.end() - 1);
    for (uint32_t place = 0; place < n; place++)
      if (parent[place] == noPlace) {
        roots.push_back(place);
      } else {
        children[fill[parent[place]]++] = place;
      }
  }
  std::vector<uint32_t> enter(n), leave(n), depth(n, 0), firstBelow(n);
  std::vector<size_t> listSize(n), passed(n);
  std::vector<char> replaced(records, 0);
  {
    std::vector<uint32_t> holder(records + 1, noPlace);  // by reference: nearest holder's first selector
    std::vector<std::pair<uint32_t, uint32_t>> saved;  // reference, previous holder
    struct step {
      uint32_t place;
      size_t child;
    };
    std::vector<step> steps;
    uint32_t clock = 0;
    for (const uint32_t root : roots) {
      steps.push_back({root, 0});
      while (!steps.empty()) {
        step& s = steps.back();
        const uint32_t place = s.place;
        if (s.child == 0) {
          enter[place] = clock++;
          firstBelow[place] = place;
          size_t heldAbove = 0;
          for (uint32_t k = referenceStart[place]; k < referenceStart[place + 1]; k++) {
            const auto [ref, x] = references[k];
            saved.emplace_back(ref, holder[ref]);
            if (holder[ref] != noPlace) {
              heldAbove++;
              replaced[holder[ref]] = 1;
            }
            holder[ref] = x;
          }
          listSize[place] = ownOf(place).size() + (parent[place] == noPlace ? 0 : passed[parent[place]] - heldAbove);
          passed[place] = listSize[place] - repeats[place];
        }
        if (s.child < childStart[place + 1] - childStart[place]) {
          const uint32_t child = children[childStart[place] + s.child++];
          depth[child] = depth[place] + 1;
          steps.push_back({child, 0});
          continue;
        }
        leave[place] = clock - 1;
        for (uint32_t k = referenceStart[place]; k < referenceStart[place + 1]; k++) {
          holder[saved.back().first] = saved.back().second;
          saved.pop_back();
        }
        steps.pop_back();
        if (parent[place] != noPlace)
          firstBelow[parent[place]] = std::min(firstBelow[parent[place]], firstBelow[place]);
      }
    }
  }

  // Selectors with issues of their own and selectors with equal constraints are
  // reported where they are first met; a replaced one is met in only a part of its
  // owner's subtree, which this shape does not follow.
  uint32_t classes = 0;
  for (uint32_t x = 0; x < records; x++) classes = std::max(classes, facts_[x].constraints);
  std::vector<uint32_t> classSize(classes + 1, 0);
  for (uint32_t x = 0; x < records; x++) classSize[facts_[x].constraints]++;
  for (uint32_t x = 0; x < records; x++) {
    const selectorFacts& f = facts_[x];
    const bool faulty = !f.actorsServed || !f.actionsValid;
    if (replaced[x] != 0 && (faulty || classSize[f.constraints] >= 2)) return false;
  }

  // ---- the shape holds: resolve and check

  // The one order of every list: start, then the nearer owner, then the owner's order.
  // Sorted by counting, the last key first, each pass keeping the order of the one
  // before: records of one owner are numbered in the owner's order, so the record
  // numbers order them as ownPos does; records of two owners at one depth never stand
  // in one list, and their order is any.
  std::vector<uint32_t> order(records);
  {
    uint32_t deepest = 0;
    for (uint32_t place = 0; place < n; place++) deepest = std::max(deepest, depth[place]);
    std::vector<uint32_t> sorted(records), byDepth(records);
    std::iota(sorted.begin(), sorted.end(), 0);
    countingSort(sorted, byDepth, deepest + 1, [&](uint32_t x) { return deepest - depth[owner[x]]; });
    countingSort(byDepth, sorted, ranks, [&](uint32_t x) { return startRank[x]; });
    for (uint32_t k = 0; k < records; k++) order[sorted[k]] = k;
  }
  auto earlier = [&order](uint32_t a, uint32_t b) { return order[a] < order[b]; };
  // Where a selector is first met: the first channel, in the channels' order, holding it.
  auto firstHolder = [&](uint32_t x) { return passesOn[x] != 0 ? firstBelow[owner[x]] : owner[x]; };

  // Missing parents, met in the order the channels are walked.
  {
    std::vector<char> complete(n, 0);
    std::vector<std::pair<uint32_t, size_t>> walk;  // channel, next parent
    for (uint32_t start = 0; start < n; start++) {
      if (complete[start] != 0 || channelOrder_[start].second->parents.empty()) continue;
      walk.push_back({start, 0});
      while (!walk.empty()) {
        auto& [place, next] = walk.back();
        const Channel& channel = *channelOrder_[place].second;
        if (next == channel.parents.size()) {
          complete[place] = 1;
          walk.pop_back();
          continue;
        }
        const size_t k = next++;
        const uint32_t parentPlace = written[parentStart[place] + k];
        if (parentPlace == noPlace) {
          reportMissingParent(channel, channel.parents[k], path);
          continue;
        }
        if (complete[parentPlace] == 0) walk.push_back({parentPlace, 0});
      }
    }
  }

  auto selectorAt = [this](uint32_t x) { return records_[x]; };

  // Actors and actions, each faulty selector where it is first met.
  {
    std::vector<uint32_t> faulty;
    for (uint32_t x = 0; x < records; x++)
      if (!facts_[x].actorsServed || !facts_[x].actionsValid) faulty.push_back(x);
    std::sort(faulty.begin(), faulty.end(), [&](uint32_t a, uint32_t b) {
      return std::pair(firstHolder(a), order[a]) < std::pair(firstHolder(b), order[b]);
    });
    const std::string everyActor = everyActorText();
    for (const uint32_t x : faulty)
      if (!facts_[x].actorsServed) actorIssuesOf(*selectorAt(x), &path, everyActor);
    for (const uint32_t x : faulty)
      if (!facts_[x].actionsValid) actionIssuesOf(*selectorAt(x), &path);
  }

  // Selectors whose line holds an issue of the two checks below; a selector has a line
  // of its own.
  std::vector<char> reported(records, 0);
  ParsingReport& report = Report[path];

  // Equal selectors: each is reported in the first channel holding it beside another.
  {
    // The members of each class of two or more, by where their owner lies in the walk,
    // then in the owner's order (that of the record numbers): every record in that order
    // first, then dealt out to the classes.
    std::vector<uint32_t> start(classes + 2, 0);
    for (uint32_t c = 1; c <= classes; c++) start[c + 1] = start[c] + (classSize[c] >= 2 ? classSize[c] : 0);
    std::vector<uint32_t> members(start[classes + 1]);
    {
      std::vector<uint32_t> numbers(records), walked(records);
      std::iota(numbers.begin(), numbers.end(), 0);
      countingSort(numbers, walked, n, [&](uint32_t x) { return enter[owner[x]]; });
      std::vector<uint32_t> fill(start.begin(), start.end() - 1);
      for (const uint32_t x : walked)
        if (classSize[facts_[x].constraints] >= 2) members[fill[facts_[x].constraints]++] = x;
    }
    struct found {
      uint32_t channel;
      uint32_t order;  // the selector's
      uint32_t selector;
      uint32_t others;
      uint32_t lastOther;
    };
    std::vector<found> issues;
    std::vector<ownerGroup> groups;
    std::vector<uint32_t> stack, passingLevels;
    std::vector<uint32_t> passingSum;  // by stack level, members passing down to it
    struct question {
      uint32_t enter;  // the channel's
      uint32_t channel;
      uint32_t selector;
    };
    std::vector<question> asked;
    for (uint32_t c = 1; c <= classes; c++) {
      if (classSize[c] < 2) continue;
      const auto first = members.begin() + start[c], last = members.begin() + start[c + 1];
      groups.clear();
      for (auto it = first; it != last; ++it) {
        const auto k = static_cast<uint32_t>(it - members.begin());
        if (groups.empty() || groups.back().owner != owner[*it]) groups.push_back({owner[*it], k, k, 0, false, noPlace});
        groups.back().to = k + 1;
        groups.back().passing += passesOn[*it];
      }
      // Down the lines: members passing from above, and the first channel below.
      auto value = [&](uint32_t x) { return firstHolder(x); };
      auto close = [&]() {
        ownerGroup& g = groups[stack.back()];
        stack.pop_back();
        uint32_t best = g.belowBest;
        for (uint32_t k = g.from; k < g.to; k++) best = std::min(best, value(members[k]));
        if (!stack.empty()) groups[stack.back()].belowBest = std::min(groups[stack.back()].belowBest, best);
      };
      stack.clear();
      for (uint32_t gi = 0; gi < groups.size(); gi++) {
        while (!stack.empty() && leave[groups[stack.back()].owner] < enter[groups[gi].owner]) close();
        if (!stack.empty()) {
          const ownerGroup& above = groups[stack.back()];
          groups[gi].passingAbove = above.passingAbove || above.passing > 0;
        }
        stack.push_back(gi);
      }
      while (!stack.empty()) close();

      asked.clear();
      for (const ownerGroup& g : groups) {
        const auto size = g.to - g.from;
        for (uint32_t k = g.from; k < g.to; k++) {
          const uint32_t x = members[k];
          uint32_t at = noPlace;
          if (passesOn[x] != 0) {
            if (g.passingAbove || g.passing >= 2) {
              at = firstBelow[g.owner];
            } else {
              at = g.belowBest;
              if (size >= 2) at = std::min(at, g.owner);
            }
          } else if (g.passingAbove || size >= 2) {
            at = g.owner;
          }
          if (at != noPlace) asked.push_back({enter[at], at, x});
        }
      }
      if (asked.empty()) continue;
      // What each of those channels holds of the class: the members passing down to it
      // and its own, in the list's order nearer owners first.
      std::sort(asked.begin(), asked.end(), [](const question& a, const question& b) { return a.enter < b.enter; });
      stack.clear();
      passingLevels.clear();
      passingSum.clear();
      uint32_t nextGroup = 0;
      auto pop = [&]() {
        if (!passingLevels.empty() && passingLevels.back() == stack.size() - 1) passingLevels.pop_back();
        stack.pop_back();
        passingSum.pop_back();
      };
      for (const auto& query : asked) {
        const uint32_t at = query.channel, x = query.selector;
        while (nextGroup < groups.size() && enter[groups[nextGroup].owner] <= enter[at]) {
          while (!stack.empty() && leave[groups[stack.back()].owner] < enter[groups[nextGroup].owner]) pop();
          const ownerGroup& g = groups[nextGroup];
          if (g.passing > 0) passingLevels.push_back(static_cast<uint32_t>(stack.size()));
          passingSum.push_back((passingSum.empty() ? 0 : passingSum.back()) + g.passing);
          stack.push_back(nextGroup++);
        }
        while (!stack.empty() && leave[groups[stack.back()].owner] < enter[at]) pop();
        const ownerGroup& top = groups[stack.back()];
        const bool atTop = top.owner == at;
        const uint32_t count = passingSum.back() + (atTop ? (top.to - top.from) - top.passing : 0);
        // The last two of the list: the farthest owner's last members first.
        uint32_t lastTwo[2] = {noPlace, noPlace};
        int got = 0;
        auto takeFrom = [&](const ownerGroup& g) {
          for (uint32_t k = g.to; k-- > g.from && got < 2;)
            if (g.owner == at || passesOn[members[k]] != 0) lastTwo[got++] = members[k];
        };
        for (size_t l = 0; l < passingLevels.size() && got < 2; l++) takeFrom(groups[stack[passingLevels[l]]]);
        if (got < 2 && atTop && top.passing == 0) takeFrom(top);
        const uint32_t other = lastTwo[0] != x ? lastTwo[0] : lastTwo[1];
        if (count >= 2 && other != noPlace) issues.push_back({at, order[x], x, count - 1, other});
      }
    }
    {
      // By channel, then in the order of the lists.
      std::vector<found> byOrder;
      countingSort(issues, byOrder, records, [](const found& f) { return f.order; });
      countingSort(byOrder, issues, n, [](const found& f) { return f.channel; });
    }
    report.Issues.reserve(report.Issues.size() + issues.size());
    // The records, their lines and the channels' ids lie scattered: each is asked for a
    // few issues before it is read.
    constexpr size_t recordsAhead = 8, linesAhead = 4;
    for (size_t k = 0; k < issues.size(); k++) {
      if (k + recordsAhead < issues.size()) {
        const found& later = issues[k + recordsAhead];
        __builtin_prefetch(selectorAt(later.selector));
        __builtin_prefetch(selectorAt(later.lastOther));
        __builtin_prefetch(channelOrder_[later.channel].first);
      }
      if (k + linesAhead < issues.size()) {
        const found& later = issues[k + linesAhead];
        __builtin_prefetch(selectorAt(later.selector)->SelectorLine.get());
        __builtin_prefetch(selectorAt(later.lastOther)->SelectorLine.get());
      }
      const found& f = issues[k];
      const Selector& selector = *selectorAt(f.selector);
      if (reported[f.selector] != 0) continue;
      reported[f.selector] = 1;
      const Selector& other = *selectorAt(f.lastOther);
      report.Append({true, selector.SelectorLine, 1, 1,
                     undecidableText(f.others, *channelOrder_[f.channel].first,
                                     other.SelectorLine ? other.SelectorLine->Nb : 0)});
    }
  }

  // Repeated references: only a channel's own selectors can repeat one in its list.
  {
    struct repeated {
      uint32_t firstOrder;
      uint32_t last;
      uint32_t count;
    };
    std::vector<uint32_t> withReference;
    std::vector<repeated> found;
    for (uint32_t place = 0; place < n; place++) {
      if (repeats[place] == 0) continue;
      withReference.clear();
      for (const uint32_t x : ownOf(place))
        if (facts_[x].reference != 0) withReference.push_back(x);
      std::sort(withReference.begin(), withReference.end(), [&](uint32_t a, uint32_t b) {
        return std::pair(facts_[a].reference, order[a]) < std::pair(facts_[b].reference, order[b]);
      });
      found.clear();
      for (size_t k = 0; k < withReference.size();) {
        size_t end = k;
        while (end < withReference.size() && facts_[withReference[end]].reference == facts_[withReference[k]].reference)
          end++;
        if (end - k >= 2)
          found.push_back({order[withReference[k]], withReference[end - 1], static_cast<uint32_t>(end - k)});
        k = end;
      }
      std::sort(found.begin(), found.end(),
                [](const repeated& a, const repeated& b) { return a.firstOrder < b.firstOrder; });
      for (const repeated& r : found) {
        const Selector& last = *selectorAt(r.last);
        if (reported[r.last] != 0) continue;
        reported[r.last] = 1;
        report.Append({true, last.SelectorLine, 1, 1,
                       fmt::format("We have found {} occurrences of \"${}\". Each variable should have a unique name "
                                   "or override a parent.\n",
                                   r.count, last.Reference)});
      }
    }
  }

  // ---- the lists: each channel's own, and a share of the rest, in one pass over the
  // channels; the references move from the channels' lists, which are replaced
  auto all = std::make_shared<inheritedSelectors>();
  all->nodes.resize(n);
  all->entries.reserve(records);
  size_t sharing = 0;
  for (uint32_t place = 0; place < n; place++) sharing += listSize[place] != ownOf(place).size() ? 1 : 0;
  channelSelectors::shares shares(all, sharing);
  std::vector<uint32_t> sorted;
  for (uint32_t place = 0; place < n; place++) {
    inheritedSelectors::node& node = all->nodes[place];
    node.parent = parent[place];
    node.from = static_cast<uint32_t>(all->entries.size());
    sorted.assign(ownOf(place).begin(), ownOf(place).end());
    std::sort(sorted.begin(), sorted.end(), earlier);
    if (place + channelsAhead < n) __builtin_prefetch(&channelOrder_[place + channelsAhead].second->selectors);
    channelSelectors& list = channelOrder_[place].second->selectors;
    selectors& own = list.Own();
    for (const uint32_t x : sorted)
      all->entries.push_back({std::move(own[ownPos[x]]), order[x], facts_[x].reference, passesOn[x] != 0});
    node.to = static_cast<uint32_t>(all->entries.size());
    if (listSize[place] == sorted.size()) {
      selectors ownSorted;
      ownSorted.reserve(sorted.size());
      for (uint32_t k = node.from; k < node.to; k++) ownSorted.push_back(all->entries[k].selector);
      list = std::move(ownSorted);
    } else {
      shares.Give(list, place, listSize[place]);
    }
  }
  return true;
}

}  // namespace zelvoh::programs
