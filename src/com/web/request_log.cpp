/*
 * Turns a request's token into a member and writes the log lines about the request.
 * ReadRequestLineParts gathers the parts, and both logging functions print them, the conditional
 * one only when the process settings select the request.
 */
#include "com/web/request_log.h"

#include "com/accounts/account_storage.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/web/request_helpers.h"
#include "http/request.h"

namespace zelvoh::com {

com::Member MemberOfPayload(const TokenPayload& payload) {
  auto [member, err] = SharedAccountStorage().GetMember(GidMid{payload.Gid, payload.Mid});
  if (err) return NoBody();
  return member;
}

bool RequestIsConnected(http::Request& r) {
  TokenPayload payload = NoTokenPayload;
  auto [token, err] = DecodeToken(r, payload);
  return !err;
}

RequestLineParts ReadRequestLineParts(http::Request& r) {
  RequestLineParts parts;
  parts.clientAddress = ClientAddress(r.RemoteAddr);
  parts.payload = NoTokenPayload;
  // Reset on failure, so that nothing a failed decode left in the payload reaches the member
  // lookup or the log line.
  if (auto [token, err] = DecodeToken(r, parts.payload); err) parts.payload = NoTokenPayload;
  parts.member = MemberOfPayload(parts.payload);
  parts.fullUrl = FullHostFrom(r) + TokensHidden(r.RequestUri);
  return parts;
}

void LogRequest(http::Request& r, std::string_view title) {
  auto p = ReadRequestLineParts(r);
  Log(title, p.clientAddress, p.member.Email.String(), p.payload.Gid, p.payload.Mid, "->", r.Method, p.fullUrl);
}

void LogRequestIfNecessary(http::Request& r) {
  if (!Params.LogAnyRequest) return;
  auto p = ReadRequestLineParts(r);
  // The address "*.*.*.*" hands the choice to the member id, where NoUID selects every request;
  // with another address the member setting is not read.
  bool selected = Params.LogAnyRequestIP == "*.*.*.*"
                      ? p.member.Mid == Params.LogAnyRequestMid || Params.LogAnyRequestMid == NoUID
                      : p.clientAddress == Params.LogAnyRequestIP;
  if (!selected) return;
  Log(p.clientAddress, p.member.Email.String(), p.payload.Gid, p.payload.Mid, "->", r.Method, p.fullUrl);
}

}  // namespace zelvoh::com
