// The end of every parsed file: channels complete their selectors from their parents,
// then the program read so far is checked as a whole. Issues go to the report of the
// file just read.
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

void Parser::endOfFile(const std::string& path) {
  for (auto& [cid, channel] : Program->channels) channel.selectors.Sort();
  injectInheritedSelectors(path);
  verifyTheSemantics(path);
}

// ---- inheritance

void Parser::injectInheritedSelectors(const std::string& path) {
  inheritanceRun run;
  for (auto& [cid, channel] : Program->channels)
    if (!channel.parents.empty()) {
      std::vector<com::Cid> controlList;
      addParentSelectors(channel, path, controlList, run);
    }
  for (auto& [cid, channel] : Program->channels) channel.selectors.Sort();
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
  // What the channel holds, for the checks of each inherited selector.
  std::unordered_set<const Selector*> held;
  std::unordered_set<std::string> references;
  for (const auto& own : channel.selectors) {
    held.insert(own.get());
    if (!own->Reference.empty()) references.insert(own->Reference);
  }
  for (const auto& parentId : channel.parents) {
    auto parent = Program->channels.find(parentId);
    if (parent == Program->channels.end()) {
      const uint64_t at = channel.channelLine->FilteredString.find(parentId) + 1;
      critical(path, channel.channelLine, "Un-existing parent channel: \"" + parentId + "\"", at, at);
      continue;
    }
    acyclic = addParentSelectors(parent->second, path, controlList, run) && acyclic;
    // A copy: a channel may be its own parent.
    const selectors inherited = parent->second.selectors;
    for (const auto& selector : inherited) {
      // Each selector object once per channel, however many times a run reaches it.
      if (held.count(selector.get()) != 0) continue;
      if (!selector->Reference.empty() && references.count(selector->Reference) != 0) continue;
      channel.selectors.push_back(selector);
      held.insert(selector.get());
      if (!selector->Reference.empty()) references.insert(selector->Reference);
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
  for (auto& [cid, channel] : Program->channels) {
    for (const auto& selector : channel.selectors) {
      std::set<com::Aid> acting;
      for (const auto& action : selector->Actions) {
        const com::Aid aid = action.actor ? action.actor->Aid : com::Aid();
        if (!acting.insert(aid).second) critical(path, action.actionLine, "Duplicated action for the actor: " + aid);
      }
      if (acting.size() != Program->actors.size())
        critical(path, selector->SelectorLine, "Each actor must have an action: " + everyActor);
    }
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
  for (auto& [cid, channel] : Program->channels) {
    for (const auto& selector : channel.selectors) {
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
}

namespace {

// What equals compares, resolved once: selectors with the same key are equal.
using constraintsKey = std::tuple<uint8_t, uint8_t, std::string_view, WallTime, WallTime, WallTime, WallTime>;

constraintsKey constraintsOf(const Selector& s, WallTime now) {
  return {s.RangeDaysInMonth.min,     s.RangeDaysInMonth.max,    s.WeekDay,
          s.DateRange.min.timeFrom(now), s.DateRange.max.timeFrom(now), s.TimeRange.min.timeFrom(now),
          s.TimeRange.max.timeFrom(now)};
}

// The positions of the list's entries grouped by a key, each group in list order.
template <typename Key, typename KeyOf>
std::vector<const std::vector<size_t>*> groupsOf(const selectors& list, std::map<Key, std::vector<size_t>>& groups,
                                                 KeyOf keyOf) {
  std::vector<const std::vector<size_t>*> groupOf(list.size(), nullptr);
  for (size_t i = 0; i < list.size(); i++) {
    auto key = keyOf(*list[i]);
    if (!key) continue;
    auto& group = groups[*key];
    group.push_back(i);
    groupOf[i] = &group;
  }
  return groupOf;
}

}  // namespace

void Parser::areTheSelectorsExclusive(const std::string& path, std::set<const parserLine*>& reported) {
  const WallTime now = LocalWallNow(com::RealClock());
  for (auto& [cid, channel] : Program->channels) {
    const auto& list = channel.selectors;
    std::map<constraintsKey, std::vector<size_t>> groups;
    const auto groupOf = groupsOf(list, groups, [now](const Selector& s) { return std::optional(constraintsOf(s, now)); });
    // How often each record stands in the list: a record is not compared with itself.
    std::unordered_map<const Selector*, size_t> occurrences;
    for (const auto& s : list) occurrences[s.get()]++;
    for (size_t i = 0; i < list.size(); i++) {
      const std::vector<size_t>& group = *groupOf[i];
      const size_t count = group.size() - occurrences[list[i].get()];
      if (count == 0) continue;
      const Selector* last = nullptr;
      for (auto j = group.rbegin(); last == nullptr; ++j)
        if (list[*j] != list[i]) last = list[*j].get();
      if (!reported.insert(list[i]->SelectorLine.get()).second) continue;
      critical(path, list[i]->SelectorLine,
               fmt::format("We have found {} occurrences of this selector in \"{}\" runtime action would be "
                           "undecidable. Check also line: {}\n",
                           count, cid, last->SelectorLine ? last->SelectorLine->Nb : 0));
    }
  }
}

void Parser::areSelectorRefVariablesUnique(const std::string& path, std::set<const parserLine*>& reported) {
  for (auto& [cid, channel] : Program->channels) {
    const auto& list = channel.selectors;
    std::map<std::string_view, std::vector<size_t>> groups;
    const auto groupOf = groupsOf(list, groups, [](const Selector& s) {
      return s.Reference.empty() ? std::nullopt : std::optional<std::string_view>(s.Reference);
    });
    for (size_t i = 0; i < list.size(); i++) {
      if (groupOf[i] == nullptr) continue;
      const std::vector<size_t>& group = *groupOf[i];
      const SelectorRef& last = list[group.back()];
      if (group.size() <= 1 || !reported.insert(last->SelectorLine.get()).second) continue;
      critical(path, last->SelectorLine,
               fmt::format("We have found {} occurrences of \"${}\". Each variable should have a unique name or "
                           "override a parent.\n",
                           group.size(), list[i]->Reference));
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
