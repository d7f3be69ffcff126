#include "com/accounts/preferences.h"

#include "com/core/settings.h"

namespace zelvoh::com {

void to_json(OJson& j, const Preferences& v) {
  j = OJson::object();
  j["lastChange"] = TimeJson(v.LastChange);
  j["keyValues"] = v.KeyValues;
}

void from_json(const OJson& j, Preferences& v) {
  if (!ExpectObject(j, "Preferences")) return;
  ReadKey(j, "lastChange", v.LastChange);
  ReadKey(j, "keyValues", v.KeyValues);
}

const Preferences& NoPreferences() {
  static const Preferences preferences{
      StartTS,
      JsonMap<std::string>{{"float_supervisionTimeShift", "0"},
                           {"isDefaultPreferences", "0"},
                           // The base64 text of the query-escaped "[]": the empty list of links.
                           {"stringMap_memberLinks", "JTVCJTVE"}}};
  return preferences;
}

}  // namespace zelvoh::com
