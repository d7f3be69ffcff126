#pragma once
// The bodies of the requests to players.
#include <cstdint>
#include <string>

#include "com/core/json_fields.h"
#include "com/core/storage.h"

namespace zelvoh::fleets {

// A window to open on a player; the keys of false and zero fields are left out.
struct opuPayload {
  std::string Id;
  std::string Url;
  bool Recycle = false;
  int64_t Width = 0;
  int64_t Height = 0;
  bool Modal = false;
  bool Frame = false;
  bool AlwaysOnTop = false;
  bool Fullscreen = false;
};
ZELVOH_JSON_RECORD(opuPayload)

// Repository-relative paths for players to delete.
struct purgePayload {
  com::FPathS RelativePaths;
};
ZELVOH_JSON_RECORD(purgePayload)

}  // namespace zelvoh::fleets
