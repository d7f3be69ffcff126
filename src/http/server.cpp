#include "http/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http/content_type.h"
#include "http/host_port.h"
#include "http/log.h"
#include "http/response_writer.h"
#include "http/work_pool.h"

namespace zelvoh::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 64 << 10;
constexpr size_t kFlushThreshold = 64 << 10;
constexpr uint64_t kDrainLimit = 256 << 10;
constexpr size_t kBodyBuffer = 64 << 10;
constexpr size_t kIdleBuffer = 1 << 10;
// A body up to this size is read in before its handler runs on the I/O thread; the
// first bytes of a larger one too, before a pool thread takes the rest.
constexpr uint64_t kInlineBody = 1 << 20;
// A body must keep coming at this rate besides the read time-out: a client that sends a
// byte now and then cannot hold a request open for ever.
constexpr uint64_t kMinBodyRate = 16 << 10;  // bytes per second
// What an answer written on an I/O thread may queue for a peer that does not read: the
// thread cannot wait for it, so beyond this the peer is cut off.
constexpr size_t kIoThreadQueueLimit = 64 << 20;

// Set on the threads that run the I/O loop: nothing may wait there.
thread_local bool onIoThread = false;

std::string opensslError() {
  unsigned long code = ERR_get_error();
  if (!code) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// "Date" values change once a second; each thread keeps the last one it made.
const std::string& dateNow() {
  thread_local std::string text;
  thread_local std::time_t made = 0;
  std::time_t now = std::time(nullptr);
  if (now != made) {
    made = now;
    text = HttpDate(std::chrono::system_clock::from_time_t(now));
  }
  return text;
}

// A request body is read by its transfer coding only when "chunked" is its last and only
// coding: with "chunked" not last the body's end is unknown (400, closing), and another
// coding before it cannot be read here (501).
std::string_view transferCodingRefusal(const Headers& header) {
  auto values = header.Values("Transfer-Encoding");
  if (values.empty()) return {};
  std::vector<std::string_view> codings;
  for (const auto& value : values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) codings.push_back(coding);
    }
  }
  if (codings.empty() || !EqualFold(codings.back(), "chunked")) return "400 Bad Request";
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (EqualFold(codings[i], "chunked")) return "400 Bad Request";
  }
  if (codings.size() > 1) return "501 Not Implemented";
  return {};
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// A request target is a path, an absolute URL or "*": anything else ("?a=1", "x/y") has
// no path to route.
bool routableTarget(std::string_view target) {
  if (target == "*" || target.starts_with('/')) return true;
  auto [url, err] = ParseUrl(target);
  return !err && !url.Scheme.empty() && !url.Host.empty();
}

void tuneTlsContext(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
}

// A write to a vanished peer is an error, never a signal (sendfile cannot be told so
// per call), and every descriptor the system allows is usable by connections.
void prepareProcess() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

// Runs an I/O loop until it ends: a fault in a completion handler is logged and the
// loop goes on with the other connections.
void runLoop(net::io_context& io) {
  onIoThread = true;
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      Logf("http: an I/O handler failed: {}", e.what());
    } catch (...) {
      LogLine("http: an I/O handler failed");
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- certificates

Result<Certificate> Certificate::Load(const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return {Certificate{}, Error(opensslError())};
  std::shared_ptr<void> ctx(raw, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
  tuneTlsContext(raw);
  if (SSL_CTX_use_certificate_chain_file(raw, certFile.c_str()) != 1) {
    return {Certificate{}, Errorf("tls: failed to load certificate {}: {}", certFile, opensslError())};
  }
  if (SSL_CTX_use_PrivateKey_file(raw, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return {Certificate{}, Errorf("tls: failed to load private key {}: {}", keyFile, opensslError())};
  }
  if (SSL_CTX_check_private_key(raw) != 1) {
    return {Certificate{}, Errorf("tls: private key does not match public key: {}", opensslError())};
  }
  Certificate c;
  c.context_ = std::move(ctx);
  c.names_ = std::make_shared<std::vector<std::string>>();
  if (X509* x = SSL_CTX_get0_certificate(raw)) {
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
      if (name->type != GEN_DNS) continue;
      const unsigned char* data = ASN1_STRING_get0_data(name->d.dNSName);
      c.names_->emplace_back(reinterpret_cast<const char*>(data), size_t(ASN1_STRING_length(name->d.dNSName)));
    }
    if (sans) GENERAL_NAMES_free(sans);
    char cn[256];
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn) > 0) {
      c.names_->emplace_back(cn);
    }
  }
  return {std::move(c), {}};
}

const std::vector<std::string>& Certificate::Names() const {
  static const std::vector<std::string> none;
  return names_ ? *names_ : none;
}

namespace {

bool nameMatches(const std::string& pattern, std::string_view host) {
  if (EqualFold(pattern, host)) return true;
  if (pattern.rfind("*.", 0) == 0) {
    size_t dot = host.find('.');
    return dot != std::string_view::npos && EqualFold(pattern.substr(1), host.substr(dot));
  }
  return false;
}

struct sniTable {
  std::vector<Certificate> certificates;
};

int chooseCertificate(SSL* ssl, int*, void* arg) {
  auto* table = static_cast<sniTable*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!name || table->certificates.empty()) return SSL_TLSEXT_ERR_OK;
  for (const auto& c : table->certificates) {
    for (const auto& n : c.Names()) {
      if (nameMatches(n, name)) {
        SSL_set_SSL_CTX(ssl, static_cast<SSL_CTX*>(c.Context().get()));
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_OK;  // the first certificate stays
}

}  // namespace

// ---------------------------------------------------------------- server state

class SessionBase;

// Connections keep it while they live, so that a handle kept past the server stays harmless.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  HandlerFunc handler;
  Timeouts timeouts;
  // I/O threads run the connections and, for plain connections whose request is all
  // in, the handler itself: no hand-over between threads for a short route.
  int ioThreads = int(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  tcp::acceptor acceptor{io};
  std::atomic<uint16_t> port{0};
  std::unique_ptr<ssl::context> tlsContext;
  std::unique_ptr<sniTable> sni;
  std::vector<std::thread> threads;
  // Handlers that may wait on a client: those of TLS connections, and those of plain
  // requests whose body is larger than what is read in before the handler runs.
  WorkPool pool{"handler", 4, 4096};
  WorkPool bodyPool{"request body", 4, 16};
  std::mutex handlersMu;
  std::condition_variable handlersCv;
  int pending = 0;

  // Handler calls are counted so that Stop can wait for them; a failure is logged.
  void began() {
    std::lock_guard lock(handlersMu);
    ++pending;
  }
  void ended() {
    std::lock_guard lock(handlersMu);
    if (--pending == 0) handlersCv.notify_all();
  }
  static void guarded(const std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      Logf("http: a handler failed: {}", e.what());
    } catch (...) {
      LogLine("http: a handler failed");
    }
  }

  // Runs a handler call here and now.
  void runCounted(const std::function<void()>& task) {
    began();
    guarded(task);
    ended();
  }

  // False when no thread can take the task.
  bool runPooled(WorkPool& on, std::function<void()> task) {
    began();
    bool posted = on.Post([this, task = std::move(task)] {
      guarded(task);
      ended();
    });
    if (!posted) ended();
    return posted;
  }

  void waitHandlers() {
    std::unique_lock lock(handlersMu);
    handlersCv.wait(lock, [&] { return pending == 0; });
  }

  std::mutex mu;
  std::condition_variable stoppedCv;
  bool stopped = false;
  bool serving = false;
  bool served = false;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;

  // Sessions whose queued bytes an I/O thread is to write. A broker that queues a frame
  // for thousands of streams in a row posts one task per queue, not one per stream;
  // the queues spread the writing over the I/O threads.
  struct flushQueue {
    std::mutex mu;
    std::vector<std::shared_ptr<SessionBase>> sessions;
    bool posted = false;
  };
  static constexpr size_t kFlushQueues = 8;
  std::array<flushQueue, kFlushQueues> flushQueues;
  void flushLater(std::shared_ptr<SessionBase> session);

  void accept();
  void closeAll();
  template <class Stream>
  void start(Stream stream, std::string remote);
};

// ---------------------------------------------------------------- sessions

// What goes out on a connection, in order: bytes, or a range of an open file.
struct outItem {
  std::string bytes;
  int fd = -1;  // owned: closed once sent or dropped
  uint64_t offset = 0;
  uint64_t length = 0;
  size_t sent = 0;  // of bytes
  std::chrono::steady_clock::time_point queuedAt = std::chrono::steady_clock::now();
  SharedBytes shared = nullptr;  // sent instead of bytes when set

  std::string_view data() const { return shared ? std::string_view(*shared) : std::string_view(bytes); }
};

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void Close() = 0;
  // Called from a handler's thread (never an I/O thread): waits for body bytes.
  virtual Result<size_t> ReadBody(char* buffer, size_t size) = 0;
  // Starts a body read; `done` runs on an I/O thread.
  virtual void ReadBodyAsync(char* buffer, size_t size, std::function<void(Result<size_t>)> done) = 0;
  // Queues bytes (and a file range, whose descriptor the session then owns) and
  // returns; false once the connection is closed.
  virtual bool Push(std::string bytes, int fd = -1, uint64_t offset = 0, uint64_t length = 0) = 0;
  // Queues bytes and leaves writing them to an I/O thread: the caller never makes the
  // system call (a broker fanning a batch out to thousands of streams).
  virtual bool PushLater(std::string bytes) = 0;
  // The same for the pieces of one write (bytes or shared bytes), in order.
  virtual bool PushLater(std::vector<outItem> items) = 0;
  // How long the oldest bytes still queued have waited; zero when nothing waits.
  virtual std::chrono::nanoseconds OldestWait() const = 0;
  // Waits until at most `bytes` are queued; an error when the connection failed.
  virtual Error WaitQueued(size_t bytes) = 0;
  virtual size_t Queued() const = 0;
  // Runs `callback` once the queue is empty (at once when it is).
  virtual void OnDrained(std::function<void()> callback) = 0;
  virtual bool CanSendFile() const = 0;
  // The last bytes of an answer; the connection goes on to the next request once they
  // are out (or closes).
  virtual void Finish(std::string data, bool keepAlive) = 0;
  // The status that replaces a handler's answer when the body could not be read
  // whole (408: the client stopped sending it, 400: malformed); 0 otherwise.
  virtual int BodyRefusal() const = 0;
  // Starts watching for the peer to go (while an answer is under way); short answers
  // given at once need no watch.
  virtual void Watch() = 0;
  // Looks at the socket now: true (and the session marked gone) when the peer closed.
  virtual bool Probe() = 0;
  // Writes what PushLater queued (on an I/O thread).
  virtual void FlushLater() = 0;

  bool Gone() const { return gone_.load(); }
  void OnGone(std::function<void()> callback) {
    {
      std::lock_guard lock(goneMu_);
      if (!gone_) {
        goneCallbacks_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

 protected:
  void markGone() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(goneMu_);
      if (gone_) return;
      gone_ = true;
      callbacks.swap(goneCallbacks_);
    }
    for (auto& c : callbacks) c();
  }
  void resetGone() {
    std::lock_guard lock(goneMu_);
    goneCallbacks_.clear();
  }

 private:
  std::atomic<bool> gone_{false};
  std::mutex goneMu_;
  std::vector<std::function<void()>> goneCallbacks_;
};

namespace {

// Above this many queued bytes a handler's Write waits for the peer.
constexpr size_t kWriteHighWater = 4 << 20;

// The body as the connection delivers it, after the part read in before the handler ran.
class connectionBody : public BodySource {
 public:
  explicit connectionBody(std::shared_ptr<SessionBase> session, std::string first = "")
      : session_(std::move(session)), first_(std::move(first)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    if (size_t n = takeFirst(buffer, size)) return {n, {}};
    return session_->ReadBody(buffer, size);
  }
  bool ReadAsync(char* buffer, size_t size, std::function<void(Result<size_t>)> done) override {
    if (size_t n = takeFirst(buffer, size)) {
      done(Result<size_t>{n, {}});
      return true;
    }
    session_->ReadBodyAsync(buffer, size, std::move(done));
    return true;
  }

 private:
  size_t takeFirst(char* buffer, size_t size) {
    size_t n = std::min(size, first_.size() - firstAt_);
    if (n == 0) return 0;
    std::memcpy(buffer, first_.data() + firstAt_, n);
    firstAt_ += n;
    if (firstAt_ == first_.size()) {
      first_ = std::string();
      firstAt_ = 0;
    }
    return n;
  }

  std::shared_ptr<SessionBase> session_;
  std::string first_;
  size_t firstAt_ = 0;
};

class connectionWriter;

// The handle of a detached answer; it keeps the exchange (request and writer) alive.
class streamHandle : public ResponseStream, public std::enable_shared_from_this<streamHandle> {
 public:
  streamHandle(std::shared_ptr<void> exchange, connectionWriter* writer, std::shared_ptr<SessionBase> session,
               size_t maxQueued)
      : exchange_(std::move(exchange)), writer_(writer), session_(std::move(session)), maxQueued_(maxQueued) {}
  ~streamHandle() override { Close(true); }

  void SetHead(int status, const Headers& header) override;
  bool Send(std::string_view data) override;
  bool SendPieces(std::span<const WritePiece> pieces) override;
  size_t Queued() const override { return session_->Queued(); }
  std::chrono::nanoseconds OldestWait() const override { return session_->OldestWait(); }
  void OnDrained(std::function<void()> callback) override { session_->OnDrained(std::move(callback)); }
  void OnClose(std::function<void()> callback) override;
  void Close(bool whole) override;
  bool Ended() const override { return ended_.load(); }

  // The peer went (or the server closed the connection).
  void PeerGone();

 private:
  // Ends the answer (under mu_); the close callbacks stay for PeerGone.
  void endLocked(bool whole);
  void cutOffLocked();

  std::shared_ptr<void> exchange_;
  connectionWriter* writer_;
  std::shared_ptr<SessionBase> session_;
  size_t maxQueued_;
  std::mutex mu_;
  std::atomic<bool> ended_{false};
  std::vector<std::function<void()>> onClose_;
  bool closedByPeer_ = false;
  bool cutOff_ = false;
};

// The writer of one exchange: used by the handler, then (when detached) by its handle.
class connectionWriter : public ResponseWriter {
 public:
  connectionWriter(std::shared_ptr<SessionBase> session, Request& request, bool keepAlive)
      : session_(std::move(session)), request_(request), keepAlive_(keepAlive), head_(request.Method == "HEAD") {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
  }
  Error Write(std::string_view data) override {
    if (failed_) return failed_;
    if (session_->Gone()) return fail(Error("http: client disconnected"));
    WriteHeader(200);
    if (!bodyAllowed(status_)) return Error("http: request method or response status code does not allow body");
    written_ += data.size();
    if (head_) return {};
    pending_.append(data);
    if (pending_.size() >= kFlushThreshold) return send(kWriteHighWater);
    return {};
  }
  Error Flush() override {
    if (failed_) return failed_;
    WriteHeader(200);
    return send(kWriteHighWater);
  }
  bool ClientGone() const override { return session_->Gone() || session_->Probe(); }
  void OnClientGone(std::function<void()> callback) override {
    session_->Watch();
    session_->OnGone(std::move(callback));
  }
  int Status() const override { return status_; }
  uint64_t BytesWritten() const override { return written_; }

  Error WriteFile(int fd, uint64_t offset, uint64_t length) override {
    WriteHeader(200);
    if (head_ || !bodyAllowed(status_)) {
      written_ += length;
      return {};
    }
    // The kernel copies straight from the file when the answer is not chunked; the
    // range goes out after the handler returns, without a thread waiting on it.
    if (session_->CanSendFile() && (headerSent_ || header_.Has("Content-Length"))) {
      std::string out = headerSent_ ? "" : head(false);
      if (!chunked_) {
        out += pending_;
        pending_.clear();
        int own = ::dup(fd);
        if (own < 0) return fail(Errorf("dup: {}", std::strerror(errno)));
        written_ += length;
        if (!session_->Push(std::move(out), own, offset, length)) return fail(Error("http: connection closed"));
        return {};
      }
      if (!out.empty() && !session_->Push(std::move(out))) return fail(Error("http: connection closed"));
    }
    return ResponseWriter::WriteFile(fd, offset, length);
  }

  void Abort() override {
    aborted_ = true;
    failed_ = Error("http: exchange aborted");
  }

  std::shared_ptr<ResponseStream> Detach(size_t maxQueued) override {
    if (stream_.lock() || detached_) return nullptr;
    detached_ = true;
    auto handle = std::make_shared<streamHandle>(exchange(), this, session_, maxQueued);
    stream_ = handle;
    session_->Watch();
    // The handle hears of the peer going; it holds itself only through a weak link.
    session_->OnGone([weak = std::weak_ptr<streamHandle>(handle)] {
      if (auto h = weak.lock()) h->PeerGone();
    });
    return handle;
  }

  std::shared_ptr<void> Park() override {
    if (detached_ || parked_) return nullptr;
    auto kept = exchange();
    if (!kept) return nullptr;
    parked_ = true;
    // A parked request may wait long: watch for its client going meanwhile.
    session_->Watch();
    return std::shared_ptr<void>(static_cast<void*>(this), [this, kept](void*) { Complete(); });
  }

  bool Detached() const { return detached_; }
  bool Parked() const { return parked_; }
  // The exchange is set while the handler runs and dropped after, from the I/O side,
  // while a handle may be ending the answer on another thread.
  void SetExchange(std::shared_ptr<void> exchange) {
    std::lock_guard lock(exchangeMu_);
    exchange_ = std::move(exchange);
  }

  // Whether the whole body was read in before the handler ran.
  void SetBodyInHand(bool inHand) { bodyInHand_ = inHand; }

  // After the handler (or the parked work): a small unread body is drained so that the
  // connection can serve the next request; a large or unknown one is not waited for (the
  // connection closes after the answer), nor one still coming on an I/O thread. Then the
  // rest of the answer goes out. A detached answer is ended by its handle instead.
  void Complete() {
    if (detached_) return;
    auto& req = request_;
    if ((bodyInHand_ || !onIoThread) && !req.BodyConsumed() && req.ContentLength >= 0 &&
        uint64_t(req.ContentLength) <= kDrainLimit) {
      req.SetBodyLimit(req.BodyLimit() + kDrainLimit);
      char sink[16384];
      uint64_t drained = 0;
      while (drained <= kDrainLimit) {
        auto [n, err] = req.ReadBody(sink, sizeof sink);
        if (err || n == 0) break;
        drained += n;
      }
    }
    Finish();
  }

  // For the handle: adds header fields and sets the status, before anything went out.
  void SetHead(int status, const Headers& header) {
    if (headerSent_) return;
    for (const auto& [name, value] : header.Fields()) header_.Add(name, value);
    WriteHeader(status);
  }
  // For the handle: queues a piece (with the header block first) without waiting;
  // an I/O thread writes it.
  Error SendNow(std::string_view data) {
    if (failed_) return failed_;
    WriteHeader(200);
    if (!bodyAllowed(status_)) return {};
    written_ += data.size();
    if (head_) return {};
    pending_.append(data);
    return send(SIZE_MAX, true);
  }
  // The same for the pieces of one write (`total` bytes); shared pieces are queued as
  // they are, the rest joined around them.
  Error SendPiecesNow(std::span<const WritePiece> pieces, size_t total) {
    if (failed_) return failed_;
    WriteHeader(200);
    if (!bodyAllowed(status_)) return {};
    written_ += total;
    if (head_) return {};
    std::string own = headerSent_ ? "" : head(false);
    own += chunked_ ? chunk(pending_) : pending_;
    pending_.clear();
    if (chunked_ && total > 0) own += fmt::format("{:x}\r\n", total);
    std::vector<outItem> items;
    for (const auto& piece : pieces) {
      if (!piece.shared) {
        own.append(piece.own);
        continue;
      }
      if (!own.empty()) items.push_back(outItem{std::exchange(own, {})});
      items.emplace_back().shared = piece.shared;
    }
    if (chunked_ && total > 0) own += "\r\n";
    if (!own.empty()) items.push_back(outItem{std::move(own)});
    if (!session_->PushLater(std::move(items))) return fail(Error("http: connection closed"));
    return {};
  }

  // After the handler returned (or its handle closed): the rest of the answer, and
  // whether the connection goes on.
  void Finish() {
    SetExchange(nullptr);
    if (aborted_) {
      session_->Finish("", false);
      return;
    }
    WriteHeader(200);
    if (int refusal = session_->BodyRefusal(); refusal && !headerSent_) {
      // The body never came whole: whatever the handler made of it, the client learns why.
      header_ = Headers();
      header_.Set("Content-Type", "text/plain; charset=utf-8");
      status_ = refusal;
      pending_ = fmt::format("{} {}", refusal, StatusText(refusal));
      keepAlive_ = false;
    }
    std::string out;
    if (!headerSent_) {
      out = head(true);
      out += pending_;
    } else if (chunked_) {
      out = chunk(pending_);
      out += "0\r\n\r\n";
    } else {
      out = std::move(pending_);
    }
    pending_.clear();
    bool keep = keepAlive_ && !closeDelimited_ && !failed_ && !session_->Gone() &&
                !EqualFold(header_.Get("Connection"), "close") && request_.BodyConsumed();
    session_->Finish(std::move(out), keep);
  }

  // After the handler threw: a 500 unless a status was set, and the connection ends.
  void HandlerFailed() {
    WriteHeader(500);
    keepAlive_ = false;
  }

 private:
  Error fail(Error err) {
    failed_ = err;
    return err;
  }

  static std::string chunk(std::string_view data) {
    if (data.empty()) return "";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out = size;
    out.append(data);
    out += "\r\n";
    return out;
  }

  // The header block; `final` when the whole body is known (pending_).
  std::string head(bool final) {
    headerSent_ = true;
    if (!header_.Has("Content-Type") && bodyAllowed(status_) && !pending_.empty() &&
        !header_.Has("Transfer-Encoding")) {
      header_.Set("Content-Type", DetectContentType(pending_));
    }
    bool hasLength = header_.Has("Content-Length");
    if (!bodyAllowed(status_)) {
      header_.Del("Transfer-Encoding");
      if (status_ != 304) header_.Del("Content-Length");
    } else if (!hasLength) {
      if (final && (!head_ || written_ > 0)) {
        header_.Set("Content-Length", std::to_string(head_ ? written_ : pending_.size()));
      } else if (final && head_) {
        // a HEAD answer with nothing written says nothing of the length
      } else if (request_.ProtoMinor >= 1) {
        chunked_ = true;
        header_.Set("Transfer-Encoding", "chunked");
      } else {
        closeDelimited_ = true;
      }
    }
    bool keep = keepAlive_ && !closeDelimited_;
    std::string out;
    out.reserve(256 + pending_.size());
    out += request_.ProtoMinor >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status_);
    out.push_back(' ');
    out += StatusText(status_);
    out += "\r\n";
    if (!header_.Has("Date")) {
      out += "Date: ";
      out += dateNow();
      out += "\r\n";
    }
    for (const auto& [name, value] : header_.Fields()) {
      // Field values never carry line breaks onto the wire.
      if (value.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n: ") != std::string::npos) continue;
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    if (!keep && request_.ProtoMinor >= 1 && !header_.Has("Connection")) out += "Connection: close\r\n";
    if (keep && request_.ProtoMinor == 0 && !header_.Has("Connection")) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
  }

  // Queues the header block (once) and the pending bytes in one piece; waits while
  // more than `highWater` bytes are queued. `later` leaves the writing to an I/O thread.
  Error send(size_t highWater, bool later = false) {
    std::string out = headerSent_ ? "" : head(false);
    out += chunked_ ? chunk(pending_) : pending_;
    pending_.clear();
    if (out.empty()) return {};
    bool pushed = later ? session_->PushLater(std::move(out)) : session_->Push(std::move(out));
    if (!pushed) return fail(Error("http: connection closed"));
    if (highWater != SIZE_MAX && session_->Queued() > highWater) {
      if (onIoThread) {
        // Waiting here could wait for ever: what drains the queue needs an I/O thread.
        // The bytes stay queued, within a bound.
        if (session_->Queued() <= kIoThreadQueueLimit) return {};
        Abort();
        session_->Close();
        return fail(Error("http: client too slow"));
      }
      if (auto err = session_->WaitQueued(highWater)) return fail(err);
    }
    return {};
  }

  std::shared_ptr<void> exchange() {
    std::lock_guard lock(exchangeMu_);
    return exchange_;
  }

  std::shared_ptr<SessionBase> session_;
  Request& request_;
  bool keepAlive_;
  bool head_;
  Headers header_;
  int status_ = 0;
  uint64_t written_ = 0;
  std::string pending_;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool closeDelimited_ = false;
  bool aborted_ = false;
  bool detached_ = false;
  bool parked_ = false;
  bool bodyInHand_ = false;
  Error failed_;
  std::mutex exchangeMu_;
  std::shared_ptr<void> exchange_;  // until the handler returns: what a handle must keep
  std::weak_ptr<streamHandle> stream_;
};

void streamHandle::SetHead(int status, const Headers& header) {
  std::lock_guard lock(mu_);
  if (!ended_) writer_->SetHead(status, header);
}

bool streamHandle::Send(std::string_view data) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  if (session_->Queued() + data.size() <= maxQueued_) return !writer_->SendNow(data);
  cutOffLocked();
  return false;
}

bool streamHandle::SendPieces(std::span<const WritePiece> pieces) {
  size_t total = 0;
  for (const auto& piece : pieces) total += piece.shared ? piece.shared->size() : piece.own.size();
  std::lock_guard lock(mu_);
  if (ended_) return false;
  if (session_->Queued() + total <= maxQueued_) return !writer_->SendPiecesNow(pieces, total);
  cutOffLocked();
  return false;
}

void streamHandle::cutOffLocked() {
  // A peer that does not keep up is cut off rather than let the queue grow. The
  // connection closes at once (what is queued is dropped); the close callbacks run on
  // an I/O thread when it is gone, never inside this call, whose caller may hold the
  // lock they take.
  cutOff_ = true;
  endLocked(false);
  session_->Close();
}

void streamHandle::OnClose(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    if (!closedByPeer_) {
      if (!ended_ || cutOff_) onClose_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void streamHandle::PeerGone() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (closedByPeer_) return;
    closedByPeer_ = true;
    callbacks.swap(onClose_);
  }
  for (auto& c : callbacks) c();
  Close(false);
}

void streamHandle::Close(bool whole) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  onClose_.clear();
  endLocked(whole);
}

void streamHandle::endLocked(bool whole) {
  if (ended_.exchange(true)) return;
  if (!whole) writer_->Abort();
  writer_->Finish();
  exchange_.reset();
}

template <class Stream>
class session : public SessionBase {
  static constexpr bool kPlain = std::is_same_v<Stream, tcp::socket>;

 public:
  session(std::shared_ptr<Server::Impl> server, Stream stream)
      : server_(std::move(server)), stream_(std::move(stream)), timer_(stream_.get_executor()),
        writeTimer_(stream_.get_executor()) {}

  ~session() override {
    for (auto& item : out_) {
      if (item.fd >= 0) ::close(item.fd);
    }
    std::lock_guard lock(server_->mu);
    server_->sessions.erase(this);
  }

  void Start(std::string remote) {
    remote_ = std::move(remote);
    if constexpr (kPlain) {
      beast::error_code ignored;
      stream_.non_blocking(true, ignored);
    }
    net::dispatch(stream_.get_executor(), [self = shared()] { self->begin(); });
  }

  void Close() override {
    // From an I/O thread (the server closing every connection) the loop still runs.
    if (onIoThread) return net::post(stream_.get_executor(), [self = shared()] { self->shutdown(); });
    later([self = shared()] { self->shutdown(); });
  }

  Result<size_t> ReadBody(char* buffer, size_t size) override {
    std::promise<Result<size_t>> done;
    auto future = done.get_future();
    bool posted = later([self = shared(), buffer, size, &done] {
      self->readBodySome(buffer, size, [&done](Result<size_t> r) { done.set_value(std::move(r)); });
    });
    if (!posted) return {0, Error("http: Server closed")};
    return future.get();
  }

  void ReadBodyAsync(char* buffer, size_t size, std::function<void(Result<size_t>)> done) override {
    auto read = [self = shared(), buffer, size, done](Result<size_t>* refused) mutable {
      if (refused) return done(std::move(*refused));
      self->readBodySome(buffer, size, std::move(done));
    };
    if (!later([read]() mutable { read(nullptr); })) {
      Result<size_t> refused{0, Error("http: Server closed")};
      read(&refused);
    }
  }

  bool CanSendFile() const override { return kPlain; }
  int BodyRefusal() const override { return bodyRefusal_.load(); }

  void Watch() override {
    if (!bodyDone_) return;  // the body read notices a peer that goes
    later([self = shared()] { self->peek(); });
  }

  bool Probe() override {
    if constexpr (kPlain) {
      if (Gone()) return true;
      std::lock_guard lock(ioMu_);
      if (closedForWriters_) return true;
      char byte;
      ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return false;
    } else {
      return Gone();
    }
    markGone();
    return true;
  }

  // ---- output: a queue drained as the peer takes it, from whichever thread adds to
  // it or from the I/O loop when the socket becomes writable again.

  bool Push(std::string bytes, int fd = -1, uint64_t offset = 0, uint64_t length = 0) override {
    std::vector<std::function<void()>> drained;
    {
      std::lock_guard lock(ioMu_);
      if (closedForWriters_ || outFailed_) {
        if (fd >= 0) ::close(fd);
        return false;
      }
      if (!bytes.empty()) {
        queued_ += bytes.size();
        out_.push_back(outItem{std::move(bytes)});
      }
      if (fd >= 0) {
        if (length == 0) {
          ::close(fd);
        } else {
          out_.push_back(outItem{{}, fd, offset, length});
        }
      }
      flushLocked(drained);
    }
    for (auto& d : drained) d();
    return true;
  }

  bool PushLater(std::string bytes) override {
    if constexpr (!kPlain) {
      return Push(std::move(bytes));  // TLS writes are made on the stream's strand anyway
    } else {
      std::vector<outItem> items;
      if (!bytes.empty()) items.push_back(outItem{std::move(bytes)});
      return PushLater(std::move(items));
    }
  }

  bool PushLater(std::vector<outItem> items) override {
    std::vector<std::function<void()>> drained;
    bool flush = false;
    {
      std::lock_guard lock(ioMu_);
      if (closedForWriters_ || outFailed_) return false;
      for (auto& item : items) {
        if (item.data().empty()) continue;
        queued_ += item.data().size();
        out_.push_back(std::move(item));
      }
      if constexpr (!kPlain) {
        flushLocked(drained);  // TLS writes are made on the stream's strand anyway
      } else {
        // One flush pending at a time; a socket that is full is flushed when writable.
        flush = !out_.empty() && !flushPosted_ && !waitingWritable_;
        if (flush) flushPosted_ = true;
      }
    }
    for (auto& d : drained) d();
    if (flush) server_->flushLater(shared_from_this());
    return true;
  }

  void FlushLater() override {
    std::vector<std::function<void()>> drained;
    {
      std::lock_guard lock(ioMu_);
      flushPosted_ = false;
      if (closedForWriters_ || outFailed_) return;
      flushLocked(drained);
    }
    for (auto& d : drained) d();
  }

  std::chrono::nanoseconds OldestWait() const override {
    std::lock_guard lock(ioMu_);
    if (out_.empty()) return {};
    return std::chrono::steady_clock::now() - out_.front().queuedAt;
  }

  Error WaitQueued(size_t bytes) override {
    std::unique_lock lock(ioMu_);
    outCv_.wait(lock, [&] { return queued_ <= bytes || outFailed_ || closedForWriters_; });
    if (outFailed_ || closedForWriters_) return Error("write: connection closed");
    return {};
  }

  size_t Queued() const override {
    std::lock_guard lock(ioMu_);
    return queued_;
  }

  void OnDrained(std::function<void()> callback) override {
    {
      std::lock_guard lock(ioMu_);
      if (!out_.empty() && !outFailed_ && !closedForWriters_) {
        drained_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

  void Finish(std::string data, bool keepAlive) override {
    if (!Push(std::move(data))) {
      // Already closed (maybe by a server that stopped, whose loop runs no more tasks:
      // one posted now would keep the session and the server alive for ever).
      if (!closed_) later([self = shared()] { self->shutdown(); });
      return;
    }
    OnDrained([self = shared(), keepAlive] {
      self->later([self, keepAlive] {
        if (self->closed_) return;
        if (self->outFailed()) return self->shutdown();
        self->responseDone(keepAlive);
      });
    });
  }

 private:
  std::shared_ptr<session> shared() { return std::static_pointer_cast<session>(shared_from_this()); }

  // Runs `task` on the connection's executor, unless the server stopped: its loop may run
  // no more tasks then, and one left queued would keep the session and the server alive
  // for ever. A task not posted is dropped here, outside the lock (it may hold the last
  // reference to the session, whose end takes that lock).
  template <class Task>
  bool later(Task task) {
    {
      std::lock_guard lock(server_->mu);
      if (!server_->stopped) {
        net::post(stream_.get_executor(), std::move(task));
        return true;
      }
    }
    return false;
  }

  tcp::socket& socket() {
    if constexpr (kPlain) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  bool outFailed() {
    std::lock_guard lock(ioMu_);
    return outFailed_ || closedForWriters_;
  }

  // Sends what the socket takes now; arms a wait for the rest. Drained callbacks are
  // handed back to run once the lock is released.
  void flushLocked(std::vector<std::function<void()>>& drained) {
    if constexpr (kPlain) {
      int fd = socket().native_handle();
      while (!out_.empty()) {
        auto& item = out_.front();
        ssize_t n;
        if (item.fd < 0) {
          // The byte pieces at the front go out in one call (a frame and the pieces it
          // shares with other streams, or several frames).
          constexpr size_t kGather = 64;
          iovec parts[kGather];
          size_t count = 0;
          for (auto it = out_.begin(); it != out_.end() && it->fd < 0 && count < kGather; ++it) {
            auto bytes = it->data().substr(it->sent);
            parts[count++] = iovec{const_cast<char*>(bytes.data()), bytes.size()};
          }
          msghdr message{};
          message.msg_iov = parts;
          message.msg_iovlen = count;
          n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            queued_ -= size_t(n);
            for (size_t left = size_t(n); left > 0;) {
              auto& front = out_.front();
              size_t rest = front.data().size() - front.sent;
              if (left < rest) {
                front.sent += left;
                break;
              }
              left -= rest;
              out_.pop_front();
            }
            continue;
          }
        } else {
          off_t off = off_t(item.offset);
          n = ::sendfile(fd, item.fd, &off, size_t(std::min<uint64_t>(item.length, 1 << 30)));
        }
        if (n > 0) {
          item.offset += uint64_t(n);
          item.length -= uint64_t(n);
          if (item.length > 0) continue;
          ::close(item.fd);
          out_.pop_front();
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          awaitWritable();
          return;
        }
        failLocked();
        break;
      }
    } else {
      if (!out_.empty() && !writing_) {
        writing_ = true;
        net::post(stream_.get_executor(), [self = shared()] { self->writeTls(); });
        return;
      }
    }
    if (out_.empty() || outFailed_) {
      writeTimer_.cancel();
      outCv_.notify_all();
      drained.swap(drained_);
    }
  }

  void failLocked() {
    outFailed_ = true;
    for (auto& item : out_) {
      if (item.fd >= 0) ::close(item.fd);
    }
    out_.clear();
    queued_ = 0;
    outCv_.notify_all();
    // Whoever waits on the queue learns of it from the failure; the peer is gone.
    later([self = shared()] {
      self->markGone();
      self->shutdown();
    });
  }

  // A peer that takes nothing for the write time-out is given up.
  void armWriteTimer() {
    auto patience = server_->timeouts.Write;
    if (patience.count() == 0) return;
    writeTimer_.expires_after(patience);
    writeTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = std::static_pointer_cast<session>(weak.lock());
      if (ec || !self) return;
      self->shutdown();
    });
  }

  void awaitWritable() {
    if (waitingWritable_) return;
    waitingWritable_ = true;
    armWriteTimer();
    socket().async_wait(tcp::socket::wait_write, [self = shared()](beast::error_code ec) {
      std::vector<std::function<void()>> drained;
      {
        std::lock_guard lock(self->ioMu_);
        self->waitingWritable_ = false;
        if (self->closedForWriters_) return;
        if (ec) {
          self->failLocked();
        } else {
          self->flushLocked(drained);
        }
      }
      for (auto& d : drained) d();
    });
  }

  // TLS: the queue is written by the stream's own asynchronous writes, on its strand.
  void writeTls() {
    if constexpr (!kPlain) {
      std::string_view data;
      {
        std::lock_guard lock(ioMu_);
        if (out_.empty() || closedForWriters_) {
          writing_ = false;
          return;
        }
        data = out_.front().data();
        armWriteTimer();
      }
      net::async_write(stream_, net::buffer(data.data(), data.size()), [self = shared()](beast::error_code ec, size_t n) {
        std::vector<std::function<void()>> drained;
        {
          std::lock_guard lock(self->ioMu_);
          self->writing_ = false;
          if (ec) {
            self->failLocked();
          } else if (!self->out_.empty()) {
            self->queued_ -= n;
            self->out_.pop_front();
            self->flushLocked(drained);
          }
        }
        for (auto& d : drained) d();
      });
    }
  }

  // What a running deadline bounds: the wait for a request head, or for body bytes.
  enum class waiting { head, body };

  void setDeadline(std::chrono::nanoseconds d, waiting what = waiting::head) {
    std::lock_guard lock(timerMu_);
    ++deadlineGeneration_;
    if (d.count() == 0) {
      timer_.cancel();
      return;
    }
    waiting_ = what;
    timer_.expires_after(d);
    timer_.async_wait([weak = weak_from_this(), generation = deadlineGeneration_](beast::error_code ec) {
      auto self = std::static_pointer_cast<session>(weak.lock());
      if (ec || !self) return;
      {
        std::lock_guard lock(self->timerMu_);
        if (generation != self->deadlineGeneration_) return;
      }
      self->deadlineReached();
    });
  }

  void deadlineReached() {
    if (closed_) return;
    if (waiting_ == waiting::body) {
      // The pending body read ends with an error; the handler's answer becomes a 408.
      bodyRefusal_ = 408;
    } else {
      headTimedOut_ = true;
    }
    // The pending read ends; its completion decides what the client is told.
    std::lock_guard lock(ioMu_);
    beast::error_code ignored;
    if (!closedForWriters_) socket().cancel(ignored);
  }

  // Answers a request that cannot be served with a plain error and closes.
  void refuse(std::string_view status) {
    auto msg = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
        status, status.size(), status));
    setDeadline({});
    if (!Push(std::move(*msg))) return shutdown();
    OnDrained([self = shared()] { self->later([self] { self->shutdown(); }); });
  }

  void begin() {
    if constexpr (kPlain) {
      readHeader();
    } else {
      setDeadline(server_->timeouts.ReadHeader);
      stream_.async_handshake(ssl::stream_base::server, [self = shared()](beast::error_code ec) {
        if (ec) return self->shutdown();
        self->readHeader();
      });
    }
  }

  void readHeader() {
    if (closed_) return;
    // An idle connection keeps no large buffer (one a body was read through); the
    // small one a head needs stays, rather than be made again for every request.
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    bodyDone_ = false;
    bodyFailed_ = false;
    bodyStarted_ = false;
    bodyRefusal_ = 0;
    headTimedOut_ = false;
    auto wait = requests_ > 0 && server_->timeouts.Idle.count() ? server_->timeouts.Idle : server_->timeouts.ReadHeader;
    setDeadline(wait);
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared()](beast::error_code ec, size_t) {
      self->onHeader(ec);
    });
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      if (closed_) return;
      if (headTimedOut_) {
        // Part of a head came and the rest did not: say so before closing; an idle
        // connection simply closes.
        if (buffer_.size() > 0) return refuse("408 Request Timeout");
        return shutdown();
      }
      if (ec != bhttp::error::end_of_stream && ec != net::error::eof && ec != net::error::operation_aborted &&
          buffer_.size() > 0) {
        // A malformed request gets a plain 400 before the connection closes.
        return refuse("400 Bad Request");
      }
      return shutdown();
    }
    setDeadline({});
    ++requests_;
    auto& head = parser_->get();
    auto exchange = std::make_shared<exchangeState>();
    Request& r = exchange->request;
    r.Method = std::string(head.method_string());
    Error targetErr = r.SetTarget(std::string_view(head.target().data(), head.target().size()));
    for (const auto& field : head) {
      r.Header.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                   std::string_view(field.value().data(), field.value().size()));
    }
    // A name or a path that two parts of the program could read differently is refused:
    // two Hosts or Origins, a target without a path, a path that does not decode, a NUL byte in it.
    if (targetErr || !routableTarget(r.RequestUri) || r.Path.find('\0') != std::string::npos ||
        head.count(bhttp::field::host) > 1 ||
        head.count(bhttp::field::origin) > 1) {
      return refuse("400 Bad Request");
    }
    if (auto refusal = transferCodingRefusal(r.Header); !refusal.empty()) return refuse(refusal);
    r.Host = r.Header.Get("Host");
    if (r.Host.empty() && r.RequestUri.find("://") != std::string::npos) {
      auto [url, urlErr] = ParseUrl(r.RequestUri);
      if (!urlErr) {
        r.Host = url.Host;
        r.SetTarget(url.RequestUri());
      }
    }
    r.RemoteAddr = remote_;
    r.Tls = !kPlain;
    r.ProtoMajor = int(head.version() / 10);
    r.ProtoMinor = int(head.version() % 10);
    if (auto length = parser_->content_length()) r.ContentLength = int64_t(*length);
    if (!parser_->chunked() && !parser_->content_length()) r.ContentLength = 0;
    bodyDone_ = parser_->is_done();
    expectContinue_ = r.ProtoMinor >= 1 && EqualFold(r.Header.Get("Expect"), "100-continue") && !bodyDone_;
    r.SetBodySource(bodyDone_ ? nullptr : std::make_unique<connectionBody>(shared()));
    exchange->writer = std::make_unique<connectionWriter>(shared(), r, head.keep_alive());

    if (kPlain && !bodyDone_ && (r.ContentLength < 0 || uint64_t(r.ContentLength) <= kInlineBody)) {
      // A body not declared larger than a bound is read in first, without a thread
      // waiting on it and with memory taken as its bytes arrive; the handler then runs
      // here. A chunked one that turns out larger goes on as a large one: its handler
      // runs on a pool thread and reads the rest.
      return readInto(exchange, std::make_shared<std::string>());
    }
    bool here = kPlain && bodyDone_;
    // A handler on a pool thread may take long: watch for the peer meanwhile.
    if (bodyDone_ && !here) peek();
    dispatch(exchange, here);
  }

  struct exchangeState {
    Request request;
    std::unique_ptr<connectionWriter> writer;
  };

  void readInto(std::shared_ptr<exchangeState> exchange, std::shared_ptr<std::string> body) {
    auto& r = exchange->request;
    if (bodyDone_) {
      r.SetBodySource(StringBody(std::move(*body)));
      return dispatch(exchange, true);
    }
    size_t have = body->size();
    if (have >= kInlineBody) {
      r.SetBodySource(std::make_unique<connectionBody>(shared(), std::move(*body)));
      return dispatch(exchange, false);
    }
    // Room grows with what came: a client that declares much and sends little holds little.
    uint64_t want = std::max<uint64_t>(have, 4096);
    if (r.ContentLength >= 0) want = std::min<uint64_t>(want, uint64_t(r.ContentLength) - std::min<uint64_t>(have, uint64_t(r.ContentLength)));
    want = std::max<uint64_t>(1, std::min<uint64_t>(want, kInlineBody - have));
    body->resize(have + size_t(want));
    readBodySome(body->data() + have, size_t(want), [self = shared(), exchange, body, have](Result<size_t> got) mutable {
      auto [n, err] = got;
      if (err) {
        // The client went, stalled or sent what cannot be read.
        if (int refusal = self->bodyRefusal_.load()) {
          return self->refuse(refusal == 408 ? "408 Request Timeout" : "400 Bad Request");
        }
        return self->shutdown();
      }
      body->resize(have + n);
      self->readInto(exchange, body);
    });
  }

  // Runs the handler: here when its request is all in, else on a pool thread.
  void dispatch(std::shared_ptr<exchangeState> exchange, bool inline_) {
    auto task = [self = shared(), exchange, inline_, handler = &server_->handler] {
      auto& writer = *exchange->writer;
      writer.SetExchange(exchange);
      writer.SetBodyInHand(inline_);
      try {
        (*handler)(writer, exchange->request);
      } catch (const std::exception& e) {
        Logf("http: panic serving {}: {}", exchange->request.RemoteAddr, e.what());
        writer.HandlerFailed();
      } catch (...) {
        Logf("http: panic serving {}", exchange->request.RemoteAddr);
        writer.HandlerFailed();
      }
      // Parked work ends the answer later and may detach it meanwhile: the writer keeps
      // the exchange for that until the answer ends.
      if (writer.Parked()) return;
      if (writer.Detached()) {
        // The handle ends the answer; until then the exchange lives with it.
        writer.SetExchange(nullptr);
        return;
      }
      writer.Complete();
    };
    if (inline_) {
      server_->runCounted(task);
      return;
    }
    if (!server_->runPooled(kPlain ? server_->bodyPool : server_->pool, task)) {
      // No thread to run it: the client may try again later.
      Logf("http: no thread for a request from {}", remote_);
      refuse("503 Service Unavailable");
    }
  }

  template <class Done>
  void readBodySome(char* buffer, size_t size, Done done) {
    if (bodyFailed_) return done(Result<size_t>{0, Error(bodyRefusal_ == 408 ? "read body: timed out" : "read body: failed")});
    if (bodyDone_ || closed_) return done(Result<size_t>{0, closed_ && !bodyDone_ ? Error("http: connection closed") : Error()});
    if (expectContinue_) {
      expectContinue_ = false;
      if (!Push("HTTP/1.1 100 Continue\r\n\r\n")) return done(Result<size_t>{0, Error("read body: connection closed")});
    }
    // Reads go as large as the buffer's room: give it room while a body streams in, as
    // much as is asked for.
    if (buffer_.capacity() < std::min(size, kBodyBuffer)) buffer_.reserve(std::min(size, kBodyBuffer));
    auto& body = parser_->get().body();
    body.data = buffer;
    body.size = size;
    body.more = true;
    if (auto patience = server_->timeouts.Read; patience.count()) {
      // Each wait is bounded, and the whole body too: it must come at a least rate.
      auto now = std::chrono::steady_clock::now();
      if (!bodyStarted_) {
        bodyStarted_ = true;
        bodyDeadline_ = now + patience;
      }
      auto wait = std::min<std::chrono::nanoseconds>(patience, bodyDeadline_ - now);
      setDeadline(std::max<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(1)), waiting::body);
    }
    bhttp::async_read_some(stream_, buffer_, *parser_, [self = shared(), buffer, size, done](beast::error_code ec, size_t) mutable {
      auto& b = self->parser_->get().body();
      size_t got = size - b.size;
      self->bodyDeadline_ += std::chrono::nanoseconds(uint64_t(got) * 1000000000ull / kMinBodyRate);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        self->setDeadline({});
        self->bodyFailed_ = true;
        if (self->bodyRefusal_ == 408) return done(Result<size_t>{0, Error("read body: timed out")});
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
          // The client is still there and sent what cannot be read.
          self->bodyRefusal_ = 400;
          return done(Result<size_t>{0, Errorf("read body: {}", ec.message())});
        }
        self->markGone();
        return done(Result<size_t>{0, Errorf("read body: {}", ec.message())});
      }
      if (self->parser_->is_done()) {
        self->bodyDone_ = true;
        self->setDeadline({});
        self->peek();
      }
      if (got == 0 && !self->bodyDone_) return self->readBodySome(buffer, size, std::move(done));
      done(Result<size_t>{got, {}});
    });
  }

  // While an answer is under way one read stays pending so that a peer that goes away
  // is noticed; bytes that arrive (a pipelined request) wait in the buffer.
  void peek() {
    std::unique_lock lock(stateMu_);
    // Bytes already waiting (a pipelined request) end the watch: the next request is known to come.
    if (peeking_ || closed_ || buffer_.size() > 0) return;
    peeking_ = true;
    lock.unlock();
    stream_.async_read_some(buffer_.prepare(512), [self = shared()](beast::error_code ec, size_t n) {
      std::unique_lock lock(self->stateMu_);
      self->peeking_ = false;
      self->buffer_.commit(n);
      bool responded = self->responded_;
      self->responded_ = false;
      lock.unlock();
      if (ec) {
        self->markGone();
        if (responded || self->headTimedOut_) self->shutdown();
        return;
      }
      if (responded) return self->nextRequest();
      if (n == 0) self->peek();
    });
  }

  void responseDone(bool keepAlive) {
    if (!keepAlive || Gone()) return shutdown();
    {
      std::lock_guard lock(stateMu_);
      if (peeking_) {
        responded_ = true;  // the pending read leads on to the next request
        // An idle connection is bounded too while the watch stays pending.
        setDeadline(server_->timeouts.Idle.count() ? server_->timeouts.Idle : server_->timeouts.ReadHeader);
        return;
      }
    }
    nextRequest();
  }

  void nextRequest() {
    if (Gone()) return shutdown();
    resetGone();
    readHeader();
  }

  void shutdown() {
    if (closed_.exchange(true)) return;
    setDeadline({});
    markGone();
    std::vector<std::function<void()>> drained;
    {
      std::lock_guard lock(ioMu_);
      beast::error_code ignored;
      writeTimer_.cancel();
      socket().shutdown(tcp::socket::shutdown_both, ignored);
      closedForWriters_ = true;
      for (auto& item : out_) {
        if (item.fd >= 0) ::close(item.fd);
      }
      out_.clear();
      queued_ = 0;
      outCv_.notify_all();
      drained.swap(drained_);
      // The descriptor is closed with the session, not here: shutdown may run on one I/O
      // thread while another starts the next read, and closing under a read being started
      // is undefined. Shut both ways, every pending wait or read ends at once and lets go.
    }
    for (auto& d : drained) d();
  }

  std::shared_ptr<Server::Impl> server_;
  Stream stream_;
  net::steady_timer timer_;
  std::mutex timerMu_;
  std::string remote_;
  // Bounded like a head: a trailer line can grow no larger than a header line may
  // (the parser cannot hold a longer field).
  beast::flat_buffer buffer_{kHeaderLimit};
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  uint64_t requests_ = 0;
  uint64_t deadlineGeneration_ = 0;
  waiting waiting_ = waiting::head;
  std::atomic<int> bodyRefusal_{0};
  std::atomic<bool> headTimedOut_{false};
  bool bodyFailed_ = false;
  bool bodyDone_ = false;
  bool bodyStarted_ = false;
  std::chrono::steady_clock::time_point bodyDeadline_{};
  bool expectContinue_ = false;
  std::mutex stateMu_;
  bool peeking_ = false;
  bool responded_ = false;
  std::atomic<bool> closed_{false};
  // The output queue, written from any thread.
  mutable std::mutex ioMu_;
  std::condition_variable outCv_;
  std::deque<outItem> out_;
  size_t queued_ = 0;
  std::vector<std::function<void()>> drained_;
  net::steady_timer writeTimer_;
  bool waitingWritable_ = false;
  bool flushPosted_ = false;
  bool writing_ = false;
  bool outFailed_ = false;
  bool closedForWriters_ = false;
};

std::string remoteText(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "";
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(ep.port());
  return address.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

template <class Stream>
void Server::Impl::start(Stream stream, std::string remote) {
  auto s = std::make_shared<session<Stream>>(shared_from_this(), std::move(stream));
  {
    std::lock_guard lock(mu);
    sessions[s.get()] = s;
  }
  s->Start(std::move(remote));
}

void Server::Impl::accept() {
  // A TLS stream needs its operations in order on one strand; a plain connection is
  // driven from any I/O thread and guards its own state.
  auto executor = tlsContext ? net::any_io_executor(net::make_strand(io)) : net::any_io_executor(io.get_executor());
  acceptor.async_accept(executor, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little and go on accepting.
      auto timer = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(10));
      timer->async_wait([this, timer](beast::error_code) { accept(); });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string remote = remoteText(socket);
    if (tlsContext) {
      start(ssl::stream<tcp::socket>(std::move(socket), *tlsContext), std::move(remote));
    } else {
      start(std::move(socket), std::move(remote));
    }
    accept();
  });
}

void Server::Impl::flushLater(std::shared_ptr<SessionBase> session) {
  auto& queue = flushQueues[std::hash<SessionBase*>{}(session.get()) % kFlushQueues];
  {
    std::lock_guard lock(queue.mu);
    queue.sessions.push_back(std::move(session));
    if (queue.posted) return;
    queue.posted = true;
  }
  net::post(io, [&queue] {
    std::vector<std::shared_ptr<SessionBase>> sessions;
    {
      std::lock_guard lock(queue.mu);
      sessions.swap(queue.sessions);
      queue.posted = false;
    }
    for (auto& s : sessions) s->FlushLater();
  });
}

void Server::Impl::closeAll() {
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    std::lock_guard lock(mu);
    for (auto& [raw, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->Close();
}

// ---------------------------------------------------------------- the server

Server::Server(HandlerFunc handler, Timeouts timeouts) : impl_(std::make_shared<Impl>()) {
  prepareProcess();
  impl_->handler = std::move(handler);
  impl_->timeouts = timeouts;
}

Server::~Server() { Stop(); }

void Server::SetIoThreads(int threads) { impl_->ioThreads = std::max(1, threads); }

uint16_t Server::Port() const { return impl_->port.load(); }

namespace {

Result<tcp::endpoint> resolveListen(std::string_view host, uint16_t port) {
  if (host.empty()) return {tcp::endpoint(tcp::v6(), port), {}};
  std::string h(host);
  h = HostOf(h);
  beast::error_code ec;
  auto address = net::ip::make_address(h, ec);
  if (!ec) return {tcp::endpoint(address, port), {}};
  net::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(h, std::to_string(port), ec);
  if (ec || results.empty()) {
    return {tcp::endpoint{}, Errorf("listen tcp {}:{}: lookup {}: {}", host, port, host, ec ? ec.message() : "no such host")};
  }
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return {entry.endpoint(), {}};
  }
  return {results.begin()->endpoint(), {}};
}

}  // namespace

Error Server::Listen(std::string_view host, uint16_t port) {
  auto [endpoint, err] = resolveListen(host, port);
  if (err) return err;
  auto& acceptor = impl_->acceptor;
  beast::error_code ec;
  std::string where = fmt::format("listen tcp {}:{}", host, port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Errorf("{}: socket: {}", where, ec.message());
  if (endpoint.address().is_v6() && host.empty()) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    return Errorf("{}: bind: {}", where, ec.message());
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return Errorf("{}: listen: {}", where, ec.message());
  }
  impl_->port = acceptor.local_endpoint().port();
  return {};
}

Error Server::ListenTls(std::string_view host, uint16_t port, std::vector<Certificate> certificates) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  tuneTlsContext(raw);
  if (!certificates.empty()) {
    auto* first = static_cast<SSL_CTX*>(certificates.front().Context().get());
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(first, &chain);
    if (SSL_CTX_use_certificate(raw, SSL_CTX_get0_certificate(first)) != 1 ||
        SSL_CTX_use_PrivateKey(raw, SSL_CTX_get0_privatekey(first)) != 1 ||
        (chain && SSL_CTX_set1_chain(raw, chain) != 1)) {
      return Errorf("tls: {}", opensslError());
    }
  }
  impl_->sni = std::make_unique<sniTable>(sniTable{std::move(certificates)});
  SSL_CTX_set_tlsext_servername_callback(raw, chooseCertificate);
  SSL_CTX_set_tlsext_servername_arg(raw, impl_->sni.get());
  impl_->tlsContext = std::move(ctx);
  return Listen(host, port);
}

Error Server::Serve() {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.stopped || impl.served) return Error("http: Server closed");
    if (!impl.acceptor.is_open()) return Error("http: Server has no listener");
    impl.serving = true;
    impl.served = true;
    impl.guard.emplace(impl.io.get_executor());
  }
  net::post(impl.io, [&impl] { impl.accept(); });
  for (int i = 1; i < impl.ioThreads; ++i) {
    try {
      impl.threads.emplace_back([&impl] { runLoop(impl.io); });
    } catch (const std::system_error& e) {
      Logf("http: fewer I/O threads than asked: {}", e.what());
      break;
    }
  }
  runLoop(impl.io);
  for (auto& t : impl.threads) t.join();
  impl.threads.clear();
  impl.pool.Stop();
  impl.bodyPool.Stop();
  std::lock_guard lock(impl.mu);
  impl.serving = false;
  impl.stoppedCv.notify_all();
  return Error("http: Server closed");
}

void Server::Stop() {
  auto& impl = *impl_;
  {
    std::unique_lock lock(impl.mu);
    if (impl.stopped) {
      impl.stoppedCv.wait(lock, [&] { return !impl.serving; });
      return;
    }
    impl.stopped = true;
    if (!impl.serving) {
      beast::error_code ignored;
      impl.acceptor.close(ignored);
      return;
    }
  }
  net::post(impl.io, [&impl] {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    impl.closeAll();
  });
  // Handlers end once their connections are closed; their last writes need the I/O threads.
  impl.waitHandlers();
  net::post(impl.io, [&impl] { impl.closeAll(); });
  {
    std::lock_guard lock(impl.mu);
    impl.guard.reset();
  }
  std::unique_lock lock(impl.mu);
  impl.stoppedCv.wait(lock, [&] { return !impl.serving; });
}

}  // namespace zelvoh::http
