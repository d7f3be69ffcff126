#pragma once
// Member tokens: the lower-case hexadecimal text of a TokenPayload's JSON sealed with the
// shared durable key set. Any program of the deployment holding that key set opens them.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "com/core/clock.h"
#include "com/core/coder.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/times.h"

namespace zelvoh::http {
class Request;
}

namespace zelvoh::com {

using Token = std::string;

struct TokenPayload {
  com::Gid Gid;
  com::Mid Mid;
  std::string Ts;  // issue time: whole Unix seconds in decimal

  // Ts read as Unix seconds, in the local zone (the epoch when Ts is not a number).
  ZonedTime CreationTime() const;
  // "2006-01-02 15:04:05" of CreationTime.
  std::string CreationTimeString() const;
  bool operator==(const TokenPayload&) const = default;
};

// The void payload: ids "NoUID", empty Ts.
inline const TokenPayload NoTokenPayload{NoUID, NoUID, ""};

ZELVOH_JSON_RECORD(TokenPayload)

// The payload of a token for the member issued at the clock's time.
TokenPayload NewTokenPayload(const GidMid& gidMid, const Clock& clock = RealClock());

// A payload sealed as a token, or the step that failed: writing its JSON or sealing it.
struct SealedToken {
  com::Token Token;
  Error EncodingError;
  Error EncryptionError;
};
SealedToken SealToken(const TokenPayload& payload);

// A token for the member, issued at the clock's time; empty when sealing fails.
Token NewToken(const GidMid& gidMid, const Clock& clock = RealClock());

// What a request tells of its token: the first "Authorization" value (when the header
// is present), the form value "token" and the cookie "zelvo-token".
class TokenCarrier {
 public:
  virtual ~TokenCarrier() = default;
  virtual bool HasAuthorization() const = 0;
  virtual std::string Authorization() const = 0;
  virtual std::string FormToken() = 0;
  virtual bool HasCookie() const = 0;
  virtual std::string Cookie() const = 0;
};

// The token text of the request: the "Authorization" header, else the form value
// "token" when longer than 8 characters, else the cookie "zelvo-token"; a leading
// "Bearer " removed. Empty when there is none. Reading the form may consume the body.
Token TokenStringFrom(TokenCarrier& carrier);
Token TokenStringFrom(http::Request& r);

// Opens one token with one key set into payload.
Error DecodeTokenPayloadFromToken(const Coder& coder, std::string_view token, TokenPayload& payload);
// One attempt with one key set on the request's token.
Result<Token> decodeTokenPayloadFromRequest(const Coder& coder, TokenCarrier& carrier, TokenPayload& payload);

// Takes the request's token and opens it with the shared durable, durable, current and
// previous key sets in that order; the error of the last attempt when none opens it.
Result<Token> DecodeToken(TokenCarrier& carrier, TokenPayload& payload);
Result<Token> DecodeToken(http::Request& r, TokenPayload& payload);
// DecodeToken on the request's head alone: the form value "token" is looked for in the
// query only, and the body is never read.
Result<Token> DecodeHeadToken(const http::Request& r, TokenPayload& payload);

// Opens a token into a fresh payload with the same four key sets.
Result<TokenPayload> TokenPayloadOf(std::string_view token);

// A request path or URL fit for a log line: every run of 64 hexadecimal characters or more
// (what a token is made of), wherever it stands in the path or the query and whether its
// characters are written plain or as "%xx" escapes, and every "token" query value become
// "<token>", so a bearer token carried in a route never reaches the logs, whole or in part.
std::string TokensHidden(std::string_view pathOrUrl);

}  // namespace zelvoh::com
