#pragma once
// The gate of local-only routes: the Host must be a loopback name with the port the
// helper listens on, and an Origin, when present, must be one the cross-origin rule
// answers as local. Other web pages in the shop's browser, or a name rebound to
// 127.0.0.1, cannot drive these routes; the player, which runs on the same machine,
// is unaffected.
#include "http/request.h"

namespace zelvoh::helper {

bool IsLocalRequest(const http::Request& r, unsigned port);

}  // namespace zelvoh::helper
