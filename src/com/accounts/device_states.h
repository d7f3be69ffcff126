#pragma once
// The status keys of a device and the actor layers of a player. Device operations
// themselves are declared with the record (device.h).
#include <string>

#include "com/accounts/device.h"

namespace zelvoh::com {

// A status key; pages translate it.
using DeviceStatus = std::string;

struct DeviceStatusKeys {
  DeviceStatus Blocked = "status.blocked";
  DeviceStatus Active = "status.active";
  DeviceStatus ActiveNoSSE = "status.activeNoSSE";
  DeviceStatus ActiveWeb = "status.activeWeb";
  DeviceStatus Created = "status.created";
  DeviceStatus None = "status.none";
};
extern const DeviceStatusKeys DS;

// The first character of every event sent to a player: which actor it addresses.
using Layer = char32_t;

struct LayersRecord {
  Layer Audio = U'a';
  Layer Video = U'v';
  Layer Images = U'i';
  Layer Web = U'w';
  Layer Data = U'd';
  Layer X = U'x';  // the player as a whole; every event the service itself sends
};
extern const LayersRecord Layers;

// The layer as a one-character text.
std::string LayerString(Layer layer);

// The picture of a status key.
std::string StatusImageNameFor(const DeviceStatus& status);

}  // namespace zelvoh::com
