// The upstream client of the I/O loops: one exchange at a time per upstream connection,
// connections kept per loop and host, the answer relayed piece by piece as it comes and
// read no faster than the client takes it, the request body sent as the client gives it.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "http/cookie.h"
#include "http/host_port.h"
#include "http/server_impl.h"
#include "http/tls_trust.h"
#include "http/upstream.h"

namespace zelvoh::http {

struct UpstreamOrigin {
  bool tls = false;
  std::string key;        // "scheme://host:port"
  std::string host;       // name or address, without brackets
  std::string port;
  std::string hostField;  // as the address writes it, for a Host field the caller did not set
  std::string text;       // "scheme://authority" as the address writes it
};

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr size_t kAnswerPiece = 64 << 10;
// The first piece of an answer of unknown length (an event stream, whose events are
// small and which may stay open for hours); a read that fills it moves on to whole pieces.
constexpr size_t kFirstStreamPiece = 4 << 10;
constexpr size_t kHeadLimit = 64 << 10;
// Idle connections kept per loop and host, and how long one may stay idle: an upstream
// closes idle connections after a while, and a request sent on one it just closed fails.
constexpr size_t kKeptPerHost = 256;
constexpr auto kIdleKept = std::chrono::seconds(50);
// A connection back from its last exchange this recently is taken without a look at its
// socket (one system call per exchange): had the upstream closed it meanwhile, the
// exchange fails before any answer and goes again on a new connection. One idle longer,
// or taken for a request with a body (which cannot go again once its body is asked for),
// is looked at first.
constexpr auto kIdleUnchecked = std::chrono::seconds(1);
// Answer pieces a loop keeps for its next exchanges, and the read room an idle connection
// may keep: a connection waiting in the pool holds no more than its socket and a little.
constexpr size_t kPiecesKept = 2;
constexpr size_t kIdleBufferKept = 16 << 10;

// The settings of every "https" upstream: the system's trust store, and the CA files a
// deployment adds (tls_trust.h).
struct clientTls {
  std::mutex mu;
  std::unique_ptr<ssl::context> context;
  uint64_t trustVersion = 0;

  ssl::context& get() {
    std::lock_guard lock(mu);
    if (!context) {
      context = std::make_unique<ssl::context>(ssl::context::tls_client);
      // As the server's: TLS 1.2 at least, and a connection waiting in a loop's pool gives
      // back its record buffers (a thousand kept connections would otherwise hold tens of
      // megabytes for nothing).
      tuneTlsContext(context->native_handle());
      beast::error_code ignored;
      context->set_default_verify_paths(ignored);
      context->set_verify_mode(ssl::verify_peer);
    }
    if (uint64_t version = TrustedCaVersion(); version != trustVersion) {
      AddTrustedCas(context->native_handle());
      trustVersion = version;
    }
    return *context;
  }
};

clientTls& sharedClientTls() {
  static clientTls* tls = new clientTls;  // used by loops up to the process's end
  return *tls;
}

// A plain or TLS connection, as one stream for the HTTP reads and writes.
class upstreamStream {
 public:
  using executor_type = net::any_io_executor;
  explicit upstreamStream(net::io_context& io) : executor_(io.get_executor()), plain_(io) {}
  executor_type get_executor() { return executor_; }
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : plain_; }
  ssl::stream<tcp::socket>* tls() { return tls_ ? &*tls_ : nullptr; }
  void startTls(ssl::context& context) { tls_.emplace(std::move(plain_), context); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_.async_read_some(buffers, std::forward<Handler>(handler));
    }
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_.async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

 private:
  executor_type executor_;
  tcp::socket plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
};

struct upstreamConnection {
  explicit upstreamConnection(net::io_context& io) : stream(io) {}
  tcp::socket& socket() { return stream.lowest(); }
  upstreamStream stream;
  beast::flat_buffer buffer{kHeadLimit};
  std::string head;                  // the request head, its room reused
  std::chrono::steady_clock::time_point idleSince;
  bool reused = false;
  DescriptorHold descriptor = DescriptorHold::Taken();  // counted with the clients' connections
};

using answerPiece = std::unique_ptr<char[]>;

class upstreamCall;

// The connections a loop keeps, and the TLS sessions it may resume, by "scheme://host:port";
// and the room of the answers' pieces, lent to one exchange at a time.
struct keptConnections {
  explicit keptConnections(ioLoop& l) : loop(l), sweep(l.io), heads(l.io) {}

  ioLoop& loop;

  std::unordered_map<std::string, std::deque<std::shared_ptr<upstreamConnection>>> idle;
  std::unordered_map<std::string, SSL_SESSION*> sessions;
  std::vector<answerPiece> pieces;
  // The exchanges under way, which a stopping server ends: nothing else would end one
  // whose peer stalls, and the loop runs as long as it waits. Linked through the calls
  // themselves: an exchange adds no allocation of its own to the list.
  upstreamCall* live = nullptr;
  // Closes connections idle for too long even when no exchange comes to look at them.
  net::steady_timer sweep;
  bool sweeping = false;
  // One wait for the head deadlines of every exchange under way, set for the first of
  // them: an exchange arms and cancels no timer of its own (a cancelled wait still runs
  // its handler, on a later turn of the loop).
  net::steady_timer heads;
  std::chrono::steady_clock::time_point headsAt{};  // when `heads` ends; zero: not waiting

  ~keptConnections() {
    for (auto& [key, session] : sessions) SSL_SESSION_free(session);
  }

  SSL_SESSION* session(const std::string& key) {
    auto it = sessions.find(key);
    return it == sessions.end() ? nullptr : it->second;
  }
  void keepSession(const std::string& key, SSL_SESSION* session) {
    if (!session) return;
    auto& slot = sessions[key];
    if (slot) SSL_SESSION_free(slot);
    slot = session;
  }

  std::shared_ptr<upstreamConnection> take(const std::string& key, bool mayGoAgain) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto now = std::chrono::steady_clock::now();
    while (!it->second.empty()) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      if (now - c->idleSince > kIdleKept || c->buffer.size() > 0) continue;
      bool look = !mayGoAgain || now - c->idleSince >= kIdleUnchecked;
      if (look && !stillOpen(*c)) continue;
      c->reused = true;
      return c;
    }
    return nullptr;
  }

  void give(const std::string& key, std::shared_ptr<upstreamConnection> c) {
    // A stopping loop ends once it has no work left: it keeps nothing, nor the sweep.
    if (loop.stopped.load(std::memory_order_acquire)) return;
    auto& list = idle[key];
    if (list.size() >= kKeptPerHost) return;
    // A large answer grew the read room; an idle connection does not keep it.
    if (c->buffer.capacity() > kIdleBufferKept) c->buffer.shrink_to_fit();
    c->idleSince = std::chrono::steady_clock::now();
    list.push_back(std::move(c));
    if (!sweeping) sweepAfter(kIdleKept);
  }

  answerPiece takePiece() {
    if (pieces.empty()) return answerPiece(new char[kAnswerPiece]);
    auto piece = std::move(pieces.back());
    pieces.pop_back();
    return piece;
  }
  void givePiece(answerPiece piece) {
    if (piece && pieces.size() < kPiecesKept) pieces.push_back(std::move(piece));
  }

  void sweepAfter(std::chrono::steady_clock::duration wait) {
    sweeping = true;
    sweep.expires_after(wait);
    sweep.async_wait([this](beast::error_code ec) {
      if (ec) return;  // the loop is ending, and this with it
      sweeping = false;
      auto now = std::chrono::steady_clock::now();
      auto oldest = now;
      for (auto it = idle.begin(); it != idle.end();) {
        auto& list = it->second;
        // The oldest are at the front.
        while (!list.empty() && now - list.front()->idleSince >= kIdleKept) list.pop_front();
        if (!list.empty()) oldest = std::min(oldest, list.front()->idleSince);
        it = list.empty() ? idle.erase(it) : std::next(it);
      }
      if (!idle.empty()) sweepAfter(oldest + kIdleKept - now);
    });
  }

  // An idle connection the upstream closed (or wrote to unasked) is not used again.
  static bool stillOpen(upstreamConnection& c) {
    char byte;
    ssize_t n = ::recv(c.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// Names are looked up for every loop on one small pool (a loop's own resolver would keep
// a thread of its own per loop), and an answer serves the new connections of the next
// 30 s instead of a lookup each. A burst of new connections to one host waits on a
// single lookup rather than filling the pool with the same question.
constexpr auto kLookupKept = std::chrono::seconds(30);

struct nameLookups {
  using results = tcp::resolver::results_type;
  using waiter = std::function<void(beast::error_code, const results&)>;
  struct answer {
    results endpoints;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu;
  std::unordered_map<std::string, answer> kept;                 // by "host:port"
  std::unordered_map<std::string, std::vector<waiter>> asked;  // lookups under way, by "host:port"
  net::io_context io;  // never run: the resolvers' owner, their lookups are synchronous
  WorkPool pool{"name lookup", 2, 4096};
  std::function<void(bool answered)> hook;  // tests only

  std::optional<results> fresh(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = kept.find(key);
    if (it == kept.end() || std::chrono::steady_clock::now() - it->second.at > kLookupKept) return std::nullopt;
    return it->second.endpoints;
  }

  // Calls `done` on the pool's thread with the answer; false when the pool takes no more.
  bool lookUp(const std::string& host, const std::string& port, waiter done) {
    std::string key = host + ":" + port;
    {
      std::lock_guard lock(mu);
      auto [it, first] = asked.try_emplace(key);
      it->second.push_back(std::move(done));
      if (!first) return true;
    }
    bool posted = pool.Post([this, host, port, key] {
      std::function<void(bool)> watcher;
      {
        std::lock_guard lock(mu);
        watcher = hook;
      }
      if (watcher) watcher(false);
      beast::error_code ec;
      tcp::resolver resolver(io);
      auto endpoints = resolver.resolve(host, port, ec);
      std::vector<waiter> waiting;
      {
        std::lock_guard lock(mu);
        if (!ec) {
          if (kept.size() > 1024) kept.clear();  // hosts come from the configuration: a few
          kept[key] = answer{endpoints, std::chrono::steady_clock::now()};
        }
        waiting = std::move(asked[key]);
        asked.erase(key);
      }
      for (auto& w : waiting) w(ec, endpoints);
      waiting.clear();
      if (watcher) watcher(true);
    });
    if (posted) return true;
    // The caller hears the refusal from the return; those who joined the lookup
    // meanwhile hear it from their waiter, not from their connect time-out.
    std::vector<waiter> joined;
    {
      std::lock_guard lock(mu);
      auto it = asked.find(key);
      if (it != asked.end()) {
        auto& all = it->second;
        if (all.size() > 1) joined.assign(std::make_move_iterator(all.begin() + 1), std::make_move_iterator(all.end()));
        asked.erase(it);
      }
    }
    for (auto& w : joined) w(net::error::no_buffer_space, results{});
    return false;
  }
};

nameLookups& lookups() {
  static nameLookups* l = new nameLookups;  // used by loops up to the process's end
  return *l;
}

keptConnections& keptOf(ioLoop& loop) {
  if (!loop.upstreams) loop.upstreams = std::make_shared<keptConnections>(loop);
  return *static_cast<keptConnections*>(loop.upstreams.get());
}

// A request's path (and query) within its address: from `start` to `end`, with a "/"
// put before it when the address has none there.
struct pathSpan {
  size_t start = 0;
  size_t end = 0;
  bool slash = false;
};

// The path goes into the request line as it is: a blank or a control byte (a line break
// above all) is not sent, and the caller's other client refuses such a URL.
bool sendableAddress(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// The path of `url` whose authority ends at `end` (npos: nothing follows it); a fragment
// is not sent.
pathSpan pathOf(std::string_view url, size_t end) {
  if (end == std::string_view::npos) return {url.size(), url.size(), true};
  size_t stop = url.find('#', end);
  if (stop == std::string_view::npos) stop = url.size();
  return {end, stop, stop == end || url[end] != '/'};
}

// Splits an "http" or "https" address: its origin, and in `end` where its authority ends.
std::shared_ptr<UpstreamOrigin> splitOrigin(std::string_view url, size_t& end) {
  constexpr std::string_view plain = "http://", secure = "https://";
  if (!sendableAddress(url)) return nullptr;
  auto opens = [&](std::string_view scheme) {
    return url.size() > scheme.size() && EqualFold(url.substr(0, scheme.size()), scheme);
  };
  auto out = std::make_shared<UpstreamOrigin>();
  if (opens(secure)) {
    out->tls = true;
  } else if (!opens(plain)) {
    return nullptr;
  }
  std::string defaultPort = out->tls ? "443" : "80";
  size_t start = out->tls ? secure.size() : plain.size();
  end = url.find_first_of("/?#", start);
  std::string authority(url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  if (authority.empty() || authority.find('@') != std::string::npos) return nullptr;
  out->hostField = authority;
  auto [hp, err] = SplitHostPort(authority);
  if (err) {
    out->host = HostOf(authority);
    out->port = defaultPort;
  } else {
    out->host = hp.Host;
    out->port = hp.Port.empty() ? defaultPort : hp.Port;
  }
  if (out->host.empty()) return nullptr;
  out->key = std::string(out->tls ? secure : plain) + out->host + ":" + out->port;
  out->text = std::string(url.substr(0, end == std::string_view::npos ? url.size() : end));
  return out;
}

// The parser of an upstream answer: its head goes straight into the fields handed to the
// caller (no copy of it is made on the way), its body into the room the exchange lends.
class answerParser : public bhttp::basic_parser<false> {
 public:
  int status = 0;
  Headers header;
  char* room = nullptr;  // where the next body bytes go
  size_t roomLeft = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override { status = code; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  // As much as the room takes; the rest waits for more room.
  size_t take(beast::string_view body, beast::error_code& ec) {
    size_t n = room ? std::min(body.size(), roomLeft) : 0;
    if (n > 0) std::memcpy(room, body.data(), n);
    if (room) room += n;
    roomLeft -= n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
};

class upstreamCall : public AsyncCall, public std::enable_shared_from_this<upstreamCall> {
 public:
  upstreamCall(ioLoop& loop, AsyncRequest request, std::shared_ptr<const UpstreamOrigin> origin, pathSpan path)
      : loop_(loop),
        req_(std::move(request)),
        origin_(std::move(origin)),
        path_(path),
        connectTimer_(loop.io),
        totalTimer_(loop.io) {}

  // A call the loop let go without ending it (its context dropped the handlers) leaves
  // the list as it goes.
  ~upstreamCall() override { unlinkLive(); }

  void Start() {
    if (done_) return;
    // Failed later: the caller has not kept the handle yet.
    if (loop_.stopped.load(std::memory_order_acquire)) return failLater("the server is stopping");
    linkLive();
    if (req_.Timeout.count() > 0) {
      totalTimer_.expires_after(req_.Timeout);
      totalTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->done_) return;
        self->fail("timeout after " + std::to_string(self->req_.Timeout.count()) + " ms", true);
      });
    }
    if (req_.HeadTimeout.count() > 0) {
      headDeadline_ = std::chrono::steady_clock::now() + req_.HeadTimeout;
      watchHeads(keptOf(loop_), headDeadline_);
    }
    conn_ = keptOf(loop_).take(origin_->key, !req_.HasBody);
    if (conn_) return sendHead();
    connect(false);
  }

  void ProvideBody(std::string data, Error err) override {
    net::post(loop_.io, [self = shared_from_this(), data = std::move(data), err]() mutable {
      if (self->done_) return;
      if (err) return self->fail(err.Text(), false);
      self->writeBody(std::move(data));
    });
  }

  void PauseReceive() override { paused_ = true; }

  void ResumeReceive() override {
    net::post(loop_.io, [self = shared_from_this()] {
      if (self->done_ || !self->paused_) return;
      self->paused_ = false;
      if (self->readStalled_) {
        self->readStalled_ = false;
        self->readBody();
      }
    });
  }

  void Cancel() override {
    // A client's stream cancels its call whenever it closes, most often once the call has
    // ended: on the call's own loop that is known at once, and nothing need be posted.
    if (Server::Impl::currentLoop() == &loop_ && done_) return;
    net::post(loop_.io, [self = shared_from_this()] { self->finish(Error(), false, true); });
  }

  // On the loop's thread: the server stops under this exchange.
  void EndForStop() { fail("the server is stopping", false); }

  // The exchanges under way on the loop, taken off its list.
  static std::vector<std::shared_ptr<upstreamCall>> TakeLive(keptConnections& kept) {
    std::vector<std::shared_ptr<upstreamCall>> calls;
    while (upstreamCall* call = kept.live) {
      if (auto held = call->weak_from_this().lock()) calls.push_back(std::move(held));
      call->unlinkLive();
    }
    return calls;
  }

 private:
  void connect(bool retry) {
    retried_ = retry;
    conn_ = std::make_shared<upstreamConnection>(loop_.io);
    if (req_.ConnectTimeout.count() > 0) {
      connectTimer_.expires_after(req_.ConnectTimeout);
      connectTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->done_ || self->connected_) return;
        self->fail("connection timed out", true);
      });
    }
    beast::error_code ec;
    auto address = net::ip::make_address(origin_->host, ec);
    if (!ec) {
      uint16_t port = uint16_t(std::atoi(origin_->port.c_str()));
      std::array<tcp::endpoint, 1> endpoints{tcp::endpoint(address, port)};
      return connectTo(endpoints);
    }
    if (auto known = lookups().fresh(origin_->host + ":" + origin_->port)) return connectTo(*known);
    // The answer comes on the lookup thread, maybe after the server stopped and its owner
    // let it go: the call keeps the server (and so its loop) until then, and a loop that
    // stopped takes no more work. The call goes before the server it needs.
    auto answered = [self = shared_from_this(), owner = loop_.owner->shared_from_this()](
                        beast::error_code ec, const nameLookups::results& results) mutable {
      auto& loop = self->loop_;
      std::unique_lock lock(loop.mu);
      if (loop.stopped) {
        lock.unlock();
        self.reset();
        return;
      }
      net::post(loop.io, [self = std::move(self), ec, results] {
        if (self->done_) return;
        if (ec) return self->fail("lookup " + self->origin_->host + ": " + ec.message(), false);
        self->connectTo(results);
      });
    };
    bool posted = lookups().lookUp(origin_->host, origin_->port, std::move(answered));
    if (!posted) failLater("lookup " + origin_->host + ": too many lookups waiting");
  }

  // A failure found while the exchange starts, told from the loop: the caller may not
  // yet hold what its callbacks need.
  void failLater(std::string why) {
    net::post(loop_.io, [self = shared_from_this(), why = std::move(why)] { self->fail(why, false); });
  }

  template <class Endpoints>
  void connectTo(const Endpoints& endpoints) {
    net::async_connect(conn_->socket(), endpoints,
                       [self = shared_from_this(), c = conn_](beast::error_code ec, const tcp::endpoint&) {
                         if (self->done_ || c != self->conn_) return;
                         if (ec) return self->fail("dial tcp " + self->origin_->key + ": connect: " + ec.message(), false);
                         self->connected_ = true;
                         self->connectTimer_.cancel();
                         beast::error_code ignored;
                         self->conn_->socket().set_option(tcp::no_delay(true), ignored);
                         if (self->origin_->tls) return self->handshake();
                         self->sendHead();
                       });
  }

  // The certificate chain must lead to a trusted root and name the host; the name goes
  // out for the server to choose its certificate, and a session this loop had with the
  // host is offered again.
  void handshake() {
    auto& kept = keptOf(loop_);
    conn_->stream.startTls(sharedClientTls().get());
    auto* tls = conn_->stream.tls();
    SSL* native = tls->native_handle();
    beast::error_code ec;
    net::ip::make_address(origin_->host, ec);
    bool literal = !ec;
    tls->set_verify_mode(ssl::verify_peer);
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), origin_->host.c_str());
    } else {
      SSL_set_tlsext_host_name(native, origin_->host.c_str());
      SSL_set1_host(native, origin_->host.c_str());
    }
    if (SSL_SESSION* session = kept.session(origin_->key)) SSL_set_session(native, session);
    // The handshake is bounded as the connection is.
    if (req_.ConnectTimeout.count() > 0) {
      connected_ = false;
      connectTimer_.expires_after(req_.ConnectTimeout);
      connectTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->done_ || self->connected_) return;
        self->fail("TLS handshake timeout", true);
      });
    }
    tls->async_handshake(ssl::stream_base::client, [self = shared_from_this(), c = conn_](beast::error_code ec) {
      if (self->done_ || c != self->conn_) return;
      if (ec) return self->fail("tls: " + tlsFailure(ec, c->stream.tls()->native_handle()), false);
      self->sendHead();
    });
  }

  static std::string tlsFailure(const beast::error_code& ec, SSL* native) {
    long verify = SSL_get_verify_result(native);
    if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
    return ec.message();
  }

  void sendHead() {
    connected_ = true;
    connectTimer_.cancel();
    std::string& out = conn_->head;
    out.clear();
    out += req_.Method;
    out += ' ';
    if (path_.slash) out += '/';
    out.append(req_.Url, path_.start, path_.end - path_.start);
    out += " HTTP/1.1\r\n";
    if (!req_.Header.Has("Host")) {
      out += "Host: ";
      out += origin_->hostField;
      out += "\r\n";
    }
    for (const auto& [name, value] : req_.Header.Fields()) {
      // A body sent in chunks has no length.
      if (req_.HasBody && req_.BodyLength < 0 && EqualFold(name, "Content-Length")) continue;
      AppendHeadField(out, name, value);
    }
    if (req_.HasBody) {
      chunked_ = req_.BodyLength < 0;
      if (chunked_) {
        out += "Transfer-Encoding: chunked\r\n";
      } else if (!req_.Header.Has("Content-Length")) {
        out += "Content-Length: " + std::to_string(req_.BodyLength) + "\r\n";
      }
    } else if (req_.Method != "GET" && req_.Method != "HEAD" && !req_.Header.Has("Content-Length")) {
      out += "Content-Length: 0\r\n";
    }
    out += "\r\n";
    // A head most often fits the socket's room: sent at once, the answer is awaited
    // without a turn of the loop in between. What the socket does not take goes below.
    size_t sent = 0;
    beast::error_code ec;
    if (!sendAtOnce(out, sent, ec)) return connectionFailed(ec);
    if (sent == out.size()) return headSent();
    net::async_write(conn_->stream, net::buffer(out.data() + sent, out.size() - sent),
                     [self = shared_from_this(), c = conn_](beast::error_code ec, size_t) {
                       if (self->done_ || c != self->conn_) return;
                       if (ec) return self->connectionFailed(ec);
                       self->headSent();
                     });
  }

  // On a plain connection, sends what the socket takes now (`sent` says how much); false
  // on a failure the connection does not survive.
  bool sendAtOnce(const std::string& bytes, size_t& sent, beast::error_code& ec) {
    sent = 0;
    if (conn_->stream.tls()) return true;
    ssize_t n = ::send(conn_->socket().native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ec = beast::error_code(errno, beast::system_category());
      return false;
    }
    if (n > 0) sent = size_t(n);
    return true;
  }

  void headSent() {
    readHead();
    if (req_.HasBody) {
      askBody();
    } else {
      bodySent_ = true;
    }
  }

  void askBody() {
    bodyAsked_ = true;
    if (req_.NeedBody) {
      req_.NeedBody(shared_from_this());
    } else {
      writeBody("");
    }
  }

  void writeBody(std::string data) {
    if (!conn_) return;
    bool last = data.empty();
    size_t payload = data.size();
    if (chunked_) {
      if (last) {
        data = "0\r\n\r\n";
      } else {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        data.insert(0, size);
        data += "\r\n";
      }
    }
    if (data.empty()) {
      bodySent_ = true;
      return maybeDone();
    }
    bodyPiece_ = std::move(data);
    // Sent at once where the socket takes it: the piece is known to be out before any
    // answer to it can be read.
    size_t sent = 0;
    beast::error_code ec;
    if (!sendAtOnce(bodyPiece_, sent, ec)) return bodyWriteFailed(ec);
    if (sent == bodyPiece_.size()) return bodyPieceWritten(last, payload);
    net::async_write(conn_->stream, net::buffer(bodyPiece_.data() + sent, bodyPiece_.size() - sent),
                     [self = shared_from_this(), c = conn_, last, payload](beast::error_code ec, size_t) {
                       if (self->done_ || c != self->conn_) return;
                       if (ec) return self->bodyWriteFailed(ec);
                       self->bodyPieceWritten(last, payload);
                     });
  }

  void bodyPieceWritten(bool last, size_t payload) {
    bodyBytes_ += payload;
    // A body of known length is all sent with its last byte: the upstream may answer
    // before the body's source has said it has no more, and that answer must find the
    // body sent, or the connection would not be kept.
    if (last || (!chunked_ && req_.BodyLength >= 0 && bodyBytes_ >= uint64_t(req_.BodyLength))) {
      bodySent_ = true;
      maybeDone();
      if (last || done_) return;
    }
    askBody();
  }

  void bodyWriteFailed(beast::error_code ec) {
    // An upstream that answered before taking the whole body may close.
    if (headSeen_) {
      keep_ = false;
      bodySent_ = true;
      return;
    }
    fail(ec.message(), false);
  }

  void readHead() {
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    parser_->body_limit(boost::none);
    if (req_.Method == "HEAD") parser_->skip(true);
    bhttp::async_read_header(conn_->stream, conn_->buffer, *parser_,
                             [self = shared_from_this(), c = conn_](beast::error_code ec, size_t) {
                               if (self->done_ || c != self->conn_) return;
                               if (ec) return self->connectionFailed(ec);
                               self->onHead();
                             });
  }

  void onHead() {
    int status = parser_->status;
    if (status == 101) return fail("the upstream switched protocols", false);
    if (status >= 100 && status < 200) {
      // An interim answer (100 Continue) is followed by the final one.
      return readHead();
    }
    headSeen_ = true;
    if (req_.OnHead) req_.OnHead(status, parser_->header);
    if (done_) return;
    if (parser_->is_done()) return answerDone();
    readBody();
  }

  void readBody() {
    if (paused_) {
      readStalled_ = true;
      return;
    }
    if (!piece_) {
      if (parser_->content_length()) {
        pieceSize_ = kAnswerPiece;
        piece_ = keptOf(loop_).takePiece();
      } else {
        pieceSize_ = kFirstStreamPiece;
        piece_ = answerPiece(new char[pieceSize_]);
      }
    }
    parser_->room = piece_.get();
    parser_->roomLeft = pieceSize_;
    if (conn_->buffer.size() > 0 && !bodyAtOnce_) {
      // Bytes that came with the head (most often the whole of a short answer) are taken
      // here: the read below would hand them over only on a later turn of the loop. Not
      // from inside such a take, so that an answer of many small chunks does not nest.
      beast::error_code ec;
      conn_->buffer.consume(parser_->put(conn_->buffer.data(), ec));
      if (ec != bhttp::error::need_more) {
        bodyAtOnce_ = true;
        bodyRead(ec);
        bodyAtOnce_ = false;
        return;
      }
    }
    bhttp::async_read_some(conn_->stream, conn_->buffer, *parser_,
                           [self = shared_from_this(), c = conn_](beast::error_code ec, size_t) {
                             if (self->done_ || c != self->conn_) return;
                             self->bodyRead(ec);
                           });
  }

  void bodyRead(beast::error_code ec) {
    size_t got = pieceSize_ - parser_->roomLeft;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      keep_ = false;
      return fail(ec.message(), false);
    }
    if (got > 0 && req_.OnData) {
      req_.OnData(std::string_view(piece_.get(), got));
      if (done_) return;
    }
    if (parser_->is_done()) return answerDone();
    if (got == pieceSize_ && pieceSize_ < kAnswerPiece) {
      // More comes than the small piece holds: whole pieces from now on.
      pieceSize_ = kAnswerPiece;
      piece_ = keptOf(loop_).takePiece();
    }
    readBody();
  }

  void answerDone() {
    answered_ = true;
    if (!parser_->keep_alive()) keep_ = false;
    maybeDone();
  }

  // The exchange ends once the answer is in and the body is all sent; the connection is
  // kept for the next exchange of this loop when both sides allow it.
  void maybeDone() {
    if (!answered_ || done_) return;
    if (!bodySent_) {
      // The upstream answered without waiting for the rest of the body: that connection
      // cannot carry another exchange.
      keep_ = false;
    }
    finish(Error(), false, false);
  }

  // A kept connection the upstream closed meanwhile fails before any answer: the
  // exchange goes again on a new one when nothing of its body was asked for yet.
  void connectionFailed(beast::error_code ec) {
    if (conn_ && conn_->reused && !retried_ && !headSeen_ && !bodyAsked_) {
      closeConnection();
      return connect(true);
    }
    std::string why = ec == bhttp::error::end_of_stream || ec == net::error::eof ? "EOF" : ec.message();
    fail(why, false);
  }

  void fail(const std::string& why, bool timedOut) {
    keep_ = false;
    finish(Errorf("{} \"{}\": {}", MethodTitle(req_.Method), req_.Url, why), timedOut, false);
  }

  void closeConnection() {
    if (!conn_) return;
    beast::error_code ignored;
    conn_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn_->socket().close(ignored);
    conn_.reset();
  }

  void finish(Error err, bool timedOut, bool cancelled) {
    if (done_) return;
    done_ = true;
    unlinkLive();
    connectTimer_.cancel();
    totalTimer_.cancel();
    if (conn_ && conn_->stream.tls() && connected_) {
      keptOf(loop_).keepSession(origin_->key, SSL_get1_session(conn_->stream.tls()->native_handle()));
    }
    if (!cancelled && !err && keep_ && conn_ && conn_->buffer.size() == 0) {
      keptOf(loop_).give(origin_->key, std::move(conn_));
    } else {
      closeConnection();
    }
    // A whole answer leaves no read under way that could still fill the piece; after a
    // failure one may be, and the piece goes with this exchange.
    if (!cancelled && !err && pieceSize_ == kAnswerPiece) keptOf(loop_).givePiece(std::move(piece_));
    auto onDone = std::move(req_.OnDone);
    auto keep = std::move(req_.Keep);
    // The owner's callbacks hold what it keeps alive for the exchange: let it go.
    req_.NeedBody = nullptr;
    req_.OnHead = nullptr;
    req_.OnData = nullptr;
    if (!cancelled && onDone) onDone(err, timedOut);
  }

  // Makes the loop's head wait end by `at` at the latest.
  static void watchHeads(keptConnections& kept, std::chrono::steady_clock::time_point at) {
    if (kept.headsAt != std::chrono::steady_clock::time_point{} && kept.headsAt <= at) return;
    kept.headsAt = at;
    kept.heads.expires_at(at);  // a wait set for later ends, its handler doing nothing
    kept.heads.async_wait([&kept, at](beast::error_code ec) {
      if (ec || kept.headsAt != at) return;
      kept.headsAt = {};
      headsDue(kept);
    });
  }

  // Ends the exchanges whose head is late, and waits for the next deadline.
  static void headsDue(keptConnections& kept) {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<upstreamCall>> late;
    auto next = std::chrono::steady_clock::time_point::max();
    for (upstreamCall* call = kept.live; call; call = call->liveNext_) {
      if (call->done_ || call->headSeen_ || call->headDeadline_ == std::chrono::steady_clock::time_point{}) continue;
      if (call->headDeadline_ <= now) {
        if (auto held = call->weak_from_this().lock()) late.push_back(std::move(held));
      } else {
        next = std::min(next, call->headDeadline_);
      }
    }
    for (auto& call : late) {
      if (!call->done_ && !call->headSeen_) call->fail("timeout awaiting response headers", true);
    }
    if (next != std::chrono::steady_clock::time_point::max()) watchHeads(kept, next);
  }

  void linkLive() {
    auto& kept = keptOf(loop_);
    liveNext_ = kept.live;
    if (liveNext_) liveNext_->livePrev_ = this;
    livePrev_ = nullptr;
    kept.live = this;
    linked_ = true;
  }
  void unlinkLive() {
    if (!linked_ || !loop_.upstreams) return;
    linked_ = false;
    if (livePrev_) {
      livePrev_->liveNext_ = liveNext_;
    } else {
      keptOf(loop_).live = liveNext_;
    }
    if (liveNext_) liveNext_->livePrev_ = livePrev_;
    livePrev_ = liveNext_ = nullptr;
  }

  ioLoop& loop_;
  upstreamCall* livePrev_ = nullptr;
  upstreamCall* liveNext_ = nullptr;
  bool linked_ = false;
  AsyncRequest req_;
  std::shared_ptr<const UpstreamOrigin> origin_;
  pathSpan path_;  // within req_.Url
  std::shared_ptr<upstreamConnection> conn_;
  net::steady_timer connectTimer_;
  std::chrono::steady_clock::time_point headDeadline_{};  // zero: no bound on the head
  net::steady_timer totalTimer_;
  std::optional<answerParser> parser_;
  std::string bodyPiece_;
  uint64_t bodyBytes_ = 0;  // of the body, sent
  answerPiece piece_;  // the answer's room, lent by the loop while the body comes
  size_t pieceSize_ = 0;
  bool chunked_ = false;
  bool connected_ = false;
  bool headSeen_ = false;
  bool answered_ = false;
  bool bodySent_ = false;
  bool keep_ = true;
  bool paused_ = false;
  bool readStalled_ = false;
  bool retried_ = false;
  bool bodyAsked_ = false;
  bool bodyAtOnce_ = false;  // answer bytes already read are being taken
  bool done_ = false;
};

}  // namespace

void ReleaseKeptUpstreams(ioLoop& loop) {
  if (!loop.upstreams) return;
  auto& kept = keptOf(loop);
  kept.idle.clear();
  kept.pieces.clear();
  kept.sweep.cancel();
  kept.sweeping = false;
  // With no exchange under way, nothing waits for a head.
  if (!kept.live) {
    kept.heads.cancel();
    kept.headsAt = {};
  }
}

void EndUpstreamCalls(ioLoop& loop) {
  if (!loop.upstreams) return;
  for (auto& call : upstreamCall::TakeLive(keptOf(loop))) call->EndForStop();
}

std::string OriginKey(const std::string& url) {
  size_t end;
  auto origin = splitOrigin(url, end);
  return origin ? origin->key : "";
}

std::shared_ptr<const UpstreamOrigin> UpstreamOriginOf(const std::string& url) {
  size_t end;
  return splitOrigin(url, end);
}

const std::string& OriginText(const UpstreamOrigin& origin) { return origin.text; }

bool OnAnIoLoop() { return Server::Impl::currentLoop() != nullptr; }

void SetNameLookupHookForTests(std::function<void(bool answered)> hook) {
  std::lock_guard lock(lookups().mu);
  lookups().hook = std::move(hook);
}

std::shared_ptr<AsyncCall> StartOnThisLoop(AsyncRequest& request) {
  ioLoop* loop = Server::Impl::currentLoop();
  if (!loop || !ValidHeaderToken(request.Method)) return nullptr;
  std::shared_ptr<const UpstreamOrigin> origin = request.Origin;
  std::string_view url = request.Url;
  size_t end = request.PathAt;
  // An origin split beforehand serves when the address opens with it and its authority
  // ends there; then only the path is looked at.
  if (origin && url.starts_with(origin->text) && end == origin->text.size() &&
      (end == url.size() || std::string_view("/?#").find(url[end]) != std::string_view::npos)) {
    if (!sendableAddress(url.substr(end))) return nullptr;
    if (end == url.size()) end = std::string_view::npos;
  } else {
    origin = splitOrigin(url, end);
    if (!origin) return nullptr;
  }
  pathSpan path = pathOf(url, end);
  auto call = std::make_shared<upstreamCall>(*loop, std::move(request), std::move(origin), path);
  // Started here, on the loop itself: nothing of it completes before the caller has kept
  // the handle it gets back (a failure found now is told from the loop).
  call->Start();
  return call;
}

}  // namespace zelvoh::http
