/*
 * Turns the actions written in a program into executable objects and into the player events they
 * stand for. The verb helpers give the keys a verb takes, the one it needs and the defaults for
 * the rest, so that an Action's params hold text for each optional key. newConcreteAction checks
 * that text and converts it into typed fields, and eventsFor later combines those fields with the
 * execution context. Nothing is looked up in the program or the list store until eventsFor runs,
 * so an unknown object or a missing list shows only then.
 */
#include "programs/actions.h"

#include "channel/event_builders.h"
#include "com/core/log.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/lists/lists_storage.h"
#include "com/lists/track.h"
#include "programs/dosages.h"
#include "programs/exe_ctx.h"
#include "programs/program.h"

namespace zelvoh::programs {

// The extern declaration in the header gives this const object external linkage, so verbs are
// compared with one shared set of strings throughout the program.
const actionVerbsRecord actionVerbs;

void JsonFields(com::JsonIo& io, Actor& v) {
  io("aid", v.Aid);
  io("type", v.Type);
}

namespace {

// The actor an action names, written whole, or null.
struct ActorCodec {
  com::OJson Write(const ActorRef& actor) const { return actor ? com::OJson(*actor) : com::OJson(nullptr); }
  void Read(const com::OJson& j, ActorRef& actor, std::string_view) const {
    // Reading makes a new Actor for each action, so actions that shared one actor when written
    // hold separate, equal ones afterwards.
    actor = std::make_shared<const Actor>(j.get<Actor>());
  }
};

// A parameter that must be "true" or "false".
Error ReadBoolean(const std::map<pKey, pValue>& params, const pKey& key, bool& into) {
  // A missing key reads as "" and is refused like a wrong value, so defaults must already be in
  // the params. The match is exact: "True" or "1" is refused too, and the target keeps its former
  // value.
  auto found = params.find(key);
  const std::string value = found == params.end() ? std::string() : found->second;
  if (value != "true" && value != "false")
    return Error("\"" + key + "\" is a boolean, its value should be \"true\" or \"false\"");
  into = value == "true";
  return {};
}

// Gives "" for a missing key, which callers cannot tell from a key written with an empty value.
std::string Param(const std::map<pKey, pValue>& params, const pKey& key) {
  auto found = params.find(key);
  return found == params.end() ? std::string() : found->second;
}

}  // namespace

// The action's source line is not among the JSON fields, so it does not survive a round trip.
void JsonFields(com::JsonIo& io, Action& v) {
  io("actor", v.actor, ActorCodec{});
  io("verb", v.verb);
  io("params", v.params);
  io("order", v.order, com::PositionKeysCodec<pKey>{"invalid action order position: "});
  io("quantity", v.quantity);
  io("id", v.id);
}

verb verbFromActString(std::string_view text) {
  // The bracket must follow the verb directly: "play(object:lounge)" gives play, while "play
  // (object:lounge)" or "player(" gives "undefined".
  for (const verb* v : {&actionVerbs.pause, &actionVerbs.play, &actionVerbs.idle, &actionVerbs.use})
    if (com::HasPrefix(text, *v + "(")) return *v;
  return actionVerbs.undefined;
}

bool pKeys::contains(std::string_view key) const {
  for (const auto& k : *this)
    if (k == key) return true;
  return false;
}

std::string pKeys::String() const { return com::JoinStrings(*this, ", "); }

// Values stay text here, "256" included, because newConcreteAction parses written and default
// values alike. The mandatory keys have no default.
std::map<pKey, pValue> defaultValuesForKeys(std::string_view verb) {
  if (verb == actionVerbs.play)
    return {{"shuffle", "true"}, {"cut", "false"}, {"append", "true"},
            {"reset", "false"},  {"quantity", "256"}, {"id", "auto"}};
  if (verb == actionVerbs.use) return {{"cut", "true"}};
  return {};
}

// Each key here other than the mandatory one has an entry in defaultValuesForKeys. A new boolean
// key without one would make ReadBoolean refuse actions that leave it out.
pKeys keysOf(std::string_view verb) {
  if (verb == actionVerbs.play) return {"object", "shuffle", "cut", "append", "reset", "quantity", "id"};
  if (verb == actionVerbs.use) return {"channel", "cut"};
  return {};
}

pKey mandatoryKeyOf(std::string_view verb) {
  if (verb == actionVerbs.play) return "object";
  if (verb == actionVerbs.use) return "channel";
  return {};
}

std::string Action::String() const {
  std::string out = (actor ? actor->Aid : std::string()) + "->" + verb + " (";
  bool first = true;
  // The map is sorted by position, so keys come out as they stood on the line; a default has no
  // position and is left out.
  for (const auto& [position, key] : order) {
    if (!first) out += ',';
    first = false;
    out += key + ":" + Param(params, key);
  }
  out += ")";
  return out;
}

com::Lid ListIdFromPath(std::string_view path) {
  // Whichever separator comes last counts, so "a/b\c.x" leaves "c.x"; a path without a separator
  // is kept whole.
  if (auto separator = path.find_last_of("/\\"); separator != std::string_view::npos)
    path.remove_prefix(separator + 1);
  return com::UIDOfAccess(path);
}

// ---- executable actions

com::Events idleAction::eventsFor(const Actor&, const ExeCtx&) const { return {}; }

com::Events useAction::eventsFor(const Actor&, const ExeCtx&) const { return {}; }

com::Events pauseAction::eventsFor(const Actor& actor, const ExeCtx&) const {
  return {channel::newPauseEvent(com::LayerString(actor.Type))};
}

com::Events playAction::eventsFor(const Actor& actor, const ExeCtx& ctx) const {
  const std::string layer = com::LayerString(actor.Type);
  const com::PickingActivity& picking = channel::PickingOf(ctx.Synthesis);
  com::Events events;
  // The reset must come before the queue event, otherwise it would empty the queue just filled.
  if (Reset) events.push_back(channel::newResetQueueEvent(layer));
  // A positive value from the context overrides the action's quantity: with a Quantity of 256, a
  // Value of 10 gives 10 and a Value of 0 gives 256.
  const int64_t n = ctx.Value > 0 ? ctx.Value : Quantity;
  const ListsInVariant inVariant{lists, ctx.Variant};

  // The first match wins, in the order localized lists, dosages, sequences, so a name declared in
  // two of them is taken from the earlier one. A name found in none adds no queue event.
  if (auto localized = program->localizedLists.find(Object); localized != program->localizedLists.end()) {
    std::string path;
    // The context's exact locale is preferred and "*" serves the others. With neither, the path
    // stays empty and the read is still tried with the id made from it.
    if (auto found = localized->second.find(ctx.Locale); found != localized->second.end()) {
      path = found->second;
    } else if (auto joker = localized->second.find("*"); joker != localized->second.end()) {
      path = joker->second;
    }
    // Picked in place: a list of thousands of tracks is not copied for each hello.
    const Error err = inVariant.Read(ListIdFromPath(path), [&](const com::List& list) {
      events.push_back(Append ? channel::newAppendToQueueEventFromList(layer, list, n, Shuffle, picking)
                              : channel::newPrependToQueueEventFromList(layer, list, n, Shuffle, picking));
    });
    // A list that cannot be read is only logged; the events already gathered and the closing one
    // are still sent.
    if (err) com::Logf("Missing list: {} variant:{}, channelId: {}", path, ctx.Variant, ctx.ChannelId);
  } else if (auto dosage = program->dosages.find(Object); dosage != program->dosages.end()) {
    const DosagePayloadSource source(dosage->second, inVariant);
    events.push_back(Append ? channel::newAppendToQueueEventFromDosage(layer, source, n, Shuffle, picking)
                            : channel::newPrependToQueueEventFromDosage(layer, source, n, Shuffle, picking));
  } else if (auto sequence = program->sequences.find(Object); sequence != program->sequences.end()) {
    const SequencePayloadSource source(sequence->second, inVariant);
    events.push_back(Append ? channel::newAppendToQueueEventFromSequence(layer, source, n, Shuffle, picking)
                            : channel::newPrependToQueueEventFromSequence(layer, source, n, Shuffle, picking));
  }

  // Sent even when no object was found, so the layer still moves on or plays what its queue holds.
  events.push_back(Cut ? channel::newNextEvent(layer) : channel::newPlayEvent(layer));
  return events;
}

Result<std::unique_ptr<concreteAction>> newConcreteAction(const Action& action,
                                                          std::shared_ptr<const Program> program,
                                                          com::ListsStorage& lists) {
  using Made = Result<std::unique_ptr<concreteAction>>;
  if (action.verb == actionVerbs.idle) return Made(std::make_unique<idleAction>(), Error());
  if (action.verb == actionVerbs.pause) return Made(std::make_unique<pauseAction>(), Error());
  if (action.verb == actionVerbs.play) {
    auto play = std::make_unique<playAction>(std::move(program), lists);
    play->Object = Param(action.params, "object");
    // The length is counted in bytes, and this also refuses a missing object, which reads as "".
    if (play->Object.size() < 4) return {nullptr, Error("object is too short")};
    // The pointers lead into the new action, and the first bad flag ends the loop with its error,
    // dropping the half-filled action.
    for (auto [key, into] : {std::pair<const char*, bool*>{"shuffle", &play->Shuffle},
                             {"cut", &play->Cut},
                             {"append", &play->Append},
                             {"reset", &play->Reset}})
      if (Error err = ReadBoolean(action.params, key, *into)) return {nullptr, err};
    auto [quantity, err] = com::ParseInt64(Param(action.params, "quantity"));
    // An unreadable quantity does not refuse the action: it becomes 0, and a positive context
    // value can still replace it.
    play->Quantity = err ? 0 : quantity;
    return Made(std::move(play), Error());
  }
  if (action.verb == actionVerbs.use) {
    auto use = std::make_unique<useAction>();
    use->Channel = Param(action.params, "channel");
    if (use->Channel.size() < 4) return {nullptr, Error("channel name is too short")};
    if (Error err = ReadBoolean(action.params, "cut", use->Cut)) return {nullptr, err};
    return Made(std::move(use), Error());
  }
  // Reached by "undefined" and by any verb not handled above.
  return {nullptr, Error("unsupported concreteAction action")};
}

Result<std::unique_ptr<concreteAction>> newConcreteAction(const Action& action,
                                                          std::shared_ptr<const Program> program) {
  // The play action keeps a reference to the store, not a copy, so the store must outlive the
  // action.
  return newConcreteAction(action, std::move(program), com::SharedListsStorage());
}

}  // namespace zelvoh::programs
