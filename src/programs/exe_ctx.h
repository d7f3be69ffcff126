#pragma once
// The execution context of one evaluation of a program: which channel, the player's
// local date, the locale and list variant of the lists to play, a value that replaces
// the actions' quantities, and the device's activity synthesis for the picking.
#include <cstdint>
#include <memory>
#include <string>

#include "channel/activity_synthesis.h"
#include "com/core/clock.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/locale.h"
#include "com/core/time_text.h"

namespace zelvoh::programs {

struct ExeCtx {
  com::TimePoint Ts = com::ZeroTime;  // when the request arrived (server time)
  com::Cid ChannelId;
  std::string Date;  // the player's local "2024-03-05 14:30:00"
  com::Locale Locale;
  std::string Constraint;  // carried, never evaluated
  int64_t Value = 0;       // above 0, replaces the actions' quantities
  bool Echo = false;
  std::string Variant;  // not written: the list variant played
  std::shared_ptr<const channel::ActivitySynthesis> Synthesis;  // not written; none: an empty one
};
ZELVOH_JSON_RECORD(ExeCtx)

}  // namespace zelvoh::programs
