/*
 * Splits and checks host texts by hand, without a name lookup. SplitHostPort does the cutting and
 * gives the port part to checkPort; HostOf and IsHostField work on its result, while the address
 * tests leave the parsing to inet_pton. BracketedHost goes the other way and puts back the
 * brackets that SplitHostPort takes off. No state is kept, so calls need no order.
 */
#include "http/host_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace zelvoh::http {
namespace {

Error checkPort(std::string_view port, std::string_view text) {
  if (port.empty()) return Errorf("address {}: missing port", text);
  // Five digits hold at most 99999, so this check also keeps value from overflowing below. Leading
  // zeros count towards the length: "00080" passes, "000080" does not.
  if (port.size() > 5) return Errorf("address {}: invalid port", text);
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Errorf("address {}: invalid port", text);
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535) return Errorf("address {}: invalid port", text);
  return Error();
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view text) {
  HostPort out;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) {
      out.Host = std::string(text);
      return {std::move(out), Errorf("address {}: missing ']'", text)};
    }
    out.Host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return {std::move(out), Error()};
    if (rest.front() != ':') return {std::move(out), Errorf("address {}: unexpected text after ']'", text)};
    Error err = checkPort(rest.substr(1), text);
    // Port stays empty unless the check passes, so a caller that ignores the error does not pick
    // up a malformed port.
    if (!err) out.Port = std::string(rest.substr(1));
    return {std::move(out), err};
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    // No port, or a bare IPv6 address, which cannot carry one either.
    out.Host = std::string(text);
    return {std::move(out), Error()};
  }
  out.Host = std::string(text.substr(0, colon));
  Error err = checkPort(text.substr(colon + 1), text);
  if (!err) out.Port = std::string(text.substr(colon + 1));
  return {std::move(out), err};
}

std::string HostOf(std::string_view text) { return SplitHostPort(text).first.Host; }

std::string BracketedHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  // g++ 12 warns -Wrestrict on the plain form here (a known false positive).
  return std::string("[").append(host).append("]");
}

bool IsIPAddress(std::string_view text) {
  // The longest IPv6 text has 45 characters. A NUL must be refused here because inet_pton stops at
  // it and would judge only the bytes before it.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return false;
  const std::string host(text);
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool IsHostField(std::string_view text) {
  auto [split, err] = SplitHostPort(text);
  if (err || split.Host.empty() || split.Host.size() > 255) return false;
  if (text.front() == '[') return split.Host.find(':') != std::string::npos && IsIPAddress(split.Host);
  for (char c : split.Host) {
    const bool nameByte = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
    if (!nameByte) return false;
  }
  return true;
}

bool IsLoopbackHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool IsLoopbackAddress(std::string_view ip) {
  if (ip.empty() || ip.size() > 45 || ip.find('\0') != std::string_view::npos) return false;
  const std::string text(ip);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace zelvoh::http
