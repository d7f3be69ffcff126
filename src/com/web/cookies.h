#pragma once
// The one place that writes "Set-Cookie": every cookie of the program gets the same
// attributes (path "/", the origin's host as domain, HTTP only, same-site lax, an
// absolute expiry, secure unless the origin is local). Also the token cookie's
// lifetime and the reader of cookies that hold hexadecimal JSON.
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/sec.h"
#include "com/core/token.h"
#include "http/cookie.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace zelvoh::com {

struct Member;

inline constexpr std::string_view TokenCookieName = "zelvo-token";
inline constexpr std::string_view LocaleCookieName = "locale";

// A cookie with the program's attributes, expiring at now + lifetime.
http::Cookie NewCookie(const http::Request& r, std::string_view name, std::string_view value,
                       std::chrono::nanoseconds lifetime, const Clock& clock = RealClock());
// Builds the cookie above and adds it to the answer.
void SetCookieValue(http::ResponseWriter& w, const http::Request& r, std::string_view name, std::string_view value,
                    std::chrono::nanoseconds lifetime, const Clock& clock = RealClock());
// Appends one "Set-Cookie" header; an unwritable cookie is only logged. Call it as
// com::SetCookie: argument lookup also finds http::SetCookie, which does not log.
void SetCookie(http::ResponseWriter& w, const http::Cookie& cookie);
// "Name:... Value:... Path:... Domain:... Expires:... RawExpires:... MaxAge:... Secure:...
// HttpOnly:... SameSite:<number> Raw:... Unparsed:a,b".
std::string CookieDescription(const http::Cookie& cookie);

// 24 hours for a multi-account admin whose key is not reset automatically, else 365 days.
std::chrono::nanoseconds TokenCookieLifetime(const Member& member);

// Renews the token cookie of an ageing token: when the request carries the cookie
// "zelvo-token" and the payload was issued more than maxAge ago, a new token for the
// payload's member is set with that member's cookie lifetime. A member the registry no
// longer holds gets nothing (its token could never open). Changes only the answer.
void ResetTokenCookieIfNecessary(http::ResponseWriter& w, const http::Request& r, std::chrono::nanoseconds maxAge,
                                 const TokenPayload& payload, const Clock& clock = RealClock());
// The same for the token of the request's context.
void ResetCookieIfNecessary(http::ResponseWriter& w, const http::Request& r, std::chrono::nanoseconds maxAge,
                            const Sec& sec, const Clock& clock = RealClock());

// The named cookie's value, read as hexadecimal, parsed as JSON.
Result<nlohmann::ordered_json> JsonEncodedCookieValue(const http::Request& r, std::string_view name);

// Reads the named cookie's hexadecimal JSON into target. Returns the first failure:
// missing cookie, bad hexadecimal, JSON that does not fit (target then partly filled).
template <typename T>
Error PlaceJsonEncodedCookieValueIn(const http::Request& r, std::string_view name, T& target) {
  auto [value, err] = JsonEncodedCookieValue(r, name);
  if (err) return err;
  try {
    value.get_to(target);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  return {};
}

}  // namespace zelvoh::com
