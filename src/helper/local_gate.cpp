#include "helper/local_gate.h"

#include <string>

#include "com/core/strings.h"
#include "com/web/request_helpers.h"

namespace zelvoh::helper {

namespace {

bool IsLoopbackHostName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

bool IsLocalOrigin(std::string_view origin) {
  if (origin == "file://") return true;
  constexpr std::string_view scheme = "http://";
  if (!com::HasPrefix(origin, scheme)) return false;
  std::string_view rest = origin.substr(scheme.size());
  if (rest.find_first_of("/?#@") != std::string_view::npos) return false;
  std::string host = com::OriginHost(rest);
  return host == "127.0.0.1" || com::OriginIsLocal(rest);
}

bool IsLocalRequest(const http::Request& r, unsigned port) {
  std::string_view host = r.Host;
  std::string_view hostPort = "80";
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    hostPort = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!IsLoopbackHostName(host) || hostPort != std::to_string(port)) return false;
  if (!r.Header.Has("Origin")) return true;
  return IsLocalOrigin(r.Header.Get("Origin"));
}

}  // namespace zelvoh::helper
