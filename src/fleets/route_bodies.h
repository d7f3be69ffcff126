#pragma once
// What the route table of the player handler needs of a body that is not built yet.
#include <string>

#include "com/web/access_gates.h"
#include "http/router.h"

namespace zelvoh::fleets {

// A body behind a gate that is not built yet: 404 with a JSON message naming it.
com::GuardedBody AbsentBody(const std::string& name);
// The same for a route without a gate.
http::Handle AbsentHandle(const std::string& name);

}  // namespace zelvoh::fleets
