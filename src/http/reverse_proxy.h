#pragma once
// A reverse proxy to one host: the request goes on with its method, path (joined to
// the target's), query, headers and body; the answer comes back piece by piece as it
// arrives, so an event stream reaches the client event by event.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/url.h"

namespace zelvoh::http {

class ReverseProxy {
 public:
  explicit ReverseProxy(Url target);
  // Parses the target address ("https://host:port/base").
  static Result<std::shared_ptr<ReverseProxy>> New(std::string_view target);

  // Header values appended to every forwarded request, after the request's own.
  Headers ExtraHeaders;
  // Whole-exchange bound for the upstream call; zero: none (event streams last).
  std::chrono::milliseconds Timeout{0};
  // Bounds on reaching the upstream and on waiting for its status line (504 then);
  // once the answer has begun it lasts as long as the client stays.
  std::chrono::milliseconds ConnectTimeout{10000};
  std::chrono::milliseconds HeadTimeout{120000};

  const Url& Target() const { return target_; }
  // Forwards one request and relays the answer; 502 with an empty body when the
  // target cannot be reached (logged as "http: proxy error: ...").
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // The upstream URL of a request: target path and request path joined by one "/",
  // queries joined by "&".
  std::string UpstreamUrl(const Request& r) const;

 private:
  // The request that goes on: method, URL, headers (hop-by-hop ones removed).
  ClientRequest upstreamRequest(const Request& r) const;
  // For writers that cannot hand the answer over (in-memory ones): the call waits.
  void serveWaiting(ResponseWriter& w, Request& r, ClientRequest out, bool hasBody) const;

  Url target_;
  // Split once: the address text before the path ("scheme://host:port"), the target's
  // own path, and the origin the server's loops send to.
  std::string prefix_;
  std::string targetPath_;
  std::shared_ptr<const UpstreamOrigin> origin_;
};

}  // namespace zelvoh::http
