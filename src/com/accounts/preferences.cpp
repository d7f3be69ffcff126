#include "com/accounts/preferences.h"

#include <vector>

#include "com/core/settings.h"
#include "com/core/utils.h"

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
                           {"stringMap_memberLinks", BtoAJson(std::vector<std::string>{})}}};
  return preferences;
}

}  // namespace zelvoh::com
