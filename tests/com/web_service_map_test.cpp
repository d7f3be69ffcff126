// The service map: the form chosen by the request's origin, the account server index,
// and a device's host overrides.
#include <gtest/gtest.h>

#include <cstdlib>

#include "com/web/central_client.h"
#include "com/web/service_map.h"
#include "http/client.h"
#include "http/request.h"
#include "http/support.h"
#include "web_support.h"
#include "support/refused_port.h"

namespace zelvoh::com {
namespace {

// Holds the settings for the length of one test. Create it before the first ServiceMapFor call.
// The environment belongs to the whole process, so tests using it must not run side by side in one
// process.
class ServiceMapSettings {
 public:
  ServiceMapSettings() {
    set("PUBLIC_SITE_URL", "https://www.site.example");
    set("SERVICE_DOMAIN", "svc.example");
    set("DEFAULT_MAIN_ADDRESS", "https://main.svc.example");
    set("CDN_DOMAIN", "cdn.example");
    set("DEV_FRONT_END_HOST", "front.dev");
    set("DEVELOPER_MACHINE", "devbox");
  }
  ~ServiceMapSettings() {
    // Has to name each variable the constructor sets; one left out would carry over into later
    // tests.
    for (auto* name : {"PUBLIC_SITE_URL", "SERVICE_DOMAIN", "DEFAULT_MAIN_ADDRESS", "CDN_DOMAIN",
                       "DEV_FRONT_END_HOST", "DEVELOPER_MACHINE"}) {
      ::unsetenv((std::string("ZELVOH_") + name).c_str());
    }
  }

 private:
  // The final 1 in setenv overwrites a value already present, so the surrounding environment
  // cannot change the expected addresses.
  static void set(const std::string& name, const std::string& value) {
    ::setenv(("ZELVOH_" + name).c_str(), value.c_str(), 1);
  }
};

http::Request requestFrom(const std::string& host, const std::string& origin, bool tls = false) {
  http::Request r;
  r.Host = host;
  r.Tls = tls;
  // An empty origin leaves the header out instead of sending it without a value.
  if (!origin.empty()) r.Header.Set("Origin", origin);
  return r;
}

// A localhost Host gives plain http on that host, even over TLS. An origin under the development
// front end, or one whose host starts with the developer machine, is itself the base of the
// addresses. Other origins split the map between two hosts, one for authorities and one for player
// and stocks.
TEST(ServiceMap, FormChosenByOrigin) {
  ServiceMapSettings settings;
  struct Case {
    std::string name, host, origin;
    bool tls;
    std::string gidDid, authorities, player, stocks;
  };
  // In the account form the first part of the gid picks the server: 7.acc.g1 gives 7.svc.example,
  // and acc.g1, with only two parts, gives NoUID.svc.example. Player and stocks stay on the
  // request's host, with its port and the scheme taken from tls. Under the distribution network
  // they move to cdn.example, and authorities goes to the main address.
  const std::vector<Case> cases = {
      {"local helper", "localhost:8972", "", false, "7.a.g-7.a.d", "http://localhost:8972/authorities",
       "http://localhost:8972/p/7.a.g-7.a.d", "http://localhost:8972/stocks"},
      {"localhost over TLS stays http", "localhost", "", true, "g-d", "http://localhost/authorities",
       "http://localhost/p/g-d", "http://localhost/stocks"},
      {"development front end anywhere", "files.example", "https://x.front.dev:3000", true, "g-d",
       "https://x.front.dev:3000/authorities", "https://x.front.dev:3000/p/g-d", "https://x.front.dev:3000/stocks"},
      {"developer machine at the start", "files.example", "http://devbox:8080", false, "g-d",
       "http://devbox:8080/authorities", "http://devbox:8080/p/g-d", "http://devbox:8080/stocks"},
      {"developer machine in the middle only", "files.example", "https://shop.devbox.example", true, "7.a.g-d",
       "https://7.svc.example/authorities", "https://files.example/p/7.a.g-d", "https://files.example/stocks"},
      {"account server", "files.example:8443", "https://app.example", true, "7.acc.g1-7.acc.d1",
       "https://7.svc.example/authorities", "https://files.example:8443/p/7.acc.g1-7.acc.d1",
       "https://files.example:8443/stocks"},
      {"gid without account", "files.example", "https://app.example", false, "acc.g1-d",
       "https://NoUID.svc.example/authorities", "http://files.example/p/acc.g1-d", "http://files.example/stocks"},
      {"distribution network", "files.example", "https://eu.cdn.example", true, "7.a.g-d",
       "https://main.svc.example/authorities", "https://cdn.example/p/7.a.g-d", "https://cdn.example/stocks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument leaves the device aside, so the ids in the table need not exist in a
    // registry.
    auto m = ServiceMapFor(requestFrom(c.host, c.origin, c.tls), c.gidDid, true);
    EXPECT_EQ(m.Authorities, c.authorities);
    EXPECT_EQ(m.Player, c.player);
    EXPECT_EQ(m.Stocks, c.stocks);
    EXPECT_EQ(m.Site, "https://www.site.example");
  }
}

TEST(ServiceMap, ElevenAddressesInOrder) {
  ServiceMapSettings settings;
  auto m = ServiceMapFor(requestFrom("localhost:8972", ""), "G-D", true);
  // An ordered_json keeps the order of insertion. The default json type sorts its keys and would
  // put assets before authorities, hiding the order tested here.
  nlohmann::ordered_json j = m;
  std::vector<std::string> keys;
  for (auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"authorities", "assets", "fleets", "forge", "proofs", "player",
                                            "remote", "site", "stocks", "store", "viewer"}));
  // Forge, remote, store and viewer are a one-letter path followed by the gid and did; the next
  // three are fixed paths without ids.
  EXPECT_EQ(j["forge"], "http://localhost:8972/f/G-D");
  EXPECT_EQ(j["remote"], "http://localhost:8972/r/G-D");
  EXPECT_EQ(j["store"], "http://localhost:8972/s/G-D");
  EXPECT_EQ(j["viewer"], "http://localhost:8972/v/G-D");
  EXPECT_EQ(j["assets"], "http://localhost:8972/assets");
  EXPECT_EQ(j["fleets"], "http://localhost:8972/fleets");
  EXPECT_EQ(j["proofs"], "http://localhost:8972/proofs");
  EXPECT_EQ(j.get<ServicesMap>(), m);
  // The main host is the authorities address without its path.
  EXPECT_EQ(m.MainFullHost().first, "http://localhost:8972");
}

// An empty text is contained in every origin, so a missing setting has to count as no match. The
// request then falls through to the account form, and 7.a.g-d gives 7.svc.example.
TEST(ServiceMap, UnsetDevelopmentHostsNeverMatch) {
  ServiceMapSettings settings;
  ::unsetenv("ZELVOH_DEV_FRONT_END_HOST");
  ::unsetenv("ZELVOH_CDN_DOMAIN");
  ::unsetenv("ZELVOH_DEVELOPER_MACHINE");
  auto m = ServiceMapFor(requestFrom("files.example", "https://app.example", true), "7.a.g-d", true);
  EXPECT_EQ(m.Authorities, "https://7.svc.example/authorities");
}

// MainHost moves authorities and proofs to the device's own server, port included. StocksHost is a
// separate override for the stocks side.
TEST(ServiceMap, DeviceOverrides) {
  ServiceMapSettings settings;
  testing::WebRegistryFixture registry;
  Account account;
  account.AccTid = "5.far";
  Group group;
  group.Gid = "5.far.g1";
  group.AccTid = "5.far";
  Device device;
  device.Did = "5.far.d1";
  device.Gid = "5.far.g1";
  device.MainHost = "https://eu2.central.example:444";
  // Not accepted as a host: the stocks address expected below stays on files.example.
  device.StocksHost = "short";
  auto [data, err] = NewAccountDataFrom(account, {group}, {}, {}, {device});
  ASSERT_FALSE(err) << err.Text();
  // ServiceMapFor finds the device in the shared storage, so the data must be stored before the
  // first call that takes devices into account.
  SharedAccountStorage().StoreAccountData(data);
  auto request = requestFrom("files.example", "https://app.example", true);

  auto m = ServiceMapFor(request, "5.far.g1-5.far.d1", false);
  EXPECT_EQ(m.Authorities, "https://eu2.central.example:444/authorities");
  EXPECT_EQ(m.Proofs, "https://eu2.central.example:444/proofs");
  EXPECT_EQ(m.Stocks, "https://files.example/stocks");

  // The device is ignored on request, and an unknown device keeps the default.
  EXPECT_EQ(ServiceMapFor(request, "5.far.g1-5.far.d1", true).Authorities, "https://5.svc.example/authorities");
  // A device with neither override keeps both sides of the default.
  EXPECT_EQ(ServiceMapFor(request, "0.shop.g1-0.shop.d1", false),
            ServiceMapFor(request, "0.shop.g1-0.shop.d1", true));
  EXPECT_EQ(ServiceMapFor(request, "0.shop.g1-0.shop.d9", false).Authorities, "https://0.svc.example/authorities");
  // An id without a device part has no override to look up; the server index 0 still comes from
  // the gid.
  EXPECT_EQ(ServiceMapFor(request, "0.shop.g1", false).Authorities, "https://0.svc.example/authorities");
}

// A central server playing the sign-in route with a given answer.
struct ConnectCase {
  std::string name;
  int status;
  std::string body;
  // Beginning of the expected error text; empty when the sign-in succeeds.
  std::string error;
  // Token held by the client after the call. A failed sign-in must leave the earlier one in place.
  std::string tokenAfter;
};

// Runs Connect against a real local server. The status is judged before the body: 403 and 500 each
// have their own message, and the body is parsed as JSON only after a success such as 200 or 201.
TEST(CentralClient, Connect) {
  const std::vector<ConnectCase> cases = {
      {"created with a token", 201, R"({"token":"abc123"})", "", "abc123"},
      {"refused", 403, "no", "Authorization did fail.", "old"},
      {"server failure", 500, "oops", "Invalid http status: 500 ", "old"},
      {"not JSON", 200, "<html>", "Token response deserialization did fail: ", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written by the handler and compared after Connect has returned. Declared before the server,
    // so they are destroyed after it.
    std::string form, authorization;
    http::Router router;
    router.POST("/authorities/connect", [&](http::ResponseWriter& w, http::Request& r, const http::Params&) {
      authorization = r.Header.Get("Authorization");
      form = r.Body();
      w.WriteHeader(c.status);
      w.Write(c.body);
    });
    http::testing::RunningServer server(router.AsHandler());
    http::HttpClient client(server.Url(""), std::chrono::seconds(10));
    client.SetToken("old");
    Error err = Connect(client, GidMid{"0.shop.g1", "m1"}, "k&y");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      // Only the beginning is compared, as the deserialization error goes on with details not
      // fixed here.
      EXPECT_EQ(err.Text().substr(0, c.error.size()), c.error);
    }
    EXPECT_EQ(client.GetToken(), c.tokenAfter);
    // The sign-in request itself still travels with the earlier token.
    EXPECT_EQ(authorization, "old");
    // The ampersand in the key k&y is sent as %26; unescaped it would end the key and start
    // another form field.
    EXPECT_EQ(form, "gid-mid=0.shop.g1-m1&key=k%26y");
  }
}

// With the connection refused there is no HTTP status to judge, so this failure has an error text
// of its own.
TEST(CentralClient, ConnectToNobody) {
  zelvoh::testing::RefusedPort closed;
  http::HttpClient client(closed.Url(), std::chrono::seconds(5));
  Error err = Connect(client, GidMid{"g", "m"}, "k");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("Authorities connection error: ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace zelvoh::com
