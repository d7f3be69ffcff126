#pragma once
// A member's preferences: a flat table of text keys and text values with the time of
// its last change. The typed readers belong to the player channel; the record lives
// here because member records embed it.
#include <string>

#include "com/core/clock.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {

struct Preferences {
  TimePoint LastChange = ZeroTime;
  JsonMap<std::string> KeyValues;
};

// The placeholder preferences, set at process start: last change at the start time,
// "float_supervisionTimeShift" = "0", "isDefaultPreferences" = "0" and
// "stringMap_memberLinks" = the encoded empty list.
const Preferences& NoPreferences();

ZELVOH_JSON_RECORD(Preferences)

}  // namespace zelvoh::com
