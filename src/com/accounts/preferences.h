#pragma once
// A member's preferences: a flat table of text keys and text values with the time of
// its last change. Typed values live in the table under a prefix that tells their type:
//   "string_"     text, stored with Btoa
//   "strings_"    list of texts, stored with BtoAJson
//   "stringMap_"  map of texts, stored with BtoAJson
//   "float_"      number, stored as "%f" text
// The readers fall back on the process's default preferences for keys a member lacks;
// the writers return the changed record, which the caller stores.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "com/core/clock.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {

struct Preferences {
  TimePoint LastChange = ZeroTime;
  JsonMap<std::string> KeyValues;

  TimePoint LastChanged() const { return LastChange; }
  bool HasKey(const std::string& key) const;
  // "isDefaultPreferences" is exactly "1".
  bool IsDefault() const;
  static bool ValueIsNull(std::string_view value) { return value.empty(); }

  // The stored text of the exact key, else the default preferences' one.
  std::string RawValueOf(const std::string& key) const;
  // The exact key, else the prefixed one, decoded; else the default preferences' answer.
  std::string StringValueOf(const std::string& key) const;
  std::vector<std::string> StringsValueOf(const std::string& key) const;
  std::map<std::string, std::string> StringMapValueOf(const std::string& key) const;
  // The exact key, else "float_" + key, as a number; 0 when absent or not a number.
  // The defaults are not consulted.
  double FloatValueOf(const std::string& key) const;
  // The table as pages read it: list values encoded once more, each map pair under
  // "<key>.<pair key>", everything else as stored.
  std::map<std::string, std::string> GetValues() const;

  Preferences SetStringValueOf(const std::string& key, std::string_view value,
                               const Clock& clock = RealClock()) const;
  Preferences SetStringsValueOf(const std::string& key, const std::vector<std::string>& values,
                                const Clock& clock = RealClock()) const;
  Preferences SetStringMapValueOf(const std::string& key, const std::map<std::string, std::string>& values,
                                  const Clock& clock = RealClock()) const;
  Preferences SetFloatValueOf(const std::string& key, double value, const Clock& clock = RealClock()) const;
  // Removes the exact key (no prefix is added).
  Preferences DeleteValue(const std::string& key, const Clock& clock = RealClock()) const;
};

// The defaults, set at process start: last change at the start time,
// "float_supervisionTimeShift" = "0", "isDefaultPreferences" = "1" and
// "stringMap_memberLinks" = the encoded empty list.
const Preferences& DefaultPreferences();
// The placeholder preferences: the same keys with "isDefaultPreferences" = "0".
const Preferences& NoPreferences();

ZELVOH_JSON_RECORD(Preferences)

}  // namespace zelvoh::com
