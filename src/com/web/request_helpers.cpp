#include "com/web/request_helpers.h"

#include <atomic>

#include "com/core/locale.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/core/utf8.h"
#include "http/host_port.h"
#include "http/request.h"
#include "http/url.h"

namespace zelvoh::com {
namespace {

void eraseFirst(std::string& text, std::string_view what) {
  if (auto at = text.find(what); at != std::string::npos) text.erase(at, what.size());
}

// The first "http://" and then the first "https://" go, wherever they stand.
std::string withoutSchemes(std::string origin) {
  eraseFirst(origin, "http://");
  eraseFirst(origin, "https://");
  return origin;
}

// A settings entry may be written as a bare host or as an origin ("http://h:1").
std::string hostOfEntry(std::string entry) { return OriginHost(withoutSchemes(std::move(entry))); }

std::shared_ptr<const OriginLists> readOriginLists() {
  auto lists = std::make_shared<OriginLists>();
  for (auto& entry : DeploymentSettingList(settings::LocalOrigins)) {
    if (auto host = hostOfEntry(entry); !host.empty()) lists->LocalHosts.push_back(host);
  }
  for (auto& entry : DeploymentSettingList(settings::CertifiedDomains)) {
    if (auto host = hostOfEntry(entry); !host.empty()) lists->CertifiedDomains.push_back(host);
  }
  return lists;
}

std::shared_ptr<const OriginLists>& originListsSlot() {
  static std::shared_ptr<const OriginLists> lists = readOriginLists();
  return lists;
}

}  // namespace

std::string ClientAddress(std::string_view remoteAddr) { return http::HostOf(remoteAddr); }

std::string StoredRequestText(std::string_view text) { return EllipsizeBytes(text, StoredRequestTextLimit); }

std::string FullHostFrom(const http::Request& r) {
  std::string scheme = r.Tls && !HasPrefix(r.Host, "localhost") ? "https" : "http";
  return scheme + "://" + r.Host;
}

std::string LocaleFromRequest(const http::Request& r) {
  // Never from a body: the request context is read before the route's body rule lets
  // the body in, and a refused caller's body is never parsed.
  std::string locale = r.Query().Get("locale");
  if (IsValidLocale(locale)) return locale;
  if (auto [cookie, err] = r.CookieNamed("locale"); !err && IsValidLocale(cookie.Value)) return cookie.Value;
  return std::string(DefaultRequestLocale);
}

std::string OriginFrom(const http::Request& r) {
  std::string origin = r.Header.Get("Origin");
  if (origin.empty()) origin = r.Host;
  return withoutSchemes(std::move(origin));
}

std::string OriginHost(std::string_view origin) { return http::HostOf(origin); }

bool OriginIsDesktop(std::string_view origin) { return origin == "file://" || origin == "app://-"; }

bool OriginHeaderIsLocal(std::string_view header) {
  std::string origin = withoutSchemes(std::string(header));
  if (OriginIsDesktop(origin)) return true;
  // An origin is a scheme, a host and a port: nothing else may hide in it.
  if (origin.find_first_of("/?#@") != std::string::npos) return false;
  return http::IsLoopbackHost(OriginHost(origin)) || OriginIsLocal(origin);
}

bool OriginIsLocal(std::string_view origin) {
  std::string host = OriginHost(origin);
  if (host == "localhost") return true;
  for (const auto& local : CurrentOriginLists()->LocalHosts) {
    if (host == local) return true;
  }
  return false;
}

bool OriginIsCertified(std::string_view origin) {
  std::string host = OriginHost(origin);
  auto last = host.rfind('.');
  if (last == std::string::npos) return false;
  // The last two labels, the first of them possibly empty (".com").
  auto before = last == 0 ? std::string::npos : host.rfind('.', last - 1);
  std::string domain = before == std::string::npos ? host : host.substr(before + 1);
  for (const auto& certified : CurrentOriginLists()->CertifiedDomains) {
    if (domain == certified) return true;
  }
  return false;
}

bool IsActingMethod(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

bool MarkedFromAnotherSite(const http::Request& r) {
  const std::string site = ToLowerAscii(r.Header.Get("Sec-Fetch-Site"));
  return site == "cross-site" || site == "same-site";
}

bool MarkedFromOwnPage(const http::Request& r) {
  return ToLowerAscii(r.Header.Get("Sec-Fetch-Site")) == "same-origin";
}

bool OriginMayUseCredentials(const http::Request& r) {
  if (!r.Header.Has("Origin")) return true;
  const std::string header = r.Header.Get("Origin");
  const std::string_view scheme = r.Tls ? "https://" : "http://";
  if (header.size() > scheme.size() && ToLowerAscii(header.substr(0, scheme.size())) == scheme &&
      ToLowerAscii(header.substr(scheme.size())) == ToLowerAscii(r.Host)) {
    return true;
  }
  const std::string origin = withoutSchemes(header);
  // An origin is a scheme, a host and a port: nothing else may hide in it.
  if (origin.empty() || origin.find_first_of("/?#@") != std::string::npos) return false;
  const std::string host = OriginHost(origin);
  for (const auto& local : CurrentOriginLists()->LocalHosts) {
    if (host == local) return true;
  }
  return OriginIsCertified(origin);
}

bool IsCrossSiteAction(const http::Request& r) {
  if (!IsActingMethod(r.Method)) return false;
  // Marked as sent from another site, a request must name an origin to be let through.
  if (!r.Header.Has("Origin")) return MarkedFromAnotherSite(r);
  if (OriginMayUseCredentials(r)) return false;
  // A foreign origin ("null" included) is enough: browsers without fetch metadata send
  // the Origin alone. The desktop player's own origins stay judged by the mark.
  return MarkedFromAnotherSite(r) || !OriginIsDesktop(withoutSchemes(r.Header.Get("Origin")));
}

std::shared_ptr<const OriginLists> CurrentOriginLists() { return std::atomic_load(&originListsSlot()); }

void ReloadOriginLists() { std::atomic_store(&originListsSlot(), readOriginLists()); }

std::string StripQueryParam(std::string_view url, std::string_view key) {
  auto [parsed, err] = http::ParseUrl(url);
  if (err) return std::string(url);
  auto [values, ignored] = http::ParseQuery(parsed.RawQuery);
  values.Del(std::string(key));
  parsed.RawQuery = values.Encode();
  return parsed.String();
}

}  // namespace zelvoh::com
