// The server against hostile and vanishing clients and a hanging upstream: raw sockets
// on loopback, each case a fault that once stopped or starved the server.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <mutex>
#include <condition_variable>
#include <openssl/ssl.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <vector>

#include "http/client.h"
#include "http/reverse_proxy.h"
#include "http/serve_file.h"
#include "support.h"
#include "support/certificate.h"

namespace zelvoh::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RunningServer;
using testing::Signal;
using testing::TempDir;

// Still serving: a fresh connection gets an answer.
void expectServing(const RunningServer& server) {
  auto [res, err] = Perform(testing::Req("GET", server.Url("/alive")));
  EXPECT_FALSE(err) << err.Text();
}

// A listener that takes connections and never answers: a hanging central service.
class SilentUpstream {
 public:
  SilentUpstream() { fd_ = testing::ListenOnLoopback(port_); }
  ~SilentUpstream() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(ServerFaults, AClientGoneDuringAFileSendIsAnOrdinaryError) {
  TempDir dir;
  std::string path = dir.Path("big.bin");
  std::ofstream(path, std::ios::binary) << std::string(4 << 20, 'm');
  Signal closed, lateDone;
  std::atomic<int> failures{0};
  RunningServer server([&](ResponseWriter& w, Request& r) {
    if (r.Path != "/late") return ServeFile(w, r, path);
    // The peer has shut down and reset by the time the file goes out.
    closed.Wait();
    std::this_thread::sleep_for(50ms);
    int fd = ::open(path.c_str(), O_RDONLY);
    w.Header().Set("Content-Length", std::to_string(2 << 20));
    for (int i = 0; i < 4; ++i) failures += bool(w.WriteFile(fd, uint64_t(i) << 19, 1 << 19));
    ::close(fd);
    lateDone.Raise();
  });
  {
    RawConnection c(server.Port());
    c.Send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ShutdownWrite();
    c.Close();
    closed.Raise();
  }
  // Players that seek abort downloads halfway.
  for (int i = 0; i < 3; ++i) {
    RawConnection c(server.Port());
    c.Send("GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadUntil("\r\n\r\n");
    c.Reset();
  }
  ASSERT_TRUE(lateDone.Wait());
  expectServing(server);
  EXPECT_GT(failures.load(), 0);
}

TEST(ServerFaults, AnOversizedTrailerIsRefusedAndTheServerGoesOn) {
  RunningServer server([](ResponseWriter& w, Request& r) {
    if (r.Path == "/read") w.Write(r.Body());
    w.Write("ok");
  });
  for (std::string path : {"/read", "/ignore"}) {
    RawConnection c(server.Port());
    c.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: " +
           std::string(70 << 10, 'a') + "\r\n\r\n");
    std::string out = c.ReadFor(3s);
    EXPECT_TRUE(out.empty() || out.find("HTTP/1.1 400") == 0 || out.find("HTTP/1.1 200") == 0) << out.substr(0, 80);
    expectServing(server);
  }
}

TEST(ServerFaults, AClientLeavingMidBodyEndsTheProxiedExchange) {
  Signal upstreamEnded, proxyEnded;
  // Both stream their bodies, as forwarding does.
  RunningServer upstream(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/alive") return;
        r.Body();
        upstreamEnded.Raise();
        w.WriteHeader(200);
      },
      {}, 0, "127.0.0.1", testing::StreamedBody);
  auto [proxy, err] = ReverseProxy::New(upstream.Url(""));
  ASSERT_FALSE(err);
  RunningServer front(
      [&, proxy = proxy](ResponseWriter& w, Request& r) {
        proxy->ServeHTTP(w, r);
        if (r.Path == "/upload") proxyEnded.Raise();
      },
      {}, 0, "127.0.0.1", testing::StreamedBody);
  {
    RawConnection c(front.Port());
    // Large enough to stream through rather than be read in before the handler runs.
    c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n" + std::string(100000, 'b'));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(proxyEnded.Wait(5s));
  EXPECT_TRUE(upstreamEnded.Wait(5s));
  expectServing(front);
}

TEST(ServerFaults, IdleSlowAndNonReadingSocketsAreClosed) {
  Timeouts t;
  t.ReadHeader = 300ms;
  t.Read = 300ms;
  t.Idle = 300ms;
  t.Write = 300ms;
  Signal writeFailed;
  RunningServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/flood") {
          std::string block(1 << 20, 'f');
          for (int i = 0; i < 256; ++i) {
            if (w.Write(block)) {
              writeFailed.Raise();
              return;
            }
          }
          return;
        }
        if (r.Path == "/body") {
          auto& body = r.Body();
          w.Write(r.BodyError() ? "failed" : body);
          return;
        }
        w.Write("ok");
      },
      t);
  struct Case {
    std::string name, send, answer;
  } cases[] = {
      {"idle connection", "", ""},
      {"slow head", "GET / HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 Request Timeout"},
      {"slow body", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", "HTTP/1.1 408 Request Timeout"},
      {"idle keep-alive", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    RawConnection raw(server.Port());
    if (!c.send.empty()) raw.Send(c.send);
    auto began = std::chrono::steady_clock::now();
    std::string out = raw.ReadFor(3s);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms) << c.name << " was held";
    EXPECT_EQ(out.substr(0, c.answer.size()), c.answer) << c.name;
  }
  // A client that stops reading does not hold the handler for ever.
  RawConnection stuck(server.Port());
  int small = 4096;
  ::setsockopt(stuck.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stuck.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  // Generous: on a machine loaded by parallel sanitizer tests the timers run late.
  EXPECT_TRUE(writeFailed.Wait(30s));
}

TEST(ServerFaults, AStreamThatTheClientReadsOutlivesTheWriteTimeOut) {
  Timeouts t;
  t.Write = 200ms;
  RunningServer server(
      [](ResponseWriter& w, Request&) {
        w.Header().Set("Content-Type", "text/event-stream");
        for (int i = 0; i < 6; ++i) {
          w.Write("data: " + std::to_string(i) + "\n\n");
          w.Flush();
          std::this_thread::sleep_for(100ms);
        }
      },
      t);
  RawConnection c(server.Port());
  c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string out = c.ReadUntil("data: 5");
  EXPECT_NE(out.find("data: 5"), std::string::npos) << out;
}

TEST(ServerFaults, TheOpenFileLimitIsRaisedToItsHardLimit) {
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  RunningServer server([](ResponseWriter&, Request&) {});
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

TEST(ServerFaults, AHangingUpstreamGets504AndABegunAnswerLasts) {
  SilentUpstream silent;
  auto [hanging, err] = ReverseProxy::New(silent.Url());
  ASSERT_FALSE(err);
  hanging->HeadTimeout = 300ms;
  RunningServer slow([](ResponseWriter& w, Request&) {
    w.WriteHeader(200);
    w.Flush();
    std::this_thread::sleep_for(700ms);
    w.Write("late but whole");
  });
  auto [slowProxy, err2] = ReverseProxy::New(slow.Url(""));
  ASSERT_FALSE(err2);
  slowProxy->HeadTimeout = 300ms;
  RunningServer front([&, hanging = hanging, slowProxy = slowProxy](ResponseWriter& w, Request& r) {
    (r.Path == "/slow" ? slowProxy : hanging)->ServeHTTP(w, r);
  });
  auto began = std::chrono::steady_clock::now();
  auto [res, err3] = Perform(testing::Req("GET", front.Url("/hang")));
  ASSERT_FALSE(err3) << err3.Text();
  EXPECT_EQ(res.Status, 504);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  auto [late, err4] = Perform(testing::Req("GET", front.Url("/slow")));
  ASSERT_FALSE(err4) << err4.Text();
  EXPECT_EQ(late.Status, 200);
  EXPECT_EQ(late.Body, "late but whole");
}

// The calls of one loop share one wait for their heads: a call with a short bound, made
// while one with a long bound waits, still ends at its own time, and so does each call
// after it.
TEST(ServerFaults, EachHangingUpstreamCallEndsAtItsOwnHeadBound) {
  SilentUpstream silent;
  auto [patient, err] = ReverseProxy::New(silent.Url());
  ASSERT_FALSE(err);
  patient->HeadTimeout = 60s;
  auto [hasty, err2] = ReverseProxy::New(silent.Url());
  ASSERT_FALSE(err2);
  hasty->HeadTimeout = 300ms;
  RunningServer front(
      [patient = patient, hasty = hasty](ResponseWriter& w, Request& r) {
        (r.Path == "/patient" ? patient : hasty)->ServeHTTP(w, r);
      },
      {}, 1);
  RawConnection waiting(front.Port());
  waiting.Send("GET /patient HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(waiting.ReadFor(200ms), "");
  for (int i = 0; i < 3; ++i) {
    auto began = std::chrono::steady_clock::now();
    auto [res, err3] = Perform(testing::Req("GET", front.Url("/hasty")));
    ASSERT_FALSE(err3) << err3.Text();
    EXPECT_EQ(res.Status, 504) << "call " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "call " << i;
  }
  // The patient call still waits: nothing came on its connection.
  EXPECT_EQ(waiting.ReadFor(200ms), "");
}

TEST(ServerFaults, WaitingForwardsHoldNoThreadEach) {
  SilentUpstream silent;
  auto [proxy, err] = ReverseProxy::New(silent.Url());
  ASSERT_FALSE(err);
  proxy->HeadTimeout = 3s;
  RunningServer front([proxy = proxy](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); });
  expectServing(front);
  int resting = testing::ThreadCount();
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 48; ++i) {
    clients.push_back(std::make_unique<RawConnection>(front.Port()));
    clients.back()->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(testing::ThreadCount(), resting + 8);
  clients.clear();
}

TEST(ServerFaults, EventStreamsHoldNoThreadAndEndWithTheirPeer) {
  // A broker keeps the handles; handlers return at once.
  std::mutex mu;
  std::vector<std::shared_ptr<ResponseStream>> subscribers;
  std::atomic<int> closed{0};
  RunningServer server([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/alive") return;
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    auto stream = w.Detach(r.Path == "/small" ? 64 << 10 : 8 << 20);
    ASSERT_TRUE(stream);
    stream->OnClose([&] { ++closed; });
    {
      std::lock_guard lock(mu);
      subscribers.push_back(stream);
    }
    stream->Send("data: hello\n\n");
  });
  expectServing(server);
  int resting = testing::ThreadCount();
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server.Port()));
    clients.back()->Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : clients) EXPECT_NE(c->ReadUntil("data: hello\n\n").find("data: hello"), std::string::npos);
  EXPECT_LE(testing::ThreadCount(), resting + 8);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(subscribers.size(), 64u);
    for (auto& s : subscribers) EXPECT_TRUE(s->Send("data: all\n\n"));
  }
  EXPECT_NE(clients[7]->ReadUntil("data: all").find("data: all"), std::string::npos);
  // Peers that go run the close callback once each.
  for (int i = 0; i < 10; ++i) clients[i]->Close();
  for (int i = 0; i < 200 && closed < 10; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closed.load(), 10);
  // A subscriber that does not read is cut off once its queue passes the bound.
  RawConnection stuck(server.Port());
  int small = 4096;
  ::setsockopt(stuck.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stuck.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  std::shared_ptr<ResponseStream> slow;
  for (int i = 0; i < 200 && !slow; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mu);
    if (subscribers.size() == 65) slow = subscribers.back();
  }
  ASSERT_TRUE(slow);
  bool cut = false;
  for (int i = 0; i < 10000 && !cut; ++i) cut = !slow->Send(std::string(1024, 'x'));
  EXPECT_TRUE(cut);
  EXPECT_TRUE(slow->Ended());
  // The handles end their answers when dropped; the connections serve on.
  {
    std::lock_guard lock(mu);
    subscribers.clear();
  }
  EXPECT_NE(clients[20]->ReadUntil("0\r\n\r\n").find("0\r\n\r\n"), std::string::npos);
}

TEST(ServerFaults, EventStreamsTellHowLongTheirBytesWaitAndCloseOnCutOff) {
  std::mutex mu;
  std::shared_ptr<ResponseStream> held;
  std::atomic<int> closed{0};
  Signal connected;
  RunningServer server([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    auto stream = w.Detach(8 << 20);
    ASSERT_TRUE(stream);
    stream->OnClose([&] { ++closed; });
    stream->Send("data: hello\n\n");
    std::lock_guard lock(mu);
    held = stream;
    connected.Raise();
  });
  RawConnection reader(server.Port());
  int small = 4096;
  ::setsockopt(reader.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  reader.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(connected.Wait());
  std::shared_ptr<ResponseStream> stream;
  {
    std::lock_guard lock(mu);
    stream = held;
  }
  EXPECT_NE(reader.ReadUntil("data: hello").find("data: hello"), std::string::npos);
  EXPECT_EQ(stream->OldestWait().count(), 0);
  // A peer that reads nothing: bytes pile up and their wait grows. More is queued than
  // the kernel's socket buffers can still take in, so some stays queued.
  const std::string piece(64 << 10, 'x');
  for (int i = 0; i < 200 && stream->Queued() < (3u << 20); ++i) {
    EXPECT_TRUE(stream->Send(piece));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GE(stream->Queued(), 3u << 20);
  std::this_thread::sleep_for(120ms);
  EXPECT_GE(stream->OldestWait(), 100ms);
  // Past the bound it is cut off: the close callback runs once, on another thread.
  bool cut = false;
  for (int i = 0; i < 200 && !cut; ++i) cut = !stream->Send(piece);
  EXPECT_TRUE(cut);
  EXPECT_TRUE(stream->Ended());
  for (int i = 0; i < 300 && closed == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closed.load(), 1);
}

TEST(ServerFaults, EventStreamsAreWrittenOverTlsToo) {
  TempDir dir;
  zelvoh::testing::writeCertificate(dir, "localhost");
  auto [cert, certErr] = Certificate::Load(dir.Path("localhost.crt"), dir.Path("localhost.key"));
  ASSERT_FALSE(certErr) << certErr.Text();
  std::mutex mu;
  std::shared_ptr<ResponseStream> held;
  Signal connected;
  Server server([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    auto stream = w.Detach(1 << 20);
    stream->Send("");
    std::lock_guard lock(mu);
    held = stream;
    connected.Raise();
  });
  ASSERT_FALSE(server.ListenTls("127.0.0.1", 0, {cert}));
  std::thread serving([&] { server.Serve(); });

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  RawConnection c(server.Port());
  SSL_set_fd(ssl, c.Fd());
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string request = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
  SSL_write(ssl, request.data(), int(request.size()));
  ASSERT_TRUE(connected.Wait());
  {
    std::lock_guard lock(mu);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(held->Send("data: " + std::to_string(i) + "\n\n"));
  }
  std::string got;
  char buf[4096];
  while (got.find("data: 2\n\n") == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\n9\r\ndata: 0\n\n\r\n9\r\ndata: 1\n\n\r\n9\r\ndata: 2\n\n\r\n"), std::string::npos) << got;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  server.Stop();
  serving.join();
}

TEST(ServerFaults, StoppingTheServerClosesEveryEventStream) {
  std::mutex mu;
  std::vector<std::shared_ptr<ResponseStream>> held;
  std::atomic<int> closed{0};
  auto server = std::make_unique<RunningServer>([&](ResponseWriter& w, Request&) {
    auto stream = w.Detach(64 << 10);
    stream->OnClose([&] { ++closed; });
    stream->Send("data: hi\n\n");
    std::lock_guard lock(mu);
    held.push_back(stream);
  });
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server->Port()));
    clients.back()->Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    clients.back()->ReadUntil("data: hi");
  }
  server.reset();
  EXPECT_EQ(closed.load(), 5);
  for (auto& c : clients) EXPECT_TRUE(c->Closed());
}

// Connections closed while answers complete on other I/O threads: stopping the server and
// idle time-outs close sessions whose next read is being started at that moment, which
// once touched a descriptor being taken away (the sanitizers stopped the process).
TEST(ServerFaults, ClosingWhileKeepAliveAnswersCompleteIsSafe) {
  for (int round = 0; round < 15; ++round) {
    Timeouts timeouts;
    timeouts.Idle = 1ms;
    auto server = std::make_unique<RunningServer>([](ResponseWriter& w, Request&) { w.Write("ok"); }, timeouts);
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c)
      clients.emplace_back([&, port = server->Port()] {
        while (!stop) {
          // Not the test's connection helper: connecting fails once the server is gone.
          const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_port = htons(port);
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::string request = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
            char buf[512];
            for (int i = 0; i < 20 && !stop; ++i) {
              if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) break;
              if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
            }
          }
          ::close(fd);
        }
      });
    std::this_thread::sleep_for(20ms);
    server.reset();
    stop = true;
    for (auto& t : clients) t.join();
  }
}

// A client that is still sending a body the handler refused unread (as curl does with a
// large upload) reads the whole refusal, and its sending is not cut by a reset.
TEST(ServerFaults, AClientStillSendingARefusedBodyReadsTheWholeRefusal) {
  RunningServer server(
      [](ResponseWriter& w, Request&) {
        w.WriteHeader(413);
        w.Write("body past its cap");
      },
      {}, 0, "127.0.0.1", testing::StreamedBody);
  constexpr size_t kBody = 3 << 20;  // streamed: read neither before the handler nor after it
  for (int round = 0; round < 10; ++round) {
    RawConnection c(server.Port());
    std::atomic<bool> sendFailed{false};
    std::thread sender([&] {
      std::string piece = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
      if (::send(c.Fd(), piece.data(), piece.size(), MSG_NOSIGNAL) != ssize_t(piece.size())) sendFailed = true;
      piece.assign(64 << 10, 'x');
      for (size_t sent = 0; sent < kBody && !sendFailed; sent += piece.size()) {
        if (::send(c.Fd(), piece.data(), piece.size(), MSG_NOSIGNAL) != ssize_t(piece.size())) sendFailed = true;
      }
      ::shutdown(c.Fd(), SHUT_WR);
    });
    const std::string answer = c.ReadUntil("body past its cap");
    sender.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << "round " << round << ": " << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nbody past its cap")) << "round " << round << ": " << answer;
    EXPECT_FALSE(sendFailed) << "round " << round;
    EXPECT_TRUE(c.Closed()) << "round " << round;
  }
}

// An answer that ends while a body read is still pending lingers (and its request stays), and the read that
// completes afterwards does not lift the linger's bound: a client that sent its body and
// then keeps the connection open is closed all the same.
TEST(ServerFaults, ABodyReadCompletingWhileLingeringKeepsTheLingerBounded) {
  // Large enough to be read by the handler rather than before it; its last byte comes late.
  constexpr size_t kBody = (1 << 20) + 1;
  RunningServer server(
      [&](ResponseWriter& w, Request& r) {
    std::vector<char> first(64 << 10);
    for (size_t got = 0; got < kBody - 1;) {
      auto [n, err] = r.ReadBody(first.data(), std::min(first.size(), kBody - 1 - got));
      if (err || n == 0) break;
      got += n;
    }
    // As a forwarded exchange does: the handle keeps the request while the read is pending.
    auto stream = w.Detach(1 << 20);
    auto buffer = std::make_shared<std::array<char, 64>>();
    r.ReadBodyAsync(buffer->data(), buffer->size(), [buffer, stream](Result<size_t>) {});
    Headers header;
    header.Set("Content-Length", "13");
    stream->SetHead(401, std::move(header));
    stream->Send("refused early");
    stream->Close(true);
      },
      {}, 0, "127.0.0.1", testing::StreamedBody);
  RawConnection c(server.Port());
  c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
         std::string(kBody - 1, 'x'));
  const std::string answer = c.ReadUntil("refused early");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;
  c.Send("x");  // completes the pending read, and the body, while the connection lingers
  // The linger shut the server's sending side at once; what tells that it ended is the
  // reset a byte sent after it gets. The client keeps sending a little meanwhile.
  bool reset = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       !reset && std::chrono::steady_clock::now() < until;) {
    if (::send(c.Fd(), "y", 1, MSG_NOSIGNAL) < 0) {
      reset = true;
      break;
    }
    pollfd p{c.Fd(), 0, 0};  // errors and hang-ups only
    reset = ::poll(&p, 1, 100) == 1 && (p.revents & (POLLERR | POLLHUP));
  }
  EXPECT_TRUE(reset);
}

// A detached answer's handle keeps its request for as long as it lives, also once the
// answer has ended: work started on the request (a forwarded body being read) may still
// complete into it later.
TEST(ServerFaults, TheHandleOfAnEndedAnswerKeepsItsRequest) {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<ResponseStream> held;
  Request* request = nullptr;
  auto server = std::make_unique<RunningServer>([&](ResponseWriter& w, Request& r) {
    auto stream = w.Detach(1 << 20);
    std::lock_guard lock(mu);
    held = stream;
    request = &r;
    cv.notify_all();
  });
  RawConnection c(server->Port());
  c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held != nullptr; }));
  }
  server.reset();  // every handler has returned: the handle is what is left of the exchange
  EXPECT_TRUE(held->Ended());
  EXPECT_EQ(request->Path, "/upload");
  char buffer[8];
  std::optional<Result<size_t>> got;
  request->ReadBodyAsync(buffer, sizeof buffer, [&](Result<size_t> r) { got = std::move(r); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(buffer, got->first), "hello");
  held.reset();
}

TEST(ServerFaults, AmbiguousRequestsGet400) {
  std::atomic<int> handled{0};
  RunningServer server([&](ResponseWriter& w, Request&) {
    ++handled;
    w.Write("handled");
  });
  const char* requests[] = {
      "GET /a%00.txt HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nOrigin: http://a\r\nOrigin: http://b\r\n\r\n",
      // A Host that is no host name or address, which a page or script would print.
      "GET / HTTP/1.1\r\nHost: a$(id)b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\"><script>\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: ::1\r\n\r\n",
      "GET http://a$(id)b/ HTTP/1.1\r\n\r\n",
  };
  for (const char* request : requests) {
    RawConnection c(server.Port());
    c.Send(request);
    std::string out = c.ReadFor(2s);
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 400") << request;
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST(ServerFaults, TheProxyForwardsThePathAsReceived) {
  RunningServer upstream([](ResponseWriter& w, Request& r) { w.Write(r.RawPath); });
  auto [proxy, err] = ReverseProxy::New(upstream.Url(""));
  ASSERT_FALSE(err);
  RunningServer front([proxy = proxy](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); });
  for (std::string path : {"/fleets/../secret", "/fleets/%2e%2e/secret", "/a/./b//c"}) {
    RawConnection c(front.Port());
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string out = c.ReadFor(3s);
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), path);
  }
}

}  // namespace
}  // namespace zelvoh::http
