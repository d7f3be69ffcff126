#pragma once
// A request's body taken whole: a body that could not be read whole (too large, cut
// short) gives its read error, so a part of it is never taken for the whole.
#include <string_view>

#include "base/error.h"
#include "http/request.h"

namespace zelvoh::http {

// The body, valid while the request lives, or the error that kept it from being read whole.
Result<std::string_view> ReadWholeBody(Request& r);

}  // namespace zelvoh::http
