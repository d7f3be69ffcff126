#pragma once
// What the route table of the player handler needs of a body that is not built yet.
#include <functional>
#include <string>

#include "channel/events.h"

#include "com/web/access_gates.h"
#include "http/router.h"

namespace zelvoh::fleets {

// Hands a batch to the players of a target (","-separated patterns over "gid-did"), all
// at once, in the background: the caller does not wait for the delivery.
using TargetSender = std::function<void(const std::string& target, const com::Events& events)>;

// A body behind a gate that is not built yet: 404 with a JSON message naming it.
com::GuardedBody AbsentBody(const std::string& name);
// The same for a route without a gate.
http::Handle AbsentHandle(const std::string& name);

}  // namespace zelvoh::fleets
