#pragma once
// A channel of a program: a named, ordered set of selectors (its own and those it
// inherits). On each hello the runtime asks it which selector is in force at the
// player's local time, which comes next and when the change is due.
#include <optional>
#include <string>
#include <vector>

#include "com/core/clock.h"
#include "com/core/ids.h"
#include "programs/parser_line.h"
#include "programs/selector.h"

namespace zelvoh::programs {

// One candidate of the selection: the selector and its time range resolved on the day.
struct selMinMax {
  const Selector* sel = nullptr;
  WallTime min{};
  WallTime max{};
};

struct RelevantSelectors {
  SelectorRef current;           // the channel's own object, compared by identity later
  std::optional<Selector> next;  // a copy
  std::optional<WallTime> deadline;  // on the local wall clock
};

struct Channel {
  parserLineRef channelLine;
  std::vector<com::Cid> parents;
  com::Cid cid;
  programs::selectors selectors;

  // "#channel:<cid>\n", then each selector's text followed by "\n".
  std::string String(const com::Clock& clock = com::RealClock()) const;
  bool ContainsSelectorReference(const std::string& reference) const;
  // The selector in force at localTime (whole seconds), the next one of the same day
  // and when it takes over (else when the current one ends). Reads the channel only.
  RelevantSelectors RelevantSelectorsFor(WallTime localTime, const com::Clock& clock = com::RealClock()) const;
};

}  // namespace zelvoh::programs
