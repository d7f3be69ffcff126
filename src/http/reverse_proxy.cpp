#include "http/reverse_proxy.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "http/client.h"
#include "http/host_port.h"
#include "http/log.h"
#include "http/upstream.h"

namespace zelvoh::http {
namespace {

const char* kHopHeaders[] = {"Connection",          "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                             "Proxy-Authorization", "Te",               "Trailer",    "Transfer-Encoding",
                             "Upgrade"};

void removeHopHeaders(Headers& h) {
  // Fields named by "Connection" are hop-by-hop too. Its values are joined first (most
  // often one short one): the fields they name go from the list read here.
  std::string named;
  for (const auto& [key, value] : h.Fields()) {
    if (!EqualFold(key, "Connection")) continue;
    if (!named.empty()) named += ',';
    named += value;
  }
  if (!named.empty()) {
    const std::string& value = named;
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

// Appends the two paths joined by one "/".
void appendJoinedPaths(std::string& out, std::string_view a, std::string_view b) {
  bool aSlash = !a.empty() && a.back() == '/';
  bool bSlash = !b.empty() && b.front() == '/';
  out += a;
  if (aSlash && bSlash) {
    b.remove_prefix(1);
  } else if (!aSlash && !bSlash) {
    out += '/';
  }
  out += b;
}

}  // namespace

ReverseProxy::ReverseProxy(Url target)
    : target_(std::move(target)),
      prefix_(target_.Scheme + "://" + target_.Host),
      targetPath_(target_.RawPath.empty() ? EscapePath(target_.Path) : target_.RawPath),
      origin_(UpstreamOriginOf(prefix_)) {}

Result<std::shared_ptr<ReverseProxy>> ReverseProxy::New(std::string_view target) {
  auto [url, err] = ParseUrl(target);
  if (err) return {nullptr, err};
  return {std::make_shared<ReverseProxy>(std::move(url)), {}};
}

std::string ReverseProxy::UpstreamUrl(const Request& r) const {
  std::string escaped;
  std::string_view requestPath = r.RawPath;
  if (requestPath.empty()) {
    escaped = EscapePath(r.Path);
    requestPath = escaped;
  }
  std::string out;
  out.reserve(prefix_.size() + targetPath_.size() + requestPath.size() + target_.RawQuery.size() +
              r.RawQuery.size() + 3);
  out += prefix_;
  appendJoinedPaths(out, targetPath_, requestPath);
  if (!target_.RawQuery.empty() || !r.RawQuery.empty()) {
    out += '?';
    out += target_.RawQuery;
    if (!target_.RawQuery.empty() && !r.RawQuery.empty()) out += '&';
    out += r.RawQuery;
  }
  return out;
}

ClientRequest ReverseProxy::upstreamRequest(const Request& r) const {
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
  out.OmitHeaders.reserve(2);
  for (const char* name : {"Accept", "User-Agent"}) {
    if (!r.Header.Has(name)) out.OmitHeaders.push_back(name);
  }
  return out;
}

namespace {

// Bytes queued for a slow client before the upstream is paused, and the most a
// stream may hold before the client is given up.
constexpr size_t kProxyHighWater = 256 << 10;
constexpr size_t kProxyMaxQueued = 8 << 20;
constexpr size_t kProxyBodyPiece = 64 << 10;

// What a forwarded exchange keeps while it runs: the client's stream (which keeps the
// request), the upstream call, and the buffer the client's body is read into.
struct forwarding : std::enable_shared_from_this<forwarding> {
  std::shared_ptr<ResponseStream> stream;
  std::weak_ptr<AsyncCall> call;
  Request* request = nullptr;
  std::vector<char> buffer;
  bool headSent = false;
};

}  // namespace

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) const {
  ClientRequest out = upstreamRequest(r);
  // A body held whole (read before, as a form's token is) goes on as much as one still to come.
  const auto bodySize = r.BodySize();
  bool hasBody = bodySize ? *bodySize > 0 : !r.BodyConsumed();
  auto stream = w.Detach(kProxyMaxQueued);
  if (!stream) return serveWaiting(w, r, std::move(out), hasBody);
  // The body goes on a piece at a time and is never held: the bound on what a request
  // may hold does not apply to it (a bound a route set itself does).
  if (r.BodyLimit() == kDefaultBodyLimit) r.SetBodyLimit(uint64_t(INT64_MAX));

  auto kept = std::make_shared<forwarding>();
  kept->stream = stream;
  kept->request = &r;
  // The exchange keeps the state as long as it may call back; the callbacks point at it.
  forwarding* state = kept.get();
  AsyncRequest up;
  up.Method = out.Method;
  up.Url = std::move(out.Url);
  if (origin_) {
    up.Origin = origin_;
    up.PathAt = prefix_.size();
  }
  up.Header = std::move(out.Header);
  up.OmitHeaders = std::move(out.OmitHeaders);
  up.ConnectTimeout = ConnectTimeout;
  up.HeadTimeout = HeadTimeout;
  up.PathAsIs = true;
  up.HasBody = hasBody;
  up.BodyLength = r.ContentLength;
  // The client's body is read as the upstream takes it, a piece at a time.
  up.NeedBody = [state](const std::shared_ptr<AsyncCall>& call) {
    if (state->buffer.empty()) state->buffer.resize(kProxyBodyPiece);
    std::weak_ptr<AsyncCall> weak = call;
    // The read may end after the exchange: it keeps the state itself.
    state->request->ReadBodyAsync(state->buffer.data(), state->buffer.size(),
                                  [state = state->shared_from_this(), weak](Result<size_t> got) {
      auto call = weak.lock();
      if (!call) return;
      auto [n, err] = got;
      if (err) return call->ProvideBody("", err);
      call->ProvideBody(std::string(state->buffer.data(), n));
    });
  };
  up.OnHead = [state](int status, Headers& header) {
    bool lengthKnown = header.Has("Content-Length");
    removeHopHeaders(header);
    state->stream->SetHead(status, std::move(header));
    state->headSent = true;
    // An answer of unknown length (an event stream) shows its head at once; another
    // one sends it with its first bytes.
    if (!lengthKnown) state->stream->Send("");
  };
  up.OnData = [state](std::string_view data) {
    if (!state->stream->Send(data)) return;
    if (state->stream->Queued() > kProxyHighWater) {
      // The client is slower than the upstream: stop reading until it catches up.
      if (auto call = state->call.lock()) {
        call->PauseReceive();
        state->stream->OnDrained([weak = state->call] {
          if (auto c = weak.lock()) c->ResumeReceive();
        });
      }
    }
  };
  up.OnDone = [state](const Error& err, bool timedOut) {
    if (!err) return state->stream->Close(true);
    if (!state->headSent) {
      if (!state->stream->Ended()) Logf("http: proxy error: {}", err.Text());
      state->stream->SetHead(timedOut ? 504 : 502, Headers());
      return state->stream->Close(true);
    }
    // Part of the answer went out: the client must not take it for a whole one.
    state->stream->Close(false);
  };
  up.Keep = kept;  // this one stays until the call is noted: it may end on another thread at once
  auto call = StartAsync(std::move(up));
  state->call = call;
  // A client that leaves ends the upstream call.
  stream->OnClose([call] { call->Cancel(); });
}

void ReverseProxy::serveWaiting(ResponseWriter& w, Request& r, ClientRequest out, bool hasBody) const {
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
