// A client connection from accept to close: its request heads and bodies, the handler
// run for each exchange, and the output queue the writers fill.
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/container/deque.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <cstring>
#include <future>
#include <utility>

#include "http/body_memory.h"
#include "http/host_port.h"
#include "http/response_recorder.h"
#include "http/server_impl.h"
#include "http/server_refusals.h"
#include "http/server_writer.h"

namespace zelvoh::http {

namespace serving {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr size_t kHeaderLimit = 64 << 10;
constexpr size_t kBodyBuffer = 64 << 10;
constexpr size_t kIdleBuffer = 1 << 10;
// A body up to this size is read in before its handler runs on the I/O thread; the
// first bytes of a larger one too, before a pool thread takes the rest.
constexpr uint64_t kInlineBody = kInMemoryBody;
// A spooled body's room above the floor is asked again each time it grows by this much.
constexpr uint64_t kSpoolRoomStep = 1 << 20;
// How often a request waiting for a descriptor asks again, and when one that waited its
// patience out is told to come back.
constexpr auto kTurnPoll = std::chrono::milliseconds(10);
constexpr auto kDescriptorRetry = std::chrono::seconds(2);
// A body must keep coming at this rate besides the read time-out: a client that sends a
// byte now and then cannot hold a request open for ever.
constexpr uint64_t kMinBodyRate = 16 << 10;  // bytes per second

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

// A request target is a path, an absolute URL or "*": anything else ("?a=1", "x/y") has
// no path to route.
bool routableTarget(std::string_view target) {
  if (target == "*" || target.starts_with('/')) return true;
  auto [url, err] = ParseUrl(target);
  return !err && !url.Scheme.empty() && !url.Host.empty();
}

template <class Stream>
class session : public SessionBase {
  static constexpr bool kPlain = std::is_same_v<Stream, tcp::socket>;

 public:
  session(std::shared_ptr<Server::Impl> server, ioLoop& loop, Stream stream)
      : server_(std::move(server)), loop_(loop), stream_(std::move(stream)), timer_(stream_.get_executor()) {
    server_->connectionOpened();
  }

  ~session() override {
    loop_.waitEnds(idle_);
    ReclaimsUnderWay().fetch_sub(reclaims_.exchange(0), std::memory_order_relaxed);
    for (auto& item : out_) {
      if (item.fd >= 0) ::close(item.fd);
    }
    {
      std::lock_guard lock(loop_.mu);
      loop_.sessions.erase(this);
    }
    server_->connectionClosed();
  }

  void Start(std::string remote, std::string local) {
    remote_ = std::move(remote);
    local_ = std::move(local);
    if constexpr (kPlain) {
      beast::error_code ignored;
      stream_.non_blocking(true, ignored);
    }
    // Made on the accepting loop, run on its own: a loop that stopped takes nothing more.
    later([self = shared()] { self->begin(); });
  }

  void Close() override {
    // From an I/O thread (the server closing every connection) the loop still runs.
    if (onIoThread) return net::post(stream_.get_executor(), [self = shared()] { self->shutdown(); });
    later([self = shared()] { self->shutdown(); });
  }

  void Interrupt() override {
    {
      std::lock_guard lock(ioMu_);
      if (!closedForWriters_) ::shutdown(socket().native_handle(), SHUT_RDWR);
    }
    markGone();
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
    // A handler on the connection's own loop starts the watch at once: it runs for this
    // request, and its completion comes from the loop later.
    if (OnOwnLoop()) return peek();
    // The watch belongs to this request: by the time it runs the answer may be done and
    // the connection reading its next request, which it must not disturb.
    later([self = shared(), request = requests_.load()] {
      if (self->requests_.load() == request) self->peek();
    });
  }

  void WatchWaiting() override {
    Watch();
    if constexpr (kPlain) {
      // A handler that waits on this connection's own thread keeps its loop from
      // noticing anything: another loop watches a copy of the descriptor meanwhile,
      // until the handler returns.
      if (!bodyDone_ || !OnOwnLoop() || handlerWatch_) return;
      ioLoop* other = server_->otherLoop(loop_);
      if (!other) return;
      int copy = ::dup(socket().native_handle());
      if (copy < 0) return;
      auto watch = std::make_shared<net::posix::stream_descriptor>(other->io, copy);
      handlerWatch_ = watch;
      handlerWatchLoop_ = other;
      watch->async_wait(net::posix::stream_descriptor::wait_read,
                        [weak = weak_from_this(), watch](beast::error_code ec) {
                          auto self = weak.lock();
                          if (ec || !self) return;
                          // Bytes that wait (a pipelined request) say nothing; an end or an error does.
                          self->Probe();
                        });
    }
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
      if constexpr (kPlain) {
        // Nothing waits before these bytes: they go out now, and only what the socket does
        // not take is queued.
        if (!bytes.empty() && out_.empty() && !waitingWritable_) {
          ssize_t n = ::send(socket().native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) bytes.erase(0, size_t(n));
        }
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
    if (flush) loop_.flushLater(shared_from_this());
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

  const void* Loop() const override { return &loop_; }
  bool OnOwnLoop() const override { return Server::Impl::currentLoop() == &loop_; }
  bool RunOnLoop(std::function<void()> task) override { return later(std::move(task)); }

  void Reclaim(uint64_t round) override {
    // Its descriptor counts as given back from here until the session ends.
    reclaims_.fetch_add(1, std::memory_order_relaxed);
    ReclaimsUnderWay().fetch_add(1, std::memory_order_relaxed);
    bool posted = later([self = shared(), round] {
      if (auto kind = self->loop_.stillGivesWay(self->idle_, round)) return self->giveWay(*kind);
      self->reclaimEnded();  // it progressed meanwhile: a request, or more of its body, came
    });
    if (!posted) reclaimEnded();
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
      // On the connection's own loop a kept connection goes on to its next request here
      // (that calls nobody back); closing it runs the gone callbacks, which may take
      // locks held by whoever finished the answer, so it waits for the loop.
      if (keepAlive && self->OnOwnLoop() && !self->closed_ && !self->Gone() &&
          !self->outFailed()) {
        return self->responseDone(true);
      }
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
      std::lock_guard lock(loop_.mu);
      if (!loop_.stopped) {
        net::post(stream_.get_executor(), std::move(task));
        return true;
      }
    }
    return false;
  }

  // Closes the connection for a client held back at the cap. One kept alive closes, unless
  // its next request is there to read: it is let be, and reads it. A head or a body ends as
  // its time-out would: its pending read ends, and a head part-way or a body is answered 408.
  void giveWay(WaitKind kind) {
    if (kind == WaitKind::KeptAlive) {
      if (bytesWaiting()) return reclaimEnded();
      return shutdown();
    }
    if (kind == WaitKind::Body) {
      bodyRefusal_ = 408;
    } else {
      headTimedOut_ = true;
    }
    std::lock_guard lock(ioMu_);
    beast::error_code ignored;
    if (!closedForWriters_) socket().cancel(ignored);
  }

  // Bytes the peer sent that wait in the socket, not read yet.
  bool bytesWaiting() {
    std::lock_guard lock(ioMu_);
    if (closedForWriters_) return false;
    char byte;
    return ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  // A close that did not happen gives its count back.
  void reclaimEnded() {
    int n = reclaims_.load(std::memory_order_relaxed);
    while (n > 0 && !reclaims_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    if (n > 0) ReclaimsUnderWay().fetch_sub(1, std::memory_order_relaxed);
  }

  // Lets go of the room a head or a body grew beyond what an idle connection keeps.
  void shrinkBuffer() {
    buffer_.shrink_to_fit();
    headHold_.Settle(buffer_.capacity() > kIdleBuffer ? buffer_.capacity() - kIdleBuffer : 0);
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
      // An idle stream (thousands of subscribers wait so) keeps no block of the queue.
      if (out_.empty()) decltype(out_)().swap(out_);
      if (writeTimer_) writeTimer_->cancel();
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
    if (!writeTimer_) writeTimer_ = std::make_unique<net::steady_timer>(stream_.get_executor());
    writeTimer_->expires_after(patience);
    writeTimer_->async_wait([weak = weak_from_this()](beast::error_code ec) {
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

  // The timer is not moved back and forth for each request: a deadline set later than
  // the wait under way is only noted, and that wait, when it ends, waits again for the
  // rest; a cleared deadline lets the wait end with nothing to do. Only an earlier
  // deadline, or a closed connection, moves the timer itself.
  void setDeadline(std::chrono::nanoseconds d, waiting what = waiting::head) {
    std::lock_guard lock(timerMu_);
    if (d.count() == 0) {
      deadlineSet_ = false;
      if (closed_ && timerArmed_) {
        // Nothing may keep a closed connection's loop waiting.
        timerArmed_ = false;
        timer_.cancel();
      }
      return;
    }
    waiting_ = what;
    deadline_ = std::chrono::steady_clock::now() + d;
    deadlineSet_ = true;
    if (timerArmed_ && timerAt_ <= deadline_) return;
    armTimerLocked();
  }

  void armTimerLocked() {
    timerArmed_ = true;
    timerAt_ = deadline_;
    timer_.expires_at(deadline_);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = std::static_pointer_cast<session>(weak.lock());
      // A wait moved or cancelled ends so; the one that replaced it owns the timer.
      if (ec || !self) return;
      {
        std::lock_guard lock(self->timerMu_);
        self->timerArmed_ = false;
        if (!self->deadlineSet_) return;
        if (std::chrono::steady_clock::now() < self->deadline_) return self->armTimerLocked();
        self->deadlineSet_ = false;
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

  // Answers a request that cannot be served with a plain error and closes; with `linger`
  // the rest of a body still coming is read and dropped first, so that the client, still
  // sending, gets the answer rather than a reset.
  void refuse(std::string_view status, bool linger = false, std::string_view fields = {}) {
    auto msg = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {}\r\n{}Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
        status, fields, status.size(), status));
    setDeadline({});
    if (!Push(std::move(*msg))) return shutdown();
    OnDrained([self = shared(), linger] {
      self->later([self, linger] {
        if (linger) return self->closeLingering();
        self->shutdown();
      });
    });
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
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBuffer) shrinkBuffer();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    bodyDone_ = false;
    bodyFailed_ = false;
    bodyStarted_ = false;
    paceBound_ = false;
    bodyRefusal_ = 0;
    headTimedOut_ = false;
    {
      std::lock_guard lock(stateMu_);
      readingHead_ = true;
    }
    // A head already in the buffer (it came while the last answer went out) is read
    // here: the read below would hand it over only on a later turn of the loop. Not from
    // inside such a read, so that pipelined requests answered at once do not nest.
    bool looked = false;
    if (buffer_.size() > 0 && !headAtOnce_ && OnOwnLoop()) {
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec ? ec != bhttp::error::need_more : parser_->is_header_done()) {
        headAtOnce_ = true;
        onHeader(ec);
        headAtOnce_ = false;
        return;
      }
      looked = true;  // what is there is not a whole head: the rest is read
    }
    auto wait = requests_ > 0 && server_->timeouts.Idle.count() ? server_->timeouts.Idle : server_->timeouts.ReadHeader;
    setDeadline(wait);
    // A new connection waits in its head from the start; a kept-alive one once its next
    // head begins to come.
    const bool keptAlive = requests_ > 0 && buffer_.size() == 0;
    loop_.waitBegins(idle_, WaitState{keptAlive ? WaitKind::KeptAlive : WaitKind::Head});
    if (requests_ > 0 && !keptAlive) loop_.headBegins(idle_);  // listed kept alive meanwhile
    // Bytes not looked at yet may hold a whole head: they are parsed first, on a later turn.
    if (buffer_.size() > 0 && !looked) {
      later([self = shared()] { self->headCame({}); });
      return;
    }
    readHeadSome();
  }

  // Parses what the buffer holds of a head: reads on while it is not whole.
  void headCame(beast::error_code ec) {
    buffer_.consume(parser_->put(buffer_.data(), ec));
    // Bytes that came as the head was told to end (its time ran out, or it gave way): a
    // head still part-way ends there; one now whole is read after all.
    if (ec == bhttp::error::need_more) {
      if (headTimedOut_) return onHeader(net::error::operation_aborted);
      return readHeadSome();
    }
    if (headTimedOut_.exchange(false)) reclaimEnded();
    onHeader(ec);
  }

  // Reads more of a head. Its room grows as it arrives, by what the socket may bring at
  // once; beyond the small room every connection keeps it draws on the process's head
  // budget, and a head that finds none left is refused with 503 (it is within the head
  // limit: what is short is the server's room, which the client may find again later).
  void readHeadSome() {
    const size_t size = buffer_.size();
    const size_t free = buffer_.capacity() - size;
    const size_t n = std::min(std::max<size_t>(512, free), kHeaderLimit - std::min(size, kHeaderLimit));
    if (n == 0) return onHeader(bhttp::error::header_limit);
    if (n > free) {
      // As the buffer grows when it must (to twice what it holds, or to what is asked).
      const size_t grown = std::min(kHeaderLimit, std::max(2 * size, size + n));
      if (!headHold_.Cover(grown > kIdleBuffer ? grown - kIdleBuffer : 0)) {
        loop_.waitEnds(idle_);
        LogServerRefusal("no memory left for a request head", remote_);
        return refuse("503 Service Unavailable");
      }
    }
    stream_.async_read_some(buffer_.prepare(n), [self = shared(), size](beast::error_code ec, size_t got) {
      self->buffer_.commit(got);
      if (size == 0 && got > 0 && self->requests_ > 0) self->loop_.headBegins(self->idle_);
      if (ec == net::error::eof) {
        // The peer ended: in the middle of a head, that is a head cut short.
        ec = {};
        if (self->parser_->got_some()) {
          self->parser_->put_eof(ec);
        } else {
          ec = bhttp::error::end_of_stream;
        }
        return self->onHeader(ec);
      }
      if (ec) return self->onHeader(ec);
      self->headCame(ec);
    });
  }

  void onHeader(beast::error_code ec) {
    loop_.waitEnds(idle_);
    {
      std::lock_guard lock(stateMu_);
      readingHead_ = false;
    }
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
    const auto headCame = WaitClock::now();
    pace_ = BodyPace::From(headCame);
    spooledPace_ = BodyPace::From(headCame, kSpooledPaceWindow);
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
    // The Host lands in pages, links and scripts: one that is no host name or address is
    // refused before any handler reads it.
    if (!r.Host.empty() && !IsHostField(r.Host)) return refuse("400 Bad Request");
    r.RemoteAddr = remote_;
    r.LocalAddr = local_;
    r.Tls = !kPlain;
    r.ProtoMajor = int(head.version() / 10);
    r.ProtoMinor = int(head.version() % 10);
    if (auto length = parser_->content_length()) r.ContentLength = int64_t(*length);
    if (!parser_->chunked() && !parser_->content_length()) r.ContentLength = 0;
    bodyDone_ = parser_->is_done();
    expectContinue_ = r.ProtoMinor >= 1 && EqualFold(r.Header.Get("Expect"), "100-continue") && !bodyDone_;
    r.SetBodySource(bodyDone_ ? nullptr : std::make_unique<connectionBody>(shared()));
    exchange->writer.emplace(shared(), r, head.keep_alive());

    // The route's rule is known before a byte of the body is read, and before any gate;
    // whom the body is for too, where the entry tells.
    const BodyRule rule = bodyDone_ ? BodyRule{} : server_->bodyRuleFor(r);
    r.SetBodyLimit(rule.Limit);
    bodyTime_ = rule.Time;
    streamBody_ = rule.Stream;
    exchange->lastSteps = rule.LastSteps;
    // The body is taken in by this loop, bounded at its head: on plain connections, and on
    // any whose entry said whom its body is for.
    const bool atHead = !bodyDone_ && (kPlain || rule.Admission);
    if (atHead && rule.Admit && refusedAtHead(exchange, rule.Admit)) return;
    if (atHead && rule.Admission && handledAtAdmission(exchange, rule.Admission)) return;
    if (atHead && !streamBody_ && r.ContentLength >= 0 &&
        uint64_t(r.ContentLength) > std::max(r.BodyLimit(), kInlineBody)) {
      // Refused whatever it holds: the handler answers at once, its read fails unread.
      r.SetBodySource(FailedBody(BodyTooLarge()));
      return dispatch(exchange, kPlain);
    }
    if (atHead && (!streamBody_ || r.ContentLength < 0 || uint64_t(r.ContentLength) <= kInlineBody)) {
      // A body is read in first, without a thread waiting on it and with memory taken as
      // its bytes arrive: up to a bound in memory, beyond it into a file. The handler then
      // runs. Only a streamed body larger than the bound has its handler run on a pool
      // thread while the rest comes.
      return readInto(exchange, std::make_shared<std::string>());
    }
    bool here = kPlain && bodyDone_;
    // A handler on a pool thread may take long: watch for the peer meanwhile.
    if (bodyDone_ && !here) peek();
    dispatch(exchange, here);
  }

  struct spoolFile {
    explicit spoolFile(int descriptor) : fd(descriptor) {}
    ~spoolFile() {
      if (fd >= 0) ::close(fd);
    }
    bool Append(std::string_view data) {
      while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(size_t(n));
        size += uint64_t(n);
      }
      return true;
    }
    int Release() { return std::exchange(fd, -1); }
    int fd;
    uint64_t size = 0;
    DescriptorHold hold = DescriptorHold::Taken();
  };

  // One allocation per exchange: the request and its writer together, the share of the
  // process's body memory its body holds while the exchange lives, and whom it is for.
  struct exchangeState {
    Request request;
    std::optional<connectionWriter> writer;
    BodyMemoryHold bodyHold;
    DescriptorHold spoolHold;  // the spooled body's file, once the request has it
    std::shared_ptr<BodyAdmission> admission;
    // The file a large admitted body goes into, opened at its head.
    std::shared_ptr<spoolFile> spool;
    bool unadmitted() const { return admission && admission->Holder.empty(); }
    std::function<void(ResponseWriter&, Request&)> lastSteps;  // the entry's, for refusals
  };

  // Refuses a request whose head came as every answer of its entry ends: its last steps
  // log it and give the headers it carries (the cross-origin ones a page of another origin
  // needs to read the refusal), after the server's own `fields`. The body is never read
  // from there.
  void refuse(exchangeState& exchange, std::string_view status, bool linger = false, std::string fields = {}) {
    if (exchange.lastSteps) {
      exchange.request.SetBodySource(FailedBody(Error("http: request refused")));
      ResponseRecorder steps;
      auto run = [&] { exchange.lastSteps(steps, exchange.request); };
      server_->runCounted(run);
      for (const auto& [name, value] : steps.Header().Fields()) {
        // What frames the refusal is the server's own.
        if (EqualFold(name, "Content-Type") || EqualFold(name, "Content-Length") || EqualFold(name, "Connection") ||
            EqualFold(name, "Transfer-Encoding")) {
          continue;
        }
        AppendHeadField(fields, name, value);
      }
    }
    refuse(status, linger, fields);
  }

  // The wait a holder its admission's spool refused for now is told: a second at least.
  static std::chrono::seconds spoolWait(const BodyAdmission& admission) {
    const auto& wait = admission.Spool.Wait;
    return std::max(std::chrono::seconds(1), wait ? wait() : std::chrono::seconds(1));
  }

  // A body its admission's spool refused: a holder that may not take more for now is told
  // when to come back (429), anything else found no room (507).
  void refuseSpool(exchangeState& exchange, std::string_view detail, const Error& err) {
    if (!err.Is(ErrorCause::Busy)) {
      LogServerRefusal("no room for a request body", remote_, &exchange.request, detail);
      return refuse(exchange, "507 Insufficient Storage", true);
    }
    LogServerRefusal("a request body its holder may not bring now", remote_, &exchange.request, detail);
    std::string fields;
    AppendHeadField(fields, "Retry-After", std::to_string(spoolWait(*exchange.admission).count()));
    refuse(exchange, "429 Too Many Requests", true, std::move(fields));
  }

  // A spooled body's file is one more descriptor. At the connections' cap the request
  // waits its turn for one, ahead of new connections (in turns with them), while what
  // stalls or trickles gives way for it; `next` then runs, on this loop. One that waited its
  // patience out is told to come back (503) and drained. Nothing of its body is read
  // meanwhile, and the time it waited is the server's: its pace is moved on by as much,
  // so that it is not the furthest behind the moment it has its file.
  // Only so many of one owner's wait at once: beyond them it is told at once.
  void awaitDescriptor(std::shared_ptr<exchangeState> exchange, std::function<void()> next) {
    if (!DescriptorsAwaited() && RoomForOneMoreDescriptor()) return next();
    const auto& admission = exchange->admission;
    auto turn = std::make_shared<DescriptorTurn>(
        !admission ? std::string() : admission->Payer.empty() ? admission->Holder : admission->Payer);
    if (!turn->Queued()) return refuseWithoutDescriptor(*exchange);
    awaitTurn(std::move(exchange), std::move(turn), WaitClock::now(), std::move(next));
  }

  void refuseWithoutDescriptor(exchangeState& exchange) {
    LogServerRefusal("no descriptor left for a request body", remote_, &exchange.request);
    std::string fields;
    AppendHeadField(fields, "Retry-After", std::to_string(kDescriptorRetry.count()));
    refuse(exchange, "503 Service Unavailable", true, std::move(fields));
  }

  void awaitTurn(std::shared_ptr<exchangeState> exchange, std::shared_ptr<DescriptorTurn> turn,
                 WaitClock::time_point began, std::function<void()> next) {
    if (closed_) return;
    const auto waited = WaitClock::now() - began;
    if (turn->Take()) {
      pace_.paidUntil += waited;
      spooledPace_.paidUntil += waited;
      return next();
    }
    if (waited >= kDescriptorPatience) return refuseWithoutDescriptor(*exchange);
    if (!turnTimer_) turnTimer_ = std::make_unique<net::steady_timer>(stream_.get_executor());
    turnTimer_->expires_after(kTurnPoll);
    turnTimer_->async_wait([self = shared(), exchange = std::move(exchange), turn = std::move(turn), began,
                            next = std::move(next)](beast::error_code ec) mutable {
      if (ec) return;
      self->awaitTurn(std::move(exchange), std::move(turn), began, std::move(next));
    });
  }

  // Bounds the body by whom it is for, at its head: what no gate admitted brings a small
  // body held in the small pool, and nothing more; an admitted member's body is held to
  // the route's limit, draws on its share of memory, and a large one has its file opened
  // as soon as a descriptor is free for it, against the floor of free space and what its
  // admission allows, and is then read in. A body that cannot come is refused at once, and
  // what the client still sends of it is drained. True when the request goes on from here:
  // refused, or waiting for its file.
  bool handledAtAdmission(const std::shared_ptr<exchangeState>& exchange,
                          const std::shared_ptr<BodyAdmission>& admission) {
    auto& r = exchange->request;
    exchange->admission = admission;
    if (admission->Holder.empty()) {
      streamBody_ = false;
      r.SetBodyLimit(std::min(r.BodyLimit(), kUnadmittedBodyLimit));
      if (r.ContentLength >= 0 && uint64_t(r.ContentLength) > r.BodyLimit()) {
        refuse(*exchange, "413 Payload Too Large", true);
        return true;
      }
      exchange->bodyHold = BodyMemoryHold::Unadmitted([weak = weak_from_this()] {
        if (auto self = std::static_pointer_cast<session>(weak.lock())) {
          self->later([self] { self->evicted(); });
        }
      });
      return false;
    }
    // A length past the route's own limit is refused before anything else is asked of it.
    if (!streamBody_ && r.ContentLength >= 0 && uint64_t(r.ContentLength) > r.BodyLimit()) {
      refuse(*exchange, "413 Payload Too Large", true);
      return true;
    }
    exchange->bodyHold = BodyMemoryHold::ForMember(admission->Holder);
    if (streamBody_ || !admission->Spool.Open || r.ContentLength < 0 || uint64_t(r.ContentLength) <= kInlineBody) {
      return false;
    }
    // The body is read in once its file is open.
    awaitDescriptor(exchange, [self = shared(), exchange, admission] {
      if (!self->refusedAtSpoolOpen(exchange, admission)) self->readInto(exchange, std::make_shared<std::string>());
    });
    return true;
  }

  // Opens the file of an admitted body of declared length, at its head; false when it did,
  // true when it refused the body (answered, the body drained).
  bool refusedAtSpoolOpen(const std::shared_ptr<exchangeState>& exchange,
                          const std::shared_ptr<BodyAdmission>& admission) {
    auto& r = exchange->request;
    auto [fd, err] = admission->Spool.Open(r.ContentLength, false);
    if (err && err.Is(ErrorCause::Busy) && admission->Spool.Refused) {
      // Told in the holder's own words, as its other refusals of a write are.
      LogServerRefusal("a request body its holder may not bring now", remote_, &r,
                       fmt::format("{} bytes: {}", r.ContentLength, err.Text()));
      const auto wait = spoolWait(*admission);
      return refusedAtHead(exchange, [&exchange, &admission, wait](ResponseWriter& w, Request& req) {
        if (exchange->lastSteps) exchange->lastSteps(w, req);
        admission->Spool.Refused(w, req, wait);
        return true;
      });
    }
    if (err) {
      refuseSpool(*exchange, fmt::format("{} bytes: {}", r.ContentLength, err.Text()), err);
      return true;
    }
    exchange->spool = std::make_shared<spoolFile>(fd);
    return false;
  }

  // An unadmitted body that waited longest gave way to a newcomer: its read ends, and its
  // client is told to come back.
  void evicted() {
    if (closed_ || bodyDone_) return;
    {
      std::lock_guard lock(stateMu_);
      if (lingering_) return;
    }
    bodyRefusal_ = 503;
    std::lock_guard lock(ioMu_);
    beast::error_code ignored;
    if (!closedForWriters_) socket().cancel(ignored);
  }

  static std::string_view refusalStatus(int refusal) {
    if (refusal == 408) return "408 Request Timeout";
    if (refusal == 503) return "503 Service Unavailable";
    return "400 Bad Request";
  }

  // The route's admission, asked on this loop before a byte of the body is read (it reads
  // none: the body is out of its reach meanwhile). A refused caller's answer goes out at
  // once and the connection closes with the body unread; true then.
  bool refusedAtHead(const std::shared_ptr<exchangeState>& exchange,
                     const std::function<bool(ResponseWriter&, Request&)>& admit) {
    auto& r = exchange->request;
    auto& writer = *exchange->writer;
    r.SetBodySource(FailedBody(Error("http: request body not read yet")));
    writer.SetExchange(exchange);
    writer.SetBodyInHand(false);
    bool refused = false;
    auto check = [&] { refused = admit(writer, r); };
    server_->runCounted(check);
    if (!refused) {
      writer.SetExchange(nullptr);
      r.SetBodySource(std::make_unique<connectionBody>(shared()));
      return false;
    }
    writer.Complete();
    return true;
  }

  void readInto(std::shared_ptr<exchangeState> exchange, std::shared_ptr<std::string> body) {
    auto& r = exchange->request;
    if (bodyDone_) {
      exchange->bodyHold.Settle();
      r.SetBodySource(StringBody(std::move(*body)));
      return dispatch(exchange, kPlain);
    }
    // A body whose file its admission opened at its head goes there from its first byte:
    // it holds no memory meanwhile.
    if (exchange->spool && !streamBody_) return spool(exchange, std::move(*body));
    size_t have = body->size();
    // What no gate admitted never goes past its small bound, in memory; an admitted body is
    // cut at its route's limit when that is smaller than what memory holds.
    const bool unadmitted = exchange->unadmitted();
    uint64_t inMemory = kInlineBody;
    if (unadmitted || (exchange->admission && !streamBody_ && r.BodyLimit() < kInlineBody)) {
      inMemory = r.BodyLimit() + 1;
    }
    if (have >= inMemory) {
      if (unadmitted) return refuse(*exchange, "413 Payload Too Large", true);
      // An admitted body already past its route's limit is refused, never spooled.
      if (exchange->admission && !streamBody_ && have > r.BodyLimit()) {
        return refuse(*exchange, "413 Payload Too Large", true);
      }
      if (!streamBody_) {
        // What came goes into the file now.
        return spool(exchange, std::move(*body));
      }
      r.SetBodySource(std::make_unique<connectionBody>(shared(), std::move(*body)));
      return dispatch(exchange, false);
    }
    // Room grows with what came: a client that declares much and sends little holds little.
    uint64_t want = std::max<uint64_t>(have, 4096);
    if (r.ContentLength >= 0) want = std::min<uint64_t>(want, uint64_t(r.ContentLength) - std::min<uint64_t>(have, uint64_t(r.ContentLength)));
    want = std::max<uint64_t>(1, std::min<uint64_t>(want, inMemory - have));
    auto& hold = exchange->bodyHold;
    if (have + want > hold.Held() && !hold.Grow(have + want - hold.Held())) {
      // Bodies held in memory have taken the room this one may draw on (the process's
      // budget, its member's share, or the small pool). An admitted body that may go to
      // disk goes there now, as a larger one would: a chain's players sending at once on
      // their member's token are all taken.
      if (!unadmitted && !streamBody_ && exchange->admission && exchange->admission->Spool.Open) {
        return spool(exchange, std::move(*body), true);
      }
      // Any other waits for no room, its client may try again.
      LogServerRefusal("no memory left for a request body", remote_, &r);
      return refuse(*exchange, "503 Service Unavailable", true);
    }
    body->resize(have + size_t(want));
    readBodyListed(body->data() + have, size_t(want), [self = shared(), exchange, body, have](Result<size_t> got) mutable {
      auto [n, err] = got;
      if (err) {
        // The client went, stalled, sent what cannot be read, or gave way to another.
        if (int refusal = self->bodyRefusal_.load()) return self->refuse(*exchange, refusalStatus(refusal), refusal == 408);
        return self->shutdown();
      }
      body->resize(have + n);
      if (n > 0) exchange->bodyHold.Progressed();
      self->readInto(exchange, body);
    });
  }

  // A body larger than what is held in memory goes on into a file as it arrives, on this
  // loop: no thread waits on the client. Its handler runs once the body is whole, or at
  // once when it grows past its limit (its read then fails as too large). An admitted
  // body goes into the file its admission gave, and stops at the floor of free space.
  void spool(std::shared_ptr<exchangeState> exchange, std::string first, bool spill = false) {
    if (std::shared_ptr<spoolFile> file = std::move(exchange->spool)) return spoolInto(exchange, std::move(file), first);
    auto held = std::make_shared<std::string>(std::move(first));
    awaitDescriptor(exchange, [self = shared(), exchange, held, spill] { self->openSpool(exchange, *held, spill); });
  }

  // Once a descriptor is free for it: its admission's file, or one of the server's folder.
  void openSpool(const std::shared_ptr<exchangeState>& exchange, std::string_view first, bool spill) {
    std::shared_ptr<spoolFile> file;
    if (exchange->admission && exchange->admission->Spool.Open) {
      auto [fd, err] = exchange->admission->Spool.Open(exchange->request.ContentLength, spill);
      if (err) return refuseSpool(*exchange, err.Text(), err);
      file = std::make_shared<spoolFile>(fd);
    }
    if (!file) {
      int fd = openSpoolFile(server_->spoolFolder);
      if (fd < 0) {
        LogServerRefusal("no room for a request body", remote_, &exchange->request, std::strerror(errno));
        return refuse(*exchange, "503 Service Unavailable");
      }
      file = std::make_shared<spoolFile>(fd);
    }
    spoolInto(exchange, std::move(file), first);
  }

  void spoolInto(const std::shared_ptr<exchangeState>& exchange, std::shared_ptr<spoolFile> file,
                 std::string_view first) {
    // What it held in memory goes into the file: it holds none from here.
    exchange->bodyHold.Release();
    if (!spoolAppend(*exchange, *file, first)) return;
    // From here the body holds room on disk: one that trickles ends, whether or not the
    // connections are at their cap.
    paceBound_ = true;
    spoolMore(exchange, std::move(file), std::make_shared<std::vector<char>>(kBodyBuffer));
  }

  // Appends what came; the admission's room is asked again each time the file passes
  // another step. False when it refused, having answered.
  bool spoolAppend(exchangeState& exchange, spoolFile& file, std::string_view data) {
    const auto& room = exchange.admission ? exchange.admission->Spool.Room : nullptr;
    if (room && (file.size + data.size()) / kSpoolRoomStep != file.size / kSpoolRoomStep) {
      if (Error err = room(kSpoolRoomStep)) {
        refuseSpool(exchange, err.Text(), err);
        return false;
      }
    }
    if (!file.Append(data)) {
      LogServerRefusal("no room for a request body", remote_, &exchange.request, std::strerror(errno));
      refuse(exchange, "503 Service Unavailable");
      return false;
    }
    return true;
  }

  // A file no one else can open, gone once closed: nothing is left behind whatever ends
  // the request (a name is made and removed at once where the folder's file system
  // cannot make an unnamed one).
  static int openSpoolFile(const std::string& configured) {
    std::string folder = configured;
    if (folder.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      folder = tmp && *tmp ? tmp : "/tmp";
    }
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string pattern = folder + "/body-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
    return fd;
  }

  void spoolMore(std::shared_ptr<exchangeState> exchange, std::shared_ptr<spoolFile> file,
                 std::shared_ptr<std::vector<char>> chunk) {
    auto& r = exchange->request;
    if (bodyDone_ || file->size > r.BodyLimit()) {
      const bool whole = bodyDone_;
      const uint64_t size = file->size;
      if (exchange->admission && exchange->admission->Spool.Ended) exchange->admission->Spool.Ended(size);
      // Past the limit, what came is not the whole body: reading on ends in the refusal.
      exchange->spoolHold = std::move(file->hold);
      r.SetBodySource(FileBody(file->Release(), size, whole ? Error() : BodyTooLarge()));
      // A whole body's handler may work long on it: a pool thread takes it, the loop goes on.
      return dispatch(exchange, !whole && kPlain);
    }
    readBodyListed(chunk->data(), chunk->size(), [self = shared(), exchange, file, chunk](Result<size_t> got) mutable {
      auto [n, err] = got;
      if (err) {
        if (int refusal = self->bodyRefusal_.load()) return self->refuse(*exchange, refusalStatus(refusal), refusal == 408);
        return self->shutdown();
      }
      if (!self->spoolAppend(*exchange, *file, std::string_view(chunk->data(), n))) return;
      self->spoolMore(std::move(exchange), std::move(file), std::move(chunk));
    });
  }

  // Runs the handler: here when its request is all in, else on a pool thread.
  void dispatch(std::shared_ptr<exchangeState> exchange, bool inline_) {
    // Whether the connection holds nothing more of this request's body (it came whole,
    // in memory or in a file), whatever the handler reads of it.
    const bool inHand = bodyDone_;
    auto task = [self = shared(), exchange, inline_, inHand, handler = &server_->handler] {
      // The write budget opened at the head, where the body was billed, goes on with the handler.
      std::optional<HoldingWriteCounter> budget;
      if (exchange->admission && exchange->admission->Budget) budget.emplace(exchange->admission->Budget);
      auto& writer = *exchange->writer;
      writer.SetExchange(exchange);
      writer.SetBodyInHand(inHand);
      try {
        (*handler)(writer, exchange->request);
      } catch (const std::exception& e) {
        Logf("http: panic serving {}: {}", exchange->request.RemoteAddr, e.what());
        writer.HandlerFailed();
      } catch (...) {
        Logf("http: panic serving {}", exchange->request.RemoteAddr);
        writer.HandlerFailed();
      }
      // Only a handler on the connection's own loop sets a watch; a pool thread reaching
      // here could meet the watch of the next request's handler instead.
      if (inline_) self->endHandlerWatch();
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
    // A plain request's handler that still reads its body from the client has a pool of
    // its own; one whose body is in shares the handlers' pool.
    if (!server_->runPooled(kPlain && !bodyDone_ ? server_->bodyPool : server_->pool, task)) {
      // No thread to run it: the client may try again later.
      LogServerRefusal("no thread for a request", remote_, &exchange->request);
      refuse(*exchange, "503 Service Unavailable");
    }
  }

  // Reads more of a body the connection takes in itself, listed meanwhile among the
  // connections that wait: once it has stalled or trickles, it gives way at the cap.
  template <class Done>
  void readBodyListed(char* buffer, size_t size, Done done) {
    loop_.waitBegins(idle_, WaitState{WaitKind::Body, {}, pace_});
    readBodySome(buffer, size, [self = shared(), done = std::move(done)](Result<size_t> got) mutable {
      self->loop_.waitEnds(self->idle_);
      const auto now = WaitClock::now();
      self->pace_.Brought(got.first, now);
      self->spooledPace_.Brought(got.first, now);
      done(std::move(got));
    });
  }

  template <class Done>
  void readBodySome(char* buffer, size_t size, Done done) {
    if (bodyFailed_) return done(Result<size_t>{0, Error(bodyRefusal_ == 408 ? "read body: timed out" : "read body: failed")});
    if (bodyDone_ || closed_) return done(Result<size_t>{0, closed_ && !bodyDone_ ? Error("http: connection closed") : Error()});
    // What comes while the connection lingers after its answer is dropped, not read as body.
    if (lingering_) return done(Result<size_t>{0, Error("http: connection closed")});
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
    auto patience = server_->timeouts.Read;
    if (patience.count() || bodyTime_.count() || paceBound_) {
      // Each wait is bounded, and the whole body too: it must come at a least rate, and
      // within the route's time; one spooled to disk must keep its pace.
      auto now = std::chrono::steady_clock::now();
      if (!bodyStarted_) {
        bodyStarted_ = true;
        bodyDeadline_ = now + patience;
        bodyEnd_ = bodyTime_.count() ? now + bodyTime_ : std::chrono::steady_clock::time_point::max();
      }
      auto wait = bodyEnd_ == std::chrono::steady_clock::time_point::max()
                      ? std::chrono::nanoseconds(std::chrono::hours(24 * 365))
                      : std::chrono::nanoseconds(bodyEnd_ - now);
      if (patience.count()) {
        wait = std::min<std::chrono::nanoseconds>(wait, std::min<std::chrono::nanoseconds>(patience, bodyDeadline_ - now));
      }
      if (paceBound_) {
        wait = std::min<std::chrono::nanoseconds>(wait, spooledPace_.paidUntil + kIdleBeforeGivingWay - now);
      }
      setDeadline(std::max<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(1)), waiting::body);
    }
    bhttp::async_read_some(stream_, buffer_, *parser_, [self = shared(), buffer, size, done](beast::error_code ec, size_t) mutable {
      auto& b = self->parser_->get().body();
      size_t got = size - b.size;
      self->bodyDeadline_ += std::chrono::nanoseconds(uint64_t(got) * 1000000000ull / kMinBodyRate);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (!ec && self->bodyRefusal_ != 0) {
        // Bytes that came as the body was told to end (its time ran out, it gave way): a
        // body now whole is read after all, one still coming ends here.
        if (!self->parser_->is_done()) {
          ec = net::error::operation_aborted;
        } else {
          self->bodyRefusal_ = 0;
          self->reclaimEnded();
        }
      }
      if (ec) {
        self->setDeadline({});
        self->bodyFailed_ = true;
        if (self->bodyRefusal_ == 408) return done(Result<size_t>{0, Error("read body: timed out")});
        if (self->bodyRefusal_ == 503) return done(Result<size_t>{0, Error("read body: gave way to another")});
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
    // A head being read watches the peer itself, in the buffer a watch would take.
    if (peeking_ || closed_ || readingHead_ || lingering_ || buffer_.size() > 0) return;
    peeking_ = true;
    lock.unlock();
    if constexpr (kPlain) {
      // A plain socket is watched by a read into the small room a request head is read
      // into, which an idle connection keeps too (a larger one a body grew goes): the
      // read waits on the socket as it is registered, where a wait would register it
      // again for each answer.
      if (buffer_.capacity() > kIdleBuffer) shrinkBuffer();
      if (bodyDone_) parser_.reset();  // the next request makes its own
      stream_.async_read_some(buffer_.prepare(512), [self = shared()](beast::error_code ec, size_t n) {
        self->peeked(ec, n);
      });
    } else {
      stream_.async_read_some(buffer_.prepare(512), [self = shared()](beast::error_code ec, size_t n) {
        self->peeked(ec, n);
      });
    }
  }

  void peeked(beast::error_code ec, size_t n) {
    std::unique_lock lock(stateMu_);
    peeking_ = false;
    buffer_.commit(n);
    bool responded = responded_;
    responded_ = false;
    if (responded && !ec) readingHead_ = true;
    lock.unlock();
    if (ec) {
      markGone();
      if (responded || headTimedOut_) shutdown();
      return;
    }
    if (responded) return nextRequest();
    if (n == 0) peek();
  }

  void responseDone(bool keepAlive) {
    if (!keepAlive || Gone()) return closeLingering();
    {
      std::lock_guard lock(stateMu_);
      if (peeking_) {
        responded_ = true;  // the pending read leads on to the next request
        loop_.waitBegins(idle_, WaitState{WaitKind::KeptAlive});
        // An idle connection is bounded too while the watch stays pending.
        setDeadline(server_->timeouts.Idle.count() ? server_->timeouts.Idle : server_->timeouts.ReadHeader);
        return;
      }
      readingHead_ = true;  // from here a late watch stays out
    }
    nextRequest();
  }

  // A connection closed with body bytes unread is reset, and a client still sending then
  // loses the answer to the reset. So it lingers first: the write side is shut (the client
  // sees the answer end), and what still comes is read and dropped, for a bounded time
  // and amount, until the client closes.
  void closeLingering() {
    // Enough for an upload refused at its head to be sent whole on a local network.
    static constexpr auto kLingerTime = std::chrono::seconds(5);
    static constexpr size_t kLingerBytes = 64 << 20;
    if (closed_ || bodyDone_ || Gone()) return shutdown();
    {
      std::lock_guard lock(stateMu_);
      lingering_ = true;  // no watch for a next request starts from here
    }
    // One that gave way at the cap drains while no newcomer needs its descriptor.
    if (reclaims_.load(std::memory_order_relaxed) > 0) ListGiveWayDrain(weak_from_this());
    {
      std::lock_guard lock(ioMu_);
      beast::error_code ignored;
      socket().shutdown(tcp::socket::shutdown_send, ignored);
      socket().non_blocking(true, ignored);
    }
    // A timer of its own: a body read still pending ends by moving the session's
    // deadline, which must not lift this bound; the wait for body bytes ends here.
    setDeadline({});
    lingerTimer_ = std::make_unique<net::steady_timer>(stream_.get_executor(), kLingerTime);
    lingerTimer_->async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = std::static_pointer_cast<session>(weak.lock());
      if (!ec && self) self->shutdown();  // its shutdown ends the wait below
    });
    dropWhatComes(kLingerBytes);
  }

  // Reads and drops up to `left` more bytes, then closes; so does the client's close.
  void dropWhatComes(size_t left) {
    socket().async_wait(tcp::socket::wait_read, [self = shared(), left](beast::error_code ec) {
      char sink[16 << 10];
      size_t n = 0;
      if (!ec && !self->closed_) {
        n = self->socket().read_some(net::buffer(sink), ec);
        if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
      }
      if (ec || self->closed_ || n >= left) return self->shutdown();
      self->dropWhatComes(left - n);
    });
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
      if (writeTimer_) writeTimer_->cancel();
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

  // Ends the watch a waiting handler asked for, on the loop that runs it.
  void endHandlerWatch() {
    if (!handlerWatch_) return;
    net::post(handlerWatchLoop_->io, [watch = std::move(handlerWatch_)] {
      beast::error_code ignored;
      watch->close(ignored);
    });
    handlerWatchLoop_ = nullptr;
  }

  std::shared_ptr<Server::Impl> server_;
  ioLoop& loop_;
  DescriptorHold descriptor_ = DescriptorHold::Taken();
  idleLink idle_{this};
  std::atomic<int> reclaims_{0};  // closes asked for, counted in ReclaimsUnderWay
  HeadMemoryHold headHold_;
  std::shared_ptr<net::posix::stream_descriptor> handlerWatch_;
  ioLoop* handlerWatchLoop_ = nullptr;  // the loop the connection runs on; the server keeps it
  Stream stream_;
  net::steady_timer timer_;
  std::unique_ptr<net::steady_timer> lingerTimer_;  // made on the loop, once
  std::mutex timerMu_;
  std::string remote_;
  std::string local_;
  // Bounded like a head: a trailer line can grow no larger than a header line may
  // (the parser cannot hold a longer field).
  beast::flat_buffer buffer_{kHeaderLimit};
  // Made for each request in the same room; dropped once its body is in while an answer
  // goes on.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::atomic<uint64_t> requests_{0};
  // The deadline in force (under timerMu_), and the instant the timer's wait ends.
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::steady_clock::time_point timerAt_{};
  bool deadlineSet_ = false;
  bool timerArmed_ = false;
  waiting waiting_ = waiting::head;
  std::atomic<int> bodyRefusal_{0};
  std::atomic<bool> headTimedOut_{false};
  bool bodyFailed_ = false;
  bool bodyDone_ = false;
  bool bodyStarted_ = false;
  std::chrono::steady_clock::time_point bodyDeadline_{};
  // The pace the body keeps, from when its head came, on the window the cap judges; and on
  // the longer one a body spooled to disk is held to below the cap.
  BodyPace pace_{};
  BodyPace spooledPace_{};
  bool paceBound_ = false;
  // The route's bound on the whole body, and the instant it ends for this request.
  std::chrono::seconds bodyTime_{0};
  std::chrono::steady_clock::time_point bodyEnd_{};
  bool streamBody_ = false;
  bool expectContinue_ = false;
  std::mutex stateMu_;
  bool peeking_ = false;
  bool lingering_ = false;  // the answer is out; what still comes is dropped
  bool readingHead_ = false;
  bool responded_ = false;
  bool headAtOnce_ = false;  // a head found in the buffer is being read, on the loop
  std::atomic<bool> closed_{false};
  // The output queue, written from any thread; empty, it holds no memory.
  mutable std::mutex ioMu_;
  std::condition_variable outCv_;
  boost::container::deque<outItem> out_;
  size_t queued_ = 0;
  std::vector<std::function<void()>> drained_;
  // Made when a peer first leaves bytes unread (under ioMu_): most never do.
  std::unique_ptr<net::steady_timer> writeTimer_;
  std::unique_ptr<net::steady_timer> turnTimer_;  // a request waiting for a descriptor asks again
  bool waitingWritable_ = false;
  bool flushPosted_ = false;
  bool writing_ = false;
  bool outFailed_ = false;
  bool closedForWriters_ = false;
};

std::string endpointText(const tcp::endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(ep.port());
  return address.to_string() + ":" + std::to_string(ep.port());
}

std::string remoteText(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? "" : endpointText(ep);
}

std::string localText(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.local_endpoint(ec);
  return ec ? "" : endpointText(ep);
}

}  // namespace
}  // namespace serving

namespace beast = boost::beast;
using serving::session;
using serving::localText;
using serving::remoteText;

template <class Stream>
void Server::Impl::start(ioLoop& loop, Stream stream, std::string remote, std::string local) {
  auto s = std::make_shared<session<Stream>>(shared_from_this(), loop, std::move(stream));
  {
    std::lock_guard lock(loop.mu);
    // A server that stops takes no new connection: dropping it closes the socket.
    if (loop.stopped) return;
    loop.sessions[s.get()] = s;
  }
  s->Start(std::move(remote), std::move(local));
}

void Server::Impl::acceptLater() {
  auto timer = std::make_shared<net::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(10));
  timer->async_wait([this, timer](beast::error_code) {
    if (acceptor.is_open()) accept();
  });
}

bool Server::Impl::roomToAccept() {
  // A request of a connection already in, whose admitted body waits for a descriptor,
  // comes before a connection not accepted yet, in turns.
  if (NewConnectionWaitsItsTurn()) return false;
  const int64_t cap = int64_t(ConnectionCap());
  int64_t held = ConnectionDescriptors().load(std::memory_order_relaxed) - ReclaimsUnderWay().load(std::memory_order_relaxed);
  while (held >= cap) {
    // Nothing is closed unless a connection waits to be accepted.
    pollfd listener{acceptor.native_handle(), POLLIN, 0};
    if (::poll(&listener, 1, 0) <= 0 || !(listener.revents & POLLIN)) return false;
    if (ReclaimsUnderWay().load(std::memory_order_relaxed) >= kReclaimsAtOnce) {
      // Connections that gave way and still drain their client's bytes close now: the
      // client held back comes first.
      EndGiveWayDrain();
      return false;
    }
    if (!ReclaimWaitingConnection()) return false;
    held--;
  }
  NewConnectionTookItsTurn();
  return true;
}

void Server::Impl::accept() {
  // At the cap the next connections wait in the listener's queue until one closes, and
  // each one waiting there has a connection that stalls or trickles closed for it: the
  // descriptors the process keeps for itself stay free, and no client that holds
  // connections open doing nothing keeps another out. When none stalls, they wait.
  if (!roomToAccept()) return acceptLater();
  // The connections go round the loops; each is made on its loop and stays there, so
  // its operations run in order on one thread (a TLS stream needs no strand).
  ioLoop& loop = *loops[nextLoop++ % running];
  acceptor.async_accept(loop.io.get_executor(), [this, &loop](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    // Out of descriptors and the like: wait a little and go on accepting.
    if (ec) return acceptLater();
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string remote = remoteText(socket);
    std::string local = localText(socket);
    if (tlsContext) {
      start(loop, ssl::stream<tcp::socket>(std::move(socket), *tlsContext), std::move(remote), std::move(local));
    } else {
      start(loop, std::move(socket), std::move(remote), std::move(local));
    }
    accept();
  });
}

}  // namespace zelvoh::http
