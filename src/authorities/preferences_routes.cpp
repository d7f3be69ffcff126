// A member's typed preferences: all of them, one key read as a type, one key written as
// a type and one raw key removed. Writes change the stored member in one hold of the
// registry's lock, so a preference written meanwhile is never lost.
#include <fmt/format.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "authorities/handler.h"
#include "authorities/request_body.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/member.h"
#include "com/accounts/preferences.h"
#include "com/core/coder.h"
#include "com/core/json_parse.h"
#include "com/core/log.h"
#include "com/core/utils.h"
#include "com/web/responders.h"
#include "com/web/sec_context.h"

namespace zelvoh::authorities {

using namespace zelvoh::com;

namespace {

// A member's preferences stay a small part of its record, which is rewritten whole on
// every change and kept in memory: far more keys and bytes than any page saves.
constexpr size_t MaxPreferenceKeys = 256;
constexpr size_t MaxPreferencesBytes = 256 << 10;

Error CheckPreferencesSize(const Preferences& p) {
  if (p.KeyValues.size() > MaxPreferenceKeys)
    return Errorf("too many preferences: at most {} keys", MaxPreferenceKeys);
  size_t bytes = 0;
  for (const auto& [key, value] : p.KeyValues) bytes += key.size() + value.size();
  if (bytes > MaxPreferencesBytes) return Errorf("preferences too large: at most {} bytes", MaxPreferencesBytes);
  return {};
}

// The key is held by the record under its exact or its prefixed form, or by the default
// preferences the record falls back on.
bool PreferenceIsKnown(const Preferences& p, const std::string& prefix, const std::string& key) {
  if (p.HasKey(key) || p.HasKey(prefix + key)) return true;
  return !p.IsDefault() && PreferenceIsKnown(DefaultPreferences(), prefix, key);
}

// A JSON answer for a list or a map: "null" when the preference is nowhere, "{}" when
// the value cannot be encoded.
template <typename T>
void RespondPreferenceJson(http::ResponseWriter& w, const http::Request& r, bool known, const T& value) {
  std::string text = "null";
  if (known) {
    auto [encoded, err] = EncodeJson(nlohmann::ordered_json(value), false);
    text = err ? "{}" : encoded;
  }
  RespondBytes(w, r, text, "application/json", 200);
}

}  // namespace

void Handler::getMemberPreferences(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
  RespondJsonEncodedObject(w, r, sec.Member().Preferences, 200);
}

void Handler::getMemberPreference(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                  const Sec& sec) {
  const std::string key = params.ByName("Key");
  const std::string type = params.ByName("Type");
  const Preferences preferences = sec.Member().Preferences;
  if (type == "float") {
    RespondBytes(w, r, fmt::format("{:f}", preferences.FloatValueOf(key)), "text/plain", 200);
  } else if (type == "string") {
    RespondBytes(w, r, preferences.StringValueOf(key), "text/plain", 200);
  } else if (type == "strings") {
    RespondPreferenceJson(w, r, PreferenceIsKnown(preferences, "strings_", key), preferences.StringsValueOf(key));
  } else if (type == "stringMap") {
    RespondPreferenceJson(w, r, PreferenceIsKnown(preferences, "stringMap_", key),
                          preferences.StringMapValueOf(key));
  } else {
    RespondMessage(w, r, fmt::format("Unexpected type {}", type), 404);
  }
}

void Handler::upsertMemberPreferenceKey(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                        const Sec& sec) {
  const std::optional<std::string_view> whole = WholeBody(w, r, BodyRefusal::JsonError);
  if (!whole) return;
  const std::string_view body = *whole;
  const std::string key = params.ByName("Key");
  const std::string type = params.ByName("Type");
  if (Error tooLong = CheckTypedTexts({{"preference key", key}, {"preference value", body}})) {
    RespondErrorAsAMessage(w, r, tooLong, 412);
    return;
  }
  // The change to make, decided from the body alone before the member is touched.
  std::function<Preferences(const Preferences&)> change;
  if (type == "float") {
    if (auto [value, err] = ParseFloatText(body); err) {
      Log("Unable to parse body as a float, ", body);
    } else {
      change = [&, value](const Preferences& p) { return p.SetFloatValueOf(key, value, clock_); };
    }
  } else if (type == "string") {
    change = [&](const Preferences& p) { return p.SetStringValueOf(key, body, clock_); };
  } else if (type == "strings") {
    auto [values, err] = DecodeJsonAs<std::vector<std::string>>(body);
    if (err) {
      RespondErrorAsAMessage(w, r, err, 417);
      return;
    }
    change = [&, values](const Preferences& p) { return p.SetStringsValueOf(key, values, clock_); };
  } else if (type == "stringMap") {
    auto [values, err] = DecodeJsonAs<std::map<std::string, std::string>>(body);
    if (err) {
      RespondErrorAsAMessage(w, r, err, 417);
      return;
    }
    change = [&, values](const Preferences& p) { return p.SetStringMapValueOf(key, values, clock_); };
  }
  if (!change) {
    RespondMessage(w, r, fmt::format("Type not found: {}", type), 404);
    return;
  }
  Preferences stored;
  Error err = SharedAccountStorage().UpdateMemberUnlessRefused(
      sec.ReqGidMid(),
      [&](Member& member) {
        Preferences changed = change(member.Preferences);
        if (Error over = CheckPreferencesSize(changed)) return over;
        member.Preferences = std::move(changed);
        stored = member.Preferences;
        return Error();
      },
      DurableCoder);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  RespondJsonEncodedObject(w, r, stored, 201);
}

void Handler::deleteMemberPreferenceKey(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                        const Sec& sec) {
  const std::string key = params.ByName("Key");
  Error err = SharedAccountStorage().UpdateMember(
      sec.ReqGidMid(), [&](Member& member) { member.Preferences = member.Preferences.DeleteValue(key, clock_); },
      DurableCoder);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  RespondMessage(w, r, "Done", 200);
}

}  // namespace zelvoh::authorities
