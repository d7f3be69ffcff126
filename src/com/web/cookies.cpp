/*
 * Builds cookies with one set of attributes, adds them to the response and replaces token cookies
 * that have grown old. SetCookieValue passes what NewCookie builds to SetCookie, and the renewal
 * path ends in the same call, so its cookies get the same attributes. Reading a JSON cookie is a
 * separate path that touches only the request. No state is kept between calls, and the current
 * time comes from the clock passed in.
 */
#include "com/web/cookies.h"

#include <ctime>

#include <fmt/format.h>

#include "com/accounts/member.h"
#include "com/core/encoding.h"
#include "com/core/log.h"
#include "com/core/times.h"
#include "com/web/request_helpers.h"
#include "com/web/request_log.h"
#include "com/core/json_parse.h"

namespace zelvoh::com {
namespace {

std::string utcText(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The struct counts years from 1900 and months from 0, so 126 and 0 print as 2026-01. Fractions
  // of a second are dropped.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

http::Cookie NewCookie(const http::Request& r, std::string_view name, std::string_view value,
                       std::chrono::nanoseconds lifetime, const Clock& clock) {
  std::string host = OriginHost(OriginFrom(r));
  http::Cookie cookie;
  cookie.Name = std::string(name);
  cookie.Value = std::string(value);
  // g++ 12 warns -Wrestrict on the plain form here (a known false positive).
  cookie.Path.assign(1, '/');
  cookie.Domain = host;
  // The cast is needed because the system clock may tick more coarsely than nanoseconds. A
  // negative lifetime gives an expiry in the past, which makes browsers delete the cookie.
  cookie.Expires = clock.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime);
  // Browsers do not send a Secure cookie over plain HTTP to ordinary hosts, so a local origin goes
  // without it.
  cookie.Secure = !OriginIsLocal(host);
  cookie.HttpOnly = true;
  cookie.SameSite = http::SameSiteMode::Lax;
  return cookie;
}

void SetCookieValue(http::ResponseWriter& w, const http::Request& r, std::string_view name, std::string_view value,
                    std::chrono::nanoseconds lifetime, const Clock& clock) {
  com::SetCookie(w, NewCookie(r, name, value, lifetime, clock));
}

void SetCookie(http::ResponseWriter& w, const http::Cookie& cookie) {
  if (!http::SetCookie(w, cookie)) LogJoined("Cookie creation did fail: ", CookieDescription(cookie));
}

std::string CookieDescription(const http::Cookie& c) {
  std::string unparsed;
  for (const auto& part : c.Unparsed) {
    if (!unparsed.empty()) unparsed += ",";
    unparsed += part;
  }
  // A cookie without an expiry is shown with this fixed date, so the field is never blank.
  std::string expires = c.Expires ? utcText(*c.Expires) : "0001-01-01 00:00:00 +0000 UTC";
  return fmt::format(
      "Name:{} Value:{} Path:{} Domain:{} Expires:{} RawExpires:{} MaxAge:{} Secure:{} HttpOnly:{} SameSite:{} "
      "Raw:{} Unparsed:{}",
      c.Name, c.Value, c.Path, c.Domain, expires, c.RawExpires, c.MaxAge, c.Secure, c.HttpOnly,
      static_cast<int>(c.SameSite), c.Raw, unparsed);
}

std::chrono::nanoseconds TokenCookieLifetime(const Member& member) {
  if (member.Permissions.Contains("multiAccountAdmin") && member.DontResetTheKeyAutomatically) {
    return std::chrono::hours(24);
  }
  return std::chrono::hours(24 * 365);
}

// maxAge should be shorter than the cookie's lifetime: once the browser has dropped the cookie,
// the first check returns and nothing is renewed.
void ResetTokenCookieIfNecessary(http::ResponseWriter& w, const http::Request& r, std::chrono::nanoseconds maxAge,
                                 const TokenPayload& payload, const Clock& clock) {
  if (auto [cookie, err] = r.CookieNamed(TokenCookieName); err) return;
  TimePoint issued = UnixTimeFromString(payload.Ts).Instant;
  // An age of exactly maxAge still counts as fresh: with 24 hours, a token issued 24 hours ago is
  // kept and one issued 25 hours ago is replaced.
  if (clock.Now() - issued <= maxAge) return;
  com::Member member = MemberOfPayload(payload);
  if (IsNoUID(member.Mid) || IsNoUID(member.Gid)) return;
  Token token = NewToken(GidMid{member.Gid, member.Mid}, clock);
  if (token.empty()) return;
  SetCookieValue(w, r, TokenCookieName, token, TokenCookieLifetime(member), clock);
  Log("Resetting the cookie \"", TokenCookieName, "\"for: ", member.Gid + "-" + member.Mid);
}

void ResetCookieIfNecessary(http::ResponseWriter& w, const http::Request& r, std::chrono::nanoseconds maxAge,
                            const Sec& sec, const Clock& clock) {
  ResetTokenCookieIfNecessary(w, r, maxAge, sec.Payload, clock);
}

// Hexadecimal keeps the quotes and commas of JSON out of the cookie value: "7b7d" decodes to "{}".
// The first step that fails returns its error with a null value.
Result<nlohmann::ordered_json> JsonEncodedCookieValue(const http::Request& r, std::string_view name) {
  auto [cookie, err] = r.CookieNamed(name);
  if (err) return {nullptr, err};
  auto [bytes, hexErr] = HexDecode(cookie.Value);
  if (hexErr) return {nullptr, hexErr};
  auto [value, jsonErr] = ParseJson(bytes);
  if (jsonErr) return {nullptr, jsonErr};
  return {std::move(value), Error()};
}

}  // namespace zelvoh::com
