/*
 * Runs a live server on loopback for each test and checks what a client sees. Well-formed
 * exchanges mostly go through Perform or HttpClient, while RawConnection writes bytes by hand
 * where framing, pipelining or a close matters. Handlers run on the server's threads, so what they
 * share with the test goes through atomics and Signals, and a Signal often holds a handler at a
 * chosen point until the client has acted. Locals that a handler captures by reference are
 * declared before the server, so they outlive it.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "http/client.h"
#include "http/serve_file.h"
#include "support.h"

namespace zelvoh::http {
namespace {

using testing::RawConnection;
using testing::RunningServer;
using testing::Signal;
using testing::TempDir;

TEST(Server, ServesRequestsWithTheirParts) {
  RunningServer server([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Add("X-Many", "1");
    w.Header().Add("X-Many", "2");
    w.WriteHeader(201);
    w.Write(r.Method + "|" + r.Path + "|" + r.RawQuery + "|" + r.Query().Get("b") + "|" + r.Header.Get("x-custom") +
            "|" + r.Host + "|" + r.RemoteAddr.substr(0, 10) + "|" + r.Body());
  });
  ClientRequest req;
  req.Method = "PUT";
  req.Url = server.Url("/a%20b/c?b=2&c=%C3%A9");
  req.Header.Set("X-Custom", "yes");
  req.Body = "payload";
  auto [res, err] = Perform(req);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res.Status, 201);
  EXPECT_EQ(res.Header.Values("X-Many").size(), 2u);
  // The handler sets neither Content-Length nor Date, so both must come from the server.
  EXPECT_EQ(res.Header.Get("content-length"), std::to_string(res.Body.size()));
  EXPECT_FALSE(res.Header.Get("Date").empty());
  EXPECT_EQ(res.Body, "PUT|/a b/c|b=2&c=%C3%A9|2|yes|127.0.0.1:" + std::to_string(server.Port()) + "|127.0.0.1:|payload");
}

TEST(Server, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  std::atomic<int> count{0};
  RunningServer server([&](ResponseWriter& w, Request& r) {
    // The first request is the slowest, so an answer out of order would show.
    if (r.Path == "/1") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.Write("answer" + r.Path + ";");
    ++count;
  });
  RawConnection c(server.Port());
  // Both requests go out in one send, so the second is already on its way while the first handler
  // sleeps.
  c.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string out = c.ReadUntil(";", 2);
  EXPECT_LT(out.find("answer/1;"), out.find("answer/2;")) << out;
  // Only Content-Length separates "abc" from the request behind it. The handler never reads that
  // body, so the server has to skip the 3 bytes itself, or the next request line would begin
  // "abcGET".
  c.Send("POST /3 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  out = c.ReadUntil("answer/4;");
  EXPECT_NE(out.find("answer/3;"), std::string::npos);
  EXPECT_NE(out.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(count, 4);

  // A library client reuses its connection.
  std::set<std::string> peers;
  RunningServer echo([](ResponseWriter& w, Request& r) { w.Write(r.RemoteAddr); });
  // RemoteAddr includes the client's port, so a fresh connection would normally add another entry
  // to the set; three requests that leave one entry shared a connection.
  for (int i = 0; i < 3; ++i) peers.insert(Perform(testing::Req("GET", echo.Url("/"))).first.Body);
  EXPECT_EQ(peers.size(), 1u);
}

// A body the handler leaves unread: one that came whole before the handler ran (in
// memory or spooled to a file) leaves the connection fit for the next request; one still
// on the connection closes it, and the answer says so, or a client would send its next
// request into the close.
TEST(Server, AnAnswerToAnUnreadBodySaysWhetherTheConnectionGoesOn) {
  // `kept` is the expected outcome: no "Connection: close" in the answer, and a second request on
  // the same connection gets its own answer.
  struct Case {
    const char* name;
    size_t body;
    bool streamed;
    bool kept;
  } cases[] = {
      {"in memory", 4096, false, true},
      {"spooled to a file", 2 << 20, false, true},
      {"streamed, left on the connection", 3 << 20, true, false},
  };
  for (const auto& c : cases) {
    RunningServer server([](ResponseWriter& w, Request&) { w.Write("ignored"); }, {}, 0, "127.0.0.1",
                         c.streamed ? BodyRules(testing::StreamedBody) : BodyRules());
    RawConnection conn(server.Port());
    // The body is sent from a second thread because a send can block once the socket buffers fill,
    // and in the streamed case the handler answers without reading; the test must be free to read
    // the answer meanwhile.
    std::thread sender([&] {
      conn.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.body) + "\r\n\r\n");
      const std::string piece(64 << 10, 'b');
      for (size_t sent = 0; sent < c.body; sent += piece.size()) {
        const size_t n = std::min(piece.size(), c.body - sent);
        // A server that closes mid-body makes the send fail, which just ends the sender.
        // MSG_NOSIGNAL keeps that failure from raising SIGPIPE and killing the test process.
        if (::send(conn.Fd(), piece.data(), n, MSG_NOSIGNAL) != ssize_t(n)) break;
      }
    });
    const std::string answer = conn.ReadUntil("ignored");
    // Joined before anything else is sent, so the follow-up request can't land in the middle of
    // the body.
    sender.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << c.name << ": " << answer;
    EXPECT_EQ(answer.find("Connection: close") == std::string::npos, c.kept) << c.name << ": " << answer;
    if (c.kept) {
      conn.Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(conn.ReadUntil("ignored").find("ignored"), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(conn.Closed()) << c.name;
    }
  }
}

TEST(Server, SlowHandlerDoesNotHoldOthers) {
  Signal release;
  RunningServer server([&](ResponseWriter& w, Request& r) {
    // Holds this handler until /fast has been answered; a server that ran one handler at a time
    // would have no way to answer /fast first.
    if (r.Path == "/slow") release.Wait();
    w.Write("done");
  });
  std::thread slow([&] { Perform(testing::Req("GET", server.Url("/slow"))); });
  auto [res, err] = Perform(testing::Req("GET", server.Url("/fast")));
  EXPECT_EQ(res.Body, "done");
  // Has to come before the join: the slow client returns only after its handler does.
  release.Raise();
  slow.join();
}

TEST(Server, MalformedRequestGets400) {
  // The handler only ever answers 200, so a 400 shows that the server turned the request down
  // itself.
  RunningServer server([](ResponseWriter& w, Request&) { w.Write("x"); });
  struct Case {
    std::string send, answer;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // Targets without a path reach no route.
      {"POST ?name=q&file=1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET http:/a HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET http://x/a?b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    RawConnection raw(server.Port());
    raw.Send(c.send);
    // The first line is cut to the length of the expected text, so only that prefix is compared.
    EXPECT_EQ(raw.ReadUntil("\r\n").substr(0, c.answer.size()), c.answer) << c.send;
  }
}

TEST(Server, StreamsFlushedPiecesAtOnce) {
  Signal firstSeen;
  RunningServer server([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("data: one\n\n");
    w.Flush();
    // The second piece waits until the client has read the first: only a real flush lets this end.
    if (!firstSeen.Wait()) return;
    w.Write("data: two\n\n");
  });
  std::vector<std::string> pieces;
  ClientRequest req = testing::Req("GET", server.Url("/events"));
  req.OnData = [&](std::string_view data) {
    pieces.emplace_back(data);
    // Raised on the first piece only; this is what lets the handler go on to write the second.
    if (pieces.size() == 1) firstSeen.Raise();
    return true;
  };
  std::string encoding;
  req.OnHead = [&](int, const Headers& h) {
    encoding = h.Get("Transfer-Encoding");
    return true;
  };
  auto [res, err] = Perform(req);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(encoding, "chunked");
  // More than two pieces are allowed, as the transport may split the data, so the joined text is
  // compared below. The assert also guards the access to pieces[0].
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "data: one\n\n");
  std::string all;
  for (auto& p : pieces) all += p;
  EXPECT_EQ(all, "data: one\n\ndata: two\n\n");
}

TEST(Server, NoticesAClientThatGoesAway) {
  Signal noticed, callbackRan;
  std::atomic<bool> writeFailed{false};
  RunningServer server([&](ResponseWriter& w, Request&) {
    w.OnClientGone([&] { callbackRan.Raise(); });
    w.Write("data: first\n\n");
    w.Flush();
    // Wait for the peer to go away without writing anything.
    for (int i = 0; i < 1000 && !w.ClientGone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (w.ClientGone()) noticed.Raise();
    // An error from either call counts; Flush runs only when Write reported none.
    writeFailed = bool(w.Write("data: late\n\n")) || bool(w.Flush());
  });
  ClientRequest req = testing::Req("GET", server.Url("/events"));
  req.OnData = [](std::string_view) { return false; };  // hang up after the first piece
  auto [res, err] = Perform(req);
  EXPECT_TRUE(err);
  EXPECT_TRUE(noticed.Wait());
  EXPECT_TRUE(callbackRan.Wait());
  // The handler raises `noticed` before it sets writeFailed, so the Signal alone doesn't show that
  // the flag is final. The server is stopped first and the flag read after.
  server.Get().Stop();
  EXPECT_TRUE(writeFailed);
}

TEST(Server, StopEndsServeWhileAStreamIsOpen) {
  Signal started;
  auto server = std::make_unique<RunningServer>([&](ResponseWriter& w, Request&) {
    w.Write("x");
    w.Flush();
    started.Raise();
    Signal gone;
    w.OnClientGone([&] { gone.Raise(); });
    gone.Wait();
  });
  // The URL is copied into the closure, so the client thread never touches `server`, which is
  // reset while that thread still runs.
  std::thread client([url = server->Url("/")] { Perform(testing::Req("GET", url)); });
  ASSERT_TRUE(started.Wait());
  server.reset();  // must return: the stream's handler sees its client go
  client.join();
}

TEST(Server, BodyLimitCanBeRaisedByTheHandler) {
  RunningServer server([](ResponseWriter& w, Request& r) {
    // The limit is set before Body() is called, and BodyError() is looked at after it. With 2048
    // bytes sent, 1024 gives 413 and 4096 lets the body through.
    if (r.Path == "/big") r.SetBodyLimit(4096);
    else r.SetBodyLimit(1024);
    const std::string& body = r.Body();
    if (r.BodyError()) {
      HttpError(w, r.BodyError().Text(), 413);
      return;
    }
    w.Write(std::to_string(body.size()));
  });
  std::string body(2048, 'x');
  auto small = Perform(testing::Req("POST", server.Url("/small"), body)).first;
  EXPECT_EQ(small.Status, 413);
  EXPECT_EQ(small.Body, "http: request body too large\n");
  auto big = Perform(testing::Req("POST", server.Url("/big"), body)).first;
  EXPECT_EQ(big.Status, 200);
  EXPECT_EQ(big.Body, "2048");
}

TEST(Server, TwentyMegabyteMultipartUpload) {
  TempDir dir;
  std::string content = testing::Pattern(20 << 20);
  std::string path = dir.Write("upload.bin", content);
  RunningServer server([](ResponseWriter& w, Request& r) {
    r.SetBodyLimit(64 << 20);
    // The file part is 20 MiB against the 1 MiB passed here, and the "1" in the expected reply
    // says that it ended up with a temporary path.
    if (auto err = r.ParseMultipartForm(1 << 20)) {
      HttpError(w, err.Text(), 412);
      return;
    }
    auto [file, err] = r.FormFileFor("file");
    if (err) {
      HttpError(w, err.Text(), 412);
      return;
    }
    auto [data, readErr] = file->ReadAll();
    // A checksum that depends on byte order: "ab" gives 97 × 31 + 98 = 3105, "ba" gives 3135.
    // Unsigned overflow wraps, so the handler and the test, which use the same formula, agree at
    // any length.
    uint64_t sum = 0;
    for (unsigned char c : data) sum = sum * 31 + c;
    w.Write(file->FileName + " " + std::to_string(file->Size) + " " + std::to_string(!file->TempPath.empty()) + " " +
            std::to_string(sum) + " " + r.FormValue("note"));
  });
  uint64_t sum = 0;
  for (unsigned char c : content) sum = sum * 31 + c;
  HttpClient client(server.Url(""), std::chrono::milliseconds(60000));
  auto [res, err] = client.PostMultipart(
      server.Url("/upload"),
      {MultipartPart{"note", "hello", "", "", ""}, MultipartPart{"file", "", path, "upload.bin", ""}});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res.Status, 200) << res.Body;
  EXPECT_EQ(res.Body, "upload.bin " + std::to_string(content.size()) + " 1 " + std::to_string(sum) + " hello");
}

TEST(Server, ServesFilesWithRangesOverTheConnection) {
  TempDir dir;
  std::string content = testing::Pattern(1 << 20);
  std::string path = dir.Write("track.mp3", content);
  RunningServer server([&](ResponseWriter& w, Request& r) { ServeFile(w, r, path); });
  auto whole = Perform(testing::Req("GET", server.Url("/f"))).first;
  EXPECT_EQ(whole.Status, 200);
  EXPECT_EQ(whole.Header.Get("Content-Type"), "audio/mpeg");
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print a megabyte of data.
  EXPECT_TRUE(whole.Body == content);
  ClientRequest ranged = testing::Req("GET", server.Url("/f"));
  // Both ends of a range are inclusive, so 1000-1999 is 1000 bytes, matching substr(1000, 1000).
  ranged.Header.Set("Range", "bytes=1000-1999");
  auto part = Perform(ranged).first;
  EXPECT_EQ(part.Status, 206);
  EXPECT_EQ(part.Header.Get("Content-Range"), "bytes 1000-1999/1048576");
  EXPECT_TRUE(part.Body == content.substr(1000, 1000));
  // Starts past the end of the 1048576-byte file, so nothing can be served; the 416 reports the
  // full size instead.
  ranged.Header.Set("Range", "bytes=2000000-");
  auto outside = Perform(ranged).first;
  EXPECT_EQ(outside.Status, 416);
  EXPECT_EQ(outside.Header.Get("Content-Range"), "bytes */1048576");
}

TEST(Server, ExpectContinueUploadIsAnswered) {
  RunningServer server([](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.Body().size())); });
  RawConnection c(server.Port());
  // Only the head is sent. The body follows once the interim 100 has arrived, so a server that
  // waited silently for the body would fail here.
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_NE(c.ReadUntil("100 Continue").find("HTTP/1.1 100 Continue"), std::string::npos);
  c.Send("hello");
  std::string out = c.ReadUntil("\r\n\r\n5");
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST(Server, ClientConnectsToTheGivenAddressAndNamesTheUrlsHost) {
  RunningServer echo([](ResponseWriter& w, Request& r) { w.Write(r.Host + "|" + r.LocalAddr); });
  ClientRequest request;
  // Names under .invalid are reserved and never resolve, so the request can succeed only by
  // connecting to ConnectTo, while Host still carries the URL's name and port.
  request.Url = "http://shop.invalid:1/page";
  request.ConnectTo = "127.0.0.1:" + std::to_string(echo.Port());
  auto [response, err] = Perform(std::move(request));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(response.Body, "shop.invalid:1|127.0.0.1:" + std::to_string(echo.Port()));
}

}  // namespace
}  // namespace zelvoh::http
