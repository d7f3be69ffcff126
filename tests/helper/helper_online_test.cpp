// The helper online, served on loopback in front of a small central service: forwarding,
// event streams, the service-map answer with its re-pointing, and the token the clients
// take from player requests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/web_support.h"
#include "helper/helper.h"
#include "http/client.h"
#include "http/response_recorder.h"
#include "http/server.h"
#include "http/support.h"
#include "loopback_server.h"
#include "support/refused_port.h"

using namespace zelvoh;

namespace {

using zelvoh::testing::LoopbackServer;

class HelperOnline : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.online = true;
    h_.xForwardedProto = "http";
    h_.RegisterHandlers({}, {}, {}, "");
    h_.configureRouter();
    h_.configureMainProxyAndClient(central_.Url());
    h_.configureStocksReverseProxyAndClient(central_.Url(), "");
    h_.listenPort = helper_.Port();
  }

  // What the central service answers; set by each test before its requests.
  void Central(http::HandlerFunc handler) {
    std::lock_guard lock(mu_);
    centralHandler_ = std::move(handler);
  }

  http::Response Send(http::ClientRequest request) {
    request.Url = helper_.Url() + request.Url;
    request.FollowRedirects = false;
    request.Timeout = std::chrono::seconds(30);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }

  std::mutex mu_;
  http::HandlerFunc centralHandler_;
  // The central service stands in for any peer: it reads each body as it comes.
  LoopbackServer central_{[this](http::ResponseWriter& w, http::Request& r) {
                            http::HandlerFunc handler;
                            {
                              std::lock_guard lock(mu_);
                              handler = centralHandler_;
                            }
                            if (handler) handler(w, r);
                          },
                          0, [](const http::Request&) {
                            return http::BodyRule{.Limit = uint64_t(INT64_MAX), .Time = {}, .Stream = true};
                          }};
  helper::Helper h_;
  // The helper reads bodies as it does when it serves: forwarded ones stream through.
  LoopbackServer helper_{[this](http::ResponseWriter& w, http::Request& r) { h_.ServeHTTP(w, r); }, 0,
                         [this](const http::Request& r) { return h_.bodyRuleFor(r); }};
};

TEST_F(HelperOnline, ForwardsTheRequestWithItsForwardedProtoAppended) {
  std::string seen;
  Central([&](http::ResponseWriter& w, http::Request& r) {
    std::string protos;
    for (const auto& v : r.Header.Values("X-Forwarded-Proto")) protos += "[" + v + "]";
    seen = r.Method + " " + r.Path + "?" + r.RawQuery + " " + r.Header.Get("X-Test") + " " + protos + " " + r.Body();
    w.Header().Set("X-Central", "yes");
    w.WriteHeader(202);
    (void)w.Write("central");
  });
  http::ClientRequest request;
  request.Method = "PUT";
  request.Url = "/fleets/x?a=1&b=2";
  request.Header.Set("X-Test", "t");
  request.Header.Add("X-Forwarded-Proto", "https");
  request.Body = "payload";
  auto response = Send(request);
  EXPECT_EQ(response.Status, 202);
  EXPECT_EQ(response.Body, "central");
  EXPECT_EQ(response.Header.Get("X-Central"), "yes");
  EXPECT_EQ(seen, "PUT /fleets/x?a=1&b=2 t [https][http] payload");
}

TEST_F(HelperOnline, AnEventStreamReachesTheClientEventByEvent) {
  // The central service sends its second event only once the client has read the first:
  // a helper that held the answer back would never let the client see it.
  std::mutex mu;
  std::condition_variable cv;
  bool clientSawFirst = false;
  bool secondSentAfterFirstSeen = false;
  Central([&](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Write("data: one\n\n");
    (void)w.Flush();
    std::unique_lock lock(mu);
    secondSentAfterFirstSeen = cv.wait_for(lock, std::chrono::seconds(20), [&] { return clientSawFirst; });
    lock.unlock();
    (void)w.Write("data: two\n\n");
    (void)w.Flush();
  });
  http::ClientRequest request;
  request.Url = "/fleets/subscribe";
  std::string received;
  request.OnHead = [](int status, const http::Headers&) { return status == 200; };
  request.OnData = [&](std::string_view data) {
    received.append(data);
    if (received.find("data: one\n\n") != std::string::npos) {
      std::lock_guard lock(mu);
      clientSawFirst = true;
      cv.notify_all();
    }
    return true;
  };
  auto response = Send(request);
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(received, "data: one\n\ndata: two\n\n");
  std::lock_guard lock(mu);
  EXPECT_TRUE(secondSentAfterFirstSeen);
}

TEST_F(HelperOnline, ServiceMapAnswerRepointsBothProxiesWhenTheCentralMapNamesOtherHosts) {
  // Another central server, named by a host name the helper does not use yet.
  LoopbackServer other([](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(200);
    (void)w.Write("other " + r.Path);
  });
  std::string elsewhere = "http://localhost:" + std::to_string(other.Port());
  std::string asked;
  Central([&](http::ResponseWriter& w, http::Request& r) {
    asked = r.Path;
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(nlohmann::ordered_json{{"fleets", elsewhere + "/fleets"}, {"stocks", elsewhere + "/stocks"}}.dump());
  });
  h_.StocksProxyClient()->SetToken("kept");
  http::ClientRequest request;
  request.Url = "/authorities/map/0.shop.g1-0.shop.d1";
  std::string self = "localhost:" + std::to_string(helper_.Port());
  request.Header.Set("Host", self);
  auto response = Send(request);
  EXPECT_EQ(asked, "/authorities/map/0.shop.g1-0.shop.d1");
  ASSERT_EQ(response.Status, 200);
  EXPECT_EQ(response.Header.Get("Stocks-Url"), elsewhere);
  EXPECT_EQ(response.Header.Get("Main-Api-Url"), elsewhere);
  auto map = nlohmann::ordered_json::parse(response.Body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"authorities", "assets", "fleets", "forge", "proofs", "player", "remote",
                                            "site", "stocks", "store", "viewer"}));
  // The player keeps talking to the helper; remote control goes to the central main service.
  EXPECT_EQ(map["authorities"], "http://" + self + "/authorities");
  EXPECT_EQ(map["player"], "http://" + self + "/p/0.shop.g1-0.shop.d1");
  EXPECT_EQ(map["remote"], elsewhere + "/r/0.shop.g1-0.shop.d1");
  EXPECT_EQ(h_.ProxyHost(), elsewhere);
  EXPECT_EQ(h_.StocksProxyHost(), elsewhere);
  EXPECT_EQ(h_.ProxyClient()->GetToken(), "");
  EXPECT_EQ(h_.StocksProxyClient()->GetToken(), "kept");
  EXPECT_EQ(h_.StocksProxyClient()->Timeout(), std::chrono::seconds(1800));
  EXPECT_EQ(h_.SynchronizationSettings().Host, elsewhere);

  // The re-pointed main proxy forwards the next request.
  http::ClientRequest next;
  next.Url = "/fleets/x";
  EXPECT_EQ(Send(next).Body, "other /fleets/x");
}

TEST_F(HelperOnline, ServiceMapAnswerAsksForTheSegmentAsOneSegment) {
  std::string askedPath, askedQuery;
  Central([&](http::ResponseWriter& w, http::Request& r) {
    askedPath = r.Path;
    askedQuery = r.RawQuery;
    w.WriteHeader(404);
  });
  http::ClientRequest request;
  request.Url = "/authorities/map/g-d%3Fadmin=1%23x";
  request.Header.Set("Host", "localhost:" + std::to_string(helper_.Port()));
  auto response = Send(request);
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(askedPath, "/authorities/map/g-d?admin=1#x");
  EXPECT_EQ(askedQuery, "");
}

TEST_F(HelperOnline, ServiceMapAnswerKeepsTheProxiesForSameHostsAndRefusedAnswers) {
  std::string original = central_.Url();
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      // Same host names on other ports.
      {200, nlohmann::ordered_json{{"fleets", "http://127.0.0.1:1/fleets"}, {"stocks", "http://127.0.0.1:2/stocks"}}
                .dump()},
      {403, "{\"message\": \"Invalid Group and/or Device id \" }"},
      {200, "not json"},
      {200, nlohmann::ordered_json{{"fleets", "no-scheme"}, {"stocks", "::"}}.dump()},
  };
  for (const auto& c : cases) {
    Central([&](http::ResponseWriter& w, http::Request&) {
      w.WriteHeader(c.status);
      (void)w.Write(c.body);
    });
    http::ClientRequest request;
    request.Url = "/authorities/map/g-d";
    auto response = Send(request);
    EXPECT_EQ(response.Status, 200) << c.body;
    EXPECT_FALSE(response.Header.Has("Stocks-Url")) << c.body;
    EXPECT_FALSE(response.Header.Has("Main-Api-Url")) << c.body;
    EXPECT_EQ(nlohmann::ordered_json::parse(response.Body)["remote"], original + "/r/g-d") << c.body;
    EXPECT_EQ(h_.ProxyHost(), original);
    EXPECT_EQ(h_.StocksProxyHost(), original);
  }
}

TEST_F(HelperOnline, ClientsTakeOnlyATokenThatOpens) {
  zelvoh::testing::WebRegistryFixture registry;
  Central([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  std::string token = zelvoh::testing::WebRegistryFixture::TokenFor("0.shop.g1", "m1");
  http::ClientRequest request;
  request.Url = "/authorities/map/g-d";
  request.Header.Set("Authorization", "Bearer " + token);
  Send(request);
  EXPECT_EQ(h_.ProxyClient()->GetToken(), token);
  EXPECT_EQ(h_.StocksProxyClient()->GetToken(), token);

  // A forged token, or none at all, leaves both clients as they were.
  for (const std::string& header : {std::string("Bearer 0123456789abcdef0123456789abcdef"), std::string()}) {
    http::ClientRequest other;
    other.Url = "/authorities/map/g-d";
    if (!header.empty()) other.Header.Set("Authorization", header);
    Send(other);
    EXPECT_EQ(h_.ProxyClient()->GetToken(), token) << header;
    EXPECT_EQ(h_.StocksProxyClient()->GetToken(), token) << header;
  }
}

TEST_F(HelperOnline, ReachableAsksTheCentralService) {
  // Any answer counts, whatever its status.
  Central([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(404); });
  http::ClientRequest request;
  request.Url = "/reachable";
  EXPECT_EQ(Send(request).Status, 200);
  zelvoh::testing::RefusedPort closed;
  h_.configureMainProxyAndClient(closed.Url());
  auto down = Send(request);
  EXPECT_EQ(down.Status, 412);
  EXPECT_EQ(down.Body, "{\"message\": \"" + closed.Url() + " isReachable: false, " + central_.Url() +
                           " isReachable: false\" }");
}

TEST_F(HelperOnline, CentralCallsThatWaitHoldNoIoThread) {
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  bool released = false;
  Central([&](http::ResponseWriter& w, http::Request&) {
    std::unique_lock lock(mu);
    ++asked;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    w.WriteHeader(200);
  });
  // One I/O thread: a call waiting on it would keep every other request of the helper waiting.
  LoopbackServer single([this](http::ResponseWriter& w, http::Request& r) { h_.ServeHTTP(w, r); }, 1,
                        [this](const http::Request& r) { return h_.bodyRuleFor(r); });
  h_.listenPort = single.Port();
  auto get = [&](const std::string& path, std::chrono::seconds wait) {
    http::ClientRequest request;
    request.Url = single.Url() + path;
    request.Timeout = wait;
    return http::Perform(std::move(request));
  };
  http::Response reachable, map;
  std::thread first([&] { reachable = get("/reachable", std::chrono::seconds(30)).first; });
  std::thread second([&] { map = get("/authorities/map/g-d", std::chrono::seconds(30)).first; });
  bool bothAsked = false;
  {
    std::unique_lock lock(mu);
    bothAsked = cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked == 2; });
  }
  // Whatever fails, the central service is let go and the threads joined, so the
  // failure is reported.
  EXPECT_TRUE(bothAsked);
  if (bothAsked) {
    auto [lang, langErr] = get("/assets/lang/app-lang.json", std::chrono::seconds(5));
    EXPECT_FALSE(langErr) << langErr.Text();
    EXPECT_EQ(lang.Status, 200);
  }
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  first.join();
  second.join();
  EXPECT_EQ(reachable.Status, 200);
  EXPECT_EQ(map.Status, 200);
  EXPECT_EQ(nlohmann::ordered_json::parse(map.Body)["remote"], central_.Url() + "/r/g-d");
}

// A writer that cannot be parked (an in-memory one, here on an I/O thread) gets its
// answer before the handler returns.
TEST_F(HelperOnline, CentralCallsAnswerWritersThatCannotWait) {
  Central([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  LoopbackServer inMemory([this](http::ResponseWriter& w, http::Request& r) {
    http::ResponseRecorder recorded;
    h_.ServeHTTP(recorded, r);
    w.WriteHeader(recorded.Code());
    (void)w.Write(recorded.Body());
  });
  h_.listenPort = inMemory.Port();
  for (const std::string path : {"/reachable", "/locally/proxies/are/reachable", "/authorities/map/g-d"}) {
    http::ClientRequest request;
    request.Url = inMemory.Url() + path;
    request.Timeout = std::chrono::seconds(30);
    auto [got, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(got.Status, 200) << path;
    if (path.starts_with("/authorities/")) {
      EXPECT_EQ(nlohmann::ordered_json::parse(got.Body)["remote"], central_.Url() + "/r/g-d");
    }
  }
}

// A player that leaves ends the central call made for it: the central service sees its
// client go rather than wait for the time-outs.
TEST_F(HelperOnline, APlayerThatLeavesEndsTheCentralCall) {
  std::mutex heldMu;
  std::vector<std::shared_ptr<void>> held;
  for (const std::string path : {"/reachable", "/authorities/map/g-d"}) {
    auto asked = std::make_shared<http::testing::Signal>();
    auto ended = std::make_shared<http::testing::Signal>();
    Central([&heldMu, &held, asked, ended](http::ResponseWriter& w, http::Request&) {
      {
        std::lock_guard lock(heldMu);
        held.push_back(w.Park());
      }
      w.OnClientGone([ended] { ended->Raise(); });
      asked->Raise();
    });
    {
      http::testing::RawConnection raw(helper_.Port());
      raw.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(helper_.Port()) + "\r\n\r\n");
      EXPECT_TRUE(asked->Wait()) << path << raw.ReadFor(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ended->Wait()) << path << ": the central call outlived its player";
  }
  std::lock_guard lock(heldMu);
  held.clear();
}

TEST_F(HelperOnline, CentralServiceDownAnswers502) {
  zelvoh::testing::RefusedPort closed;
  h_.configureMainProxyAndClient(closed.Url());
  http::ClientRequest request;
  request.Url = "/fleets/x";
  auto response = Send(request);
  EXPECT_EQ(response.Status, 502);
  EXPECT_EQ(response.Body, "");
}

TEST_F(HelperOnline, OnlyItsOwnHostsAreAnswered) {
  Central([](http::ResponseWriter& w, http::Request&) { (void)w.Write("central"); });
  h_.hosts = {"shop.example"};
  std::string port = std::to_string(helper_.Port());
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},      {"localhost:" + port, 200},  {"shop.example:" + port, 200},
      {"SHOP.example:" + port, 200},   {"evil.example:" + port, 421}, {"127.0.0.1.evil.example:" + port, 421},
      {"shop.example:" + std::to_string(helper_.Port() == 65535 ? 1 : helper_.Port() + 1), 421},
      {"localhost", 421},
  };
  for (const auto& c : cases) {
    for (std::string path : {"/fleets/x", "/p/index.html", "/assets/lang/app-lang.json"}) {
      http::testing::RawConnection raw(helper_.Port());
      raw.Send("GET " + path + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
      std::string out = raw.ReadFor(std::chrono::seconds(5));
      bool misdirected = out.rfind("HTTP/1.1 421 Misdirected Request", 0) == 0;
      EXPECT_EQ(misdirected, c.status == 421) << c.host << " " << path << ": " << out.substr(0, 40);
    }
  }
}

TEST_F(HelperOnline, TheTokenLookUpNeitherWaitsForNorHoldsABody) {
  Central([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  // A GET that announces a large multipart body and never sends it is answered at once.
  http::testing::RawConnection raw(helper_.Port());
  raw.Send("GET /authorities/map/g-d HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(helper_.Port()) +
           "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 10000000\r\n\r\n--b\r\n");
  auto began = std::chrono::steady_clock::now();
  std::string out = raw.ReadUntil("\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));

  // A small form body of a POST still gives its token, and the central service gets it whole.
  zelvoh::testing::WebRegistryFixture registry;
  std::string token = zelvoh::testing::WebRegistryFixture::TokenFor("0.shop.g1", "m1");
  std::string seen;
  Central([&](http::ResponseWriter& w, http::Request& r) {
    seen = r.Body();
    w.WriteHeader(200);
  });
  auto get = http::Request::New("GET", "/x", "token=" + token);
  get.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  h_.configureProxyClientsForRequest(get);
  EXPECT_EQ(h_.ProxyClient()->GetToken(), "");
  auto post = http::Request::New("POST", "/x", "token=" + token + "&a=1");
  post.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  h_.configureProxyClientsForRequest(post);
  EXPECT_EQ(h_.ProxyClient()->GetToken(), token);
  EXPECT_EQ(post.Body(), "token=" + token + "&a=1");
}

TEST_F(HelperOnline, AClientLeavingMidBodyFreesTheExchange) {
  std::atomic<int> ended{0};
  Central([&](http::ResponseWriter& w, http::Request& r) {
    r.Body();
    ++ended;
    w.WriteHeader(200);
  });
  std::string host = "Host: 127.0.0.1:" + std::to_string(helper_.Port()) + "\r\n";
  for (std::string type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=b"}) {
    http::testing::RawConnection raw(helper_.Port());
    raw.Send("POST /fleets/upload HTTP/1.1\r\n" + host + "Content-Type: " + type +
             "\r\nContent-Length: 4000000\r\n\r\n" + std::string(100000, 'b'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < 100 && ended < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
