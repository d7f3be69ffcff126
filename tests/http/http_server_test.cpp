/*
 * Starts whole servers, plain and TLS, and looks at them from outside through HTTP requests, raw
 * connections and TLS handshakes. Serve blocks until Stop, so each running server gets its own
 * thread, and the test waits for a nonzero bound port before it connects. Stop has to come before
 * the join, or the join would not return. What the servers log is gathered through a hook into one
 * list shared by the tests.
 */
#include "http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "http/client.h"
#include "http/log.h"
#include "http/response_recorder.h"
#include "support.h"
#include "support/certificate.h"

namespace zelvoh::http {
namespace {

using testing::TempDir;
using zelvoh::testing::writeCertificate;

// Taken by the hook on the logging thread and by the readers in the tests. The list isn't emptied
// between tests, so a line from an earlier test can still be found.
std::mutex serverLogMu;
std::vector<std::string> serverLogLines;
void captureServerLog(std::string_view line, void*) {
  std::lock_guard lock(serverLogMu);
  serverLogLines.emplace_back(line);
}
bool logged(const std::string& line) {
  std::lock_guard lock(serverLogMu);
  // Compares whole lines, so the expected text has to be the complete entry.
  return std::find(serverLogLines.begin(), serverLogLines.end(), line) != serverLogLines.end();
}

// The common name of the certificate the server presents for a name, "" when the handshake fails.
std::string presentedName(uint16_t port, const std::string& serverName) {
  // A new client context doesn't verify the peer by default, so the handshake can succeed with a
  // test certificate that no trust store knows.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL_set_fd(ssl, fd);
    // The name travels in the first handshake message, so it must be set before SSL_connect. The
    // server picks its certificate by it.
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    if (SSL_connect(ssl) == 1) {
      // The get1 form returns a reference that the caller owns, hence the X509_free below.
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        // Zero-filled, so a certificate without a common name gives "".
        char cn[256] = {0};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        out = cn;
        X509_free(peer);
      }
      SSL_shutdown(ssl);
    }
  }
  // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object doesn't close it
  // and it is closed separately.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

// Polls up to 1000 times with 10 ms pauses, about 10 seconds, and tests the condition before each
// pause, so a condition that already holds costs no wait.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(HttpServer, RefusesToServeWithoutHost) {
  HttpServer s;
  // Called on the test thread, as Serve must refuse at once here instead of blocking.
  EXPECT_EQ(s.Serve([](ResponseWriter&, Request&) {}).Text(), "HttpServer must declare at least one Host");
  // A port beyond 16 bits is refused, not cut down to another one (83536 would be 18000).
  s.Hosts = {"127.0.0.1"};
  s.Port = 83536;
  EXPECT_EQ(s.Serve([](ResponseWriter&, Request&) {}).Text(), "HttpServer port 83536 is out of range");
}

TEST(HttpServer, PlainVariantListensOnTheFirstHostOnly) {
  base::SetLogHook(&captureServerLog, nullptr);
  HttpServer s;
  s.Tls = false;
  // Port 0 lets the system choose a free port; BoundPort tells which one.
  s.Port = 0;
  s.Hosts = {"127.0.0.1", "localhost"};
  std::thread t([&] { s.Serve([](ResponseWriter& w, Request& r) { w.Write("plain " + r.Host); }); });
  ASSERT_TRUE(eventually([&] { return s.BoundPort() != 0; }));
  // The entry shows the configured port, 0, not the bound one, and names the first host.
  EXPECT_TRUE(logged("HTTP server is listening: 127.0.0.1:0"));
  auto [res, err] = Perform(testing::Req("GET", "http://127.0.0.1:" + std::to_string(s.BoundPort()) + "/"));
  EXPECT_EQ(res.Body, "plain 127.0.0.1:" + std::to_string(s.BoundPort()));

  // The same port taken again: Serve returns the listener's error.
  HttpServer second;
  second.Tls = false;
  second.Port = s.BoundPort();
  second.Hosts = {"127.0.0.1"};
  // Runs on the test thread because the bind has to fail; a successful one would block here.
  Error err2 = second.Serve([](ResponseWriter&, Request&) {});
  EXPECT_NE(err2.Text().find("bind: Address already in use"), std::string::npos) << err2.Text();
  s.Stop();
  t.join();
  base::SetLogHook(nullptr, nullptr);
}

TEST(HttpServer, SecureVariantChoosesTheCertificateByNameAndRedirects) {
  TempDir dir;
  writeCertificate(dir, "alpha.test");
  writeCertificate(dir, "beta.test");
  base::SetLogHook(&captureServerLog, nullptr);
  HttpServer s;
  s.Tls = true;
  s.Port = 0;
  // Only the first two names have a certificate in the folder. The third must be passed over
  // without keeping the server from starting.
  s.Hosts = {"alpha.test", "beta.test", "nocert.test"};
  s.CertsFolder = dir.Path("");
  s.RedirectPort = 0;
  std::thread t([&] { s.Serve([](ResponseWriter& w, Request& r) { w.Write(std::string("tls=") + (r.Tls ? "1" : "0")); }); });
  // Both listeners are used below, so both ports must be known first.
  ASSERT_TRUE(eventually([&] { return s.BoundPort() != 0 && s.RedirectBoundPort() != 0; }));
  EXPECT_TRUE(logged("Adding cert for: alpha.test"));
  EXPECT_TRUE(logged("Adding cert for: beta.test"));
  EXPECT_FALSE(logged("Adding cert for: nocert.test"));
  EXPECT_TRUE(logged("HTTPS server is listening: alpha.test:0"));

  EXPECT_EQ(presentedName(s.BoundPort(), "alpha.test"), "alpha.test");
  EXPECT_EQ(presentedName(s.BoundPort(), "beta.test"), "beta.test");

  // The redirect server sends to HTTPS on the default port, keeping path and query.
  testing::RawConnection c(s.RedirectBoundPort());
  // The Host header carries port 8972, which must not show up in the Location.
  c.Send("GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: alpha.test:8972\r\n\r\n");
  std::string answer = c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Location: https://alpha.test/a/b?x=1&y=2\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(c.Closed());

  s.Stop();
  t.join();
  base::SetLogHook(nullptr, nullptr);
}

TEST(HttpServer, SecureVariantGoesOnWhenTheRedirectPortIsTaken) {
  TempDir dir;
  writeCertificate(dir, "alpha.test");
  HttpServer taken;
  taken.Tls = false;
  taken.Port = 0;
  // Bound on all IPv4 interfaces, so the port is taken whichever local IPv4 address the redirect
  // listener tries.
  taken.Hosts = {"0.0.0.0"};
  std::thread holder([&] { taken.Serve([](ResponseWriter&, Request&) {}); });
  ASSERT_TRUE(eventually([&] { return taken.BoundPort() != 0; }));

  base::SetLogHook(&captureServerLog, nullptr);
  HttpServer s;
  s.Tls = true;
  s.Port = 0;
  s.Hosts = {"alpha.test"};
  s.CertsFolder = dir.Path("");
  s.RedirectPort = taken.BoundPort();
  std::thread t([&] { s.Serve([](ResponseWriter& w, Request&) { w.Write("ok"); }); });
  ASSERT_TRUE(eventually([&] { return s.BoundPort() != 0; }));
  EXPECT_EQ(presentedName(s.BoundPort(), "alpha.test"), "alpha.test");
  // The entry about the redirect port may come after the main port is bound, so it is polled for.
  // The lock is held only while the condition runs, which lets the hook add lines during the
  // pauses.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(serverLogMu);
    return std::any_of(serverLogLines.begin(), serverLogLines.end(), [&](const std::string& l) {
      return l.find("port " + std::to_string(taken.BoundPort())) != std::string::npos;
    });
  }));
  s.Stop();
  t.join();
  taken.Stop();
  holder.join();
  base::SetLogHook(nullptr, nullptr);
}

TEST(HttpServer, RedirectHandlerKeepsHostWithoutPort) {
  // The colons inside brackets belong to the address: "[::1]:80" loses ":80" and "[::1]" stays
  // whole.
  struct {
    std::string host, target, location;
  } cases[] = {{"example.com:8080", "/p?q=1", "https://example.com/p?q=1"},
               {"example.com", "/", "https://example.com/"},
               {"[::1]:80", "/x", "https://[::1]/x"},
               {"[::1]", "/x", "https://[::1]/x"},
               {"127.0.0.1:8443", "/", "https://127.0.0.1/"}};
  for (const auto& c : cases) {
    Request r = Request::New("GET", c.target);
    // Sets the host directly, since the handler builds the Location from it.
    r.Host = c.host;
    ResponseRecorder w;
    httpRedirectHandler(w, r);
    EXPECT_EQ(w.Code(), 301);
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location);
    EXPECT_EQ(w.SentHeader().Get("Connection"), "close");
  }
}

}  // namespace
}  // namespace zelvoh::http
