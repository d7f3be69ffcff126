// The end of every parsed file: channels complete their selectors from their parents,
// then the program read so far is checked as a whole. Issues go to the report of the
// file just read.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "com/core/strings.h"
#include "programs/flat_tables.h"
#include "programs/parser.h"

namespace zelvoh::programs {

namespace {

// A value per selector number, grown on demand.
template <typename T>
T& slot(std::vector<T>& table, uint32_t number) {
  if (table.size() <= number) table.resize(number + 1);
  return table[number];
}

// What equals compares, resolved once: selectors with the same key are equal.
using constraintsKey = std::tuple<uint8_t, uint8_t, std::string_view, WallTime, WallTime, WallTime, WallTime>;

// The starts come from the selector's start key, resolved against the same instant.
constraintsKey constraintsOf(const Selector& s, const startKey& start, WallTime now) {
  return {s.RangeDaysInMonth.min, s.RangeDaysInMonth.max,        s.WeekDay,
          start.dateMin,          s.DateRange.max.timeFrom(now), start.timeMin,
          s.TimeRange.max.timeFrom(now)};
}

// The distinct texts met, few of them in a short list, many in a set.
class distinctTexts {
 public:
  // False when the text was met already.
  bool Insert(std::string_view text) {
    if (many_.empty()) {
      if (std::find(few_.begin(), few_.end(), text) != few_.end()) return false;
      if (few_.size() < 16) {
        few_.push_back(text);
        return true;
      }
      many_.insert(few_.begin(), few_.end());
    }
    return many_.insert(text).second;
  }
  size_t size() const { return many_.empty() ? few_.size() : many_.size(); }

 private:
  std::vector<std::string_view> few_;
  std::unordered_set<std::string_view> many_;
};

struct constraintsHash {
  uint64_t operator()(const constraintsKey& k) const {
    uint64_t h = mixedBits(std::hash<std::string_view>()(std::get<2>(k)) ^ (uint64_t{std::get<0>(k)} << 8 | std::get<1>(k)));
    for (const WallTime t : {std::get<3>(k), std::get<4>(k), std::get<5>(k), std::get<6>(k)})
      h = mixedBits(h ^ static_cast<uint64_t>(t.time_since_epoch().count()));
    return h;
  }
};

}  // namespace

void Parser::endOfFile(const std::string& path) {
  // A list shared by an earlier end of file holds what its channel inherited then; the
  // walk below takes it as the channel's own.
  const bool ownListsOnly = resolveSelectors();
  if (ownListsOnly && shareInheritedSelectors && inheritAlongSingleLines(path)) {
    areDosagesConsistent(path);
    areSequencesValid(path);
    preventDosageListSequenceNameCollision(path);
    return;
  }
  sortChannels();
  injectInheritedSelectors(path);
  numberChannels();
  verifyTheSemantics(path);
}

// Every pass after this one finds what it needs by selector number. The records lie
// scattered in memory and the channels list them in no particular order: reading each
// one once, by address, keeps a large program's end of file close to a small one's
// cost per line.
bool Parser::resolveSelectors() {
  selectorNumbers numberOf;  // fresh each end of file: records of earlier files may be gone
  // One instant for every pseudo time of this end of file.
  const WallTime now = LocalWallNow(com::RealClock());
  facts_.clear();
  channelOrder_.clear();
  channelNumbers_.clear();
  std::vector<const Selector*>& found = records_;
  found.clear();
  bool ownListsOnly = true;
  for (auto& [cid, channel] : Program->channels) {
    ownListsOnly = ownListsOnly && !channel.selectors.Shared();
    channelOrder_.push_back({&cid, &channel});
    auto& numbers = channelNumbers_.emplace_back();
    numbers.reserve(channel.selectors.size());
    for (const auto& selector : channel.selectors) {
      const uint32_t number = numberOf.Of(selector.get());
      if (number == found.size()) found.push_back(selector.get());
      numbers.push_back(number);
    }
  }
  std::vector<uint32_t> byAddress(found.size());
  for (uint32_t n = 0; n < byAddress.size(); n++) byAddress[n] = n;
  std::sort(byAddress.begin(), byAddress.end(),
            [&found](uint32_t a, uint32_t b) { return std::less<const Selector*>()(found[a], found[b]); });
  facts_.resize(found.size());
  textIds references;
  denseIds<constraintsKey, constraintsHash> classes;
  const std::string noActors;
  // The records and their actions are asked for a few steps ahead of their reading.
  constexpr size_t recordsAhead = 8, actionsAhead = 4;
  for (size_t k = 0; k < byAddress.size(); k++) {
    if (k + recordsAhead < byAddress.size()) {
      const char* record = reinterpret_cast<const char*>(found[byAddress[k + recordsAhead]]);
      __builtin_prefetch(record);
      __builtin_prefetch(record + 64);
      __builtin_prefetch(record + 128);
      __builtin_prefetch(record + 192);
    }
    if (k + actionsAhead < byAddress.size()) __builtin_prefetch(found[byAddress[k + actionsAhead]]->Actions.data());
    const uint32_t n = byAddress[k];
    const Selector& s = *found[n];
    selectorFacts& facts = facts_[n];
    facts.start = StartKeyOf(s, now);
    facts.reference = s.Reference.empty() ? 0 : references.Of(s.Reference);
    facts.constraints = classes.Of(constraintsOf(s, facts.start, now));
    facts.actorsServed = !actorIssuesOf(s, nullptr, noActors);
    facts.actionsValid = !actionIssuesOf(s, nullptr);
  }
  return ownListsOnly;
}

const Parser::selectorFacts& Parser::factsAt(uint32_t number) const {
  // Every record a pass meets is in a channel's list, numbered and resolved above.
  if (number >= facts_.size()) throw std::logic_error("selector outside every channel");
  return facts_[number];
}

void Parser::numberChannels() {
  firstSeen_.clear();
  std::vector<char> seen(facts_.size(), 0);
  for (size_t place = 0; place < channelOrder_.size(); place++) {
    const auto& list = channelOrder_[place].second->selectors;
    const auto& numbers = channelNumbers_[place];
    for (size_t i = 0; i < list.size(); i++) {
      if (seen[numbers[i]] == 0) firstSeen_.emplace_back(list[i].get(), numbers[i]);
      seen[numbers[i]] = 1;
    }
  }
}

void Parser::sortChannels() {
  // A selector stands in every channel that inherits it: its key is resolved once.
  std::vector<startKey> keys;
  for (size_t place = 0; place < channelOrder_.size(); place++) {
    auto& numbers = channelNumbers_[place];
    keys.clear();
    for (const uint32_t number : numbers) keys.push_back(factsAt(number).start);
    const std::vector<uint32_t> order = channelOrder_[place].second->selectors.Own().SortOnKeys(keys);
    std::vector<uint32_t> sorted;
    sorted.reserve(order.size());
    for (const uint32_t from : order) sorted.push_back(numbers[from]);
    numbers = std::move(sorted);
  }
}

// ---- inheritance

struct Parser::inheritanceRun {
  struct channelState {
    bool complete = false;
    bool onPath = false;  // on the walk, down to the current channel
    uint32_t firstTaken = UINT32_MAX;  // where its parents' entries start in taken
  };
  std::vector<channelState> states;  // by place in channelOrder_
  std::unordered_map<const Channel*, uint32_t> placeOf;
  // By channel and parent position: the parent's length when the channel last took its
  // selectors, or none.
  std::vector<size_t> taken;
  // By selector number and by reference number: the walk whose channel holds it.
  std::vector<uint64_t> heldBy;
  std::vector<uint64_t> referenceHeldBy;
  uint64_t walks = 0;
};

void Parser::injectInheritedSelectors(const std::string& path) {
  inheritanceRun run;
  run.states.resize(channelOrder_.size());
  run.placeOf.reserve(channelOrder_.size());
  for (uint32_t place = 0; place < channelOrder_.size(); place++) run.placeOf.emplace(channelOrder_[place].second, place);
  for (uint32_t place = 0; place < channelOrder_.size(); place++)
    if (!channelOrder_[place].second->parents.empty()) addParentSelectors(place, path, run);
  sortChannels();
}

// A channel whose walk met no cycle is complete once walked: a later walk through it
// would add nothing and raise only the issues it already raised, so it is skipped.
// A walk that met a cycle depends on where it started, so those channels are walked
// again each time they are reached; but lists only grow while the channels inherit, so
// a parent whose list has not grown since the channel last took from it has nothing new
// to give, and a walk around a cycle costs its length.
// The walk down to the first ancestors keeps its own stack of channels, so that however
// long a line of parents is, it does not deepen the thread's stack.
bool Parser::addParentSelectors(uint32_t start, const std::string& path, inheritanceRun& run) {
  struct frame {
    uint32_t place;
    size_t next = 0;                  // the parent to walk next
    uint32_t pending = UINT32_MAX;    // the parent being walked, to take from on return
    bool acyclic = true;
    uint64_t walk = 0;
  };
  std::vector<frame> frames;
  // Enters a channel: its result at once when it is not walked, else none.
  auto enter = [&](uint32_t place) -> std::optional<bool> {
    inheritanceRun::channelState& state = run.states[place];
    const Channel& channel = *channelOrder_[place].second;
    if (state.onPath) {
      critical(path, channel.channelLine,
               "Multiple inclusions of: \"" + channel.cid + "\". Please revise the inheritance chain!");
      return false;
    }
    if (state.complete) return true;
    state.onPath = true;
    if (state.firstTaken == UINT32_MAX) {
      state.firstTaken = static_cast<uint32_t>(run.taken.size());
      run.taken.resize(run.taken.size() + channel.parents.size(), SIZE_MAX);
    }
    frames.push_back({place, 0, UINT32_MAX, true, ++run.walks});
    return std::nullopt;
  };
  // Takes from the parent at position k of the frame's channel, once that parent is complete.
  auto take = [&](frame& f, size_t k, uint32_t parentPlace) {
    Channel& channel = *channelOrder_[f.place].second;
    const inheritanceRun::channelState& state = run.states[f.place];
    const Channel& parent = *channelOrder_[parentPlace].second;
    // Everything the parent held then was taken or refused for a selector or a
    // reference the channel holds, and still does.
    if (run.taken[state.firstTaken + k] == parent.selectors.size()) return;
    std::vector<uint32_t>& numbers = channelNumbers_[f.place];
    const uint64_t walk = f.walk;
    auto hold = [&](uint32_t number) {
      slot(run.heldBy, number) = walk;
      if (const uint32_t ref = factsAt(number).reference) slot(run.referenceHeldBy, ref) = walk;
    };
    // What the channel holds, marked again: the parent's walk may have marked shared
    // selectors as its own.
    for (const uint32_t own : numbers) hold(own);
    // Copies when the channel is its own parent.
    const bool itself = parentPlace == f.place;
    const selectors copy = itself ? channel.selectors.List() : selectors();
    const std::vector<uint32_t> copiedNumbers = itself ? numbers : std::vector<uint32_t>();
    const selectors& inherited = itself ? copy : parent.selectors.List();
    const std::vector<uint32_t>& inheritedNumbers = itself ? copiedNumbers : channelNumbers_[parentPlace];
    for (size_t i = 0; i < inherited.size(); i++) {
      // Each selector object once per channel, and a reference the channel holds wins.
      const uint32_t number = inheritedNumbers[i];
      if (slot(run.heldBy, number) == walk) continue;
      const uint32_t ref = factsAt(number).reference;
      if (ref != 0 && slot(run.referenceHeldBy, ref) == walk) continue;
      channel.selectors.push_back(inherited[i]);
      numbers.push_back(number);
      hold(number);
    }
    run.taken[state.firstTaken + k] = inherited.size();
  };

  if (auto result = enter(start)) return *result;
  bool returned = true;  // the result of the last channel whose walk ended
  while (!frames.empty()) {
    const size_t at = frames.size() - 1;
    const Channel& channel = *channelOrder_[frames[at].place].second;
    if (frames[at].pending != UINT32_MAX) {
      // The parent walked last has returned.
      frames[at].acyclic = returned && frames[at].acyclic;
      take(frames[at], frames[at].next - 1, frames[at].pending);
      frames[at].pending = UINT32_MAX;
    }
    if (frames[at].next == channel.parents.size()) {
      inheritanceRun::channelState& state = run.states[frames[at].place];
      state.onPath = false;
      state.complete = frames[at].acyclic;
      returned = frames[at].acyclic;
      frames.pop_back();
      continue;
    }
    const size_t k = frames[at].next++;
    const com::Cid& parentId = channel.parents[k];
    auto parent = Program->channels.find(parentId);
    if (parent == Program->channels.end()) {
      reportMissingParent(channel, parentId, path);
      continue;
    }
    const uint32_t parentPlace = run.placeOf.at(&parent->second);
    if (auto result = enter(parentPlace)) {
      frames[at].acyclic = *result && frames[at].acyclic;
      take(frames[at], k, parentPlace);
    } else {
      frames[at].pending = parentPlace;
    }
  }
  return returned;
}

void Parser::reportMissingParent(const Channel& channel, const com::Cid& parentId, const std::string& path) {
  const uint64_t at = channel.channelLine->FilteredString.find(parentId) + 1;
  critical(path, channel.channelLine, "Un-existing parent channel: \"" + parentId + "\"", at, at);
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

bool Parser::actorIssuesOf(const Selector& selector, const std::string* path, const std::string& everyActor) {
  bool found = false;
  distinctTexts acting;
  for (const auto& action : selector.Actions) {
    const std::string_view aid = action.actor ? std::string_view(action.actor->Aid) : std::string_view();
    if (acting.Insert(aid)) continue;
    if (path == nullptr) return true;
    found = true;
    critical(*path, action.actionLine, "Duplicated action for the actor: " + std::string(aid));
  }
  if (acting.size() == Program->actors.size()) return found;
  if (path != nullptr) critical(*path, selector.SelectorLine, "Each actor must have an action: " + everyActor);
  return true;
}

std::string Parser::everyActorText() const {
  std::string everyActor;
  for (const auto& [aid, actor] : Program->actors) everyActor += (everyActor.empty() ? "\"" : ", \"") + aid + "\"";
  return everyActor;
}

void Parser::areTheActionsExhaustive(const std::string& path) {
  const std::string everyActor = everyActorText();
  // A selector's issues depend on it alone, and a line keeps one of each issue: an
  // inherited selector is checked in the first channel that holds it, and only one
  // found wanting when it was resolved is read again.
  for (const auto& [selector, number] : firstSeen_)
    if (!factsAt(number).actorsServed) actorIssuesOf(*selector, &path, everyActor);
}

bool Parser::validateTheKeysOf(const Action& action, const std::string* path) {
  const pKeys accepted = keysOf(action.verb);
  pKeys missing, unknown;
  for (const auto& key : accepted)
    if (action.params.count(key) == 0) missing.push_back(key);
  for (const auto& [key, value] : action.params)
    if (!accepted.contains(key)) unknown.push_back(key);
  if (path != nullptr && !missing.empty()) critical(*path, action.actionLine, "Missing keys: " + missing.String() + "\n");
  if (path != nullptr && !unknown.empty()) critical(*path, action.actionLine, "Unknown keys: " + unknown.String() + "\n");
  return !missing.empty() || !unknown.empty();
}

bool Parser::actionIssuesOf(const Selector& selector, const std::string* path) {
  bool found = false;
  for (const auto& action : selector.Actions) {
    found = validateTheKeysOf(action, path) || found;
    if (found && path == nullptr) return true;
    if (action.verb == actionVerbs.play) {
      auto object = action.params.find("object");
      if (object == action.params.end()) continue;
      const std::string& name = object->second;
      if (Program->localizedLists.count(name) != 0 || Program->dosages.count(name) != 0 ||
          Program->sequences.count(name) != 0)
        continue;
      found = true;
      if (path == nullptr) return true;
      const uint64_t at = action.actionLine->FilteredString.find(name) + 1;
      critical(*path, action.actionLine,
               "Un-identified object: \" " + name + " \". Should be the name of a list, a dosage or a sequence\n", at,
               at);
    } else if (action.verb == actionVerbs.use) {
      auto used = action.params.find("channel");
      if (used == action.params.end() || Program->channelWith(used->second) != nullptr) continue;
      found = true;
      if (path == nullptr) return true;
      critical(*path, action.actionLine, "Unexisting channel " + used->second);
    }
  }
  return found;
}

void Parser::areActionsValid(const std::string& path) {
  for (const auto& [selector, number] : firstSeen_)  // as in areTheActionsExhaustive
    if (!factsAt(number).actionsValid) actionIssuesOf(*selector, &path);
}

namespace {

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
  classMates mates;
  size_t k = 0;
  for (auto [cid, channel] : channelOrder_) {
    const auto& list = channel->selectors;
    const auto& numbers = channelNumbers_[k++];
    std::vector<uint32_t> classes(list.size());
    for (size_t i = 0; i < list.size(); i++) classes[i] = factsAt(numbers[i]).constraints;
    mates.Of(classes);
    for (size_t i = 0; i < list.size(); i++) {
      const uint32_t count = mates.others[i];
      if (count == 0 || !reported.insert(list[i]->SelectorLine.get()).second) continue;
      const Selector& last = *list[mates.lastOther[i]];
      critical(path, list[i]->SelectorLine, undecidableText(count, *cid, last.SelectorLine ? last.SelectorLine->Nb : 0));
    }
  }
}

std::string Parser::undecidableText(uint32_t others, const std::string& cid, uint64_t otherLine) {
  // Written piece by piece into one buffer: a large program can hold one for most of
  // its selectors.
  static constexpr std::string_view found = "We have found ", in = " occurrences of this selector in \"",
                                    check = "\" runtime action would be undecidable. Check also line: ";
  const fmt::format_int count(others), line(otherLine);
  std::string text;
  text.reserve(found.size() + count.size() + in.size() + cid.size() + check.size() + line.size() + 1);
  text.append(found).append(count.data(), count.size()).append(in).append(cid).append(check);
  text.append(line.data(), line.size()).push_back('\n');
  return text;
}

void Parser::areSelectorRefVariablesUnique(const std::string& path, std::set<const parserLine*>& reported) {
  classMates mates;
  size_t k = 0;
  for (auto [cid, channel] : channelOrder_) {
    const auto& list = channel->selectors;
    const auto& numbers = channelNumbers_[k++];
    std::vector<uint32_t> classes(list.size(), 0);  // 0: no reference
    for (size_t i = 0; i < list.size(); i++) classes[i] = factsAt(numbers[i]).reference;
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
