// Player dependencies and hash maps over real HTTP, on the shop of shop_fixture.h. The
// hashes are checked against those xxhsum gives for the same files.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "com/lists/dependencies_manager.h"
#include "com/lists/lists_storage.h"
#include "support/run_program.h"
#include "stocks/shop_fixture.h"

namespace zelvoh::stocks {
namespace {

class PlayerHashMaps : public zelvoh::testing::ShopFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    WriteShop();
    Write("/stocks/artworks/_default/x/missing-artwork.png", "png");
    Write("/stocks/locales/fr_FR.json", "{}");
    Start();
  }

  // The device's dependencies as the slot gives them.
  std::vector<std::string> Dependencies(bool credentials) {
    auto [paths, err] = com::SharedDependenciesManager().FileDependenciesForGidDidMid(
        com::GidDidMid{G, D, "M"}, {"n", "x"}, false, credentials);
    EXPECT_FALSE(err) << err.Text();
    return paths;
  }
  // The hash xxhsum gives for the repository file.
  uint64_t XxhSum(const std::string& relative) {
    auto run = zelvoh::testing::RunProgram({"/usr/bin/xxhsum", "-H64", Full(relative)});
    EXPECT_EQ(run.status, 0) << run.err;
    return std::stoull(run.out.substr(0, run.out.find(' ')), nullptr, 16);
  }
  nlohmann::json HashMapOf(const std::string& gdm, int status, const std::string& query = "") {
    auto answer = Call("GET", "/stocks/player/hashmap/dependencies/" + gdm + query, T);
    EXPECT_EQ(answer.Status, status) << answer.Body;
    return nlohmann::json::parse(answer.Body, nullptr, false);
  }
  bool Exists(const std::string& relative) { return std::filesystem::is_regular_file(Full(relative)); }
};

TEST_F(PlayerHashMaps, HashesEqualXxhsumAndUnindexedFilesAreHashedInTheSameAnswer) {
  const auto paths = Dependencies(false);
  // A path may be listed twice (the default artwork stands for every missing one).
  std::set<std::string> presentSet, missingSet;
  for (const auto& p : paths) (Exists(p) ? presentSet : missingSet).insert(p);
  const std::vector<std::string> present(presentSet.begin(), presentSet.end()), missing(missingSet.begin(), missingSet.end());
  ASSERT_GE(present.size(), 8u);
  ASSERT_FALSE(missing.empty());
  // Every present file but the artwork is indexed already.
  std::vector<std::string> indexed;
  for (const auto& p : present)
    if (p != "/stocks/artworks/cat/x/a.jpg") indexed.push_back(p);
  Index(indexed);

  auto map = HashMapOf(GDM(), 201);
  ASSERT_TRUE(map.is_object());
  // The root as the repository names itself: no answer names a folder of the machine.
  EXPECT_EQ(map["RootPath"], "/");
  EXPECT_EQ(map.dump().find(repo_.Path()), std::string::npos) << map.dump();
  EXPECT_EQ(index->CurrentHashMap().RootPath, repo_.Path());
  EXPECT_TRUE(map["duration"].is_number_integer());
  EXPECT_EQ(map["FilesHashes"].size(), present.size());
  for (const auto& p : present) {
    ASSERT_TRUE(map["FilesHashes"].contains(p)) << p;
    EXPECT_EQ(map["FilesHashes"][p].get<uint64_t>(), XxhSum(p)) << p;
  }
  // A file that does not exist stays under "errors", and out of the index.
  EXPECT_EQ(map["errors"].size(), missing.size());
  for (const auto& p : missing) EXPECT_EQ(map["errors"][p], "unexisting hash") << p;
  EXPECT_EQ(index->ChecksumForPath("/stocks/artworks/cat/x/a.jpg"), XxhSum("/stocks/artworks/cat/x/a.jpg"));
  EXPECT_EQ(index->CurrentHashMap().FilesHashes.count(missing.front()), 0u);
}

TEST_F(PlayerHashMaps, AFullyIndexedDeviceLeavesTheIndexAlone) {
  std::vector<std::string> present;
  for (const auto& p : Dependencies(true))
    if (Exists(p)) present.push_back(p);
  Index(present);
  // Stored and answered as exact unsigned 64-bit integers.
  const uint64_t big = 18446744073709551557ull;
  index->UpsertFileHash({present.front(), big, {}});
  const auto before = index->CurrentHashMap().FilesHashes;
  // The credentials add the member's own records.
  auto answer = Call("GET", "/stocks/player/hashmap/dependencies/" + GDM() + "?credentials=true", T);
  ASSERT_EQ(answer.Status, 201);
  EXPECT_NE(answer.Body.find("\"" + present.front() + "\":18446744073709551557"), std::string::npos);
  auto map = nlohmann::json::parse(answer.Body);
  EXPECT_TRUE(map["FilesHashes"].contains(AccountFile("members/M.json")));
  EXPECT_EQ(map["FilesHashes"][present.front()].get<uint64_t>(), big);
  EXPECT_EQ(index->CurrentHashMap().FilesHashes, before);

  auto without = HashMapOf(GDM(), 201);
  EXPECT_FALSE(without["FilesHashes"].contains(AccountFile("members/M.json")));
  EXPECT_FALSE(without["errors"].contains(AccountFile("members/M.json")));
}

// The map is a device's: an id that names no device of the caller's is refused by the
// gate.
TEST_F(PlayerHashMaps, IncompleteOrUnknownDevicesAreRefused) {
  auto twoParts = Call("GET", "/stocks/player/hashmap/dependencies/" + G + "-" + D, T);
  EXPECT_EQ(twoParts.Status, 403);
  auto unknown = Call("GET", "/stocks/player/hashmap/dependencies/" + G + "-nodevice-M", T);
  EXPECT_EQ(unknown.Status, 403);
  EXPECT_NE(unknown.Body.find("message"), std::string::npos);
  // Staff pass the gate and meet the body's own refusal.
  EXPECT_EQ(Call("GET", "/stocks/player/hashmap/dependencies/" + G + "-" + D, TI).Status, 417);
  EXPECT_EQ(Call("GET", "/stocks/player/hashmap/dependencies/" + GDM()).Status, 403);
}

TEST_F(PlayerHashMaps, OlderRoutesReadTheTokensDevice) {
  auto [expected, err] = com::SharedDependenciesManager().DeprecatedFileDependenciesForGid(G, {"n", "x"}, false);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(expected.empty());
  for (const char* route : {"/stocks/player/dependencies/whatever", "/stocks/player/full/dependencies/a-b-c"}) {
    auto answer = Call("GET", route, T);
    EXPECT_EQ(answer.Status, 201) << route;
    EXPECT_EQ(nlohmann::json::parse(answer.Body).get<std::vector<std::string>>(),
              static_cast<const std::vector<std::string>&>(expected));
  }
  auto quantity = Call("GET", "/stocks/player/quantity/of/dependencies/anything", T);
  EXPECT_EQ(quantity.Status, 201);
  EXPECT_EQ(quantity.Header.Get("Content-Type").rfind("text/plain", 0), 0u);
  EXPECT_EQ(quantity.Body, std::to_string(expected.size()));
  // A member without a device has no group to read.
  EXPECT_EQ(Call("GET", "/stocks/player/dependencies/whatever", TN).Status, 417);
}

TEST_F(PlayerHashMaps, ResetRecomputesThePrefixedPaths) {
  Index({"/stocks/catalogs/cat/o/a.mp3", "/stocks/catalogs/cat/n/a.mp3", "/stocks/artworks/cat/x/a.jpg"});
  index->UpsertFileHash({"/stocks/catalogs/cat/o/a.mp3", 7, {}});
  auto answer = Call("PUT", "/stocks/player/reset/hashmap/prefixes", TI,
                     R"(["/stocks/catalogs", "/stocks/catalogs/cat/o"])");
  EXPECT_EQ(answer.Status, 200);
  // The path under both prefixes counts twice.
  EXPECT_EQ(nlohmann::json::parse(answer.Body)["message"], "Recomputed 3 checksums");
  EXPECT_EQ(index->ChecksumForPath("/stocks/catalogs/cat/o/a.mp3"), XxhSum("/stocks/catalogs/cat/o/a.mp3"));

  auto none = Call("PUT", "/stocks/player/reset/hashmap/prefixes", TI, "[]");
  EXPECT_EQ(nlohmann::json::parse(none.Body)["message"], "Recomputed 0 checksums");
  EXPECT_EQ(Call("PUT", "/stocks/player/reset/hashmap/prefixes", TI, R"({"a":1})").Status, 412);
  EXPECT_EQ(Call("PUT", "/stocks/player/reset/hashmap/prefixes", TI, "[1]").Status, 412);
  EXPECT_EQ(Call("PUT", "/stocks/player/reset/hashmap/prefixes", T, "[]").Status, 403);
}

}  // namespace
}  // namespace zelvoh::stocks
