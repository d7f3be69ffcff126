#include "helper/local_gate.h"

#include <string_view>

#include "com/core/strings.h"
#include "com/core/utf8.h"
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

// Requests that act: every method but the reading ones, and the reads that send a
// status report to the central service.
bool HasSideEffects(const http::Request& r) {
  return com::IsActingMethod(r.Method) || com::HasPrefix(r.Path, "/locally/current/infos/");
}

// A request that a web page of another origin can only send after a preflight, which
// the gate refuses: a method other than GET, HEAD and POST, an "Authorization" or
// "X-" header, or a body type other than those of a plain form.
bool NeedsPreflight(const http::Request& r) {
  if (r.Method != "GET" && r.Method != "HEAD" && r.Method != "POST") return true;
  for (const auto& field : r.Header.Fields()) {
    const std::string_view name = field.first;
    if (http::EqualFold(name, "Authorization")) return true;
    if (name.size() > 2 && http::EqualFold(name.substr(0, 2), "X-")) return true;
  }
  if (!r.Header.Has("Content-Type")) return false;
  const std::string type = r.Header.Get("Content-Type");
  const std::string media = com::ToLowerAscii(com::TrimSpace(std::string_view(type).substr(0, type.find(';'))));
  return media != "application/x-www-form-urlencoded" && media != "multipart/form-data" && media != "text/plain";
}

}  // namespace

bool IsLocalRequest(const http::Request& r, unsigned port) {
  if (!http::IsLoopbackAddress(http::HostOf(r.RemoteAddr))) return false;
  http::HostPort host;
  if (!HostWithPort(r, port, host) || !http::IsLoopbackHost(host.Host)) return false;
  const bool hasOrigin = r.Header.Has("Origin");
  if (hasOrigin && !com::OriginHeaderIsLocal(r.Header.Get("Origin"))) return false;
  // From here an Origin, when there is one, is local.
  if (com::MarkedFromAnotherSite(r) && !hasOrigin) return false;
  // The browser vouches for "same-origin": the page is one this server served.
  const bool sameOrigin = com::MarkedFromOwnPage(r);
  if (HasSideEffects(r) && !hasOrigin && !sameOrigin && !NeedsPreflight(r)) return false;
  return true;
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
