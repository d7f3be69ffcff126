#pragma once
// The program's HTTP server runner: plain on the first host, or HTTPS on every
// interface with one certificate per host plus a redirecting server on port 80.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/router.h"

namespace zelvoh::http {

struct HttpServer {
  HttpServer();

  bool Tls = false;
  unsigned Port = 0;
  std::string Email;  // kept for the caller; the runner does not read it
  std::vector<std::string> Hosts;
  // Where "<host>.crt" and "<host>.key" are looked for.
  std::string CertsFolder = "/home/zelvo/src/conf/certs";
  // The port of the server that sends plain requests to HTTPS.
  unsigned RedirectPort = 80;
  // How request bodies are read (unset: as the routes declared) and where large ones are
  // spooled while they arrive (empty: $TMPDIR, else /tmp).
  http::BodyRules BodyRules;
  std::string SpoolFolder;

  // Plain HTTP: opens the listening socket on the first host now and logs that it listens;
  // connections wait there until Serve. A second call does nothing. TLS listens in Serve.
  Error Listen(HandlerFunc handler);
  // Serves until serving fails (or Stop) and returns the error that ended it; plain HTTP
  // serves on the socket Listen opened, opening it first when Listen was not called (the
  // handler given to Listen is then kept).
  Error Serve(HandlerFunc handler);
  // Ends Serve and the redirect server; for tests and orderly stops.
  void Stop();
  // The port listened on once listening (0 before); useful with Port 0.
  uint16_t BoundPort() const;
  uint16_t RedirectBoundPort() const;

  struct State;
  std::shared_ptr<State> state;
};

// The handler of the redirect server: 301 to "https://", the Host without its port,
// and the request URI as received, with "Connection: close".
void httpRedirectHandler(ResponseWriter& w, Request& r);

}  // namespace zelvoh::http
