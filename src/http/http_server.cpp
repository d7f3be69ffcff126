/*
 * Runs one main server, plain or TLS, and for TLS a second server on a detached thread that
 * redirects to HTTPS. Listen binds the plain socket and stores the server in the shared State;
 * Serve picks it up from there, or builds the TLS server itself, and then blocks. Stop may come
 * from another thread at any moment, so a server is stored through State::keep, which refuses once
 * stopped is set. That flag is not cleared again: a stopped HttpServer cannot be started anew.
 */
#include "http/http_server.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "http/host_port.h"
#include "http/log.h"
#include "http/server.h"

namespace zelvoh::http {

// Held by shared_ptr because the detached redirect thread writes redirectPort and may outlive the
// HttpServer. mu guards stopped, main and redirect; the two ports are atomic so that they can be
// read without the lock.
struct HttpServer::State {
  std::mutex mu;
  bool stopped = false;
  std::shared_ptr<Server> main;
  std::shared_ptr<Server> redirect;
  std::atomic<uint16_t> port{0};
  std::atomic<uint16_t> redirectPort{0};

  // False when Stop came first.
  bool keep(std::shared_ptr<Server>& slot, std::shared_ptr<Server> server) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    slot = std::move(server);
    return true;
  }
};

namespace {

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The first two bounds equal those of the other sets; the third is the one far apart, 4 hours here
// against 60 and 120 seconds.
const Timeouts kSecureTimeouts{std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::hours(4),
                               std::chrono::seconds(300)};
// The plain server's bounds: a player on the same machine never waits this long, a
// socket left idle, slow or unread does not hold a descriptor for ever.
const Timeouts kPlainTimeouts{std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60),
                              std::chrono::seconds(120)};
const Timeouts kRedirectTimeouts{std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(120),
                                 std::chrono::seconds(300)};

}  // namespace

HttpServer::HttpServer() : state(std::make_shared<State>()) {}

void httpRedirectHandler(ResponseWriter& w, Request& r) {
  // The port goes; an IPv6 literal keeps its brackets.
  std::string target = "https://" + BracketedHost(HostOf(r.Host)) + r.RequestUri;
  w.Header().Set("Connection", "close");
  Redirect(w, r, target, 301);
}

uint16_t HttpServer::BoundPort() const { return state->port.load(); }
uint16_t HttpServer::RedirectBoundPort() const { return state->redirectPort.load(); }

void HttpServer::Stop() {
  std::shared_ptr<Server> main, redirect;
  {
    // The pointers are copied under the lock and the servers stopped outside it, so keep and Serve
    // are not held up meanwhile. Setting stopped in the same step means that a server is either
    // seen here or refused by keep.
    std::lock_guard lock(state->mu);
    state->stopped = true;
    main = state->main;
    redirect = state->redirect;
  }
  if (redirect) redirect->Stop();
  if (main) main->Stop();
}

Error HttpServer::Listen(HandlerFunc handler) {
  if (Tls) return Error("HttpServer.Listen opens plain HTTP servers only");
  if (Hosts.empty()) return Error("HttpServer must declare at least one Host");
  if (Port > 65535) return Errorf("HttpServer port {} is out of range", Port);
  {
    // The lock covers only this check, not the binding below, so Stop can come in between; keep
    // looks at stopped again for that reason.
    std::lock_guard lock(state->mu);
    if (state->stopped) return Error("http: Server closed");
    if (state->main) return Error();
  }
  auto server = std::make_shared<Server>(std::move(handler), kPlainTimeouts);
  // Said once the socket is bound: a port in use gives its error and nothing else.
  if (auto err = server->Listen(Hosts.front(), uint16_t(Port))) return err;
  if (!state->keep(state->main, server)) return Error("http: Server closed");
  state->port = server->Port();
  Logf("HTTP server is listening: {}", fmt::format("{}:{}", BracketedHost(Hosts.front()), Port));
  return Error();
}

Error HttpServer::Serve(HandlerFunc handler) {
  if (Hosts.empty()) return Error("HttpServer must declare at least one Host");
  if (Port > 65535) return Errorf("HttpServer port {} is out of range", Port);
  std::string address = fmt::format("{}:{}", BracketedHost(Hosts.front()), Port);

  if (!Tls) {
    if (auto err = Listen(std::move(handler))) return err;
    std::shared_ptr<Server> server;
    {
      // The local shared_ptr keeps the server alive while it serves. The lock has to be released
      // before the blocking Serve call, since Stop needs the same mutex to end it.
      std::lock_guard lock(state->mu);
      if (state->stopped) return Error("http: Server closed");
      server = state->main;
    }
    // The rules may have been set between Listen and now; they hold from the first request.
    if (BodyRules) server->SetBodyRules(BodyRules);
    server->SetSpoolFolder(SpoolFolder);
    return server->Serve();
  }

  std::vector<Certificate> certificates;
  for (const auto& host : Hosts) {
    std::string certFile = CertsFolder + "/" + host + ".crt";
    std::string keyFile = CertsFolder + "/" + host + ".key";
    // A host without both files is skipped, while a pair that exists but does not load ends Serve
    // before either server is started.
    if (!fileExists(certFile) || !fileExists(keyFile)) continue;
    auto [certificate, err] = Certificate::Load(certFile, keyFile);
    if (err) return err;
    certificates.push_back(std::move(certificate));
    LogLine("Adding cert for: " + host);
  }

  // The redirect server lives on its own; its failures are only logged.
  auto redirect = std::make_shared<Server>(&httpRedirectHandler, kRedirectTimeouts);
  if (state->keep(state->redirect, redirect)) {
    unsigned redirectPort = RedirectPort;
    // The thread is detached, so it captures copies and its own reference to the State, nothing
    // through this.
    auto st = state;
    std::thread([redirect, redirectPort, address, st] {
      if (auto err = redirect->Listen("", uint16_t(redirectPort))) {
        Logf("HTTP redirect server cannot listen on port {}: {}", redirectPort, err.Text());
        return;
      }
      st->redirectPort = redirect->Port();
      Error err = redirect->Serve();
      Logf("Error on httpServer: {} {}", address, err.Text());
    }).detach();
  }

  auto server = std::make_shared<Server>(std::move(handler), kSecureTimeouts);
  if (BodyRules) server->SetBodyRules(BodyRules);
  server->SetSpoolFolder(SpoolFolder);
  if (auto err = server->ListenTls("", uint16_t(Port), std::move(certificates))) {
    Logf("HTTPS server cannot listen on port {}: {}", Port, err.Text());
    return err;
  }
  if (!state->keep(state->main, server)) return Error("http: Server closed");
  Logf("HTTPS server is listening: {}", address);
  state->port = server->Port();
  Error err = server->Serve();
  Logf("Error on httpServer {} {}", address, err.Text());
  return err;
}

}  // namespace zelvoh::http
