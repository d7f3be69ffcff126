// The server: its listener, its I/O threads, and an orderly stop.
#include "http/server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include <boost/beast/core.hpp>

#include "http/host_port.h"
#include "http/server_impl.h"

namespace zelvoh::http {

namespace serving {

thread_local bool onIoThread = false;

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


bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

}  // namespace serving

namespace {

namespace beast = boost::beast;
using serving::onIoThread;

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
void runLoop(ioLoop& loop) {
  auto& io = loop.io;
  onIoThread = true;
  Server::Impl::currentLoop() = &loop;
  ReserveSocketRecords(loop);
  for (;;) {
    try {
      io.run();
      // The thread may go on after Serve: it runs no loop from now on.
      Server::Impl::currentLoop() = nullptr;
      onIoThread = false;
      return;
    } catch (const std::exception& e) {
      Logf("http: an I/O handler failed: {}", e.what());
    } catch (...) {
      LogLine("http: an I/O handler failed");
    }
  }
}

}  // namespace

void ioLoop::flushLater(std::shared_ptr<SessionBase> session) {
  {
    std::lock_guard lock(flushMu);
    flushing.push_back(std::move(session));
    if (flushPosted) return;
    flushPosted = true;
  }
  net::post(io, [this] {
    std::vector<std::shared_ptr<SessionBase>> sessions;
    {
      std::lock_guard lock(flushMu);
      sessions.swap(flushing);
      flushPosted = false;
    }
    for (auto& s : sessions) s->FlushLater();
  });
}

ioLoop*& Server::Impl::currentLoop() {
  thread_local ioLoop* loop = nullptr;
  return loop;
}

ioLoop* Server::Impl::otherLoop(const ioLoop& busy) const {
  if (running < 2) return nullptr;
  return loops[(busy.index + 1) % running].get();
}

namespace {

std::vector<std::shared_ptr<SessionBase>> sessionsOf(ioLoop& loop) {
  std::vector<std::shared_ptr<SessionBase>> live;
  std::lock_guard lock(loop.mu);
  for (auto& [raw, weak] : loop.sessions) {
    if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  return live;
}

}  // namespace

void Server::Impl::connectionClosed() {
  if (open.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  uint64_t mark = closings.fetch_add(1, std::memory_order_relaxed) + 1;
  // Both handlers run on the listener's context, which ends with this object.
  net::post(listenIo, [this, mark] {
    // A stopping server's listener ends once it has no work: it waits for nothing more.
    if (!acceptor.is_open()) return;
    quietTimer.expires_after(std::chrono::seconds(1));
    quietTimer.async_wait([this, mark](beast::error_code ec) {
      if (ec || open.load() != 0 || closings.load() != mark) return;
      // Each loop lets its idle upstream connections go (a TLS one holds some 70 KiB of
      // stream buffers); the last one to have done so has the memory given back.
      auto left = std::make_shared<std::atomic<size_t>>(running);
      for (size_t i = 0; i < running; ++i) {
        net::post(loops[i]->io, [this, l = loops[i].get(), left] {
          ReleaseKeptUpstreams(*l);
          if (left->fetch_sub(1) == 1) net::post(listenIo, [] { ::malloc_trim(0); });
        });
      }
    });
  });
}

void Server::Impl::closeAll(ioLoop& loop) {
  for (auto& s : sessionsOf(loop)) s->Close();
  // The upstream connections it keeps, their sweep and the exchanges under way (a peer
  // that stalls has no end) would keep the loop going.
  EndUpstreamCalls(loop);
  loop.upstreams.reset();
}

// Each loop closes its own connections: a loop that ran out of work has ended, and a
// task posted to it from elsewhere would never run. A loop whose thread is held by a
// handler waiting for its client runs nothing meanwhile: every peer is cut off from
// here too, which ends such a wait.
void Server::Impl::closeAllLater() {
  for (auto& loop : loops) net::post(loop->io, [this, l = loop.get()] { closeAll(*l); });
  for (auto& loop : loops) {
    for (auto& s : sessionsOf(*loop)) s->Interrupt();
  }
}

// ---------------------------------------------------------------- the server

Server::Server(HandlerFunc handler, Timeouts timeouts) : impl_(std::make_shared<Impl>()) {
  prepareProcess();
  impl_->handler = std::move(handler);
  impl_->timeouts = timeouts;
}

Server::~Server() { Stop(); }

int DefaultIoThreads() { return int(std::clamp(std::thread::hardware_concurrency(), 2u, 8u)); }

void Server::SetIoThreads(int threads) { impl_->ioThreads = std::max(1, threads); }
void Server::SetBodyRules(BodyRules rules) { impl_->bodyRules = std::move(rules); }
void Server::SetSpoolFolder(std::string folder) { impl_->spoolFolder = std::move(folder); }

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
    for (int i = 0; i < impl.ioThreads; ++i) {
      auto loop = std::make_unique<ioLoop>();
      loop->index = size_t(i);
      loop->owner = &impl;
      loop->guard.emplace(loop->io.get_executor());
      impl.loops.push_back(std::move(loop));
    }
    for (auto& loop : impl.loops) ListLoop(*loop);
  }
  impl.running = 1;
  for (int i = 1; i < impl.ioThreads; ++i) {
    try {
      auto& loop = *impl.loops[size_t(i)];
      impl.threads.emplace_back([&loop] { runLoop(loop); });
      impl.running = size_t(i) + 1;
    } catch (const std::system_error& e) {
      Logf("http: fewer I/O threads than asked: {}", e.what());
      break;
    }
  }
  // The listener keeps a thread of its own: a handler that takes its time on a loop then
  // delays the connections of that loop only, never the accepting of all the others.
  net::post(impl.listenIo, [&impl] { impl.accept(); });
  std::thread listener([&impl] {
    try {
      impl.listenIo.run();
    } catch (const std::exception& e) {
      Logf("http: the listener failed: {}", e.what());
    }
  });
  runLoop(*impl.loops.front());
  for (auto& t : impl.threads) t.join();
  impl.threads.clear();
  listener.join();
  for (auto& loop : impl.loops) UnlistLoop(*loop);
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
    for (auto& loop : impl.loops) {
      std::lock_guard loopLock(loop->mu);
      loop->stopped = true;
    }
    if (!impl.serving) {
      beast::error_code ignored;
      impl.acceptor.close(ignored);
      return;
    }
  }
  net::post(impl.listenIo, [&impl] {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    impl.quietTimer.cancel();
  });
  impl.closeAllLater();
  // Handlers end once their connections are closed; their last writes need the I/O threads.
  impl.waitHandlers();
  impl.closeAllLater();
  {
    std::lock_guard lock(impl.mu);
    for (auto& loop : impl.loops) loop->guard.reset();
  }
  std::unique_lock lock(impl.mu);
  impl.stoppedCv.wait(lock, [&] { return !impl.serving; });
}

}  // namespace zelvoh::http
