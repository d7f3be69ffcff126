// Work that waits never holds an I/O thread: with every I/O thread's worth of slow or
// hostile clients holding on, a probe request is still answered. Raw sockets on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/reverse_proxy.h"
#include "http/router.h"
#include "http/work_pool.h"
#include "support.h"

namespace zelvoh::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RunningServer;
using testing::Signal;

constexpr int kIoThreads = 2;

// A gate the slow work waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The probe: a short route answers while the slow ones hold on.
void expectProbeAnswered(const RunningServer& server) {
  auto req = testing::Req("GET", server.Url("/probe"));
  req.Timeout = 10s;
  auto [res, err] = Perform(std::move(req));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, "probe");
}

bool answerProbe(ResponseWriter& w, Request& r) {
  if (r.Path != "/probe") return false;
  w.Write("probe");
  return true;
}

// Counts the answers of a kind that began, for waiting on them.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(Waiting, PooledWorkLeavesTheIoThreadsFreeAndAFullPoolRefusesItsKindOnly) {
  WorkPool slow("slow", kIoThreads + 1, 1);
  Gate gate;
  Counter started;
  RunningServer server(
      [&](ResponseWriter& w, Request& r) {
        if (answerProbe(w, r)) return;
        RunOn(slow, w, r, [&] {
          started.Add();
          gate.Pass();
          w.Write("slow done " + r.Path);
        });
      },
      {}, kIoThreads);
  // N+1 slow ones run, one more waits in the queue.
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kIoThreads + 2; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server.Port()));
    clients.back()->Send("GET /slow" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(started.WaitFor(kIoThreads + 1));
  expectProbeAnswered(server);
  // The pool and its queue are full: that kind is refused at once, the rest answers.
  RawConnection refused(server.Port());
  refused.Send("GET /slowest HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(refused.ReadUntil("Service Unavailable").find("HTTP/1.1 503"), std::string::npos);
  expectProbeAnswered(server);
  gate.Open();
  for (int i = 0; i < kIoThreads + 2; ++i) {
    std::string path = "/slow" + std::to_string(i);
    EXPECT_NE(clients[i]->ReadUntil("slow done " + path).find("slow done " + path), std::string::npos);
  }
  // The connections go on with their next request.
  clients[0]->Send("GET /probe HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(clients[0]->ReadUntil("probe").find("probe"), std::string::npos);
}

TEST(Waiting, AParkedRequestHoldsNoThreadAndIsAnsweredWhenItsWaitEnds) {
  std::mutex mu;
  std::vector<std::pair<ResponseWriter*, std::shared_ptr<void>>> parked;
  Counter count;
  RunningServer server(
      [&](ResponseWriter& w, Request& r) {
        if (answerProbe(w, r)) return;
        auto hold = w.Park();
        ASSERT_TRUE(hold);
        std::lock_guard lock(mu);
        parked.emplace_back(&w, std::move(hold));
        count.Add();
      },
      {}, kIoThreads);
  int resting = testing::ThreadCount();
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server.Port()));
    clients.back()->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(count.WaitFor(32));
  EXPECT_LE(testing::ThreadCount(), resting + 2);
  expectProbeAnswered(server);
  // The completion comes on a thread of its own; dropping the hold ends each answer.
  std::thread([&] {
    std::lock_guard lock(mu);
    for (auto& [w, hold] : parked) {
      w->Write("finally");
      hold.reset();
    }
  }).join();
  for (auto& c : clients) EXPECT_NE(c->ReadUntil("finally").find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST(Waiting, ClientsThatNeverReadALargeAnswerHoldNoIoThread) {
  Counter written;
  RunningServer server(
      [&](ResponseWriter& w, Request& r) {
        if (answerProbe(w, r)) return;
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 8; ++i) {
          if (w.Write(block)) break;
        }
        written.Add();
      },
      {}, kIoThreads);
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kIoThreads + 1; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server.Port()));
    int small = 4096;
    ::setsockopt(clients.back()->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    clients.back()->Send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(written.WaitFor(kIoThreads + 1));
  expectProbeAnswered(server);
  // Once they leave, their connections go and the server serves on.
  clients.clear();
  expectProbeAnswered(server);
}

TEST(Waiting, TrickledBodiesHoldNoThreadAndAreBoundedAsAWhole) {
  Timeouts t;
  t.Read = 2s;
  std::atomic<int> large{0};
  RunningServer server(
      [&](ResponseWriter& w, Request& r) {
        if (answerProbe(w, r)) return;
        const auto& body = r.Body();
        if (body.size() > (1u << 20)) ++large;
        w.Write(r.BodyError() ? "failed" : "got " + std::to_string(body.size()));
      },
      t, kIoThreads);
  // More trickled chunked bodies than there are I/O and pool threads.
  std::vector<std::unique_ptr<RawConnection>> trickling;
  for (int i = 0; i < 16; ++i) {
    trickling.push_back(std::make_unique<RawConnection>(server.Port()));
    trickling.back()->Send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n");
  }
  expectProbeAnswered(server);
  // A whole chunked body and a large one are still served.
  RawConnection chunked(server.Port());
  chunked.Send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_NE(chunked.ReadUntil("got 3").find("got 3"), std::string::npos);
  auto big = testing::Req("POST", server.Url("/upload"), std::string((3 << 20) + 5, 'b'));
  auto [res, err] = Perform(std::move(big));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res.Body, "got " + std::to_string((3 << 20) + 5));
  EXPECT_EQ(large.load(), 1);
  // A byte now and then does not keep a body alive past its whole bound: each wait is
  // shorter than the read time-out, the whole is not.
  RawConnection dribble(server.Port());
  dribble.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n");
  auto began = std::chrono::steady_clock::now();
  std::string answer;
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) {
      if (::send(dribble.Fd(), "z", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  answer = dribble.ReadFor(15s);
  sender.join();
  EXPECT_EQ(answer.substr(0, 30), "HTTP/1.1 408 Request Timeout\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 9s);
}

// Large bodies are taken in on the I/O loops, into a file, and their handlers run once
// they are whole: slow uploaders, more than there are threads of any kind, hold none,
// and a quick upload of the same size is answered meanwhile.
TEST(Waiting, LargeBodiesArriveWithoutAThreadAndTheirHandlersRunOnceWhole) {
  testing::TempDir spool;
  std::atomic<int> handled{0};
  Timeouts t;
  t.Read = 30s;
  RunningServer server(
      [&](ResponseWriter& w, Request& r) {
        if (answerProbe(w, r)) return;
        ++handled;
        const auto& body = r.Body();
        w.Write(r.BodyError() ? "failed " + r.BodyError().Text() : "got " + std::to_string(body.size()));
      },
      t, kIoThreads);
  server.Get().SetSpoolFolder(spool.Path());
  constexpr size_t kDeclared = 2 << 20;
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.Port()));
    slow.back()->Send(head + std::string((1 << 20) + (256 << 10), 's'));
  }
  expectProbeAnswered(server);
  auto quick = testing::Req("POST", server.Url("/upload"), std::string(kDeclared, 'q'));
  quick.Timeout = 20s;
  auto [res, err] = Perform(std::move(quick));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, "got " + std::to_string(kDeclared));
  EXPECT_EQ(handled.load(), 1) << "a handler ran before its body was whole";
  // The spooled bodies have no name: nothing lies in the folder meanwhile.
  EXPECT_TRUE(std::filesystem::is_empty(spool.Path()));
  // One of them completes: its handler reads the whole body.
  slow[0]->Send(std::string(kDeclared - (1 << 20) - (256 << 10), 's'));
  EXPECT_NE(slow[0]->ReadUntil("got 2097152").find("got 2097152"), std::string::npos);
}

// A route's rule bounds its body: its size, declared or as it comes, and the time the
// whole may take however steadily its bytes come.
TEST(Waiting, ARoutesBodyRuleBoundsItsSizeAndItsTime) {
  Router router;
  auto echo = [](ResponseWriter& w, Request& r, const Params&) {
    const auto& body = r.Body();
    if (r.BodyError()) {
      HttpError(w, r.BodyError().Text(), 413);
      return;
    }
    w.Write("got " + std::to_string(body.size()));
  };
  router.POST("/small", echo, BodyRule{.Limit = 2 << 20});
  router.POST("/large", echo, BodyRule{.Limit = 40 << 20});
  router.POST("/brief", echo, BodyRule{.Limit = 40 << 20, .Time = 2s});
  router.POST("/default", echo);
  RunningServer server(router.AsHandler(), {}, kIoThreads);

  auto post = [&](const std::string& path, size_t size) {
    auto [res, err] = Perform(testing::Req("POST", server.Url(path), std::string(size, 'b')));
    EXPECT_FALSE(err) << err.Text();
    return res.Status == 200 ? res.Body : std::to_string(res.Status) + " " + res.Body;
  };
  EXPECT_EQ(post("/large", (34 << 20) + 1), "got " + std::to_string((34 << 20) + 1));
  EXPECT_EQ(post("/default", (34 << 20) + 1), "413 http: request body too large\n");
  EXPECT_EQ(post("/small", (2 << 20) + 1), "413 http: request body too large\n");
  EXPECT_EQ(post("/small", 2 << 20), "got 2097152");

  // Chunked, its size is known once it came: past the limit, the handler is told at once.
  RawConnection chunked(server.Port());
  std::string chunk = std::string(1 << 20, 'c');
  std::string piece = "100000\r\n" + chunk + "\r\n";
  chunked.Send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + piece + piece + piece);
  EXPECT_NE(chunked.ReadUntil("too large").find("HTTP/1.1 413 "), std::string::npos);

  // Bytes keep coming, the whole does not within the route's time.
  RawConnection steady(server.Port());
  steady.Send("POST /brief HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" + std::string(2 << 20, 'x'));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      if (::send(steady.Fd(), "zzzzzzzz", 8, MSG_NOSIGNAL) != 8) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  const std::string answer = steady.ReadFor(15s);
  stop = true;
  sender.join();
  EXPECT_EQ(answer.substr(0, 30), "HTTP/1.1 408 Request Timeout\r\n");
}

// A router's head check answers a caller it refuses before a byte of the body is read:
// the client that sent only the head gets its answer, the handler never runs and the
// connection closes with the body unsent. An accepted caller's body is read as before.
TEST(Waiting, ARequestRefusedAtItsHeadIsAnsweredBeforeItsBody) {
  Router router;
  std::atomic<int> handled{0};
  std::string seenPattern, seenId;
  router.SetHeadCheck([&](ResponseWriter& w, Request& r, std::string_view, std::string_view pattern,
                          const Params& params) {
    seenPattern = std::string(pattern);
    seenId = params.ByName("Id");
    if (r.Header.Get("X-Pass") == "yes") return false;
    HttpError(w, "refused at head", 403);
    return true;
  });
  router.PUT("/items/:Id", [&](ResponseWriter& w, Request& r, const Params&) {
    handled++;
    w.Write("got " + std::to_string(r.Body().size()));
  });
  // The server of the routers asks their rules, admission included.
  RunningServer server(router.AsHandler(), {}, kIoThreads, "127.0.0.1",
                       [](const Request& r) { return DeclaredBodyRule(r).value_or(BodyRule{}); });

  struct Case {
    std::string name;
    std::string extraHeaders;
  };
  for (const Case& c : {Case{"plain", ""}, Case{"expecting continue", "Expect: 100-continue\r\n"}}) {
    SCOPED_TRACE(c.name);
    RawConnection refused(server.Port());
    refused.Send("PUT /items/42 HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + c.extraHeaders +
                 "Content-Length: 1048576\r\n\r\n");
    const std::string answer = refused.ReadUntil("refused at head");
    EXPECT_EQ(answer.substr(0, 24), "HTTP/1.1 403 Forbidden\r\n") << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(refused.Closed());
    EXPECT_EQ(handled.load(), 0);
  }
  EXPECT_EQ(seenPattern, "/items/:Id");
  EXPECT_EQ(seenId, "42");

  RawConnection admitted(server.Port());
  admitted.Send("PUT /items/7 HTTP/1.1\r\nHost: x\r\nX-Pass: yes\r\nContent-Length: 2097152\r\n\r\n" +
                std::string(2 << 20, 'b'));
  EXPECT_NE(admitted.ReadUntil("got 2097152").find("got 2097152"), std::string::npos);
  EXPECT_EQ(handled.load(), 1);
}

TEST(Waiting, AFullBodyPoolAnswers503AndTheRestGoesOn) {
  Gate gate;
  Counter reading;
  RunningServer server(
      [&](ResponseWriter& w, Request& r) {
        if (answerProbe(w, r)) return;
        reading.Add();
        gate.Pass();
        w.Write("read " + std::to_string(r.Body().size()));
      },
      {}, kIoThreads, "127.0.0.1", testing::StreamedBody);
  // Streamed and declared larger than what is read in first, their handlers run on the
  // pool at once and wait there for bodies that do not come.
  std::string head = "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\nq";
  std::vector<std::unique_ptr<RawConnection>> clients;
  std::string answer;
  // Four run, sixteen wait their turn; the next one finds no room.
  for (int i = 0; i < 32 && answer.empty(); ++i) {
    clients.push_back(std::make_unique<RawConnection>(server.Port()));
    clients.back()->Send(head);
    if (i == 3) { ASSERT_TRUE(reading.WaitFor(4)); }
    if (i >= 20) answer = clients.back()->ReadFor(i == 20 ? 3s : 1s);
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
  expectProbeAnswered(server);
  gate.Open();
}

TEST(Waiting, TransferCodingsOtherThanAFinalChunkedAreRefused) {
  RunningServer server([](ResponseWriter& w, Request& r) { w.Write("body " + r.Body()); });
  struct Case {
    std::string coding, status;
  } cases[] = {
      {"xchunked", "400 Bad Request"},
      {"chunked, identity", "400 Bad Request"},
      {"chunked, chunked", "400 Bad Request"},
      {"gzip, chunked", "501 Not Implemented"},
      {"Chunked", "200 OK"},
  };
  for (const auto& c : cases) {
    RawConnection raw(server.Port());
    raw.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + c.coding + "\r\n\r\n2\r\nok\r\n0\r\n\r\n");
    std::string out = raw.ReadUntil("\r\n\r\n");
    EXPECT_EQ(out.substr(0, 9 + c.status.size()), "HTTP/1.1 " + c.status) << c.coding;
    if (c.status != "200 OK") { EXPECT_TRUE(raw.Closed()) << c.coding; }
  }
}

// An upstream that answers every connection with the bytes given and then stays.
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(std::string answer) : answer_(std::move(answer)) {
    fd_ = testing::ListenOnLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        ::recv(c, buf, sizeof buf, 0);
        ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        std::lock_guard lock(mu_);
        open_.push_back(c);
      }
    });
  }
  ~ScriptedUpstream() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : open_) ::close(c);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> open_;
};

TEST(Waiting, AnUpstreamThatSwitchesProtocolsGets502) {
  ScriptedUpstream upstream("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  auto [proxy, err] = ReverseProxy::New(upstream.Url());
  ASSERT_FALSE(err);
  RunningServer front([proxy = proxy](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); });
  auto req = testing::Req("GET", front.Url("/ws"));
  req.Timeout = 10s;
  auto [res, err2] = Perform(std::move(req));
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(res.Status, 502);
}

TEST(Waiting, AForwardedUploadLargerThanTheRequestBoundStreamsThrough) {
  std::atomic<uint64_t> received{0};
  RunningServer upstream([&](ResponseWriter& w, Request& r) {
    r.SetBodyLimit(uint64_t(INT64_MAX));
    char buf[65536];
    uint64_t total = 0;
    for (;;) {
      auto [n, err] = r.ReadBody(buf, sizeof buf);
      if (err || n == 0) break;
      total += n;
    }
    received = total;
    w.Write("took " + std::to_string(total));
  }, {}, 0, "127.0.0.1", testing::StreamedBody);
  auto [proxy, err] = ReverseProxy::New(upstream.Url(""));
  ASSERT_FALSE(err);
  RunningServer front([proxy = proxy](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); }, {}, 0, "127.0.0.1",
                      testing::StreamedBody);
  constexpr uint64_t kSize = (kDefaultBodyLimit) + (8 << 20);
  uint64_t sent = 0;
  auto req = testing::Req("PUT", front.Url("/upload"));
  req.BodyLength = int64_t(kSize);
  req.BodyReader = [&](char* buffer, size_t n) -> Result<size_t> {
    size_t take = size_t(std::min<uint64_t>(n, kSize - sent));
    std::memset(buffer, 'u', take);
    sent += take;
    return {take, {}};
  };
  auto [res, err2] = Perform(std::move(req));
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, "took " + std::to_string(kSize));
  EXPECT_EQ(received.load(), kSize);
}

// A park (or a stream) asks for a watch on the peer; when the answer ends before that watch
// starts, the connection is already reading its next head and the late watch must leave
// that read's buffer alone.
TEST(Waiting, AWatchThatStartsAfterTheAnswerLeavesTheNextRequestAlone) {
  RunningServer server(
      [&](ResponseWriter& w, Request& r) {
        auto hold = w.Park();
        ASSERT_TRUE(hold);
        w.Write("parked " + r.Path);
        // The answer ends on another thread while this loop is still busy, so the watch
        // the park posted runs after the connection went on to its next request.
        std::thread([hold = std::move(hold)]() mutable { hold.reset(); }).join();
        std::this_thread::sleep_for(2ms);
      },
      {}, 1);
  RawConnection client(server.Port());
  for (int i = 0; i < 200; ++i) {
    std::string path = "/p" + std::to_string(i);
    client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(client.ReadUntil("parked " + path).find("parked " + path), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace zelvoh::http
