/*
 * Loads the preset list from its JSON file, orders it by name and derives file names from preset
 * names.
 */
#include "com/core/presets.h"

#include <algorithm>

#include "com/core/file_system.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/utf8.h"

namespace zelvoh::com {

void JsonFields(JsonIo& io, Preset& v) {
  io("name", v.Name);
  io("target", v.Target);
  io("useForAnalytics", v.UseForAnalytics);
  io("useForSnapShots", v.UseForSnapShots);
}

// Different names can meet in one result: "A/B" and "a b" both give "a_b".
std::string Preset::SecureBaseFileName() const {
  std::string name;
  name.reserve(Name.size());
  for (char c : Name) {
    if (c == '\\') continue;
    if (c == ' ' || c == '/' || c == ':') c = '_';
    name.push_back(c);
  }
  return ToLowerUnicode(name);
}

void SortPresetsByName(Presets& presets) {
  // Stable, so presets of equal name keep their order from the file.
  std::stable_sort(presets.begin(), presets.end(), [](const Preset& a, const Preset& b) { return a.Name < b.Name; });
}

Presets LoadPresets() {
  Presets presets;
  // On an error a fresh list is returned, so nothing half-read gets out.
  if (LoadFromJsonFile(presets, ConfPath + "/presets.json")) return {};
  return presets;
}

}  // namespace zelvoh::com
