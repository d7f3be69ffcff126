/*
 * Checks the log line written for a request and the settings that decide whether it is written.
 * Signed builds a request whose bearer token names a group and a member, and the registry fixture
 * supplies the members that the log looks up. LogRequest writes unconditionally, while
 * LogRequestIfNecessary first consults the process-wide Params.
 */
#include "com/web/request_log.h"

#include <gtest/gtest.h>

#include "com/core/settings.h"
#include "http/request.h"
#include "test_support.h"
#include "web_support.h"

namespace zelvoh::com {
namespace {

using testing::LogCapture;
using testing::WebRegistryFixture;

class RequestLogTest : public ::testing::Test {
 protected:
  // Params outlives a test, so a filter left switched on would add lines to the logs that later
  // tests count.
  void TearDown() override { Params = ParamsRecord{}; }

  http::Request Signed(const std::string& mid, const std::string& remote = "10.0.0.7:443") {
    auto r = http::Request::New("GET", "/fleets/x?a=1");
    r.Host = "localhost:8972";
    r.RemoteAddr = remote;
    r.Header.Set("Authorization", "Bearer " + WebRegistryFixture::TokenFor("0.shop.g1", mid));
    return r;
  }

  WebRegistryFixture registry;
};

TEST_F(RequestLogTest, LogRequestLine) {
  LogCapture log;
  auto r = Signed("m1");
  LogRequest(r, "[Update]");
  auto anonymous = http::Request::New("POST", "/stocks/app");
  anonymous.Host = "localhost:8972";
  anonymous.RemoteAddr = "[::1]:5000";
  LogRequest(anonymous, "[Update]");
  // The token still names its group and member, so "0.shop.g1 gone" is logged, but the registry
  // does not know the member and the e-mail falls back to that of NoBody.
  auto unknown = Signed("gone");
  LogRequest(unknown, "[Update]");
  ASSERT_EQ(log.Lines().size(), 3u);
  EXPECT_EQ(log.Lines()[0], "[Update] 10.0.0.7 ann@shop.example 0.shop.g1 m1 -> GET http://localhost:8972/fleets/x?a=1");
  EXPECT_EQ(log.Lines()[1], "[Update] ::1 " + NoBody().Email.String() +
                                " NoUID NoUID -> POST http://localhost:8972/stocks/app");
  EXPECT_EQ(log.Lines()[2], "[Update] 10.0.0.7 " + NoBody().Email.String() +
                                " 0.shop.g1 gone -> GET http://localhost:8972/fleets/x?a=1");
}

TEST_F(RequestLogTest, RequestIsConnected) {
  auto r = Signed("m1");
  EXPECT_TRUE(RequestIsConnected(r));
  auto bad = http::Request::New("GET", "/x");
  bad.Header.Set("Authorization", "abcdef");
  EXPECT_FALSE(RequestIsConnected(bad));
  auto none = http::Request::New("GET", "/x");
  EXPECT_FALSE(RequestIsConnected(none));
}

TEST_F(RequestLogTest, DebugLoggingFilter) {
  struct {
    bool on;
    std::string ip, mid;
    bool loggedForM1, loggedAnonymous;
  } cases[] = {
      {false, "*.*.*.*", "NoUID", false, false},
      {true, "*.*.*.*", "NoUID", true, true},
      {true, "*.*.*.*", "m1", true, false},
      {true, "*.*.*.*", "m2", false, false},
      {true, "10.0.0.7", "m2", true, false},
      {true, "10.0.0.8", "NoUID", false, true},
  };
  for (const auto& c : cases) {
    Params.LogAnyRequest = c.on;
    Params.LogAnyRequestIP = c.ip;
    Params.LogAnyRequestMid = c.mid;
    LogCapture log;
    auto r = Signed("m1");
    LogRequestIfNecessary(r);
    EXPECT_EQ(log.Lines().size(), c.loggedForM1 ? 1u : 0u) << c.ip << " " << c.mid;
    if (c.loggedForM1) {
      EXPECT_EQ(log.Lines()[0], "10.0.0.7 ann@shop.example 0.shop.g1 m1 -> GET http://localhost:8972/fleets/x?a=1");
    }
    // Without this the line of the signed request would be counted again for the anonymous one.
    log.Clear();
    auto anonymous = http::Request::New("GET", "/x");
    anonymous.RemoteAddr = "10.0.0.8:1";
    LogRequestIfNecessary(anonymous);
    EXPECT_EQ(log.Lines().size(), c.loggedAnonymous ? 1u : 0u) << c.ip << " " << c.mid;
  }
}

}  // namespace
}  // namespace zelvoh::com
