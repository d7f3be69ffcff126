#pragma once
// Where the device daemon may send: its acknowledgements carry a member token and a
// script's outputs, and its downloads become installed software, so they go only to
// this machine (the local helper) or to the configured central service.
#include <string>
#include <string_view>
#include <vector>

#include "com/core/error.h"

namespace zelvoh::helper {

// Accepts a base address (http or https, a host, an optional port; no user, path,
// query or fragment) whose host is a loopback name, or that names the same scheme,
// host and port as one of the central addresses.
Error CheckPeerBaseAddress(std::string_view baseAddress, const std::vector<std::string>& centralAddresses);

// The base address followed by the segments, each escaped as one path segment.
std::string PeerUrl(const std::string& baseAddress, const std::vector<std::string>& segments);

}  // namespace zelvoh::helper
