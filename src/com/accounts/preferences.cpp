/*
 * Keeps a member's preferences as one flat table of texts, where a key's prefix tells the type of
 * its value. Getters try the exact key, then the prefixed one, and most then fall back to the
 * default preferences; setters encode the value and return a changed copy with a new date, leaving
 * the original as it was. A caller must therefore store the returned record for a change to last.
 * The two shared records at the end differ only in the marker that IsDefault reads, which also
 * stops the fallback.
 */
#include "com/accounts/preferences.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "com/core/encoding.h"
#include "com/core/json_parse.h"
#include "com/core/settings.h"
#include "com/core/utils.h"

namespace zelvoh::com {

// These names are the stored form of the record: renaming one would leave the values already saved
// under the old name unread.
void JsonFields(JsonIo& io, Preferences& v) {
  io("lastChange", v.LastChange);
  io("keyValues", v.KeyValues);
}

namespace {

constexpr std::string_view StringPrefix = "string_";
constexpr std::string_view StringsPrefix = "strings_";
constexpr std::string_view StringMapPrefix = "stringMap_";
constexpr std::string_view FloatPrefix = "float_";
constexpr std::string_view DefaultMarker = "isDefaultPreferences";

// The value under the memberLinks key is an encoded empty list, not an object, so StringMapValueOf
// reads it as an empty map.
Preferences startPreferences(const char* marker) {
  return Preferences{StartTS, JsonMap<std::string>{{"float_supervisionTimeShift", "0"},
                                                   {std::string(DefaultMarker), marker},
                                                   {"stringMap_memberLinks", BtoAJson(std::vector<std::string>{})}}};
}

// A key that already has its prefix is left alone, so callers may use either form: "x" and
// "string_x" both write "string_x".
std::string withPrefix(std::string_view prefix, const std::string& key) {
  return key.starts_with(prefix) ? key : std::string(prefix) + key;
}

// The stored text of the exact key, else of the prefixed key.
const std::string* findTyped(const JsonMap<std::string>& table, std::string_view prefix, const std::string& key) {
  // The exact key wins over the prefixed one. Asking for the float "supervisionTimeShift" misses
  // at first, then finds "float_supervisionTimeShift".
  if (auto it = table.find(key); it != table.end()) return &it->second;
  if (auto it = table.find(std::string(prefix) + key); it != table.end()) return &it->second;
  return nullptr;
}

// The JSON under a stored value; null when it does not read.
nlohmann::json decodedJson(const std::string& stored) {
  auto [text, err] = Atob(stored);
  if (err) return nullptr;
  auto [value, jsonErr] = ParsePlainJson(text);
  // A discarded value is neither an array nor an object, so the callers' type tests turn
  // unreadable JSON into an empty list or map.
  if (jsonErr) return nlohmann::json(nlohmann::json::value_t::discarded);
  return value;
}

std::string textOf(const nlohmann::json& j) { return j.is_string() ? j.get<std::string>() : std::string(); }

// "%f"; the special values as they read back.
std::string floatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Six decimals are kept: 1.5 is stored as "1.500000", and 0.0000001 as "0.000000".
  return fmt::format("{:f}", value);
}

// The record with its values changed by `change`, stamped now.
template <typename Change>
Preferences changedBy(const Preferences& p, const Clock& clock, Change&& change) {
  // Works on a copy, so shared records such as DefaultPreferences() can be the starting point of a
  // change without being altered. The marker is copied too: a record derived from the defaults
  // still counts as default.
  Preferences changed = p;
  if (changed.KeyValues.empty()) changed.KeyValues = JsonMap<std::string>::Empty();
  change(changed.KeyValues);
  changed.LastChange = clock.Now();
  return changed;
}

// The record with one key set to a value, stamped now.
Preferences withValue(const Preferences& p, const std::string& key, std::string value, const Clock& clock) {
  return changedBy(p, clock, [&](auto& values) { values[key] = std::move(value); });
}

}  // namespace

bool Preferences::HasKey(const std::string& key) const { return KeyValues.contains(key); }

bool Preferences::IsDefault() const {
  auto it = KeyValues.find(std::string(DefaultMarker));
  return it != KeyValues.end() && it->second == "1";
}

// Returns the text as stored, without decoding it or trying a prefix, so the key must be given in
// full.
std::string Preferences::RawValueOf(const std::string& key) const {
  if (key.empty()) return {};
  if (auto it = KeyValues.find(key); it != KeyValues.end()) return it->second;
  // Ends the recursion: the default record carries the marker "1", so a key missing there gives an
  // empty text instead of asking the defaults again.
  if (IsDefault()) return {};
  return DefaultPreferences().RawValueOf(key);
}

std::string Preferences::StringValueOf(const std::string& key) const {
  if (key.empty()) return {};
  if (const std::string* stored = findTyped(KeyValues, StringPrefix, key)) {
    auto [text, err] = Atob(*stored);
    // A stored text that does not decode is returned as it stands.
    return err ? *stored : text;
  }
  if (IsDefault()) return {};
  return DefaultPreferences().StringValueOf(key);
}

std::vector<std::string> Preferences::StringsValueOf(const std::string& key) const {
  if (key.empty()) return {};
  // Once the key is found, the stored value decides, even if it cannot be read: the result is then
  // an empty list, not the default one.
  if (const std::string* stored = findTyped(KeyValues, StringsPrefix, key)) {
    std::vector<std::string> list;
    const nlohmann::json j = decodedJson(*stored);
    if (j.is_array()) {
      // An entry that is not a text reads as an empty one.
      for (const auto& item : j) list.push_back(textOf(item));
    }
    return list;
  }
  if (IsDefault()) return {};
  return DefaultPreferences().StringsValueOf(key);
}

std::map<std::string, std::string> Preferences::StringMapValueOf(const std::string& key) const {
  if (key.empty()) return {};
  if (const std::string* stored = findTyped(KeyValues, StringMapPrefix, key)) {
    std::map<std::string, std::string> map;
    const nlohmann::json j = decodedJson(*stored);
    if (j.is_object()) {
      for (const auto& [k, v] : j.items()) map[k] = textOf(v);
    }
    return map;
  }
  if (IsDefault()) return {};
  return DefaultPreferences().StringMapValueOf(key);
}

// There is no fallback to the defaults here: a missing key gives 0, and the parser's error is
// dropped, so the caller cannot tell a stored 0 from an absent value.
double Preferences::FloatValueOf(const std::string& key) const {
  const std::string* stored = findTyped(KeyValues, FloatPrefix, key);
  return stored == nullptr ? 0 : ParseFloatText(*stored).first;
}

std::map<std::string, std::string> Preferences::GetValues() const {
  std::map<std::string, std::string> values;
  for (const auto& [key, stored] : KeyValues) {
    if (key.starts_with(StringsPrefix)) {
      values[key] = Btoa(stored);
    } else if (key.starts_with(StringMapPrefix)) {
      // A map is spread over one entry per item: a key "stringMap_m" holding a=1 and b=2 gives
      // "stringMap_m.a" and "stringMap_m.b". An empty or unreadable map therefore leaves no entry
      // at all.
      for (const auto& [k, v] : StringMapValueOf(key)) values[key + "." + k] = v;
    } else {
      values[key] = stored;
    }
  }
  return values;
}

Preferences Preferences::SetStringValueOf(const std::string& key, std::string_view value, const Clock& clock) const {
  // An empty key returns the record unchanged, its date included, as in the other setters.
  if (key.empty()) return *this;
  return withValue(*this, withPrefix(StringPrefix, key), Btoa(value), clock);
}

Preferences Preferences::SetStringsValueOf(const std::string& key, const std::vector<std::string>& values,
                                           const Clock& clock) const {
  if (key.empty()) return *this;
  return withValue(*this, withPrefix(StringsPrefix, key), BtoAJson(values), clock);
}

Preferences Preferences::SetStringMapValueOf(const std::string& key,
                                             const std::map<std::string, std::string>& values,
                                             const Clock& clock) const {
  if (key.empty()) return *this;
  return withValue(*this, withPrefix(StringMapPrefix, key), BtoAJson(values), clock);
}

Preferences Preferences::SetFloatValueOf(const std::string& key, double value, const Clock& clock) const {
  if (key.empty()) return *this;
  return withValue(*this, withPrefix(FloatPrefix, key), floatText(value), clock);
}

// The key must be the stored one, prefix included: "x" does not remove "string_x". The date moves
// even when nothing was erased, and a removed key may show its default value again when read.
Preferences Preferences::DeleteValue(const std::string& key, const Clock& clock) const {
  if (key.empty()) return *this;
  return changedBy(*this, clock, [&](auto& values) { values.erase(key); });
}

const Preferences& DefaultPreferences() {
  static const Preferences preferences = startPreferences("1");
  return preferences;
}

const Preferences& NoPreferences() {
  static const Preferences preferences = startPreferences("0");
  return preferences;
}

}  // namespace zelvoh::com
