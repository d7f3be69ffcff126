#pragma once
// The gate of local-only routes: the Host must be a loopback name with the port the
// helper listens on, and an Origin, when present, must be one the cross-origin rule
// answers as local. Other web pages in the shop's browser, or a name rebound to
// 127.0.0.1, cannot drive these routes; the player, which runs on the same machine,
// is unaffected.
#include <string>
#include <vector>

#include "http/request.h"

namespace zelvoh::helper {

bool IsLocalRequest(const http::Request& r, unsigned port);

// The Host names this helper: a loopback name or one of `hosts`, with `port`. Anything
// else is a page whose name was rebound to this machine, or a request meant elsewhere.
bool IsOwnHost(const http::Request& r, const std::vector<std::string>& hosts, unsigned port);

}  // namespace zelvoh::helper
