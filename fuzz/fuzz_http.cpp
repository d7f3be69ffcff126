// Raw request bytes through the real server: one loopback connection per input, the
// bytes sent whole, the sending side closed, the answers read to the end. The handlers
// read what a handler of the program reads (query, cookies, URL-encoded and multipart
// forms with spooled files, route parameters with percent escapes, streamed bodies), so
// the head parser, chunked bodies with trailers, the form parsers and the router all see
// what a client may send. A connection the server leaves open after the client is done
// is a fault too: the server must end it within its time-outs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/server.h"

namespace {

using namespace zelvoh::http;
using namespace std::chrono_literals;

// Reads everything a handler may read of a request, so each parser runs.
void readAll(ResponseWriter& w, Request& r, const Params& p) {
  r.SetBodyLimit(64 << 10);
  std::string summary;
  for (const auto& param : p.Items()) summary += param.Key + "=" + param.Value + ";";
  for (const auto& [key, values] : r.Query().Map()) summary += key + std::to_string(values.size());
  summary += r.Query().Encode();
  for (const auto& cookie : r.Cookies()) summary += cookie.Name + "=" + cookie.Value + ";";
  if (auto [c, err] = r.CookieNamed("zelvo-token"); !err) summary += c.Value;
  // A small memory budget sends larger files to temporary files, which must go with the request.
  if (auto err = r.ParseMultipartForm(256); err) summary += err.Text();
  summary += r.FormValue("token");
  summary += r.PostFormValue("name");
  for (const auto& file : r.FormFiles("file")) {
    auto [content, err] = file.ReadAll();
    summary += file.FileName + std::to_string(content.size()) + (err ? err.Text() : "");
  }
  if (r.Method == "HEAD") return w.WriteHeader(204);
  w.Header().Set("Content-Type", "text/plain");
  w.Write(summary);
}

// Streams the body back in pieces, the way uploads and the reverse proxy read it.
void echo(ResponseWriter& w, Request& r, const Params&) {
  r.SetBodyLimit(64 << 10);
  char buffer[700];
  for (;;) {
    auto [n, err] = r.ReadBody(buffer, sizeof buffer);
    if (err || n == 0) break;
    w.Write(std::string_view(buffer, n));
    w.Flush();
  }
}

struct Fixture {
  Router router;
  std::unique_ptr<Server> server;
  std::thread thread;

  Fixture() {
    router.GET("/", readAll);
    router.GET("/stocks/:Gid/*RelativePath", readAll);
    router.POST("/forms/:Gid/:Mid", readAll);
    router.PUT("/upload/*RelativePath", echo);
    router.POST("/echo", echo);
    router.Handle("PATCH", "/a/b/c/", readAll);
    router.NotFound = [](ResponseWriter& w, Request& r) { readAll(w, r, Params()); };
    router.PanicHandler = [](ResponseWriter&, Request&, std::exception_ptr) {
      std::fprintf(stderr, "a handler threw\n");
      std::abort();
    };
    server = std::make_unique<Server>(router.AsHandler(), Timeouts{2s, 1s, 2s, 1s});
    server->SetIoThreads(2);
    if (auto err = server->Listen("127.0.0.1", 0)) {
      std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
      std::abort();
    }
    thread = std::thread([this] { server->Serve(); });
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // kept until the process ends: the server threads use it
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  timeval tv{8, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // A reset on close leaves no socket waiting in TIME_WAIT, so millions of runs do not
  // exhaust the loopback ports.
  linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(fixture().server->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed: it refused what it read
    sent += size_t(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EAGAIN) {
      std::fprintf(stderr, "the server kept the connection open after the client was done\n");
      std::abort();
    }
    break;
  }
  ::close(fd);
  return 0;
}
