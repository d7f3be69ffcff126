// Exchanges without a thread each: a couple of forwarding loops, each one thread with
// one multi handle, run every upstream exchange of the process. A loop keeps its
// connections to a host open between exchanges, so forwarding under load reuses a
// handful of connections instead of opening one per request.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http/client.h"
#include "http/tls_trust.h"
#include "http/upstream.h"

namespace zelvoh::http {
namespace {

constexpr int kLoops = 2;
constexpr long kKeptConnections = 1024;

class forwardLoop;


class transfer : public AsyncCall, public std::enable_shared_from_this<transfer> {
 public:
  transfer(forwardLoop* loop, AsyncRequest request) : loop_(loop), req(std::move(request)) {}

  void ProvideBody(std::string data, Error err) override;
  void PauseReceive() override;
  void ResumeReceive() override;
  void Cancel() override;

  forwardLoop* loop_;
  AsyncRequest req;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errorText[CURL_ERROR_SIZE] = {0};
  std::chrono::steady_clock::time_point began;
  // The answer (loop thread only).
  int status = 0;
  Headers header;
  bool statusSeen = false;
  bool headDelivered = false;
  // The body going up (loop thread only).
  std::string body;
  size_t bodyAt = 0;
  bool bodyEnded = false;
  bool bodyAsked = false;
  Error bodyErr;
  // Why the exchange was broken off on our side ("" when it was not).
  std::string refusal;
  bool recvPaused = false;
  bool sendPaused = false;
  bool done = false;

  void deliverHead() {
    if (headDelivered) return;
    headDelivered = true;
    if (req.OnHead) req.OnHead(status, header);
  }
  void unpause() {
    if (easy) curl_easy_pause(easy, (recvPaused ? CURLPAUSE_RECV : 0) | (sendPaused ? CURLPAUSE_SEND : 0));
  }
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // An interim answer (100 Continue) is followed by the final one, which replaces it.
    t->header.Clear();
    size_t sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    // The head bound holds until a final status comes: an interim one may be all there is.
    t->statusSeen = t->status >= 200;
    if (t->status == 101) {
      // A switch of protocols was never asked for: the exchange cannot go on.
      t->refusal = "the upstream switched protocols";
      return 0;
    }
    return size * n;
  }
  if (line.empty()) {
    if (t->status >= 200) t->deliverHead();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->header.Add(line.substr(0, colon), value);
  return size * n;
}

size_t onBodyPiece(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  t->deliverHead();
  if (t->req.OnData) t->req.OnData(std::string_view(data, size * n));
  return size * n;
}

size_t onBodyWanted(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  if (t->bodyErr) return CURL_READFUNC_ABORT;
  if (t->bodyAt < t->body.size()) {
    size_t take = std::min(size * n, t->body.size() - t->bodyAt);
    std::memcpy(buffer, t->body.data() + t->bodyAt, take);
    t->bodyAt += take;
    return take;
  }
  if (t->bodyEnded) return 0;
  t->sendPaused = true;
  if (!t->bodyAsked) {
    t->bodyAsked = true;
    if (t->req.NeedBody) t->req.NeedBody(t->shared_from_this());
  }
  return CURL_READFUNC_PAUSE;
}

class forwardLoop {
 public:
  forwardLoop() : multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  void Post(std::function<void()> command) {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

  void Add(const std::shared_ptr<transfer>& t) {
    CURL* e = takeEasy();
    if (!e) return end(t, CURLE_OUT_OF_MEMORY);
    t->easy = e;
    auto& r = t->req;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText);
    curl_easy_setopt(e, CURLOPT_URL, r.Url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    TrustAddedCas(e);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyPiece);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (r.ConnectTimeout.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(r.ConnectTimeout.count()));
    if (r.Timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(r.Timeout.count()));
    if (r.PathAsIs) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    for (const auto& [name, value] : r.Header.Fields()) {
      // "Name;" sends a header with an empty value; "Name:" would remove it.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t->headers = curl_slist_append(t->headers, line.c_str());
    }
    if (!r.Header.Has("Expect")) t->headers = curl_slist_append(t->headers, "Expect:");
    for (const auto& name : r.OmitHeaders) t->headers = curl_slist_append(t->headers, (name + ":").c_str());
    if (r.HasBody) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, onBodyWanted);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      if (r.BodyLength >= 0) curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(r.BodyLength));
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.Method.c_str());
    } else if (r.Method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.Method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      if (!r.Header.Has("Content-Type")) t->headers = curl_slist_append(t->headers, "Content-Type:");
      if (r.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.Method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    t->began = std::chrono::steady_clock::now();
    live_[e] = t;
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) end(t, CURLE_FAILED_INIT);
  }

  // Ends a transfer: with its result, or (cancelled) without a word to its owner.
  void end(const std::shared_ptr<transfer>& t, CURLcode code, bool cancelled = false, bool headTimedOut = false) {
    if (t->done) return;
    t->done = true;
    Error err;
    bool timedOut = headTimedOut || code == CURLE_OPERATION_TIMEDOUT;
    if (code == CURLE_OK && !headTimedOut) {
      t->deliverHead();
    } else {
      std::string why = !t->refusal.empty() ? t->refusal
                        : t->bodyErr       ? t->bodyErr.Text()
                                           : (t->errorText[0] ? t->errorText : curl_easy_strerror(code));
      if (headTimedOut) why = "timeout awaiting response headers";
      err = Errorf("{} \"{}\": {}", MethodTitle(t->req.Method), t->req.Url, why);
    }
    if (t->easy) {
      curl_multi_remove_handle(multi_, t->easy);
      live_.erase(t->easy);
      giveEasy(t->easy);
      t->easy = nullptr;
    }
    curl_slist_free_all(t->headers);
    t->headers = nullptr;
    auto onDone = std::move(t->req.OnDone);
    auto keep = std::move(t->req.Keep);
    // The owner's callbacks hold what it keeps alive for the exchange: let it go.
    t->req.NeedBody = nullptr;
    t->req.OnHead = nullptr;
    t->req.OnData = nullptr;
    if (!cancelled && onDone) onDone(err, timedOut);
  }

 private:
  CURL* takeEasy() {
    if (free_.empty()) return curl_easy_init();
    CURL* e = free_.back();
    free_.pop_back();
    return e;
  }
  void giveEasy(CURL* e) {
    curl_easy_reset(e);
    if (free_.size() < 256) {
      free_.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
  }

  void run() {
    for (;;) {
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(mu_);
        todo.swap(commands_);
      }
      for (auto& command : todo) command();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = live_.find(msg->easy_handle);
        if (it == live_.end()) continue;
        auto t = it->second;
        end(t, msg->data.result);
      }
      // A status line that does not come in time ends the wait (the answer is a 504).
      int waitMs = 1000;
      auto now = std::chrono::steady_clock::now();
      std::vector<std::shared_ptr<transfer>> late;
      for (const auto& [easy, t] : live_) {
        if (t->statusSeen || t->req.HeadTimeout.count() == 0) continue;
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(t->began + t->req.HeadTimeout - now);
        if (remaining.count() <= 0) {
          late.push_back(t);
        } else {
          waitMs = std::min<int>(waitMs, int(remaining.count()) + 1);
        }
      }
      for (auto& t : late) end(t, CURLE_OK, false, true);
      if (!late.empty()) continue;
      curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    }
  }

  CURLM* multi_;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> commands_;
  std::unordered_map<CURL*, std::shared_ptr<transfer>> live_;
  std::vector<CURL*> free_;
};

void transfer::ProvideBody(std::string data, Error err) {
  loop_->Post([self = shared_from_this(), data = std::move(data), err]() mutable {
    self->bodyAsked = false;
    if (self->done) return;
    if (err) {
      self->bodyErr = err;
    } else if (data.empty()) {
      self->bodyEnded = true;
    } else {
      self->body = std::move(data);
      self->bodyAt = 0;
    }
    self->sendPaused = false;
    self->unpause();
  });
}

void transfer::PauseReceive() {
  // Called from the loop's own callbacks.
  recvPaused = true;
  unpause();
}

void transfer::ResumeReceive() {
  loop_->Post([self = shared_from_this()] {
    if (self->done || !self->recvPaused) return;
    self->recvPaused = false;
    self->unpause();
  });
}

void transfer::Cancel() {
  loop_->Post([self = shared_from_this()] { self->loop_->end(self, CURLE_OK, true); });
}

forwardLoop& nextLoop() {
  static std::once_flag once;
  static forwardLoop* loops = nullptr;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // They live as long as the process; their threads never end.
    loops = new forwardLoop[kLoops];
  });
  static std::atomic<unsigned> turn{0};
  return loops[turn++ % kLoops];
}

}  // namespace

std::shared_ptr<AsyncCall> StartAsync(AsyncRequest request) {
  // On a server's I/O thread the exchange stays there; elsewhere a forwarding loop of
  // the client library runs it.
  if (auto call = StartOnThisLoop(request)) return call;
  auto& loop = nextLoop();
  auto t = std::make_shared<transfer>(&loop, std::move(request));
  loop.Post([t, &loop] { loop.Add(t); });
  return t;
}

}  // namespace zelvoh::http
