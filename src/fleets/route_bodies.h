#pragma once
// What the player handler's route bodies share: handing events to the players of a target.
#include <functional>
#include <string>

#include "channel/events.h"

namespace zelvoh::fleets {

// Hands a batch to the players of a target (","-separated patterns over "gid-did"), all
// at once, in the background: the caller does not wait for the delivery.
using TargetSender = std::function<void(const std::string& target, const com::Events& events)>;

}  // namespace zelvoh::fleets
