// The service map, the clock, fresh ids and keys and the universe upsert, through the
// administration API over a real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "authorities/session_support.h"
#include "com/core/settings.h"
#include "com/lists/transactions_storage.h"
#include "com/lists/universe.h"

namespace zelvoh::authorities::testing {
namespace {

// Drives the small administration routes over a running server and compares each answer with what
// is left behind: the body, the journal, the shared universe storage and the files on disk. Each
// test adjusts the fixture or the settings first, calls Start, then sends requests through Call
// with a token or without one. The clock is the fixture's manual one and stands at SessionEpoch,
// so times can be compared exactly. The private helper reads the journal after an upsert, because
// the answer itself does not tell a creation from an update.
class SmallRoutes : public SessionsFixture {
 protected:
  // The journal's latest record of the nature on the universe path.
  std::optional<com::Transaction> LatestUniverseRecord(const com::TransactionNature& nature,
                                                       const std::string& path) {
    // The first match is returned, so it is the latest record only because the list runs from
    // newest to oldest.
    for (const auto& t : com::SharedTransactionStorage().TransactionsList()) {
      if (t.Nature == nature && t.ObjectUID == path) return t;
    }
    return std::nullopt;
  }
};

// Asks for 250 ids and expects 100, keyed "0" to "99". Sorted as texts the keys run 0, 1, 10, 11,
// up to 19, then 2, 20, not in numeric order.
TEST_F(SmallRoutes, FreshIdsAreCappedAtOneHundredUnderDecimalKeysSortedAsTexts) {
  Start();
  auto response = Call("GET", "/authorities/new/uids/250", T);
  ASSERT_EQ(response.Status, 201) << response.Body;
  EXPECT_NE(response.Body.find("\n\t\""), std::string::npos) << "indented with tabs";
  // ordered_json keeps the order of the document. Plain json would sort the keys by itself and the
  // order check below would prove nothing.
  auto ids = nlohmann::ordered_json::parse(response.Body);
  ASSERT_EQ(ids.size(), 100u);
  std::set<std::string> keys, expected, values;
  for (int i = 0; i < 100; ++i) expected.insert(std::to_string(i));
  // Starts empty, which sorts before "0", so the first key passes the strict comparison too. Being
  // strict, the comparison also rejects a repeated key.
  std::string previous;
  for (const auto& [key, value] : ids.items()) {
    EXPECT_LT(previous, key) << "keys sorted as texts";
    previous = key;
    keys.insert(key);
    values.insert(value.get<std::string>());
    // rfind with position 0 matches only at the start, so this checks that the id begins with the
    // account's prefix and a dot.
    EXPECT_EQ(value.get<std::string>().rfind(com::AccTidPrefix(accTid) + ".", 0), 0u) << value;
  }
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(values.size(), 100u) << "every id differs";
}

// A quantity of zero or below is valid and gives an empty object with 201, while text that is not
// a whole number, such as "abc" or "1.5", gives 400.
TEST_F(SmallRoutes, FreshKeysQuantitiesAndRefusals) {
  Start();
  struct Case {
    std::string route, quantity;
    int status;
    size_t count;
  } cases[] = {
      {"keys", "-3", 201, 0}, {"keys", "0", 201, 0},      {"keys", "7", 201, 7},
      {"uids", "abc", 400, 0}, {"keys", "abc", 400, 0},   {"keys", "1.5", 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.quantity);
    auto response = Call("GET", "/authorities/new/" + c.route + "/" + c.quantity, T);
    ASSERT_EQ(response.Status, c.status) << response.Body;
    // A refusal carries a message instead of values, so the checks on the object are skipped.
    if (c.status == 400) {
      EXPECT_EQ(response.Body, MessageOf("Invalid quantity"));
      continue;
    }
    auto values = nlohmann::json::parse(response.Body);
    ASSERT_TRUE(values.is_object());
    EXPECT_EQ(values.size(), c.count);
    for (const auto& [key, value] : values.items()) {
      // Keys carry no dotted account prefix, unlike the ids of the uids route. Only the row asking
      // for 7 keys reaches this loop, as the other accepted rows give an empty object.
      EXPECT_EQ(value.get<std::string>().find('.'), std::string::npos) << "a key without prefix: " << value;
      EXPECT_FALSE(value.get<std::string>().empty());
    }
  }
  EXPECT_EQ(Call("GET", "/authorities/new/keys/3").Status, 403) << "a token is required";
}

TEST_F(SmallRoutes, ServiceMapRefusesMalformedIdsAndHonoursOnlyAnExactIgnoreDevice) {
  devices[0].MainHost = "https://device-main.example:9443";
  devices[0].StocksHost = "https://device-files.example:9444";
  Start();
  auto bad = Call("GET", "/authorities/map/abc");
  EXPECT_EQ(bad.Status, 403);
  // The answer repeats the request path, and the two spaces after it belong to the expected text.
  EXPECT_EQ(bad.Body, MessageOf("Invalid Group and/or Device id /authorities/map/abc  simple invalidity"));
  // A group followed by a dash but no device is refused like an id without any dash.
  EXPECT_EQ(Call("GET", "/authorities/map/" + G + "-").Status, 403);

  struct Case {
    // deviceHosts tells whether the device's own hosts are expected in the map. Only the
    // lower-case "true" turns them off; "TRUE" and "1" leave them in use.
    std::string query;
    bool deviceHosts;
  } cases[] = {{"", true}, {"?ignoreDevice=TRUE", true}, {"?ignoreDevice=1", true}, {"?ignoreDevice=true", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto response = Call("GET", "/authorities/map/" + GD() + c.query);
    ASSERT_EQ(response.Status, 200) << response.Body;
    auto map = nlohmann::json::parse(response.Body);
    // An absent service reads as empty text, which counts as not being on the device's host.
    const std::string authorities = map.value("authorities", "");
    const std::string stocks = map.value("stocks", "");
    // Comparing two booleans checks both directions: the address must start with the device's host
    // when it is expected and must not when it is ignored.
    EXPECT_EQ(authorities.rfind("https://device-main.example:9443", 0) == 0, c.deviceHosts) << authorities;
    EXPECT_EQ(stocks.rfind("https://device-files.example:9444", 0) == 0, c.deviceHosts) << stocks;
  }
}

TEST_F(SmallRoutes, ClockAnswersItsFourKeysInOrderFromOneReading) {
  Start();
  auto response = Call("GET", "/authorities/time");
  ASSERT_EQ(response.Status, 201) << response.Body;
  auto answer = nlohmann::ordered_json::parse(response.Body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  // The order is part of the contract here, which is why the answer is parsed as ordered_json.
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "unixNano", "date", "time"}));
  EXPECT_EQ(answer["ts"].get<int64_t>(), 1780315200);
  // The LL suffixes keep the product in 64 bits: 1780315200 seconds become 1780315200000000000
  // nanoseconds, within the range of int64_t.
  EXPECT_EQ(answer["unixNano"].get<int64_t>(), 1780315200LL * 1000000000LL);
  // date and time are in local time, while ts counts from the epoch. Converting SessionEpoch the
  // same way keeps the test independent of the machine's time zone.
  const auto local = com::InLocal(SessionEpoch).DateTimeString();
  EXPECT_EQ(answer["date"].get<std::string>() + " " + answer["time"].get<std::string>(), local);
  EXPECT_TRUE(std::regex_match(answer["time"].get<std::string>(), std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]")));
}

TEST_F(SmallRoutes, UniverseUpsertRecordsCreationThenUpdateWithItsDetails) {
  Start();
  const std::string path = "/" + accTid + "/all.json";
  nlohmann::json first{{"name", "Shop All"}, {"relativePath", path}, {"gids", {G}}};
  auto created = Call("PUT", "/authorities/universes/upsert", TI, first.dump());
  ASSERT_EQ(created.Status, 201) << created.Body;
  EXPECT_EQ(created.Body, MessageOf("Done!"));
  auto creation = LatestUniverseRecord(com::TransactionsNatures.DidCreateUniverse, path);
  ASSERT_TRUE(creation);
  // A creation has no earlier state, so its "before" detail is empty text and must not be parsed
  // as JSON.
  EXPECT_EQ(creation->GetDetailString("universe.before"), "");
  EXPECT_EQ(nlohmann::json::parse(creation->GetDetailString("universe.after"))["name"], "Shop All");

  // Only the name changes. The same relativePath is what makes the second upsert an update rather
  // than another creation.
  nlohmann::json second = first;
  second["name"] = "Shop Everything";
  ASSERT_EQ(Call("PUT", "/authorities/universes/upsert", TI, second.dump()).Status, 201);
  auto update = LatestUniverseRecord(com::TransactionsNatures.DidUpdateUniverse, path);
  ASSERT_TRUE(update);
  EXPECT_EQ(nlohmann::json::parse(update->GetDetailString("universe.before"))["name"], "Shop All");
  EXPECT_EQ(nlohmann::json::parse(update->GetDetailString("universe.after"))["name"], "Shop Everything");
  // The shared storage already serves the new name, without a reload.
  EXPECT_EQ(com::SharedUniversesStorage().UniverseFor(path).Name, "Shop Everything");
}

TEST_F(SmallRoutes, UniverseUpsertRefusesOutsidersBadBodiesAndEscapingPaths) {
  Start();
  // The body is well formed, so the 403 comes from the caller's token and not from what it sends.
  EXPECT_EQ(Call("PUT", "/authorities/universes/upsert", T, R"({"name":"x","relativePath":"/a/b.json"})").Status,
            403);
  EXPECT_EQ(Call("PUT", "/authorities/universes/upsert", TI, "{not json").Status, 412);
  // From /authorities/universes, two steps up reach the root, so an unchecked write would land at
  // /escaped.json. The second existence check covers a file ending one folder lower.
  auto escaping = Call("PUT", "/authorities/universes/upsert", TI,
                       R"({"name":"x","relativePath":"/../../escaped.json","gids":[]})");
  EXPECT_EQ(escaping.Status, 404) << escaping.Body;
  EXPECT_FALSE(std::filesystem::exists(Full("/escaped.json")));
  EXPECT_FALSE(std::filesystem::exists(Full("/authorities/escaped.json")));
}

}  // namespace
}  // namespace zelvoh::authorities::testing

namespace zelvoh::authorities::testing {
namespace {

// The paths the start-up load does not read are refused, as a path leading out is.
TEST_F(SmallRoutes, UniverseUpsertStoresOnlyWhatTheStartUpLoadReads) {
  Start();
  const std::string folder = Full("/authorities/universes");
  // Counted before the refused calls and compared after them, to show that a refusal leaves no
  // journal record.
  const size_t journalled = com::SharedTransactionStorage().TransactionsList().size();
  // The paths vary one thing at a time: too many folders or none, another extension, a hidden file
  // or folder, a missing leading slash, an empty segment, a trailing slash, steps upwards and a
  // backslash. "/a/../b.json" stays inside the folder and is refused all the same.
  for (const std::string path : {"/a/b/c/d.json", "/a/x.txt", "/flat.json", "/a/.json", "/.hidden/u.json",
                                 "a/b.json", "/a//b.json", "/a/b.json/", "/../x.json", "/a/../b.json", "/a\\b/c.json"}) {
    SCOPED_TRACE(path);
    nlohmann::json universe{{"name", "Lost"}, {"relativePath", path}, {"gids", {G}}};
    auto answer = Call("PUT", "/authorities/universes/upsert", TI, universe.dump());
    EXPECT_EQ(answer.Status, 404) << answer.Body;
    EXPECT_NE(answer.Body.find("invalid universe relative path"), std::string::npos) << answer.Body;
    // "No name" is what the storage answers for a path it does not hold, so the refused universe
    // is not in memory either.
    EXPECT_EQ(com::SharedUniversesStorage().UniverseFor(path).Name, "No name");
    // Even the folder must be absent, which can be asked only before the accepted upsert further
    // down creates it.
    EXPECT_FALSE(std::filesystem::exists(folder)) << "nothing is written";
  }
  EXPECT_EQ(com::SharedTransactionStorage().TransactionsList().size(), journalled);

  const std::string kept = "/" + accTid + "/shops.json";
  nlohmann::json universe{{"name", "Kept"}, {"relativePath", kept}, {"gids", {G}}};
  ASSERT_EQ(Call("PUT", "/authorities/universes/upsert", TI, universe.dump()).Status, 201);
  // A second storage starts without the shared one's content, so finding the name proves that it
  // was read back from disk.
  com::UniversesStorage reread;
  reread.LoadAllUniverses();
  EXPECT_EQ(reread.UniverseFor(kept).Name, "Kept");
}

// Without a service domain, the map names the address the request came to.
TEST_F(SmallRoutes, WithoutAServiceDomainTheMapIsTheRequestsOwnOrigin) {
  com::SetDeploymentSettingOverride(com::settings::ServiceDomain, "");
  // Drops the override when the test body is left, also by a failed ASSERT, which returns early.
  // Otherwise the setting would stay changed for later tests in the same process.
  struct Restore {
    ~Restore() { com::SetDeploymentSettingOverride(com::settings::ServiceDomain, std::nullopt); }
  } restore;
  Start();
  // ignoreDevice=true keeps the device's own hosts out of the map, so the addresses can come only
  // from the request.
  auto answer = Call("GET", "/authorities/map/" + GD() + "?ignoreDevice=true");
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  auto map = nlohmann::json::parse(answer.Body);
  const std::string origin = Url("");
  for (const char* service : {"authorities", "fleets", "proofs", "stocks"}) {
    EXPECT_EQ(map.value(service, ""), origin + "/" + service) << service;
  }
}

}  // namespace
}  // namespace zelvoh::authorities::testing
