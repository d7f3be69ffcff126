#pragma once
// The one reading of "host[:port]" texts: Host headers, remote addresses, origins
// without their scheme and listening hosts. IPv6 literals are written in brackets
// when a port may follow ("[::1]:8972"); a text with several colons and no brackets
// is a bare IPv6 address without a port.
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvoh::http {

struct HostPort {
  std::string Host;  // without the brackets of an IPv6 literal
  std::string Port;  // decimal digits; empty when the text names none
};

// Splits the text. The error tells a malformed text: a "[" without its "]", something
// other than ":port" after the "]", or a port that is empty, not decimal or above
// 65535. Host is filled even then (the text before the port separator, or the whole
// text for an unclosed bracket), so callers that only want a host can ignore the error.
Result<HostPort> SplitHostPort(std::string_view text);

// The host of a text that may carry a port, brackets removed.
std::string HostOf(std::string_view text);

// The host as it stands in a URL or a Host header: an IPv6 literal in brackets.
std::string BracketedHost(std::string_view host);

// An IPv4 address in dotted decimal or an IPv6 address, without brackets or port.
bool IsIPAddress(std::string_view text);

// A Host field as a client may send it: a host name (letters, digits, "-", "_" and
// "."), an IPv4 address or a bracketed IPv6 address, each with an optional port.
// Anything else (blanks, quotes, "$", "/", a bare IPv6 address) is not a host.
bool IsHostField(std::string_view text);

// "localhost", "127.0.0.1" or "::1".
bool IsLoopbackHost(std::string_view host);

// An IP address of this machine's loopback interface: 127.0.0.0/8, "::1", or an IPv4
// loopback address mapped into IPv6. Names are not addresses: "localhost" is false.
bool IsLoopbackAddress(std::string_view ip);

}  // namespace zelvoh::http
