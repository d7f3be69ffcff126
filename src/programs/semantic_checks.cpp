// The end of every parsed file: channels complete their selectors from their parents,
// then the program read so far is checked as a whole. Issues go to the report of the
// file just read.
#include <set>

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
  for (auto& [cid, channel] : Program->channels)
    if (!channel.parents.empty()) addParentSelectors(channel, path, {});
  for (auto& [cid, channel] : Program->channels) channel.selectors.Sort();
}

void Parser::addParentSelectors(Channel& channel, const std::string& path, std::vector<com::Cid> controlList) {
  for (const auto& seen : controlList) {
    if (seen == channel.cid) {
      critical(path, channel.channelLine,
               "Multiple inclusions of: \"" + channel.cid + "\". Please revise the inheritance chain!");
      return;
    }
  }
  controlList.push_back(channel.cid);
  for (const auto& parentId : channel.parents) {
    auto parent = Program->channels.find(parentId);
    if (parent == Program->channels.end()) {
      const uint64_t at = channel.channelLine->FilteredString.find(parentId) + 1;
      critical(path, channel.channelLine, "Un-existing parent channel: \"" + parentId + "\"", at, at);
      continue;
    }
    addParentSelectors(parent->second, path, controlList);
    // A copy: a channel may be its own parent.
    const selectors inherited = parent->second.selectors;
    for (const auto& selector : inherited) {
      // Each selector object once per channel, however many times a run reaches it.
      bool held = false;
      for (const auto& own : channel.selectors) held = held || own == selector;
      if (held) continue;
      if (!selector->Reference.empty() && channel.ContainsSelectorReference(selector->Reference)) continue;
      channel.selectors.push_back(selector);
    }
  }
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

void Parser::areTheSelectorsExclusive(const std::string& path, std::set<const parserLine*>& reported) {
  for (auto& [cid, channel] : Program->channels) {
    const auto& list = channel.selectors;
    for (size_t i = 0; i < list.size(); i++) {
      int count = 0;
      const Selector* last = nullptr;
      for (size_t j = 0; j < list.size(); j++) {
        if (list[j] == list[i] || !equals(*list[i], *list[j])) continue;
        count++;
        last = list[j].get();
      }
      if (count == 0 || !reported.insert(list[i]->SelectorLine.get()).second) continue;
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
    for (const auto& selector : list) {
      if (selector->Reference.empty()) continue;
      int count = 0;
      SelectorRef last;
      for (const auto& other : list) {
        if (other->Reference != selector->Reference) continue;
        count++;
        last = other;
      }
      if (count <= 1 || !reported.insert(last->SelectorLine.get()).second) continue;
      critical(path, last->SelectorLine,
               fmt::format("We have found {} occurrences of \"${}\". Each variable should have a unique name or "
                           "override a parent.\n",
                           count, selector->Reference));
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
