/*
 * Writes cookies as "Set-Cookie" values, reads them from "Cookie" headers, and formats and parses
 * HTTP dates. Writing and reading share their byte rules: a name must be a token, and a value is
 * printable ASCII without quote, semicolon or backslash. A breach in a value is treated
 * differently, though: writing drops the bad bytes, while reading drops the whole pair. Failures
 * show as an empty string, a missing cookie or an empty optional.
 */
#include "http/cookie.h"

#include <cstring>
#include <ctime>

#include "http/log.h"

namespace zelvoh::http {
namespace {

bool tokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool cookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string sanitizeValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (cookieValueByte(c)) out.push_back(char(c));
  }
  // Blanks and commas are kept, but only within quotes: a b;c becomes "a bc", quotes included.
  // Quotes inside the value were dropped above, so none can close the added pair early.
  // ParseCookies takes the pair off again.
  if (out.find(' ') != std::string::npos || out.find(',') != std::string::npos) return "\"" + out + "\"";
  return out;
}

std::string sanitizePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    // Without semicolons and line breaks a path cannot begin another attribute or header line:
    // "/a;b" gives "/ab".
    if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(char(c));
  }
  return out;
}

bool validDomain(std::string_view d) {
  if (!d.empty() && d.front() == '.') d.remove_prefix(1);
  // Checked after one leading dot is gone, so "." fails as empty. The back() and front() calls
  // below rely on at least one byte being left.
  if (d.empty() || d.size() > 255) return false;
  bool allDigitsOrDots = true;
  for (unsigned char c : d) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
    if (!std::isdigit(c) && c != '.') allDigitsOrDots = false;
  }
  (void)allDigitsOrDots;
  return d.back() != '.' && d.front() != '-';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Indexed by tm_wday and tm_mon, which count from Sunday and January as 0, so the order is fixed.
// Unlike strftime names, these do not change with the locale.
const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

bool ValidHeaderToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

std::string HttpDate(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // The date is written as GMT, so the fields must be UTC. gmtime_r fills the caller's tm, where
  // gmtime would use a buffer shared between threads.
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  std::string s(text);
  std::tm tm{};
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // A failed attempt may leave some fields filled in, so each format starts from a cleared tm.
    tm = std::tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    // The format must use up the whole text; anything left over rejects it. timegm reads the
    // fields as UTC, where mktime would apply the local time zone.
    if (end && *end == '\0') return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

std::string Cookie::String() const {
  if (!ValidHeaderToken(Name)) return "";
  std::string out = Name + "=" + sanitizeValue(Value);
  if (!Path.empty()) out += "; Path=" + sanitizePath(Path);
  if (!Domain.empty()) {
    if (validDomain(Domain)) {
      out += "; Domain=" + (Domain.front() == '.' ? Domain.substr(1) : Domain);
    } else {
      // A bad domain costs only its attribute; the cookie is still written, whereas a bad name
      // gives no cookie at all.
      Logf("net/http: invalid Cookie.Domain \"{}\"; dropping domain attribute", Domain);
    }
  }
  if (Expires) out += "; Expires=" + HttpDate(*Expires);
  if (MaxAge > 0) {
    out += "; Max-Age=" + std::to_string(MaxAge);
  } else if (MaxAge < 0) {
    out += "; Max-Age=0";
  }
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  switch (SameSite) {
    case SameSiteMode::Lax: out += "; SameSite=Lax"; break;
    case SameSiteMode::Strict: out += "; SameSite=Strict"; break;
    case SameSiteMode::None: out += "; SameSite=None"; break;
    default: break;
  }
  return out;
}

std::vector<Cookie> ParseCookies(const std::vector<std::string>& headerValues) {
  std::vector<Cookie> out;
  for (const auto& line : headerValues) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trim(rest.substr(0, semi));
      // The npos case needs its own branch: npos + 1 wraps to 0, so `rest` would never shrink and
      // the loop would not end.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      // The first "=" divides the pair, so "k=a=b" has the value "a=b". Without one the whole part
      // is the name and the value is empty.
      size_t eq = part.find('=');
      std::string_view name = trim(part.substr(0, eq));
      std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(part.substr(eq + 1));
      if (!ValidHeaderToken(name)) continue;
      // The size test keeps a lone quote from being taken as both ends, which would make size() -
      // 2 wrap. Such a value then fails the byte check.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      bool valid = true;
      for (unsigned char c : value) {
        if (!cookieValueByte(c) && c != ' ' && c != ',') valid = false;
      }
      // Only this pair is skipped; later ones are still read. Repeated names are all kept, in the
      // order they arrived.
      if (!valid) continue;
      Cookie c;
      c.Name = std::string(name);
      c.Value = std::string(value);
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace zelvoh::http
