#include "http/reverse_proxy.h"

#include <algorithm>
#include <atomic>

#include "http/client.h"
#include "http/host_port.h"
#include "http/log.h"

namespace zelvoh::http {
namespace {

const char* kHopHeaders[] = {"Connection",          "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                             "Proxy-Authorization", "Te",               "Trailer",    "Transfer-Encoding",
                             "Upgrade"};

void removeHopHeaders(Headers& h) {
  // Fields named by "Connection" are hop-by-hop too.
  for (const auto& value : h.Values("Connection")) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      std::string name = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      name.erase(0, name.find_first_not_of(" \t"));
      name.erase(name.find_last_not_of(" \t") + 1);
      if (!name.empty()) h.Del(name);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  for (const char* name : kHopHeaders) h.Del(name);
}

std::string joinPaths(const std::string& a, const std::string& b) {
  bool aSlash = !a.empty() && a.back() == '/';
  bool bSlash = !b.empty() && b.front() == '/';
  if (aSlash && bSlash) return a + b.substr(1);
  if (!aSlash && !bSlash) return a + "/" + b;
  return a + b;
}

}  // namespace

ReverseProxy::ReverseProxy(Url target) : target_(std::move(target)) {}

Result<std::shared_ptr<ReverseProxy>> ReverseProxy::New(std::string_view target) {
  auto [url, err] = ParseUrl(target);
  if (err) return {nullptr, err};
  return {std::make_shared<ReverseProxy>(std::move(url)), {}};
}

std::string ReverseProxy::UpstreamUrl(const Request& r) const {
  std::string targetPath = target_.RawPath.empty() ? EscapePath(target_.Path) : target_.RawPath;
  std::string requestPath = r.RawPath.empty() ? EscapePath(r.Path) : r.RawPath;
  std::string out = target_.Scheme + "://" + target_.Host + joinPaths(targetPath, requestPath);
  if (target_.RawQuery.empty() || r.RawQuery.empty()) {
    std::string query = target_.RawQuery + r.RawQuery;
    if (!query.empty()) out += "?" + query;
  } else {
    out += "?" + target_.RawQuery + "&" + r.RawQuery;
  }
  return out;
}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) const {
  ClientRequest out;
  out.Method = r.Method;
  out.Url = UpstreamUrl(r);
  out.FollowRedirects = false;
  out.Timeout = Timeout;
  out.ConnectTimeout = ConnectTimeout;
  out.HeadTimeout = HeadTimeout;
  // The upstream gets the path the request was routed on, not a cleaned one.
  out.PathAsIs = true;
  out.Header = r.Header;
  removeHopHeaders(out.Header);
  for (const auto& [name, value] : ExtraHeaders.Fields()) out.Header.Add(name, value);
  std::string forwardedFor = HostOf(r.RemoteAddr);
  auto prior = r.Header.Values("X-Forwarded-For");
  if (!prior.empty()) {
    std::string joined;
    for (const auto& p : prior) joined += (joined.empty() ? "" : ", ") + p;
    forwardedFor = joined + ", " + forwardedFor;
  }
  out.Header.Set("X-Forwarded-For", forwardedFor);
  // The client's Host goes on; headers the client did not send are not invented.
  if (!r.Host.empty()) out.Header.Set("Host", r.Host);
  // Fields the client library would add by itself stay out when the client did not send them.
  for (const char* name : {"Accept", "User-Agent"}) {
    if (!r.Header.Has(name)) out.OmitHeaders.push_back(name);
  }

  bool hasBody = r.ContentLength > 0 || (r.ContentLength < 0 && !r.BodyConsumed());
  if (hasBody) {
    out.BodyReader = [&r](char* buffer, size_t n) { return r.ReadBody(buffer, n); };
    out.BodyLength = r.ContentLength;
  }

  bool headWritten = false;
  out.OnHead = [&](int status, const Headers& header) {
    Headers copy = header;
    removeHopHeaders(copy);
    for (const auto& [name, value] : copy.Fields()) w.Header().Add(name, value);
    w.WriteHeader(status);
    headWritten = true;
    return !w.Flush();
  };
  out.OnData = [&](std::string_view data) { return !w.Write(data) && !w.Flush(); };
  out.KeepGoing = [&] { return !w.ClientGone(); };

  auto [response, err] = Perform(std::move(out));
  if (err) {
    if (!headWritten) {
      if (!w.ClientGone()) Logf("http: proxy error: {}", err.Text());
      w.WriteHeader(response.TimedOut ? 504 : 502);
      return;
    }
    // Part of the answer went out: the client must not take it for a whole one.
    w.Abort();
  }
}

}  // namespace zelvoh::http
