#pragma once
// Cookies as sent by browsers ("Cookie") and as set by answers ("Set-Cookie").
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvoh::http {

enum class SameSiteMode { Unset = 0, Default = 1, Lax = 2, Strict = 3, None = 4 };

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::optional<std::chrono::system_clock::time_point> Expires;
  std::string RawExpires;
  // > 0: "Max-Age" in seconds; < 0: delete now ("Max-Age=0"); 0: no attribute.
  int MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = false;
  SameSiteMode SameSite = SameSiteMode::Unset;
  std::string Raw;
  std::vector<std::string> Unparsed;

  // The "Set-Cookie" header value; empty when the name is not a valid token.
  std::string String() const;
};

// The cookies of one or more "Cookie" header values; malformed pairs are skipped.
std::vector<Cookie> ParseCookies(const std::vector<std::string>& headerValues);

bool ValidHeaderToken(std::string_view text);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(std::chrono::system_clock::time_point when);
// Reads the date form above (and the obsolete RFC 850 and asctime forms).
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

}  // namespace zelvoh::http
