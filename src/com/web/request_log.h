#pragma once
// Who a request speaks for, and the request log lines: one line per request for the
// handlers that ask for it, and the debug logging of every request that passes the
// filter of the process settings.
#include <string>
#include <string_view>

#include "com/accounts/member.h"
#include "com/core/token.h"

namespace zelvoh::http {
class Request;
}

namespace zelvoh::com {

// The member a token payload names, or the placeholder member when the registry
// does not hold it.
com::Member MemberOfPayload(const TokenPayload& payload);

// The request carries a member token that opens.
bool RequestIsConnected(http::Request& r);

// The parts every request line shares.
struct RequestLineParts {
  std::string clientAddress;
  TokenPayload payload;  // "NoUID" ids without a valid token
  com::Member member;    // the placeholder member when unknown
  std::string fullUrl;   // FullHostFrom + the request URL as received
};
RequestLineParts ReadRequestLineParts(http::Request& r);

// title client email gid mid -> method url
void LogRequest(http::Request& r, std::string_view title);
// client email gid mid -> method url, when the debug logging is on and its filter passes.
void LogRequestIfNecessary(http::Request& r);

}  // namespace zelvoh::com
