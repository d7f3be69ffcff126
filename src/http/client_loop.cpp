// Whole exchanges on the calling I/O thread's loop: the answer gathered in memory and
// handed over once, redirects followed, the time-outs of the blocking client kept. The
// helper's own calls to the central service go this way, so that no thread waits on them.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "http/client.h"
#include "http/response_writer.h"
#include "http/upstream.h"

namespace zelvoh::http {
namespace {

constexpr int kLoopRedirects = 10;

// What the loop's client makes as Perform makes it; the rest stays with Perform.
bool loopMakes(const ClientRequest& r) {
  return r.Multipart.empty() && !r.BodyReader && r.DownloadPath.empty() && r.ConnectTo.empty() && r.CaFile.empty() &&
         !r.OnHead && !r.OnData && !r.KeepGoing && !r.FreshConnection;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address a Location field points to from `base`.
std::string resolvedLocation(const std::string& base, std::string_view location) {
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) location.remove_prefix(1);
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.remove_suffix(1);
  std::string loc(location);
  size_t colon = loc.find(':');
  size_t slash = loc.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return loc;  // absolute
  size_t schemeEnd = base.find("://");
  if (schemeEnd == std::string::npos) return loc;
  if (loc.starts_with("//")) return base.substr(0, schemeEnd + 1) + loc;
  size_t pathStart = base.find_first_of("/?#", schemeEnd + 3);
  std::string origin = base.substr(0, pathStart);
  if (loc.starts_with("/")) return origin + loc;
  std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  path.resize(std::min(path.find_first_of("?#"), path.size()));
  if (loc.starts_with("?")) return origin + path + loc;
  return origin + path.substr(0, path.rfind('/') + 1) + loc;
}

struct loopExchange : std::enable_shared_from_this<loopExchange> {
  ClientRequest request;
  std::function<void(Result<Response>)> done;
  std::shared_ptr<CallCanceller> cancel;
  std::string firstOrigin;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  int redirects = 0;
  Response response;
  std::string location;  // where the answer just read sends the request next

  void finish(Error err) {
    response.Timings.Total = elapsed();
    auto callback = std::move(done);
    if (callback) callback({std::move(response), std::move(err)});
  }

  std::chrono::microseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
  }

  Error failure(const std::string& why) {
    return Errorf("{} \"{}\": {}", MethodTitle(request.Method), request.Url, why);
  }

  // One exchange of the chain; false when the loop cannot send this address.
  bool start() {
    AsyncRequest up;
    up.Method = request.Method;
    up.Url = request.Url;
    up.Header = request.Header;
    // The blocking client's one default field, unless the caller set or removed it.
    bool omitAccept = false;
    for (const auto& name : request.OmitHeaders) omitAccept = omitAccept || EqualFold(name, "Accept");
    if (!omitAccept && !up.Header.Has("Accept")) up.Header.Set("Accept", "*/*");
    up.ConnectTimeout = request.ConnectTimeout;
    up.HeadTimeout = request.HeadTimeout;
    if (request.Timeout.count() > 0) {
      auto left = request.Timeout - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed());
      up.Timeout = std::max(left, std::chrono::milliseconds(1));
    }
    up.HasBody = !request.Body.empty();
    up.BodyLength = int64_t(request.Body.size());
    // The loop drops these callbacks before it calls OnDone, whose copy of the exchange
    // keeps it alive until then; nothing here keeps the call, so a loop that ends with
    // the exchange under way frees both.
    if (up.HasBody) {
      up.NeedBody = [this, sent = false](const std::shared_ptr<AsyncCall>& call) mutable {
        call->ProvideBody(sent ? std::string() : request.Body);
        sent = true;
      };
    }
    up.OnHead = [self = this](int status, const Headers& header) {
      self->response.Status = status;
      self->response.Header = header;
      self->response.HeadSeen = true;
      self->response.Timings.StartTransfer = self->elapsed();
      self->location.clear();
      if (self->request.FollowRedirects && isRedirect(status) && header.Has("Location")) {
        self->location = resolvedLocation(self->request.Url, header.Get("Location"));
      }
    };
    up.OnData = [this](std::string_view data) {
      // The body of an answer that sends us on is not the caller's.
      if (location.empty()) response.Body.append(data);
    };
    up.OnDone = [self = shared_from_this()](const Error& err, bool timedOut) {
      if (err) {
        self->response.TimedOut = timedOut;
        return self->finish(err);
      }
      if (self->location.empty()) return self->finish(Error());
      self->follow();
    };
    auto call = StartOnThisLoop(up);
    if (!call) return false;
    if (cancel) cancel->Bind(call);
    return true;
  }

  // The next exchange of a redirect, as the blocking client makes it: a POST moved by
  // 301, 302 or 303 (and any method moved by 303) becomes a GET without body, and the
  // token goes to the first origin only.
  void follow() {
    if (++redirects > kLoopRedirects) {
      return finish(failure("stopped after " + std::to_string(kLoopRedirects) + " redirects"));
    }
    int status = response.Status;
    std::string next = std::move(location);
    location.clear();
    std::string origin = OriginKey(next);
    if (origin.empty()) return finish(failure("unsupported redirect to \"" + next + "\""));
    if ((status == 303 && request.Method != "HEAD") || (request.Method == "POST" && (status == 301 || status == 302))) {
      request.Method = "GET";
      request.Body.clear();
      request.Header.Del("Content-Type");
      request.Header.Del("Content-Length");
    }
    if (!EqualFold(origin, firstOrigin)) {
      // What the caller set for its own host (its token, its cookies, the host name
      // itself) is not handed to another.
      for (const char* own : {"Authorization", "Cookie", "Host"}) request.Header.Del(own);
    }
    request.Url = std::move(next);
    response = Response();
    if (!start()) finish(failure("unsupported address"));
  }
};

}  // namespace

void CallCanceller::Cancel() {
  std::shared_ptr<AsyncCall> call;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    call = call_.lock();
  }
  if (call) call->Cancel();
}

bool CallCanceller::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void CallCanceller::Bind(const std::shared_ptr<AsyncCall>& call) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      call_ = call;
      return;
    }
  }
  call->Cancel();
}

std::shared_ptr<CallCanceller> CancelWhenClientGoes(ResponseWriter& w) {
  auto cancel = std::make_shared<CallCanceller>();
  w.OnClientGone([cancel] { cancel->Cancel(); });
  return cancel;
}

void PerformAsync(ClientRequest request, std::function<void(Result<Response>)> done,
                  std::shared_ptr<CallCanceller> cancel) {
  if (cancel && cancel->Cancelled()) return;
  if (!OnAnIoLoop() || !loopMakes(request)) {
    done(Perform(std::move(request)));
    return;
  }
  auto exchange = std::make_shared<loopExchange>();
  exchange->cancel = std::move(cancel);
  exchange->firstOrigin = OriginKey(request.Url);
  exchange->request = std::move(request);
  exchange->done = std::move(done);
  if (!exchange->start()) exchange->finish(exchange->failure("unsupported address"));
}

}  // namespace zelvoh::http
