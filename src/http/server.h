#pragma once
// The HTTP/1.1 server: asynchronous connections, one task per request on a worker
// pool, keep-alive and pipelining, optional TLS with one certificate per host name.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/router.h"

namespace zelvoh::http {

// Zero means no limit. A connection that overstays one is closed, with a 408 when part
// of a request came and no answer has begun.
struct Timeouts {
  std::chrono::nanoseconds ReadHeader{0};  // from the connection to a whole first request head
  std::chrono::nanoseconds Read{0};        // the longest wait for more bytes of a request body
  std::chrono::nanoseconds Write{0};       // the longest wait for the peer to take answer bytes
  std::chrono::nanoseconds Idle{0};        // between two requests of a kept-alive connection
};

// A certificate chain and its private key, ready for a TLS listener.
class Certificate {
 public:
  // Reads PEM files; the error tells which file or key failed.
  static Result<Certificate> Load(const std::string& certFile, const std::string& keyFile);
  // The names the certificate is valid for (subject common name and DNS alternative names).
  const std::vector<std::string>& Names() const;
  std::shared_ptr<void> Context() const { return context_; }

 private:
  std::shared_ptr<void> context_;  // the SSL_CTX holding the pair
  std::shared_ptr<std::vector<std::string>> names_;
};

class Server {
 public:
  explicit Server(HandlerFunc handler, Timeouts timeouts = {});
  // Stops serving when still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket; an empty host means every interface, port 0 a free port.
  Error Listen(std::string_view host, uint16_t port);
  // As Listen, for TLS: a connection gets the certificate whose name matches the one
  // the client asks for, the first one when none does; with none every handshake fails.
  Error ListenTls(std::string_view host, uint16_t port, std::vector<Certificate> certificates);
  // The bound port (useful with port 0); 0 before Listen.
  uint16_t Port() const;
  // Serves until Stop; returns "http: Server closed" then, or the failure that ended it.
  Error Serve();
  // Closes the listener and every connection and waits for the running handlers to end.
  // Safe from any thread, also before Serve.
  void Stop();
  // I/O threads (default: the number of cores, at most 8).
  void SetIoThreads(int threads);
  // How each request's body is read (before Serve); default: the rule the request's route
  // declared (DeclaredBodyRule), without its admission, else BodyRule{}.
  void SetBodyRules(BodyRules rules);
  // The folder large bodies are spooled to while they arrive (before Serve); default:
  // $TMPDIR, else /tmp.
  void SetSpoolFolder(std::string folder);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The I/O threads a server runs unless told otherwise: the number of cores, at least 2
// and at most 8.
int DefaultIoThreads();

// What the process's open-file limit leaves to clients, so that no client can take every
// descriptor and another one is always accepted and answered. The descriptors the
// connections of all servers hold (one a connection, one more while it holds a spooled
// body or an upstream connection) stay below ConnectionCap: beyond it the next connections
// wait to be accepted, and each one waiting has a connection that stalls or trickles
// closed for it (idle between requests, in a head past its first second, in a body behind
// its recent pace; see waiting_room.h). Answers that stay open (event streams) stay below
// EventStreamCap, a share of that room, and their owner refuses more.
size_t ConnectionCap();
size_t EventStreamCap();

// What the connections keep, whatever open-file limit the process runs under: each one
// keeps about kConnectionRoom (its session, the small room of its heads, its socket's
// records), and ConnectionCap leaves them no more than the ceiling's worth.
inline constexpr uint64_t kDefaultConnectionMemory = 128ull << 20;
inline constexpr uint64_t kConnectionRoom = 4ull << 10;
void SetConnectionMemory(uint64_t bytes);  // tests lower it

// Request heads in flight share one budget for the whole process, whatever the number of
// connections the open-file limit allows: each connection keeps a small room for its
// heads, and a head that grows beyond it draws on the budget. A head that finds no room
// left is answered 503 and its connection closes.
inline constexpr uint64_t kDefaultHeadMemory = 16ull << 20;
void SetHeadMemoryBudget(uint64_t bytes);  // tests lower it
uint64_t HeadMemoryHeld();

}  // namespace zelvoh::http
