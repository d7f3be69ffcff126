// Forwarding through the server's own upstream client: kept connections, bodies both
// ways, a client that leaves, a client that reads slowly.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "http/reverse_proxy.h"
#include "http/tls_trust.h"
#include "http/upstream.h"
#include "support.h"
#include "support/certificate.h"

namespace zelvoh::http {
namespace {

using testing::RawConnection;
using testing::RunningServer;
using testing::Signal;

// What a test upstream written with raw sockets reads first: a request head.
std::string readHeadFrom(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  return head;
}

size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return size_t(std::stoul(line.substr(6))) * 1024;
  }
  return 0;
}

// One answer of a kept-alive connection, read by its Content-Length.
std::string readAnswer(RawConnection& c) {
  std::string in = c.ReadUntil("\r\n\r\n");
  size_t end = in.find("\r\n\r\n");
  size_t at = in.find("Content-Length: ");
  if (end == std::string::npos || at == std::string::npos) return in;
  size_t length = std::stoul(in.substr(at + 16));
  while (in.size() < end + 4 + length) {
    std::string more = c.ReadFor(std::chrono::seconds(10));
    if (more.empty()) break;
    in += more;
  }
  return in.substr(end + 4);
}

TEST(UpstreamClient, SequentialRequestsOfOneClientUseOneUpstreamConnection) {
  std::mutex mu;
  std::set<std::string> peers;
  RunningServer backend([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      peers.insert(r.RemoteAddr);
    }
    w.Write("n=" + std::string(r.Body().size() > 0 ? std::to_string(r.Body().size()) : "0"));
  });
  auto [proxy, err] = ReverseProxy::New(backend.Url(""));
  ASSERT_FALSE(err);
  RunningServer front([&](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); });
  RawConnection client(front.Port());
  for (int i = 0; i < 1000; ++i) {
    client.Send("GET /item/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(readAnswer(client), "n=0") << "request " << i;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(peers.size(), 1u);
}

TEST(UpstreamClient, ManyConnectionsOpenedAtOnceToANamedUpstreamAllGetThrough) {
  // Every client connection of the burst needs a new upstream connection, and so the
  // upstream's address, at the same moment, on every loop.
  std::atomic<int> served{0};
  RunningServer backend([&](ResponseWriter& w, Request&) {
    ++served;
    w.Write("up");
  });
  auto [proxy, err] = ReverseProxy::New("http://localhost:" + std::to_string(backend.Port()));
  ASSERT_FALSE(err);
  RunningServer front([&](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); }, {}, 4);
  constexpr int kClients = 48;
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawConnection>(front.Port()));
  for (auto& c : clients) c->Send("GET /burst HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(readAnswer(*clients[size_t(i)]), "up") << "client " << i;
  // The same connections go on, on the connections kept meanwhile.
  for (auto& c : clients) c->Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(readAnswer(*clients[size_t(i)]), "up") << "client " << i;
  EXPECT_EQ(served.load(), 2 * kClients);
}

TEST(UpstreamClient, BodiesGoUpWholeByLengthOrInChunksOnTheKeptConnection) {
  std::mutex mu;
  std::set<std::string> peers;
  std::string lastBody;
  RunningServer backend([&](ResponseWriter& w, Request& r) {
    r.SetBodyLimit(uint64_t(1) << 30);
    const std::string& body = r.Body();
    std::lock_guard lock(mu);
    peers.insert(r.RemoteAddr);
    lastBody = body;
    w.Write("n=" + std::to_string(body.size()));
  });
  auto [proxy, err] = ReverseProxy::New(backend.Url(""));
  ASSERT_FALSE(err);
  // A body read whole before it is forwarded (as a form's token is looked for) goes up too.
  RunningServer front([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/read/first") (void)r.Body();
    proxy->ServeHTTP(w, r);
  });
  RawConnection client(front.Port());
  struct bodyCase {
    size_t size;
    bool chunked;
    bool readFirst = false;
  };
  for (auto c : {bodyCase{1, false}, bodyCase{70000, false}, bodyCase{300000, false}, bodyCase{5, true},
                 bodyCase{200000, true}, bodyCase{5, true, true}, bodyCase{70000, false, true}}) {
    std::string body = testing::Pattern(c.size);
    std::string request = std::string("POST ") + (c.readFirst ? "/read/first" : "/up") + " HTTP/1.1\r\nHost: x\r\n";
    if (c.chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx", body.size());
      request += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    client.Send(request);
    EXPECT_EQ(readAnswer(client), "n=" + std::to_string(body.size()))
        << c.size << (c.chunked ? " chunked" : "") << (c.readFirst ? ", read first" : "");
    std::lock_guard lock(mu);
    EXPECT_TRUE(lastBody == body) << c.size;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(peers.size(), 1u);
}

TEST(UpstreamClient, AnswersOfUnknownLengthComeDownWholeAtEverySize) {
  RunningServer backend([&](ResponseWriter& w, Request& r) {
    std::string body = testing::Pattern(std::stoul(r.Path.substr(1)));
    // Flushed before its end, the answer has no length: it goes down in chunks.
    w.Write(body.substr(0, body.size() / 2));
    (void)w.Flush();
    w.Write(body.substr(body.size() / 2));
  });
  auto [proxy, err] = ReverseProxy::New(backend.Url(""));
  ASSERT_FALSE(err);
  RunningServer front([&](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); });
  // Around the first read's room and well past it.
  for (size_t size : {size_t(3), size_t(8192), size_t(8194), size_t(300000), size_t(2) << 20}) {
    ClientRequest request;
    request.Url = front.Url("/" + std::to_string(size));
    auto [answer, callErr] = Perform(request);
    ASSERT_FALSE(callErr) << callErr.Text();
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Header.Get("Content-Length"), "") << size;
    EXPECT_TRUE(answer.Body == testing::Pattern(size)) << size << ": " << answer.Body.size() << " bytes came";
  }
}

// Once no client is left, the connections kept to the upstream go too (well before the
// idle limit of the pool).
TEST(UpstreamClient, KeptUpstreamConnectionsCloseOnceNoClientIsLeft) {
  uint16_t port = 0;
  int listener = testing::ListenOnLoopback(port);
  std::atomic<bool> closed{false};
  std::thread upstream([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    readHeadFrom(fd);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    // The proxy keeps the connection: what comes next is its close.
    pollfd p{fd, POLLIN, 0};
    char c;
    if (::poll(&p, 1, 30000) == 1) closed = ::recv(fd, &c, 1, 0) == 0;
    ::close(fd);
  });
  auto [proxy, err] = ReverseProxy::New("http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(err);
  RunningServer front([&](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); });
  {
    RawConnection client(front.Port());
    client.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readAnswer(client), "ok");
  }
  upstream.join();
  ::close(listener);
  EXPECT_TRUE(closed.load()) << "the kept upstream connection stayed open";
}

TEST(UpstreamClient, AClientLeavingMidStreamClosesTheUpstreamConnectionWithinASecond) {
  uint16_t port = 0;
  int listener = testing::ListenOnLoopback(port);
  Signal eventSent;
  std::atomic<int64_t> closedAfterNs{-1};
  std::atomic<int64_t> clientLeftNs{0};
  std::thread upstream([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    readHeadFrom(fd);
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
        "9\r\ndata: a\n\n\r\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    eventSent.Raise();
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    while (::poll(&p, 1, 10000) == 1) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) {
        closedAfterNs = std::chrono::steady_clock::now().time_since_epoch().count() - clientLeftNs.load();
        break;
      }
    }
    ::close(fd);
  });
  auto [proxy, err] = ReverseProxy::New("http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(err);
  RunningServer front([&](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); });
  {
    RawConnection client(front.Port());
    client.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(client.ReadUntil("data: a").find("data: a"), std::string::npos);
    ASSERT_TRUE(eventSent.Wait());
    clientLeftNs = std::chrono::steady_clock::now().time_since_epoch().count();
  }
  upstream.join();
  ::close(listener);
  ASSERT_GE(closedAfterNs.load(), 0) << "the upstream connection stayed open";
  EXPECT_LT(std::chrono::nanoseconds(closedAfterNs.load()), std::chrono::seconds(1));
}

// The upstream closes the connection the proxy keeps once its answer is out: the next
// request of the same client goes on a new connection and is answered, body or none.
TEST(UpstreamClient, AKeptConnectionTheUpstreamClosedIsNotUsedAgain) {
  struct exchange {
    std::string request;
    std::string seen;  // what the second upstream connection must receive last
  };
  // The connection was idle a moment only: the request without a body takes it without a
  // look, fails on it and goes again on a new one; the one with a body looks first.
  const exchange cases[] = {
      {"GET /second HTTP/1.1\r\nHost: x\r\n\r\n", "GET /second"},
      {"POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "POST /second"},
  };
  for (const auto& c : cases) {
    uint16_t port = 0;
    int listener = testing::ListenOnLoopback(port);
    Signal firstClosed;
    std::string secondHead;
    // Made before the upstream's thread starts: a failure here leaves no thread behind.
    auto [proxy, err] = ReverseProxy::New("http://127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(err);
    std::thread upstream([&] {
      // Each wait is bounded: a front that never comes leaves the thread joinable, not stuck.
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      int first = ::accept(listener, nullptr, nullptr);
      readHeadFrom(first);
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none";
      ::send(first, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Closed as an upstream closes an idle connection: nothing more is read from it.
      ::close(first);
      firstClosed.Raise();
      if (::poll(&p, 1, 10000) != 1) return;
      int second = ::accept(listener, nullptr, nullptr);
      secondHead = readHeadFrom(second);
      // The body is taken before the answer: a close with bytes unread would reset it.
      char body[3];
      for (size_t got = 0; secondHead.starts_with("POST") && got < sizeof body;) {
        ssize_t n = ::recv(second, body + got, sizeof body - got, 0);
        if (n <= 0) break;
        got += size_t(n);
      }
      answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo";
      ::send(second, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(second);
    });
    {
      RunningServer front([&](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); }, {}, 1);
      RawConnection client(front.Port());
      client.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(readAnswer(client), "one");
      EXPECT_TRUE(firstClosed.Wait());
      client.Send(c.request);
      EXPECT_EQ(readAnswer(client), "two") << c.seen;
    }
    upstream.join();
    ::close(listener);
    EXPECT_TRUE(secondHead.starts_with(c.seen)) << secondHead;
  }
}

// Answers that end while their handler still runs on the connection's loop (a handle
// closed at once, parked work released at once) let the connection go on to the requests
// the client sent behind them, in order; a last one asking to close is closed.
TEST(ServerLoops, AnswersEndedInsideTheirHandlerLetPipelinedRequestsThrough) {
  RunningServer front(
      [](ResponseWriter& w, Request& r) {
        if (r.Path == "/detach") {
          auto stream = w.Detach(1 << 20);
          Headers header;
          header.Set("Content-Length", "1");
          stream->SetHead(200, std::move(header));
          stream->Send("d");
          stream->Close(true);
        } else if (r.Path == "/park") {
          auto hold = w.Park();
          w.Write("p");
          hold.reset();
        } else {
          w.Write("x");
        }
      },
      {}, 1);
  RawConnection client(front.Port());
  std::string all;
  for (const char* path : {"/detach", "/park", "/x", "/detach", "/park", "/detach"}) {
    all += std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  all += "GET /detach HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  client.Send(all);
  // Read up to the close the last request asked for; each answer's body is one byte.
  std::string in;
  for (std::string more; !(more = client.ReadFor(std::chrono::seconds(5))).empty();) in += more;
  std::string bodies;
  for (size_t at = 0, end; (end = in.find("\r\n\r\n", at)) != std::string::npos && end + 4 < in.size(); at = end + 5) {
    bodies.push_back(in[end + 4]);
  }
  EXPECT_EQ(bodies, "dpxdpdd") << in;
  EXPECT_NE(in.rfind("Connection: close"), std::string::npos);
}

// Answers whose body comes in the same write as their head, as most short ones do: a
// sized one, one of many small chunks, one larger than a piece of the answer's room.
// Each reaches the client whole, and the kept connection carries the next exchange.
TEST(UpstreamClient, AnswersArrivingWithTheirHeadReachTheClientWhole) {
  std::string chunks, chunksBody;
  for (int i = 0; i < 3000; ++i) {
    char c = char('a' + i % 26);
    chunks += "1\r\n";
    chunks += c;
    chunks += "\r\n";
    chunksBody += c;
  }
  chunks += "0\r\n\r\n";
  const std::string large(200000, 'z');
  struct shape {
    std::string answer, body;
  };
  const std::vector<shape> shapes = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, chunksBody},
      {"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + large, large},
  };
  uint16_t port = 0;
  int listener = testing::ListenOnLoopback(port);
  auto [proxy, err] = ReverseProxy::New("http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(err);
  int connections = 0;
  std::thread upstream([&] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    int fd = ::accept(listener, nullptr, nullptr);
    ++connections;
    for (int round = 0; round < 2; ++round) {
      for (const auto& s : shapes) {
        if (readHeadFrom(fd).empty()) break;
        ::send(fd, s.answer.data(), s.answer.size(), MSG_NOSIGNAL);
      }
    }
    ::close(fd);
  });
  {
    RunningServer front([&](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); }, {}, 1);
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < shapes.size(); ++i) {
        auto [res, got] = Perform(testing::Req("GET", front.Url("/shape")));
        ASSERT_FALSE(got) << got.Text();
        EXPECT_EQ(res.Status, 200);
        EXPECT_TRUE(res.Body == shapes[i].body) << "shape " << i << ": " << res.Body.size() << " bytes";
      }
    }
  }
  upstream.join();
  ::close(listener);
  EXPECT_EQ(connections, 1);
}

// A long run of pipelined requests, whose heads wait in the connection's buffer behind
// the answer under way and are read from there: answered inside their handlers or
// forwarded, every one comes back, in order.
TEST(ServerLoops, ALongRunOfPipelinedRequestsIsAnsweredInOrder) {
  RunningServer backend([](ResponseWriter& w, Request& r) { w.Write(r.Path.substr(4) + ";"); });
  auto [proxy, err] = ReverseProxy::New(backend.Url(""));
  ASSERT_FALSE(err);
  RunningServer front(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path.starts_with("/up/")) return proxy->ServeHTTP(w, r);
        w.Write(r.Path.substr(4) + ";");
      },
      {}, 1);
  constexpr int kAtOnce = 5000, kMixed = 400;
  std::string all, expected;
  for (int i = 0; i < kAtOnce + kMixed; ++i) {
    const char* root = i >= kAtOnce && i % 2 == 1 ? "/up/" : "/in/";
    all += "GET " + std::string(root) + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n";
    if (i + 1 == kAtOnce + kMixed) all += "Connection: close\r\n";
    all += "\r\n";
    expected += std::to_string(i) + ";";
  }
  RawConnection client(front.Port());
  // Sent while the answers are read: neither side's buffers need hold them all.
  std::thread sender([&] { client.Send(all); });
  std::string in;
  for (std::string more; !(more = client.ReadFor(std::chrono::seconds(20))).empty();) in += more;
  sender.join();
  std::string bodies;
  for (size_t at = 0; (at = in.find("\r\n\r\n", at)) != std::string::npos;) {
    at += 4;
    size_t end = in.find(';', at);
    if (end == std::string::npos) break;
    bodies += in.substr(at, end + 1 - at);
    at = end + 1;
  }
  EXPECT_EQ(bodies.size(), expected.size());
  EXPECT_TRUE(bodies == expected) << "the answers differ from the requests' order";
}

// The server goes (stopped and destroyed) while the name of its upstream is still being
// looked up: the answer that comes afterwards finds no freed loop.
TEST(UpstreamClient, AServerGoneDuringANameLookupOutlivesItsAnswer) {
  // A port of its own, so that no answer kept from another test serves the name.
  uint16_t port = 0;
  int listener = testing::ListenOnLoopback(port);
  auto lookingUp = std::make_shared<Signal>(), release = std::make_shared<Signal>(),
       answered = std::make_shared<Signal>();
  SetNameLookupHookForTests([=](bool done) {
    if (done) return answered->Raise();
    lookingUp->Raise();
    release->Wait();
  });
  // The hook is the whole process's: it goes with this test however the test ends.
  struct hookReset {
    ~hookReset() { SetNameLookupHookForTests(nullptr); }
  } resetHook;
  auto [proxy, err] = ReverseProxy::New("http://localhost:" + std::to_string(port));
  ASSERT_FALSE(err);
  {
    auto front = std::make_unique<RunningServer>([&](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); },
                                                 Timeouts{}, 1);
    RawConnection client(front->Port());
    client.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(lookingUp->Wait());
    front.reset();
  }
  release->Raise();
  EXPECT_TRUE(answered->Wait());
  ::close(listener);
}

// A TLS server on loopback with a certificate for "localhost" made for it, trusted once
// the test adds CaFile(); it answers "secure" and notes its peers.
class TlsBackend {
 public:
  TlsBackend() {
    zelvoh::testing::writeCertificate(dir_, "localhost");
    auto [cert, err] = Certificate::Load(CaFile(), dir_.Path("localhost.key"));
    EXPECT_FALSE(err) << err.Text();
    EXPECT_FALSE(server_.ListenTls("127.0.0.1", 0, {cert}));
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~TlsBackend() {
    server_.Stop();
    thread_.join();
  }
  std::string CaFile() const { return dir_.Path("localhost.crt"); }
  std::string MissingFile() const { return dir_.Path("missing.crt"); }
  std::string Port() const { return std::to_string(server_.Port()); }
  int Served() {
    std::lock_guard lock(mu_);
    return served_;
  }
  size_t Peers() {
    std::lock_guard lock(mu_);
    return peers_.size();
  }

 private:
  testing::TempDir dir_;
  std::mutex mu_;
  std::set<std::string> peers_;
  int served_ = 0;
  Server server_{[this](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu_);
      ++served_;
      peers_.insert(r.RemoteAddr);
    }
    w.Write(r.Tls ? "secure" : "plain");
  }};
  std::thread thread_;
};

TEST(UpstreamClient, TlsUpstreamsAreVerifiedAgainstTheTrustedCasAndTheirName) {
  TlsBackend backend;
  ASSERT_FALSE(AddTrustedCaFile(backend.CaFile()));
  EXPECT_TRUE(AddTrustedCaFile(backend.MissingFile()));

  auto port = backend.Port();
  auto [good, goodErr] = ReverseProxy::New("https://localhost:" + port);
  // The certificate names "localhost" only: the address is not its name.
  auto [wrongName, wrongErr] = ReverseProxy::New("https://127.0.0.1:" + port);
  ASSERT_FALSE(goodErr);
  ASSERT_FALSE(wrongErr);
  RunningServer front([&](ResponseWriter& w, Request& r) {
    (r.Path == "/wrong" ? wrongName : good)->ServeHTTP(w, r);
  });
  RawConnection client(front.Port());
  for (int i = 0; i < 3; ++i) {
    client.Send("GET /good HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readAnswer(client), "secure");
  }
  client.Send("GET /wrong HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string refused = client.ReadUntil("\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 502 ", 0), 0u) << refused;
  EXPECT_EQ(backend.Served(), 3);
}

// The other client (libcurl: the helper's own calls to the central service) trusts the
// same CA files: a name the certificate holds is verified, another one refused.
TEST(UpstreamClient, TheBlockingClientTrustsTheSameAddedCas) {
  TlsBackend backend;
  auto port = backend.Port();
  ClientRequest before;
  before.Url = "https://localhost:" + port + "/";
  before.FreshConnection = true;
  auto [refused, refusedErr] = Perform(before);
  EXPECT_TRUE(refusedErr) << "an unknown CA was trusted";

  ASSERT_FALSE(AddTrustedCaFile(backend.CaFile()));
  EXPECT_TRUE(AddTrustedCaFile(backend.MissingFile()));
  struct trustCase {
    std::string host;
    bool trusted;
  };
  for (const auto& c : {trustCase{"localhost", true}, trustCase{"127.0.0.1", false}}) {
    ClientRequest request;
    request.Url = "https://" + c.host + ":" + port + "/";
    auto [answer, err] = Perform(request);
    if (c.trusted) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(answer.Body, "secure");
    } else {
      EXPECT_TRUE(err) << c.host << " was trusted";
    }
  }
}

TEST(UpstreamClient, ASlowReaderOfALargeAnswerHoldsLittleMemory) {
  // A sanitizer keeps freed memory aside for a while (or shadows it): the resident size
  // says nothing of what the proxy holds there.
  if (::dlsym(RTLD_DEFAULT, "__asan_init") || ::dlsym(RTLD_DEFAULT, "__tsan_init")) {
    GTEST_SKIP() << "built with a sanitizer";
  }
  constexpr size_t kTotal = size_t(100) << 20;
  uint16_t port = 0;
  int listener = testing::ListenOnLoopback(port);
  std::thread upstream([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    readHeadFrom(fd);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string piece(64 << 10, 'z');
    for (size_t sent = 0; sent < kTotal;) {
      ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), kTotal - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    ::close(fd);
  });
  auto [proxy, err] = ReverseProxy::New("http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(err);
  RunningServer front([&](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); });
  size_t before = residentBytes();
  size_t most = before;
  size_t received = 0;
  {
    RawConnection client(front.Port());
    int small = 64 << 10;
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    client.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    std::vector<char> buf(16 << 10);
    size_t sinceLook = 0;
    for (;;) {
      ssize_t n = ::recv(client.Fd(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      received += size_t(n);
      sinceLook += size_t(n);
      if (sinceLook >= (1 << 20)) {
        // The reader lags: the proxy must hold the upstream back rather than queue for it.
        sinceLook = 0;
        most = std::max(most, residentBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (received >= kTotal) break;
    }
  }
  upstream.join();
  ::close(listener);
  EXPECT_GE(received, kTotal);
  EXPECT_LT(most - before, size_t(16) << 20) << "resident memory grew by " << ((most - before) >> 20) << " MiB";
}

// How a test shows the outcome of a whole exchange, the same for both clients.
std::string outcomeOf(const Result<Response>& got) {
  if (got.second) return got.first.TimedOut ? "timed out" : "failed";
  return std::to_string(got.first.Status) + " " + got.first.Body;
}

// A server whose "/call/<n>" makes the n-th request on its own loop while the exchange
// is parked, and answers the outcome; its other paths answer at once.
class LoopCaller {
 public:
  // tiedToClient: the call ends when the client of the parked exchange leaves.
  explicit LoopCaller(std::vector<ClientRequest> calls, int ioThreads = 0, bool tiedToClient = true)
      : calls_(std::move(calls)),
        server_(
            [this, tiedToClient](ResponseWriter& w, Request& r) {
              if (!r.Path.starts_with("/call/")) {
                w.Write("quick");
                return;
              }
              onLoop_ = OnAnIoLoop();
              auto hold = w.Park();
              PerformAsync(calls_.at(std::stoul(r.Path.substr(6))),
                           [&w, hold](Result<Response> got) { w.Write(outcomeOf(got)); },
                           tiedToClient ? CancelWhenClientGoes(w) : nullptr);
            },
            {}, ioThreads) {}
  std::string Call(size_t n) {
    auto [answer, err] = Perform(testing::Req("GET", server_.Url("/call/" + std::to_string(n))));
    return err ? "front failed: " + err.Text() : answer.Body;
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  bool RanOnLoop() const { return onLoop_; }
  void Stop() { server_.Get().Stop(); }
  uint16_t Port() const { return server_.Port(); }

 private:
  std::vector<ClientRequest> calls_;
  std::atomic<bool> onLoop_{false};
  RunningServer server_;
};

TEST(LoopCalls, ASlowPeerDoesNotHoldTheIoThread) {
  uint16_t port = 0;
  int listener = testing::ListenOnLoopback(port);
  Signal asked, release;
  std::thread upstream([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    readHeadFrom(fd);
    asked.Raise();
    release.Wait();
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  // One I/O thread: had the call waited on it, nothing else would be served meanwhile.
  LoopCaller front({testing::Req("GET", "http://127.0.0.1:" + std::to_string(port) + "/slow")}, 1);
  std::string slow;
  std::thread caller([&] { slow = front.Call(0); });
  // Whatever fails, the peer is let go and the threads joined, so the failure is reported.
  if (asked.Wait()) {
    ClientRequest quick = testing::Req("GET", front.Url("/quick"));
    quick.Timeout = std::chrono::seconds(5);
    auto [answer, err] = Perform(quick);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(answer.Body, "quick");
  } else {
    ADD_FAILURE() << "the peer was never asked";
    ::shutdown(listener, SHUT_RDWR);
  }
  release.Raise();
  caller.join();
  upstream.join();
  ::close(listener);
  EXPECT_TRUE(front.RanOnLoop());
  EXPECT_EQ(slow, "200 late");
}

// Whatever the central service answers, a call on a loop comes out as the blocking
// client's: redirects followed (a POST sent on becoming a GET, the token kept from
// another origin), too many of them a failure, the whole exchange bounded in time.
TEST(LoopCalls, OutcomesMatchTheBlockingClient) {
  // What another origin is sent of the caller's own fields: its token, its cookies, its
  // host name.
  RunningServer other([](ResponseWriter& w, Request& r) {
    w.Write(r.Method + " [" + r.Header.Get("Authorization") + "|" + r.Header.Get("Cookie") + "|" +
            (r.Host == "central.test" ? r.Host : "") + "] " + r.Body());
  });
  Signal ending;
  RunningServer central([&](ResponseWriter& w, Request& r) {
    auto sendOn = [&](int status, const std::string& to) {
      w.Header().Set("Location", to);
      w.WriteHeader(status);
      w.Write("moved");
    };
    if (r.Path == "/found") return sendOn(302, "/here");
    if (r.Path == "/see-other") return sendOn(303, "here?x=1");
    if (r.Path == "/temporary") return sendOn(307, "/here");
    if (r.Path == "/away") return sendOn(307, other.Url("/there"));
    if (r.Path == "/circle") return sendOn(302, "/circle");
    if (r.Path == "/nowhere") return sendOn(302, "ftp://127.0.0.1/x");
    if (r.Path == "/stalls") {
      // The head goes out, the body never comes.
      w.Header().Set("Content-Length", "10");
      (void)w.Flush();
      ending.Wait();
      return;
    }
    w.WriteHeader(r.Path == "/here" ? 200 : 404);
    w.Write(r.Method + " [" + r.Header.Get("Authorization") + "] " + r.Body() + " " + r.RawQuery);
  });
  std::vector<ClientRequest> calls;
  for (const char* path : {"/here", "/found", "/see-other", "/temporary", "/away", "/circle", "/nowhere", "/missing"}) {
    for (const char* method : {"GET", "POST"}) {
      ClientRequest c = testing::Req(method, central.Url(path), std::string(method) == "POST" ? "a=1" : "");
      c.Header.Set("Authorization", "Bearer t");
      c.Header.Set("Cookie", "s=1");
      calls.push_back(c);
    }
  }
  const size_t awayGet = 8, awayPost = 9;
  ASSERT_TRUE(calls[awayGet].Url.ends_with("/away") && calls[awayPost].Method == "POST");
  // A host name the caller set goes to its own origin only (libcurl compares the name
  // alone, and these two differ by their port only, so it is not compared with it).
  ClientRequest named = calls[awayGet];
  named.Header.Set("Host", "central.test");
  calls.push_back(named);
  const size_t awayNamed = calls.size() - 1;
  ClientRequest head = testing::Req("HEAD", central.Url("/found"));
  calls.push_back(head);
  ClientRequest stalls = testing::Req("GET", central.Url("/stalls"));
  stalls.Timeout = std::chrono::milliseconds(300);
  calls.push_back(stalls);
  LoopCaller front(calls);
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i == awayNamed) continue;
    std::string blocking = outcomeOf(Perform(calls[i]));
    EXPECT_EQ(front.Call(i), blocking) << calls[i].Method << " " << calls[i].Url;
  }
  EXPECT_EQ(front.Call(calls.size() - 1), "timed out");
  ending.Raise();
  // The other origin got none of them, from either client.
  EXPECT_EQ(front.Call(awayGet), "200 GET [||] ");
  EXPECT_EQ(front.Call(awayPost), "200 POST [||] a=1");
  EXPECT_EQ(front.Call(awayNamed), "200 GET [||] ");
}

// A peer that sends the head of an answer and then nothing: it waits up to ten seconds
// for its caller to close the connection, then closes it itself.
class StallingPeer {
 public:
  StallingPeer() : listener_(testing::ListenOnLoopback(port_)), thread_([this] { serve(); }) {}
  ~StallingPeer() {
    ::shutdown(listener_, SHUT_RDWR);  // a peer never called ends too
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stalls"; }
  bool HeadSent() { return headSent_.Wait(); }
  // True when the caller closed the connection before the peer gave up on it.
  bool CallerClosed() {
    thread_.join();
    return closedByCaller_;
  }

 private:
  void serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    readHeadFrom(fd);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    headSent_.Raise();
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    closedByCaller_ = ::recv(fd, &byte, 1, 0) == 0;
    ::close(fd);
  }

  uint16_t port_ = 0;
  int listener_;
  Signal headSent_;
  bool closedByCaller_ = false;
  std::thread thread_;
};

// A server that stops ends the calls under way on its loops: a peer that sends a head and
// then nothing does not hold Stop.
TEST(LoopCalls, StopEndsACallUnderWay) {
  StallingPeer peer;
  // Not tied to its client: the sessions' end does not end it, the server's must.
  LoopCaller front({testing::Req("GET", peer.Url())}, 1, false);
  std::string outcome;
  std::thread caller([&] { outcome = front.Call(0); });
  Signal stopped;
  std::thread stopper;
  if (peer.HeadSent()) {
    stopper = std::thread([&] {
      front.Stop();
      stopped.Raise();
    });
    EXPECT_TRUE(stopped.Wait(std::chrono::seconds(5))) << "Stop waited for the call under way";
  } else {
    ADD_FAILURE() << "the peer was never asked";
    front.Stop();
  }
  // Had Stop waited, the peer giving up ends it: the failure is reported, nothing hangs.
  if (stopper.joinable()) stopper.join();
  caller.join();
  EXPECT_TRUE(peer.CallerClosed());
  EXPECT_FALSE(outcome.starts_with("200")) << outcome;
}

// A client that leaves ends the call made for it: the peer that stalls sees its
// connection closed rather than held until the time-outs.
TEST(LoopCalls, AClientThatLeavesEndsItsCall) {
  StallingPeer peer;
  LoopCaller front({testing::Req("GET", peer.Url())}, 1);
  {
    RawConnection client(front.Port());
    client.Send("GET /call/0 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(peer.HeadSent());
  }
  EXPECT_TRUE(peer.CallerClosed()) << "the call outlived its client";
}

// The calls the helper makes on a loop trust what the forwarding trusts, and check the
// name the address gives.
TEST(LoopCalls, TlsPeersAreVerifiedAgainstTheAddedCasAndTheirName) {
  TlsBackend backend;
  ASSERT_FALSE(AddTrustedCaFile(backend.CaFile()));
  auto port = backend.Port();
  LoopCaller front({testing::Req("GET", "https://localhost:" + port + "/"),
                    testing::Req("GET", "https://127.0.0.1:" + port + "/")},
                   1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(front.Call(0), "200 secure");
  EXPECT_EQ(front.Call(1), "failed");
  EXPECT_TRUE(front.RanOnLoop());
  EXPECT_EQ(backend.Peers(), 1u) << "the loop's connection was not kept";
}

}  // namespace
}  // namespace zelvoh::http
