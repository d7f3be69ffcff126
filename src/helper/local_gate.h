#pragma once
// The gate of local-only routes ("/locally", "/synchronize" and every daemon route).
// A request passes when
// - it comes from this machine: its peer address is a loopback address (a Host header
//   is the caller's own text and proves nothing);
// - its Host is a loopback name with the port the server listens on, so that a name
//   rebound to 127.0.0.1 cannot drive these routes;
// - its Origin, when present, is one the cross-origin rule answers as local;
// - a request the browser marks as coming from another site ("Sec-Fetch-Site"
//   "cross-site" or "same-site") carries such a local Origin;
// - a request that changes something carries a local Origin, comes from a page of this
//   server ("Sec-Fetch-Site: same-origin"), or is one no web page can send without a
//   preflight (another method, a JSON body, an "Authorization" header): an <img> or a
//   form on any page must not reach it.
// The player, which runs on the same machine, is unaffected.
#include <string>
#include <vector>

#include "http/request.h"

namespace zelvoh::helper {

bool IsLocalRequest(const http::Request& r, unsigned port);

// The Host names this helper: a loopback name or one of `hosts`, with `port`. Anything
// else is a page whose name was rebound to this machine, or a request meant elsewhere.
bool IsOwnHost(const http::Request& r, const std::vector<std::string>& hosts, unsigned port);

}  // namespace zelvoh::helper
