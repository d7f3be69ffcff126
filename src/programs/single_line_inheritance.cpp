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
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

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

// One owner's members of a class of equal selectors, on the way down a line.
struct ownerGroup {
  uint32_t owner = 0;
  uint32_t from = 0, to = 0;  // the members, in the class's list
  uint32_t passing = 0;       // members that pass on to the owner's descendants
  bool passingAbove = false;  // a member of an ancestor passes on down to this owner
  uint32_t belowBest = noPlace;  // first channel below holding a member of its own
};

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
  std::unordered_map<const Channel*, uint32_t> placeOf;
  placeOf.reserve(n);
  for (uint32_t place = 0; place < n; place++) placeOf.emplace(channelOrder_[place].second, place);
  std::vector<uint32_t> parent(n, noPlace);
  for (uint32_t place = 0; place < n; place++) {
    for (const com::Cid& id : channelOrder_[place].second->parents) {
      auto found = Program->channels.find(id);
      if (found == Program->channels.end()) continue;
      if (parent[place] != noPlace) return false;
      parent[place] = placeOf.at(&found->second);
    }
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
  std::vector<uint32_t> startRank(records, 0);
  {
    std::vector<uint32_t> byStart(records);
    std::iota(byStart.begin(), byStart.end(), 0);
    std::sort(byStart.begin(), byStart.end(),
              [this](uint32_t a, uint32_t b) { return startLexLess(facts_[a].start, facts_[b].start); });
    uint32_t rank = 0;
    for (uint32_t k = 1; k < records; k++) {
      const startKey& before = facts_[byStart[k - 1]].start;
      const startKey& here = facts_[byStart[k]].start;
      if (startSame(before, here)) {
        startRank[byStart[k]] = rank;
        continue;
      }
      if (!startNowhereLater(before, here)) return false;
      startRank[byStart[k]] = ++rank;
    }
  }

  // Each channel's own selectors in their sorted order, and which of them pass on.
  std::vector<std::vector<uint32_t>> own(n);
  std::vector<char> passesOn(records, 1);
  std::vector<uint32_t> repeats(n, 0);  // own selectors repeating an own reference
  // By channel, its distinct references with the first selector holding each.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> firstOfReference(n);
  {
    std::unordered_map<uint32_t, uint32_t> first;
    for (uint32_t place = 0; place < n; place++) {
      own[place] = channelNumbers_[place];
      std::stable_sort(own[place].begin(), own[place].end(),
                       [&startRank](uint32_t a, uint32_t b) { return startRank[a] < startRank[b]; });
      first.clear();
      for (const uint32_t x : own[place]) {
        const uint32_t ref = facts_[x].reference;
        if (ref == 0) continue;
        if (first.emplace(ref, x).second) {
          firstOfReference[place].emplace_back(ref, x);
        } else {
          passesOn[x] = 0;
          repeats[place]++;
        }
      }
    }
  }

  // Down the lines, from every first ancestor: where each channel's subtree lies in the
  // walk, the first channel of each subtree in the channels' order, the size of each
  // list, and the selectors a descendant replaces by reference.
  std::vector<std::vector<uint32_t>> children(n);
  std::vector<uint32_t> roots;
  for (uint32_t place = 0; place < n; place++)
    (parent[place] == noPlace ? roots : children[parent[place]]).push_back(place);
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
          for (const auto& [ref, x] : firstOfReference[place]) {
            saved.emplace_back(ref, holder[ref]);
            if (holder[ref] != noPlace) {
              heldAbove++;
              replaced[holder[ref]] = 1;
            }
            holder[ref] = x;
          }
          listSize[place] = own[place].size() + (parent[place] == noPlace ? 0 : passed[parent[place]] - heldAbove);
          passed[place] = listSize[place] - repeats[place];
        }
        if (s.child < children[place].size()) {
          const uint32_t child = children[place][s.child++];
          depth[child] = depth[place] + 1;
          steps.push_back({child, 0});
          continue;
        }
        leave[place] = clock - 1;
        for (size_t k = firstOfReference[place].size(); k-- > 0;) {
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
  std::vector<uint32_t> order(records);
  {
    std::vector<uint32_t> sorted(records);
    std::iota(sorted.begin(), sorted.end(), 0);
    std::sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) {
      return std::tuple(startRank[a], depth[owner[b]], ownPos[a]) < std::tuple(startRank[b], depth[owner[a]], ownPos[b]);
    });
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
        const com::Cid& parentId = channel.parents[next++];
        auto found = Program->channels.find(parentId);
        if (found == Program->channels.end()) {
          reportMissingParent(channel, parentId, path);
          continue;
        }
        const uint32_t parentPlace = placeOf.at(&found->second);
        if (complete[parentPlace] == 0) walk.push_back({parentPlace, 0});
      }
    }
  }

  auto selectorAt = [this, &owner, &ownPos](uint32_t x) -> const SelectorRef& {
    return channelOrder_[owner[x]].second->selectors.List()[ownPos[x]];
  };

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

  std::unordered_set<const parserLine*> reported;

  // Equal selectors: each is reported in the first channel holding it beside another.
  {
    // The members of each class of two or more, by where their owner lies in the walk.
    std::vector<uint32_t> start(classes + 2, 0);
    for (uint32_t c = 1; c <= classes; c++) start[c + 1] = start[c] + (classSize[c] >= 2 ? classSize[c] : 0);
    std::vector<uint32_t> members(start[classes + 1]);
    {
      std::vector<uint32_t> fill(start.begin(), start.end() - 1);
      for (uint32_t x = 0; x < records; x++)
        if (classSize[facts_[x].constraints] >= 2) members[fill[facts_[x].constraints]++] = x;
    }
    struct found {
      uint32_t channel;
      uint32_t selector;
      uint32_t others;
      uint32_t lastOther;
    };
    std::vector<found> issues;
    std::vector<ownerGroup> groups;
    std::vector<uint32_t> stack, passingLevels;
    std::vector<uint32_t> passingSum;  // by stack level, members passing down to it
    std::vector<std::pair<uint32_t, uint32_t>> asked;  // channel, selector
    for (uint32_t c = 1; c <= classes; c++) {
      if (classSize[c] < 2) continue;
      const auto first = members.begin() + start[c], last = members.begin() + start[c + 1];
      std::sort(first, last, [&](uint32_t a, uint32_t b) {
        return std::pair(enter[owner[a]], ownPos[a]) < std::pair(enter[owner[b]], ownPos[b]);
      });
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
          if (at != noPlace) asked.emplace_back(at, x);
        }
      }
      if (asked.empty()) continue;
      // What each of those channels holds of the class: the members passing down to it
      // and its own, in the list's order nearer owners first.
      std::sort(asked.begin(), asked.end(),
                [&](const auto& a, const auto& b) { return enter[a.first] < enter[b.first]; });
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
        const uint32_t at = query.first, x = query.second;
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
        if (count >= 2 && other != noPlace) issues.push_back({at, x, count - 1, other});
      }
    }
    std::sort(issues.begin(), issues.end(), [&](const found& a, const found& b) {
      return std::pair(a.channel, order[a.selector]) < std::pair(b.channel, order[b.selector]);
    });
    for (const found& f : issues) {
      const Selector& selector = *selectorAt(f.selector);
      if (!reported.insert(selector.SelectorLine.get()).second) continue;
      const Selector& other = *selectorAt(f.lastOther);
      critical(path, selector.SelectorLine,
               fmt::format("We have found {} occurrences of this selector in \"{}\" runtime action would be "
                           "undecidable. Check also line: {}\n",
                           f.others, *channelOrder_[f.channel].first, other.SelectorLine ? other.SelectorLine->Nb : 0));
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
      for (const uint32_t x : own[place])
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
        if (!reported.insert(last.SelectorLine.get()).second) continue;
        critical(path, last.SelectorLine,
                 fmt::format("We have found {} occurrences of \"${}\". Each variable should have a unique name or "
                             "override a parent.\n",
                             r.count, last.Reference));
      }
    }
  }

  // ---- the lists: each channel's own, and a share of the rest
  auto all = std::make_shared<inheritedSelectors>();
  all->nodes.resize(n);
  for (uint32_t place = 0; place < n; place++) {
    inheritedSelectors::node& node = all->nodes[place];
    node.parent = parent[place];
    std::vector<uint32_t> sorted = own[place];
    std::sort(sorted.begin(), sorted.end(), earlier);
    node.own.reserve(sorted.size());
    for (const uint32_t x : sorted) node.own.push_back({selectorAt(x), order[x], facts_[x].reference, passesOn[x] != 0});
  }
  std::shared_ptr<const inheritedSelectors> shared = all;
  for (uint32_t place = 0; place < n; place++) {
    channelSelectors& list = channelOrder_[place].second->selectors;
    if (listSize[place] == own[place].size()) {
      selectors sorted;
      sorted.reserve(own[place].size());
      for (const auto& e : all->nodes[place].own) sorted.push_back(e.selector);
      list = std::move(sorted);
    } else {
      list.Share(shared, place, listSize[place]);
    }
  }
  return true;
}

}  // namespace zelvoh::programs
