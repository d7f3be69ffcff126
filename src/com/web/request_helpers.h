#pragma once
// Small readers of a request: where it was sent, its locale, its origin and how far
// that origin is trusted, and one query parameter's removal from a URL.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvoh::http {
class Request;
}

namespace zelvoh::com {

// The locale every request falls back to.
inline constexpr std::string_view DefaultRequestLocale = "fr_FR";

// The client's address without its port: "10.0.0.7:443" -> "10.0.0.7",
// "[::1]:5000" -> "::1"; a text without a port comes back whole.
std::string ClientAddress(std::string_view remoteAddr);

// The most bytes of a request's description of itself (its user agent, host, locale,
// address) that one record or journal entry keeps: enough for any real client.
inline constexpr size_t StoredRequestTextLimit = 512;
// The text as a record keeps it: whole up to StoredRequestTextLimit bytes, else cut to
// that many with "..." on a character boundary.
std::string StoredRequestText(std::string_view text);

// "https://" + Host for a request over TLS whose Host does not begin with "localhost",
// else "http://" + Host.
std::string FullHostFrom(const http::Request& r);

// The query value "locale" when valid, else the cookie "locale" when valid, else "fr_FR";
// the body is never read.
std::string LocaleFromRequest(const http::Request& r);

// The "Origin" header (the Host when it is empty or absent), with its first "http://"
// and then its first "https://" removed.
std::string OriginFrom(const http::Request& r);

// The host of an origin text: the part before its port, or the bracketed address of
// an IPv6 literal.
std::string OriginHost(std::string_view origin);

// The origin (as OriginFrom gives it) is the desktop player's: "file://" or "app://-".
bool OriginIsDesktop(std::string_view origin);

// An "Origin" header naming a page of this machine: an origin the cross-origin rule
// answers as local or desktop, or a loopback address. The local-only routes accept
// exactly these.
bool OriginHeaderIsLocal(std::string_view header);

// The origin's host is "localhost" or one of the local development hosts.
bool OriginIsLocal(std::string_view origin);
// The origin's host has at least two labels and its last two are a certified domain.
bool OriginIsCertified(std::string_view origin);

// The request acts: any method but GET, HEAD and OPTIONS.
bool IsActingMethod(std::string_view method);

// A browser marks the request as sent by a page of another origin: its "Sec-Fetch-Site"
// is "cross-site" or "same-site" (every port of a host is the same site).
bool MarkedFromAnotherSite(const http::Request& r);
// A browser marks the request as sent by a page of this server's own origin: its
// "Sec-Fetch-Site" is "same-origin" (what the member pages' scripts send).
bool MarkedFromOwnPage(const http::Request& r);

// The request's origin may act with the member's cookie: it is the server's own origin
// (scheme, host and port as the request reached it; a request without "Origin" counts
// as such), or its host is one the deployment lists in LOCAL_ORIGINS, or its domain is a
// CERTIFIED_DOMAINS one. "localhost" on another port is not enough: any local program
// can serve a page there.
bool OriginMayUseCredentials(const http::Request& r);

// A request that acts and either names an origin that may not use credentials (marked
// by the browser or not; the desktop player's "file://" and "app://-" only when marked),
// or is marked by a browser as sent from another site without naming an origin: it must
// neither act with the member's cookie nor sign in.
// Requests of clients that are not browsers, and those with a token in a header, are
// not concerned by the cookie rule (the caller tells which token it used).
bool IsCrossSiteAction(const http::Request& r);

// The deployment's origin lists, read from the settings once; ReloadOriginLists reads
// them again (start-up after the settings changed, tests).
struct OriginLists {
  std::vector<std::string> LocalHosts;        // besides "localhost"
  std::vector<std::string> CertifiedDomains;  // two labels each
};
std::shared_ptr<const OriginLists> CurrentOriginLists();
void ReloadOriginLists();

// The URL with every value of the key removed from its query, the rest of the query
// re-encoded with its keys sorted; a text that does not parse is returned unchanged.
std::string StripQueryParam(std::string_view url, std::string_view key);

}  // namespace zelvoh::com
