/*
 * Runs the HTTP client and the reverse proxy against real servers on the loopback address.
 * Handlers echo what they received into the response body, so one string comparison covers method,
 * path, headers and body together. The proxy tests chain two servers: the client calls the front
 * one, whose handler hands the request to the proxy, which calls the backend. Signals tie the
 * server threads to the test, so the order of events doesn't hang on sleeps. A log hook collects
 * the lines that the last test examines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "http/client.h"
#include "http/log.h"
#include "http/reverse_proxy.h"
#include "http/router.h"
#include "support.h"
#include "support/refused_port.h"

namespace zelvoh::http {
namespace {

using testing::RunningServer;
using testing::Signal;
using testing::TempDir;

// A comma goes in once the output holds text, so {"https", "http"} gives "https,http", while empty
// values at the front leave no comma behind.
std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ",") + v;
  return out;
}

TEST(HttpClient, SendsTheTokenFormsAndDownloads) {
  RunningServer server([](ResponseWriter& w, Request& r) {
    if (r.Path == "/file") {
      w.Write(std::string(100000, 'z'));
      return;
    }
    w.WriteHeader(r.Path == "/reachable" ? 404 : 200);
    // Has prints as 1 or 0, which keeps an empty Authorization header ("auth=1:") apart from a
    // missing one ("auth=0:").
    w.Write(r.Method + " auth=" + std::to_string(r.Header.Has("Authorization")) + ":" + r.Header.Get("Authorization") +
            " type=" + r.Header.Get("Content-Type") + " body=" + r.Body());
  });
  HttpClient client(server.Url(""), std::chrono::milliseconds(10000));
  // No token is set yet, but the header is still sent, with an empty value.
  EXPECT_EQ(client.Get(server.Url("/x")).first.Body, "GET auth=1: type= body=");
  client.SetToken("tok123");
  EXPECT_EQ(client.GetToken(), "tok123");
  Values form;
  form.Add("z", "last");
  form.Add("a", "first one");
  // The fields were added as z, then a, and are expected sorted by name, with the space encoded as
  // a plus.
  EXPECT_EQ(client.PostForm(server.Url("/f"), form).first.Body,
            "POST auth=1:tok123 type=application/x-www-form-urlencoded body=a=first+one&z=last");
  EXPECT_EQ(client.PostJson(server.Url("/j"), "{\"k\":1}").first.Body,
            "POST auth=1:tok123 type=application/json body={\"k\":1}");
  EXPECT_EQ(client.Delete(server.Url("/d"), "text/plain", "gone").first.Body,
            "DELETE auth=1:tok123 type=text/plain body=gone");
  EXPECT_TRUE(client.IsReachable());  // a 404 is an answer
  // InitWith drops the token. The download below runs with this zero timeout and must succeed, so
  // zero can't mean that the time is up at once.
  client.InitWith(server.Url(""), std::chrono::milliseconds(0));
  EXPECT_EQ(client.GetToken(), "");

  TempDir dir;
  auto [res, err] = client.Download(server.Url("/file"), dir.Path("got"));
  ASSERT_FALSE(err) << err.Text();
  // Binary mode and istreambuf_iterator hand over the bytes unaltered; istream_iterator would skip
  // whitespace.
  std::ifstream in(dir.Path("got"), std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(data, std::string(100000, 'z'));
  EXPECT_GT(res.Timings.Total.count(), 0);
  // Equal is allowed, as both moments can fall on the same clock tick on a loopback connection.
  EXPECT_GE(res.Timings.StartTransfer, res.Timings.Connect);
}

TEST(HttpClient, ReportsFailures) {
  // Atomic because the handler counts on a server thread while the test thread reads.
  std::atomic<int> hits{0};
  RunningServer server([&](ResponseWriter& w, Request&) {
    ++hits;
    w.Write("x");
  });
  HttpClient client;
  EXPECT_TRUE(client.Get("not a url").second);
  EXPECT_TRUE(client.Get("ftp://127.0.0.1/").second);
  EXPECT_EQ(hits, 0);
  zelvoh::testing::RefusedPort closed;
  HttpClient down(closed.Url(), std::chrono::milliseconds(5000));
  EXPECT_FALSE(down.IsReachable());
  auto [res, err] = down.Get(down.Destination + "/x");
  // The port differs from run to run, so the match stops just before it.
  EXPECT_NE(err.Text().find("Get \"http://127.0.0.1:"), std::string::npos) << err.Text();
}

TEST(HttpClient, TimesOut) {
  // Declared before the server and so destroyed after it, since the handler holds a reference to
  // it.
  Signal release;
  RunningServer server([&](ResponseWriter& w, Request&) {
    release.Wait();
    w.Write("late");
  });
  // The handler holds its answer back until the Raise at the end, so within these 200 ms the
  // client gets nothing to read.
  HttpClient client(server.Url(""), std::chrono::milliseconds(200));
  EXPECT_TRUE(client.Get(server.Url("/slow")).second);
  // Lets the handler finish before the server goes out of scope.
  release.Raise();
}

// Guards logLines, which the hook fills from whichever thread logs.
std::mutex logMu;
std::vector<std::string> logLines;
void captureLog(std::string_view line, void*) {
  std::lock_guard lock(logMu);
  logLines.emplace_back(line);
}

TEST(ReverseProxy, ForwardsRequestsAndHeaders) {
  RunningServer backend([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Backend", "yes");
    // Naming X-Secret in Connection makes it a hop-by-hop header, which the proxy must drop, while
    // X-Backend has to get through.
    w.Header().Set("Connection", "close, X-Secret");
    w.Header().Set("X-Secret", "hop");
    w.WriteHeader(202);
    w.Write(r.Method + " " + r.RawPath + "?" + r.RawQuery + " host=" + r.Host + " proto=" +
            joined(r.Header.Values("X-Forwarded-Proto")) + " for=" + r.Header.Get("X-Forwarded-For") +
            " hop=" + r.Header.Get("X-Hop") + " ua=" + std::to_string(r.Header.Has("User-Agent")) + " body=" + r.Body());
  });
  // The target has both a path and a query, to show how each is merged with the request's own.
  auto [proxy, err] = ReverseProxy::New(backend.Url("/base?k=v"));
  ASSERT_FALSE(err);
  // Added to what the client sends instead of replacing it: "https" from the client and "http"
  // from here arrive as "https,http".
  proxy->ExtraHeaders.Add("X-Forwarded-Proto", "http");
  RunningServer front([&](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); });

  ClientRequest req = testing::Req("POST", front.Url("/fleets/a%2Fb?a=1"), "data");
  req.Header.Set("X-Forwarded-Proto", "https");
  // The same hop-by-hop rule in the request direction: the backend must see X-Hop empty.
  req.Header.Set("Connection", "X-Hop");
  req.Header.Set("X-Hop", "1");
  auto [res, perr] = Perform(req);
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(res.Status, 202);
  EXPECT_EQ(res.Header.Get("X-Backend"), "yes");
  EXPECT_FALSE(res.Header.Has("X-Secret"));
  // /base is put before the path, whose %2F stays escaped, and the target's query comes first:
  // k=v, then a=1. Host remains the front server's, and ua=0 shows that no User-Agent was made up
  // on the way.
  EXPECT_EQ(res.Body, "POST /base/fleets/a%2Fb?k=v&a=1 host=127.0.0.1:" + std::to_string(front.Port()) +
                          " proto=https,http for=127.0.0.1 hop= ua=0 body=data");
  EXPECT_EQ(proxy->UpstreamUrl(Request::New("GET", "/")), backend.Url("/base/?k=v"));
}

TEST(ReverseProxy, PassesAnEventStreamEventByEvent) {
  // One signal per event: the client raises it after seeing the event, and the backend waits for
  // it before writing the next.
  Signal received[3];
  RunningServer backend([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    for (int i = 0; i < 3; ++i) {
      w.Write("data: event " + std::to_string(i) + "\n\n");
      w.Flush();
      // The next event waits until this one has crossed the proxy: a buffering proxy would stall here.
      if (!received[i].Wait()) return;
    }
  });
  auto [proxy, err] = ReverseProxy::New(backend.Url(""));
  RunningServer front([&](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); });
  std::string seen;
  int events = 0;
  ClientRequest req = testing::Req("GET", front.Url("/fleets/subscribe/g-d-m/p"));
  std::string type;
  req.OnHead = [&](int, const Headers& h) {
    type = h.Get("Content-Type");
    return true;
  };
  req.OnData = [&](std::string_view data) {
    seen.append(data);
    // Data may arrive split or merged, so the search covers all text so far and may count several
    // events in one call. The check on events comes first and keeps the index into received below
    // 3.
    while (events < 3 && seen.find("data: event " + std::to_string(events) + "\n\n") != std::string::npos) {
      received[events++].Raise();
    }
    return true;
  };
  auto [res, perr] = Perform(req);
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(type, "text/event-stream");
  EXPECT_EQ(events, 3);
  EXPECT_EQ(seen, "data: event 0\n\ndata: event 1\n\ndata: event 2\n\n");
}

TEST(ReverseProxy, ClientLeavingEndsTheUpstreamStream) {
  Signal backendNoticed;
  RunningServer backend([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("data: hello\n\n");
    w.Flush();
    Signal gone;
    w.OnClientGone([&] { gone.Raise(); });
    if (gone.Wait()) backendNoticed.Raise();
  });
  auto [proxy, err] = ReverseProxy::New(backend.Url(""));
  RunningServer front([&](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); });
  ClientRequest req = testing::Req("GET", front.Url("/events"));
  // Returning false breaks the request off at the first data. The front server then loses its
  // client, the proxy has to drop its backend connection, and that fires OnClientGone there.
  req.OnData = [](std::string_view) { return false; };
  Perform(req);
  EXPECT_TRUE(backendNoticed.Wait());
}

TEST(ReverseProxy, AnswersBadGatewayWhenTheTargetIsDown) {
  zelvoh::testing::RefusedPort closed;
  auto [proxy, err] = ReverseProxy::New(closed.Url());
  RunningServer front([&](ResponseWriter& w, Request& r) { proxy->ServeHTTP(w, r); });
  base::SetLogHook(&captureLog, nullptr);
  auto [res, perr] = Perform(testing::Req("GET", front.Url("/x")));
  // The hook comes off before the lines are examined, so later log output doesn't reach logLines.
  base::SetLogHook(nullptr, nullptr);
  EXPECT_EQ(res.Status, 502);
  EXPECT_EQ(res.Body, "");
  std::lock_guard lock(logMu);
  ASSERT_FALSE(logLines.empty());
  // rfind with position 0 matches at the start only, so this is a prefix test on the last line.
  EXPECT_EQ(logLines.back().rfind("http: proxy error: ", 0), 0u) << logLines.back();
}

}  // namespace
}  // namespace zelvoh::http
