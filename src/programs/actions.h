#pragma once
// Actors and the actions of selectors: actor->verb(key:value,...). When a selector
// applies, each action becomes a validated executable action (concreteAction) that
// gives the player events of its actor.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "com/accounts/device_states.h"
#include "com/core/error.h"
#include "com/core/events.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "programs/parser_line.h"

namespace zelvoh::com {
class ListsStorage;
}

namespace zelvoh::programs {

struct ExeCtx;
struct Program;

// One actor of an ensemble: an audio player, a video screen...
struct Actor {
  com::Aid Aid;
  com::Layer Type = 0;  // a layer letter; JSON writes the rune's code

  std::string String() const { return Aid; }
};
ZELVOH_JSON_RECORD(Actor)

using ActorRef = std::shared_ptr<const Actor>;

using verb = std::string;

struct actionVerbsRecord {
  verb undefined = "undefined";
  verb idle = "idle";
  verb play = "play";
  verb use = "use";
  verb pause = "pause";
};
extern const actionVerbsRecord actionVerbs;

// The verb whose text followed by "(" begins the text (pause, play, idle, use tested in
// this order); "undefined" when none does.
verb verbFromActString(std::string_view text);

using pKey = std::string;
using pValue = std::string;

class pKeys : public std::vector<pKey> {
 public:
  using std::vector<pKey>::vector;
  bool contains(std::string_view key) const;
  // The keys joined with ", ".
  std::string String() const;
};

// The default values of a verb's optional parameters; empty for idle, pause and others.
std::map<pKey, pValue> defaultValuesForKeys(std::string_view verb);
// The keys a verb accepts, in the order the checks name them (its mandatory key first);
// empty for idle, pause and others.
pKeys keysOf(std::string_view verb);
// The key a verb cannot do without ("object" of play, "channel" of use); "" for others.
pKey mandatoryKeyOf(std::string_view verb);

struct Action {
  parserLineRef actionLine;
  ActorRef actor;
  programs::verb verb = actionVerbs.undefined;
  std::map<pKey, pValue> params;  // the written parameters and the defaults added
  std::map<int64_t, pKey> order;  // position on the line -> written key
  int64_t quantity = 0;
  std::string id;

  // "a1->play (object:lounge,cut:true)": the written parameters only.
  std::string String() const;
};
ZELVOH_JSON_RECORD(Action)

// An action made executable for one application of its selector.
class concreteAction {
 public:
  virtual ~concreteAction() = default;
  virtual com::Events eventsFor(const Actor& actor, const ExeCtx& ctx) const = 0;
};

class idleAction final : public concreteAction {
 public:
  com::Events eventsFor(const Actor& actor, const ExeCtx& ctx) const override;
};

class pauseAction final : public concreteAction {
 public:
  com::Events eventsFor(const Actor& actor, const ExeCtx& ctx) const override;
};

class playAction final : public concreteAction {
 public:
  playAction(std::shared_ptr<const Program> program, com::ListsStorage& lists)
      : program(std::move(program)), lists(lists) {}
  // [reset], the queue event of the object when it is found, then next or play.
  com::Events eventsFor(const Actor& actor, const ExeCtx& ctx) const override;

  std::shared_ptr<const Program> program;
  com::ListsStorage& lists;  // where lists are fetched in the context's variant
  std::string Object;
  bool Shuffle = false;
  bool Cut = false;
  bool Append = false;
  bool Reset = false;
  int64_t Quantity = 0;
};

class useAction final : public concreteAction {
 public:
  // A channel switch of players is an operation of its own: nothing to send here.
  com::Events eventsFor(const Actor& actor, const ExeCtx& ctx) const override;

  std::string Channel;
  bool Cut = false;
};

// The executable action of an action of the program, or why its parameters are not
// acceptable. Lists are fetched from the given store when events are made.
Result<std::unique_ptr<concreteAction>> newConcreteAction(const Action& action,
                                                          std::shared_ptr<const Program> program,
                                                          com::ListsStorage& lists);
Result<std::unique_ptr<concreteAction>> newConcreteAction(const Action& action,
                                                          std::shared_ptr<const Program> program);

// The list id of a declared list path: its base name (after the last "/" or "\") cut at
// its last ".".
com::Lid ListIdFromPath(std::string_view path);

}  // namespace zelvoh::programs
