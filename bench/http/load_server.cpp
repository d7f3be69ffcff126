// The server measured by load.sh: a small JSON answer on /json, a file through
// ServeFile on /file, and with an upstream address every "/up/..." path forwarded
// there through the reverse proxy, on 127.0.0.1 at the given port.
//   http_load_server <port> <file> [io-threads] [upstream]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/reverse_proxy.h"
#include "http/router.h"
#include "http/serve_file.h"
#include "http/server.h"

using namespace zelvoh::http;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <file> [io-threads] [upstream]\n", argv[0]);
    return 2;
  }
  std::string file = argv[2];
  Router router;
  router.GET("/json", [](ResponseWriter& w, Request&, const Params&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write("{\"message\":\"hello\"}");
  });
  router.GET("/file", [&](ResponseWriter& w, Request& r, const Params&) { ServeFile(w, r, file); });
  std::shared_ptr<ReverseProxy> proxy;
  if (argc > 4) {
    auto [made, err] = ReverseProxy::New(argv[4]);
    if (err) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      return 2;
    }
    proxy = made;
    router.GET("/up/*RelativePath", [&](ResponseWriter& w, Request& r, const Params&) { proxy->ServeHTTP(w, r); });
  }
  Server server(router.AsHandler());
  if (argc > 3) server.SetIoThreads(std::atoi(argv[3]));
  if (auto err = server.Listen("127.0.0.1", uint16_t(std::atoi(argv[1])))) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("listening on %u\n", server.Port());
  std::fflush(stdout);
  server.Serve();
  return 0;
}
