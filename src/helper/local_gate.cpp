#include "helper/local_gate.h"

#include "com/web/request_helpers.h"
#include "http/headers.h"
#include "http/host_port.h"

namespace zelvoh::helper {

namespace {

// The Host's name when it names `port` (a Host without a port names port 80).
bool HostWithPort(const http::Request& r, unsigned port, http::HostPort& host) {
  auto [parsed, err] = http::SplitHostPort(r.Host);
  if (err || (parsed.Port.empty() ? "80" : parsed.Port) != std::to_string(port)) return false;
  host = std::move(parsed);
  return true;
}

}  // namespace

bool IsLocalRequest(const http::Request& r, unsigned port) {
  http::HostPort host;
  if (!HostWithPort(r, port, host) || !http::IsLoopbackHost(host.Host)) return false;
  if (!r.Header.Has("Origin")) return true;
  return com::OriginHeaderIsLocal(r.Header.Get("Origin"));
}

bool IsOwnHost(const http::Request& r, const std::vector<std::string>& hosts, unsigned port) {
  http::HostPort host;
  if (!HostWithPort(r, port, host)) return false;
  if (http::IsLoopbackHost(host.Host)) return true;
  for (const auto& own : hosts) {
    if (!own.empty() && http::EqualFold(own, host.Host)) return true;
  }
  return false;
}

}  // namespace zelvoh::helper
