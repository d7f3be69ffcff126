#pragma once
// The handler of a subsystem that is not part of this build: every path answers 404
// with a JSON message naming it, so the dispatch above it is already complete and the
// subsystem only replaces its own handler.
#include <string>

#include "http/router.h"

namespace zelvoh::service {

http::HandlerFunc NewAbsentHandler(const std::string& name);

}  // namespace zelvoh::service
