// The geolocation cache against a service played by a loopback server.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "com/accounts/device.h"
#include "com/accounts/geolocation.h"
#include "com/core/storage.h"
#include "http/support.h"
#include "support/refused_port.h"

namespace zelvoh::com {
namespace {

using namespace std::chrono_literals;

constexpr const char* Key = "0123456789abcdef0123456789abcdef";

// The answer for addresses that have no special case in the service. It has no "hostname", which
// the JSON check below relies on.
const char* Paris = R"({"ip":"81.2.3.4","type":"ipv4","continent_code":"EU","country_code":"FR",)"
                    R"("country_name":"France","city":"Paris","latitude":48.85,"longitude":2.35,)"
                    R"("location":{"geoname_id":2988507,"capital":"Paris","languages":[{"code":"fr","name":"French",)"
                    R"("native":"Français"}],"is_eu":true},"time_zone":{"id":"Europe/Paris","gmt_offset":3600},)"
                    R"("connection":{"asn":3215,"isp":"Orange"}})";

// The service: records what it is asked and answers per address.
class Service {
 public:
  Service()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          {
            // The lock covers the recording only and is released before the sleep, so a slow
            // address does not hold up other requests.
            std::lock_guard lock(mu_);
            paths.push_back(r.Path);
            queries.push_back(r.RawQuery);
            accepts.push_back(r.Header.Get("Accept"));
          }
          // Counted before any delay, so a request that the caller gives up on is still seen.
          ++calls;
          const std::string ip = r.Path.substr(1);
          if (ip == "10.9.9.9") std::this_thread::sleep_for(600ms);
          if (ip == "10.8.8.8") {
            w.Write(R"({"success":false,"error":{"code":101,"type":"invalid_access_key","info":"bad key"}})");
            return;
          }
          if (ip == "10.7.7.7") {
            w.Write("<html>busy</html>");
            return;
          }
          if (ip == "10.6.6.6") {
            w.WriteHeader(503);
            return;
          }
          w.Write(Paris);
        }) {}

  // The default of 2000 ms leaves room for the 600 ms delay; the time-out test passes less.
  IpStackStorageOptions Options(std::chrono::milliseconds timeout = 2000ms) const {
    IpStackStorageOptions o;
    o.endpoint = "http://127.0.0.1:" + std::to_string(server_.Port());
    o.key = Key;
    o.timeout = timeout;
    return o;
  }

  std::atomic<int> calls{0};
  std::mutex mu_;
  std::vector<std::string> paths, queries, accepts;

 private:
  // Declared last, so the lists and the counter that the handler uses exist before the server does
  // and are destroyed after it.
  http::testing::RunningServer server_;
};

TEST(Geolocation, AsksOnceThenAnswersFromMemory) {
  Service service;
  IpStackStorage cache(service.Options());
  auto [data, err] = cache.DataFor("81.2.3.4");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(data.CountryName, "France");
  EXPECT_EQ(data.City, "Paris");
  EXPECT_DOUBLE_EQ(data.Latitude, 48.85);
  EXPECT_EQ(data.Location.GeonameID, 2988507);
  ASSERT_EQ(data.Location.Languages.size(), 1u);
  EXPECT_EQ(data.Location.Languages[0].Native, "Français");
  EXPECT_TRUE(data.Location.IsEu);
  EXPECT_EQ(data.TimeZone.GmtOffset, 3600);
  EXPECT_EQ(data.Connection.Isp, "Orange");
  ASSERT_EQ(service.paths.size(), 1u);
  EXPECT_EQ(service.paths[0], "/81.2.3.4");
  EXPECT_EQ(service.queries[0], std::string("access_key=") + Key);  // nothing else
  EXPECT_EQ(service.accepts[0], "");

  // The other method finds what DataFor stored: the count stays at 1, so both share one memory.
  auto [again, err2] = cache.GuaranteedDataFor("81.2.3.4");
  EXPECT_FALSE(err2);
  EXPECT_EQ(again.City, "Paris");
  EXPECT_EQ(service.calls, 1);

  // The service's keys, in the declared order.
  auto [json, jerr] = CompactJson(again);
  ASSERT_FALSE(jerr);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test. "hostname" was missing from the answer and is written as an empty text in its declared
  // place.
  EXPECT_EQ(json.rfind(R"({"ip":"81.2.3.4","hostname":"","type":"ipv4",)", 0), 0u) << json;
}

TEST(Geolocation, RefusesShortAndLocalAddressesWithoutAsking) {
  Service service;
  IpStackStorage cache(service.Options());
  struct Case {
    const char* ip;
    const char* error;
  } cases[] = {{"10.0.0", "ip is to short"}, {"", "ip is to short"},
               {"localhost", "localhost is not supported"}, {"127.0.0.1", "localhost is not supported"}};
  for (const auto& c : cases) {
    auto [data, err] = cache.GuaranteedDataFor(c.ip);
    EXPECT_EQ(err.Text(), c.error) << c.ip;
    EXPECT_EQ(data.City, "");
  }
  EXPECT_EQ(service.calls, 0);
  // Other loopback addresses are asked.
  EXPECT_FALSE(cache.DataFor("127.0.0.2").second);
  EXPECT_EQ(service.calls, 1);
}

TEST(Geolocation, FailuresAreNotKeptAndNeverShowTheKey) {
  Service service;
  IpStackStorage cache(service.Options());
  for (const char* ip : {"10.8.8.8", "10.7.7.7", "10.6.6.6"}) {
    // Reset for each address, so that 2 means that both calls below reached the service.
    service.calls = 0;
    auto [data, err] = cache.GuaranteedDataFor(ip);
    EXPECT_TRUE(err) << ip;
    EXPECT_EQ(err.Text().find(Key), std::string::npos) << err.Text();
    EXPECT_EQ(data.CountryName, "");
    cache.GuaranteedDataFor(ip);
    EXPECT_EQ(service.calls, 2) << ip << ": a failure must be asked again";
  }
  // The service's own explanation must reach the caller.
  EXPECT_NE(cache.DataFor("10.8.8.8").second.Text().find("bad key"), std::string::npos);

  // An unreachable service.
  IpStackStorageOptions closed = service.Options();
  zelvoh::testing::RefusedPort refused;
  closed.endpoint = refused.Url();
  IpStackStorage nowhere(closed);
  auto [none, err] = nowhere.GuaranteedDataFor("81.2.3.4");
  ASSERT_TRUE(err);
  // The error names the host and the path, so a failure can be traced, but leaves out the key that
  // travels in the query.
  EXPECT_EQ(err.Text().find(Key), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find(refused.HostPort() + "/81.2.3.4"), std::string::npos) << err.Text();
}

TEST(Geolocation, ATimeOutIsAnErrorAndTheNextCallAsksAgain) {
  Service service;
  IpStackStorage cache(service.Options(200ms));
  auto [data, err] = cache.GuaranteedDataFor("10.9.9.9");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find(Key), std::string::npos) << err.Text();
  EXPECT_EQ(data.IP, "");
  cache.GuaranteedDataFor("10.9.9.9");
  EXPECT_EQ(service.calls, 2);
}

TEST(Geolocation, ASlowAddressDoesNotHoldTheOthers) {
  Service service;
  IpStackStorage cache(service.Options());
  // Stored first, so that the timed call below needs no request of its own.
  ASSERT_FALSE(cache.DataFor("81.2.3.4").second);
  std::thread slow([&] { cache.DataFor("10.9.9.9"); });
  std::this_thread::sleep_for(100ms);  // the slow request is under way
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cache.DataFor("81.2.3.4").second);
  // A call that waited for the slow request would need about 500 ms, the rest of its 600 ms. The
  // limit of 300 ms lies well below that and well above a lookup in memory.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  slow.join();
}

TEST(Geolocation, CallsForOneNewAddressShareOneRequest) {
  Service service;
  IpStackStorage cache(service.Options());
  std::vector<std::thread> callers;
  std::atomic<int> found{0};
  // The 600 ms delay gives the four threads time to meet while the request is under way. One that
  // starts later is answered from memory, so a count of 1 holds in either case.
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      if (cache.DataFor("10.9.9.9").first.City == "Paris") ++found;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(found, 4);
  EXPECT_EQ(service.calls, 1);
}

TEST(Geolocation, AnAddressStaysOnePathSegment) {
  Service service;
  IpStackStorage cache(service.Options());
  // Sent as they are, "?" and "#" would end the path and the text after "?" would join the query.
  // The server reads them all back as part of the path, so they were escaped, and the query still
  // holds only the real key.
  cache.DataFor("1.2.3.4/../x?access_key=other#");
  ASSERT_EQ(service.paths.size(), 1u);
  EXPECT_EQ(service.paths[0], "/1.2.3.4/../x?access_key=other#");
  EXPECT_EQ(service.queries[0], std::string("access_key=") + Key);
}

TEST(Geolocation, ADeviceIsLocatedByItsLastProof) {
  Service service;
  IpStackStorage cache(service.Options());
  Device device = NewDevice("0.e", "0.geo.g1", "0.d1", "0.m");
  EXPECT_EQ(device.IPStackData(&cache).City, "");  // no proof: the empty address
  EXPECT_EQ(service.calls, 0);
  // The proof gets the device's own ids and an address, and that address is the one then looked
  // up. Before this there was none, and no request was made.
  device.CurrentProof.Gid = device.Gid;
  device.CurrentProof.Did = device.Did;
  device.CurrentProof.Mid = "0.m";
  device.CurrentProof.Ip = "81.2.3.4";
  EXPECT_EQ(device.IPStackData(&cache).City, "Paris");
}

}  // namespace
}  // namespace zelvoh::com
