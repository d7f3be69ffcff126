#pragma once
// Supervision presets: named targets (sets of groups or devices) that the deployment
// lists in "presets.json" of the configuration folder, for the supervision pages, the
// templates and the fleet snapshots. The file is read anew on every call.
#include <string>
#include <vector>

#include "com/core/json_fields.h"

namespace zelvoh::com {

struct Preset {
  std::string Name;
  std::string Target;
  bool UseForAnalytics = false;
  bool UseForSnapShots = false;

  // The name as a file name: blanks, "/" and ":" as "_", backslashes removed, lower case.
  std::string SecureBaseFileName() const;
};
ZELVOH_JSON_RECORD(Preset)

using Presets = std::vector<Preset>;

// By name, byte by byte (capitals before small letters).
void SortPresetsByName(Presets& presets);

// "presets.json" of the configuration folder; empty when the file is missing or is not
// a JSON array of presets.
Presets LoadPresets();

}  // namespace zelvoh::com
