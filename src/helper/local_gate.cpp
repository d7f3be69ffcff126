#include "helper/local_gate.h"

#include "com/web/request_helpers.h"
#include "http/host_port.h"

namespace zelvoh::helper {

bool IsLocalRequest(const http::Request& r, unsigned port) {
  auto [host, err] = http::SplitHostPort(r.Host);
  if (err || !http::IsLoopbackHost(host.Host)) return false;
  // A Host without a port names port 80.
  if ((host.Port.empty() ? "80" : host.Port) != std::to_string(port)) return false;
  if (!r.Header.Has("Origin")) return true;
  return com::OriginHeaderIsLocal(r.Header.Get("Origin"));
}

}  // namespace zelvoh::helper
