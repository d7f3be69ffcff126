#include "com/web/request_helpers.h"

#include <atomic>

#include "com/core/locale.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "http/request.h"
#include "http/url.h"

namespace zelvoh::com {
namespace {

void eraseFirst(std::string& text, std::string_view what) {
  if (auto at = text.find(what); at != std::string::npos) text.erase(at, what.size());
}

// A settings entry may be written as a bare host or as an origin ("http://h:1").
std::string hostOfEntry(std::string entry) {
  eraseFirst(entry, "http://");
  eraseFirst(entry, "https://");
  return OriginHost(entry);
}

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

std::string ClientAddress(std::string_view remoteAddr) {
  if (HasPrefix(remoteAddr, "[")) {
    auto close = remoteAddr.find(']');
    if (close == std::string_view::npos) return std::string(remoteAddr);
    return std::string(remoteAddr.substr(1, close - 1));
  }
  auto colon = remoteAddr.find(':');
  // No port, or a bare IPv6 address (several colons) that has none either.
  if (colon == std::string_view::npos || remoteAddr.find(':', colon + 1) != std::string_view::npos) {
    return std::string(remoteAddr);
  }
  return std::string(remoteAddr.substr(0, colon));
}

std::string FullHostFrom(const http::Request& r) {
  std::string scheme = r.Tls && !HasPrefix(r.Host, "localhost") ? "https" : "http";
  return scheme + "://" + r.Host;
}

std::string LocaleFromRequest(http::Request& r) {
  std::string locale = r.FormValue("locale");
  if (IsValidLocale(locale)) return locale;
  if (auto [cookie, err] = r.CookieNamed("locale"); !err && IsValidLocale(cookie.Value)) return cookie.Value;
  return std::string(DefaultRequestLocale);
}

std::string OriginFrom(const http::Request& r) {
  std::string origin = r.Header.Get("Origin");
  if (origin.empty()) origin = r.Host;
  eraseFirst(origin, "http://");
  eraseFirst(origin, "https://");
  return origin;
}

std::string OriginHost(std::string_view origin) {
  if (HasPrefix(origin, "[")) {
    if (auto close = origin.find(']'); close != std::string_view::npos) {
      return std::string(origin.substr(1, close - 1));
    }
  }
  return std::string(origin.substr(0, origin.find(':')));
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
