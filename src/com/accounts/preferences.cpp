#include "com/accounts/preferences.h"

#include <vector>

#include "com/core/settings.h"
#include "com/core/utils.h"

namespace zelvoh::com {

void JsonFields(JsonIo& io, Preferences& v) {
  io("lastChange", v.LastChange);
  io("keyValues", v.KeyValues);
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
