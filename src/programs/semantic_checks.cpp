// The end of every parsed file: channels complete their selectors from their parents,
// then the program read so far is checked as a whole. Issues go to the report of the
// file just read.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "com/core/strings.h"
#include "programs/parser.h"

namespace zelvoh::programs {

namespace {

// Dense numbers for the distinct texts of a key, from 1.
class textIds {
 public:
  uint32_t Of(std::string_view text) { return ids_.try_emplace(text, static_cast<uint32_t>(ids_.size() + 1)).first->second; }
  size_t size() const { return ids_.size(); }

 private:
  std::unordered_map<std::string_view, uint32_t> ids_;
};

// A value per selector number, grown on demand.
template <typename T>
T& slot(std::vector<T>& table, uint32_t number) {
  if (table.size() <= number) table.resize(number + 1);
  return table[number];
}

}  // namespace

void Parser::endOfFile(const std::string& path) {
  numbers_ = selectorNumbers();  // records of earlier files may be gone
  sortChannels();
  injectInheritedSelectors(path);
  numberChannels();
  verifyTheSemantics(path);
}

void Parser::numberChannels() {
  channelNumbers_.clear();
  firstSeen_.clear();
  std::vector<char> seen;
  for (auto& [cid, channel] : Program->channels) {
    auto& numbers = channelNumbers_.emplace_back();
    numbers.reserve(channel.selectors.size());
    for (const auto& selector : channel.selectors) {
      const uint32_t number = numbers_.Of(selector.get());
      numbers.push_back(number);
      char& known = slot(seen, number);
      if (known == 0) firstSeen_.push_back(selector.get());
      known = 1;
    }
  }
}

void Parser::sortChannels() {
  // A selector stands in every channel that inherits it: its key is resolved once.
  const WallTime now = LocalWallNow(com::RealClock());
  std::vector<std::optional<startKey>> keys;
  for (auto& [cid, channel] : Program->channels) {
    channel.selectors.SortByKeys([&](Selector& s) {
      std::optional<startKey>& key = slot(keys, numbers_.Of(&s));
      if (!key) key = StartKeyOf(s, now);
      return *key;
    });
  }
}

// ---- inheritance

struct Parser::inheritanceRun {
  std::unordered_set<const Channel*> complete;
  // By selector number and by reference number: the walk whose channel holds it.
  std::vector<uint64_t> heldBy;
  std::vector<uint64_t> referenceHeldBy;
  std::vector<uint32_t> referenceOf;  // by selector number: 0 unknown, 1 none, else the reference's number + 1
  textIds references;
  uint64_t walks = 0;

  uint32_t referenceNumber(Selector& s, uint32_t number) {
    uint32_t& known = slot(referenceOf, number);
    if (known == 0) known = s.Reference.empty() ? 1 : references.Of(s.Reference) + 1;
    return known - 1;
  }
};

void Parser::injectInheritedSelectors(const std::string& path) {
  inheritanceRun run;
  for (auto& [cid, channel] : Program->channels)
    if (!channel.parents.empty()) {
      std::vector<com::Cid> controlList;
      addParentSelectors(channel, path, controlList, run);
    }
  sortChannels();
}

// A channel whose walk met no cycle is complete once walked: a later walk through it
// would add nothing and raise only the issues it already raised, so it is skipped.
// A walk that met a cycle depends on where it started, so those channels are walked
// again each time they are reached.
bool Parser::addParentSelectors(Channel& channel, const std::string& path, std::vector<com::Cid>& controlList,
                                inheritanceRun& run) {
  for (const auto& seen : controlList) {
    if (seen == channel.cid) {
      critical(path, channel.channelLine,
               "Multiple inclusions of: \"" + channel.cid + "\". Please revise the inheritance chain!");
      return false;
    }
  }
  if (run.complete.count(&channel) != 0) return true;
  controlList.push_back(channel.cid);
  bool acyclic = true;
  const uint64_t walk = ++run.walks;
  auto hold = [&](Selector& s) {
    const uint32_t number = numbers_.Of(&s);
    slot(run.heldBy, number) = walk;
    if (const uint32_t ref = run.referenceNumber(s, number)) slot(run.referenceHeldBy, ref) = walk;
  };
  for (const auto& parentId : channel.parents) {
    auto parent = Program->channels.find(parentId);
    if (parent == Program->channels.end()) {
      const uint64_t at = channel.channelLine->FilteredString.find(parentId) + 1;
      critical(path, channel.channelLine, "Un-existing parent channel: \"" + parentId + "\"", at, at);
      continue;
    }
    acyclic = addParentSelectors(parent->second, path, controlList, run) && acyclic;
    // What the channel holds, marked again: the parent's walk may have marked shared
    // selectors as its own.
    for (const auto& own : channel.selectors) hold(*own);
    // A copy when the channel is its own parent.
    const selectors copy = &parent->second == &channel ? channel.selectors : selectors();
    const selectors& inherited = &parent->second == &channel ? copy : parent->second.selectors;
    for (const auto& selector : inherited) {
      // Each selector object once per channel, and a reference the channel holds wins.
      const uint32_t number = numbers_.Of(selector.get());
      if (slot(run.heldBy, number) == walk) continue;
      const uint32_t ref = run.referenceNumber(*selector, number);
      if (ref != 0 && slot(run.referenceHeldBy, ref) == walk) continue;
      channel.selectors.push_back(selector);
      hold(*selector);
    }
  }
  controlList.pop_back();
  if (acyclic) run.complete.insert(&channel);
  return acyclic;
}

// ---- checks

void Parser::verifyTheSemantics(const std::string& path) {
  std::set<const parserLine*> reported;  // lines reported by the two uniqueness checks
  areTheActionsExhaustive(path);
  areActionsValid(path);
  areTheSelectorsExclusive(path, reported);
  areSelectorRefVariablesUnique(path, reported);
  areDosagesConsistent(path);
  areSequencesValid(path);
  preventDosageListSequenceNameCollision(path);
}

void Parser::areTheActionsExhaustive(const std::string& path) {
  std::string everyActor;
  for (const auto& [aid, actor] : Program->actors) everyActor += (everyActor.empty() ? "\"" : ", \"") + aid + "\"";
  // A selector's issues depend on it alone, and a line keeps one of each issue: an
  // inherited selector is checked in the first channel that holds it.
  for (const Selector* selector : firstSeen_) {
    std::set<com::Aid> acting;
    for (const auto& action : selector->Actions) {
      const com::Aid aid = action.actor ? action.actor->Aid : com::Aid();
      if (!acting.insert(aid).second) critical(path, action.actionLine, "Duplicated action for the actor: " + aid);
    }
    if (acting.size() != Program->actors.size())
      critical(path, selector->SelectorLine, "Each actor must have an action: " + everyActor);
  }
}

void Parser::validateTheKeysOf(const Action& action, const std::string& path) {
  const pKeys accepted = keysOf(action.verb);
  pKeys missing, unknown;
  for (const auto& key : accepted)
    if (action.params.count(key) == 0) missing.push_back(key);
  for (const auto& [key, value] : action.params)
    if (!accepted.contains(key)) unknown.push_back(key);
  if (!missing.empty()) critical(path, action.actionLine, "Missing keys: " + missing.String() + "\n");
  if (!unknown.empty()) critical(path, action.actionLine, "Unknown keys: " + unknown.String() + "\n");
}

void Parser::areActionsValid(const std::string& path) {
  for (const Selector* selector : firstSeen_) {  // as in areTheActionsExhaustive
    for (const auto& action : selector->Actions) {
      validateTheKeysOf(action, path);
      if (action.verb == actionVerbs.play) {
        auto object = action.params.find("object");
        if (object == action.params.end()) continue;
        const std::string& name = object->second;
        if (Program->localizedLists.count(name) != 0 || Program->dosages.count(name) != 0 ||
            Program->sequences.count(name) != 0)
          continue;
        const uint64_t at = action.actionLine->FilteredString.find(name) + 1;
        critical(path, action.actionLine,
                 "Un-identified object: \" " + name + " \". Should be the name of a list, a dosage or a sequence\n",
                 at, at);
      } else if (action.verb == actionVerbs.use) {
        auto used = action.params.find("channel");
        if (used != action.params.end() && Program->channelWith(used->second) == nullptr)
          critical(path, action.actionLine, "Unexisting channel " + used->second);
      }
    }
  }
}

namespace {

// What equals compares, resolved once: selectors with the same key are equal.
using constraintsKey = std::tuple<uint8_t, uint8_t, std::string_view, WallTime, WallTime, WallTime, WallTime>;

constraintsKey constraintsOf(const Selector& s, WallTime now) {
  return {s.RangeDaysInMonth.min,     s.RangeDaysInMonth.max,    s.WeekDay,
          s.DateRange.min.timeFrom(now), s.DateRange.max.timeFrom(now), s.TimeRange.min.timeFrom(now),
          s.TimeRange.max.timeFrom(now)};
}

// For each position of a list, how many other positions hold a member of its class and
// the last of them. A record stands once in a channel's list (the inheritance appends a
// record only when the channel does not hold it), so "other" means another position.
// Class 0 is no class.
struct classMates {
  std::vector<uint32_t> others;
  std::vector<size_t> lastOther;

  void Of(const std::vector<uint32_t>& classes) {
    others.assign(classes.size(), 0);
    lastOther.assign(classes.size(), 0);
    for (size_t i = 0; i < classes.size(); i++) {
      const uint32_t c = classes[i];
      if (c == 0) continue;
      if (count_.size() <= c) {
        count_.resize(c + 1, 0);
        last_.resize(c + 1);
        beforeLast_.resize(c + 1);
      }
      count_[c]++;
      beforeLast_[c] = last_[c];
      last_[c] = i;
    }
    for (size_t i = 0; i < classes.size(); i++) {
      const uint32_t c = classes[i];
      if (c == 0) continue;
      others[i] = count_[c] - 1;
      lastOther[i] = last_[c] != i ? last_[c] : beforeLast_[c];
    }
    for (uint32_t c : classes)
      if (c != 0) count_[c] = 0;
  }

 private:
  // By class, over the list being read; counts are back to 0 after each list.
  std::vector<uint32_t> count_;
  std::vector<size_t> last_, beforeLast_;
};

}  // namespace

void Parser::areTheSelectorsExclusive(const std::string& path, std::set<const parserLine*>& reported) {
  const WallTime now = LocalWallNow(com::RealClock());
  std::map<constraintsKey, uint32_t> classIds;
  std::vector<uint32_t> classOf;  // by selector number: the class, from 1
  classMates mates;
  size_t k = 0;
  for (auto& [cid, channel] : Program->channels) {
    const auto& list = channel.selectors;
    const auto& numbers = channelNumbers_[k++];
    std::vector<uint32_t> classes(list.size());
    for (size_t i = 0; i < list.size(); i++) {
      uint32_t& known = slot(classOf, numbers[i]);
      if (known == 0)
        known = classIds.try_emplace(constraintsOf(*list[i], now), static_cast<uint32_t>(classIds.size() + 1)).first->second;
      classes[i] = known;
    }
    mates.Of(classes);
    for (size_t i = 0; i < list.size(); i++) {
      const uint32_t count = mates.others[i];
      if (count == 0 || !reported.insert(list[i]->SelectorLine.get()).second) continue;
      const Selector& last = *list[mates.lastOther[i]];
      critical(path, list[i]->SelectorLine,
               fmt::format("We have found {} occurrences of this selector in \"{}\" runtime action would be "
                           "undecidable. Check also line: {}\n",
                           count, cid, last.SelectorLine ? last.SelectorLine->Nb : 0));
    }
  }
}

void Parser::areSelectorRefVariablesUnique(const std::string& path, std::set<const parserLine*>& reported) {
  textIds references;
  std::vector<uint32_t> referenceOf;  // by selector number: the reference's number + 1 (1: none)
  classMates mates;
  size_t k = 0;
  for (auto& [cid, channel] : Program->channels) {
    const auto& list = channel.selectors;
    const auto& numbers = channelNumbers_[k++];
    std::vector<uint32_t> classes(list.size(), 0);  // 0: no reference
    for (size_t i = 0; i < list.size(); i++) {
      uint32_t& known = slot(referenceOf, numbers[i]);
      if (known == 0) known = list[i]->Reference.empty() ? 1 : references.Of(list[i]->Reference) + 1;
      classes[i] = known - 1;
    }
    mates.Of(classes);
    for (size_t i = 0; i < list.size(); i++) {
      if (classes[i] == 0) continue;
      // Itself and the others; the last of them all.
      const uint32_t count = mates.others[i] + 1;
      const size_t lastPosition = count == 1 ? i : std::max(i, mates.lastOther[i]);
      const SelectorRef& last = list[lastPosition];
      if (count <= 1 || !reported.insert(last->SelectorLine.get()).second) continue;
      critical(path, last->SelectorLine,
               fmt::format("We have found {} occurrences of \"${}\". Each variable should have a unique name or "
                           "override a parent.\n",
                           count, list[i]->Reference));
    }
  }
}

void Parser::areDosagesConsistent(const std::string& path) {
  for (auto& [name, dosage] : Program->dosages) {
    if (dosage.sum() == 100 && !dosage.doses.empty()) continue;
    const int64_t sum = dosage.sum();
    (void)dosage.autoFix();
    critical(path, dosage.dosageLine,
             fmt::format("The sum of the part should be equal to 100. Current value is {}\nProposition:\n{}", sum,
                         dosage.String()));
  }
}

void Parser::areSequencesValid(const std::string& path) {
  for (auto& [name, sequence] : Program->sequences)
    if (!sequence.IsValid()) critical(path, sequence.SequenceLine, "This sequence is not valid");
}

void Parser::preventDosageListSequenceNameCollision(const std::string& path) {
  auto holders = [this](const std::string& name) {
    return Program->localizedLists.count(name) + Program->dosages.count(name) + Program->sequences.count(name);
  };
  for (auto& [name, dosage] : Program->dosages)
    if (holders(name) != 1)
      critical(path, dosage.dosageLine, "\"" + name + "\" is used by another list or another sequence");
  for (auto& [name, sequence] : Program->sequences)
    if (holders(name) != 1)
      critical(path, sequence.SequenceLine, "\"" + name + "\" is used by another list or another dosage");
}

}  // namespace zelvoh::programs
