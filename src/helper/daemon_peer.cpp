#include "helper/daemon_peer.h"

#include "com/core/utf8.h"
#include "http/host_port.h"
#include "http/url.h"

namespace zelvoh::helper {

namespace {

struct Endpoint {
  std::string Scheme, Host, Port;
  bool operator==(const Endpoint&) const = default;
};

Result<Endpoint> BaseEndpoint(std::string_view address) {
  auto [url, err] = http::ParseUrl(address);
  if (err) return {{}, err};
  Endpoint e{com::ToLowerAscii(url.Scheme), com::ToLowerAscii(url.Hostname()), url.Port()};
  if (e.Scheme != "http" && e.Scheme != "https") return {{}, Error("not an http or https address: " + std::string(address))};
  if (e.Host.empty() || !url.User.empty() || !url.RawPath.empty() || !url.Path.empty() || !url.RawQuery.empty() ||
      !url.Fragment.empty() || address.find_first_of("?#") != std::string_view::npos) {
    return {{}, Error("not a base address (scheme, host and port only): " + std::string(address))};
  }
  if (e.Port.empty()) e.Port = e.Scheme == "https" ? "443" : "80";
  return {e, Error()};
}

}  // namespace

Error CheckPeerBaseAddress(std::string_view baseAddress, const std::vector<std::string>& centralAddresses) {
  auto [peer, err] = BaseEndpoint(baseAddress);
  if (err) return err;
  if (http::IsLoopbackHost(peer.Host)) return Error();
  for (const auto& central : centralAddresses) {
    auto [known, knownErr] = BaseEndpoint(central);
    if (!knownErr && known == peer) return Error();
  }
  return Error("neither this machine nor a central address: " + std::string(baseAddress));
}

std::string PeerUrl(const std::string& baseAddress, const std::vector<std::string>& segments) {
  std::string url = baseAddress;
  for (const auto& segment : segments) url += "/" + http::PathEscape(segment);
  return url;
}

}  // namespace zelvoh::helper
