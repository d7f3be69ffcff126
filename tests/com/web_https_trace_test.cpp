// The timing probe against real servers on loopback, plain and TLS with a certificate made here.
#include <gtest/gtest.h>

#include <thread>

#include "com/web/https_trace.h"
#include "http/http_server.h"
#include "http/support.h"
#include "support/certificate.h"

namespace zelvoh::com {
namespace {

// The marks are cumulative times from the start of the probe, so each must be at least the one
// before. DnsLookup is a duration, but the lookup comes first, so it equals its mark.
void expectOrdered(const HTTPSTrace& t) {
  EXPECT_GE(t.Connect, t.NameLookup);
  EXPECT_GE(t.PreTransfer, t.Connect);
  EXPECT_GE(t.StartTransfer, t.PreTransfer);
  EXPECT_GE(t.Total, t.StartTransfer);
  EXPECT_EQ(t.DnsLookup, t.NameLookup);
  // For example, a total of 10.2 and a start of 3.9 become 10 and 3, a difference of 7, while the
  // real 6.3 becomes 6.
  EXPECT_NEAR(t.ContentTransfer, t.Total - t.StartTransfer, 1);  // each truncated on its own
}

// The sleep comes before any part of the answer is written, so the delay shows up as server
// processing and not as content transfer.
http::HandlerFunc slowHandler() {
  return [](http::ResponseWriter& w, http::Request& r) {
    // Longer than the 40 ms the tests expect to see: the probe's clocks start a little
    // after the request leaves, more so on a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    if (r.Path == "/missing") {
      w.WriteHeader(404);
      return;
    }
    if (r.Path == "/moved") {
      w.Header().Set("Location", "http://127.0.0.1:1/nowhere");
      w.WriteHeader(301);
      return;
    }
    // As many bytes as the last path segment of the download URLs says, the number
    // AverageSpeedInKBS works from.
    w.Write(std::string(200000, 'x'));
  };
}

TEST(HttpsTrace, PlainProbeOfAnAddressLiteral) {
  http::testing::RunningServer server(slowHandler());
  const std::string url = server.Url("/proofs/download/200000");
  auto [t, err] = Trace(url);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(t.Url, url);
  // An address literal needs no lookup and plain HTTP has no handshake, so these are exactly 0 and
  // not just small.
  EXPECT_EQ(t.DnsLookup, 0);
  EXPECT_EQ(t.NameLookup, 0);
  EXPECT_EQ(t.TlsHandshake, 0);
  EXPECT_GE(t.ServerProcessing, 40);
  expectOrdered(t);
  // Bytes per millisecond equal kilobytes per second. The division is on integers: a Total of 61
  // gives 3278.
  EXPECT_EQ(AverageSpeedInKBS(t), 200000 / t.Total);
}

TEST(HttpsTrace, ErrorAnswersAndRedirectsStillGiveATrace) {
  http::testing::RunningServer server(slowHandler());
  for (const std::string path : {"/missing", "/moved"}) {
    auto [t, err] = Trace(server.Url(path));
    ASSERT_FALSE(err) << path << ": " << err.Text();
    EXPECT_GE(t.Total, 40) << path;  // the redirect was not followed to its dead target
    expectOrdered(t);
  }
}

TEST(HttpsTrace, TlsProbeWithoutSchemeVerifiesTheServer) {
  testing::TempDir dir;
  testing::writeCertificate(dir, "localhost");
  http::HttpServer s;
  s.Tls = true;
  // Port 0 lets the system choose a free port. BoundPort() stays 0 until the server thread has
  // bound it, so the loop below polls for up to 500 times 10 ms, five seconds.
  s.Port = 0;
  s.Hosts = {"localhost"};
  s.CertsFolder = dir.Path("");
  s.RedirectPort = 0;
  std::thread thread([&] { s.Serve(slowHandler()); });
  for (int i = 0; i < 500 && s.BoundPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(s.BoundPort(), 0);
  const std::string text = "localhost:" + std::to_string(s.BoundPort()) + "/proofs/download/200000";

  // The certificate made here is passed as the one to trust, and the URL uses localhost because
  // that is the name it was issued for.
  auto [t, err] = Trace(text, TraceOptions{std::chrono::seconds(20), dir.Path("localhost.crt")});
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(t.Url, "https://" + text);
  EXPECT_GE(t.ServerProcessing, 40);
  // A handshake over loopback can take less than a millisecond and be truncated to 0, so a
  // positive value cannot be required.
  EXPECT_GE(t.TlsHandshake, 0);
  EXPECT_GE(t.PreTransfer, t.TlsHandshake);
  expectOrdered(t);

  // A certificate nobody vouches for fails the probe.
  auto [t2, err2] = Trace(text);
  EXPECT_EQ(err2.Text().rfind("failed to read response: ", 0), 0u) << err2.Text();
  // Serve() runs on the other thread with a reference to s, so it has to be stopped and joined
  // before s goes out of scope.
  s.Stop();
  thread.join();
}

TEST(HttpsTrace, OverallTimeOutEndsAStalledProbe) {
  http::testing::RunningServer server([](http::ResponseWriter& w, http::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    w.Write("late");
  });
  const auto start = std::chrono::steady_clock::now();
  auto [t, err] = Trace(server.Url("/x"), TraceOptions{std::chrono::milliseconds(300), ""});
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to read response: ", 0), 0u) << err.Text();
  // The limit lies below the handler's 1500 ms, so passing shows that the probe gave up by itself
  // and did not wait for the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

TEST(HttpsTrace, UrlRuleAndSpeed) {
  struct Case { std::string text, want; };
  // Without a scheme the result is https, unless the port is 80, which gives http and stays in the
  // URL. A scheme that is present is kept, even with an unusual port.
  for (const auto& c : std::vector<Case>{{"example.com/a", "https://example.com/a"},
                                         {"example.com:80/a", "http://example.com:80/a"},
                                         {"//example.com/a", "https://example.com/a"},
                                         {"http://example.com:8080/a", "http://example.com:8080/a"}}) {
    auto [u, err] = TraceUrl(c.text);
    ASSERT_FALSE(err) << c.text;
    EXPECT_EQ(u.String(), c.want);
  }
  auto [bad, err] = Trace("http://exa mple.com/");
  EXPECT_EQ(err.Text().rfind("could not parse url \"http://exa mple.com/\": ", 0), 0u) << err.Text();

  HTTPSTrace t;
  t.Url = "https://h/proofs/1000000";
  t.Total = 2000;
  EXPECT_EQ(AverageSpeedInKBS(t), 500);
  t.Url = "https://h/proofs/abc";
  EXPECT_EQ(AverageSpeedInKBS(t), -1);
  // The numeric path is put back so that -1, the result for an unreadable size, cannot hide the -2
  // for a Total of zero or less. That check also prevents a division by zero.
  t.Url = "https://h/proofs/1000000";
  for (int64_t total : {0, -1}) {
    t.Total = total;
    EXPECT_EQ(AverageSpeedInKBS(t), -2);
  }
}

}  // namespace
}  // namespace zelvoh::com
