/*
 * Checks the in-memory index of path hashes: which paths it accepts, how it records and removes
 * them, how two indexes compare and how both survive JSON. The indexes are built from invented
 * paths and hashes, mostly through the upsert call, so the path clean-up and exclusion rules apply
 * to the test data too. Several tests also follow the changed mark, which inserts and removals set
 * and which a fresh, derived or decoded index starts without.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "com/core/coder.h"
#include "com/core/hash_index.h"

namespace fs = std::filesystem;
using namespace zelvoh::com;

namespace {

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Filling goes through UpsertFileHash, so an excluded path in the argument would be dropped, and a
// non-empty result comes back already marked as changed.
HashMap IndexOf(std::map<std::string, uint64_t> hashes) {
  HashMap h = NewHashMap("/repo", DefaultHashExclusions());
  for (const auto& [path, hash] : hashes) h.UpsertFileHash({path, hash, {}});
  return h;
}

TEST(HashIndex, NewHashMapKeepsMeaningfulExclusions) {
  // Blank exclusions have to go because an empty prefix would match each path. The others stay
  // untrimmed, while the root loses its trailing slash.
  auto h = NewHashMap("/srv/repo/", {"/tmp", "", "   ", " /static", "/proofs"});
  EXPECT_EQ(h.Exclusions, (std::vector<std::string>{"/tmp", " /static", "/proofs"}));
  EXPECT_EQ(h.RootPath, "/srv/repo");
  EXPECT_EQ(h.Duration, 0);
  EXPECT_FALSE(h.HasChanged());
}

TEST(HashIndex, InclusionRule) {
  // An exclusion is a plain prefix, not a folder name: "/tmp" also shuts out "/tmpfiles/a.json".
  // Backslashes count as slashes before the comparison.
  auto h = NewHashMap("/repo", {"/tmp", " /static"});
  struct Case {
    std::string path;
    bool included;
  } cases[] = {
      {"/tmp/a.json", false},   {"/tmpfiles/a.json", false}, {"\\tmp\\a.json", false},
      {"/static/x", true},      // " /static" with its leading blank matches nothing
      {"", false},              {"  \t", false},             {"/", true},
      {"/stocks/a.mp3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(h.ShouldBeIncluded(c.path), c.included) << "[" << c.path << "]";
}

TEST(HashIndex, UpsertIgnoresExcludedPathsAndClearsErrors) {
  auto h = NewHashMap("/repo", DefaultHashExclusions());
  // Planted directly so that the later upsert of the same path, which carries no error, has an
  // entry to clear.
  h.HashErrors["/a.json"] = "unexisting hash";
  h.UpsertFileHash({"/.hashmap.json", 1, {}});
  h.UpsertFileHash({"/transactions/x.trs", 2, {}});
  EXPECT_FALSE(h.HasChanged());
  h.UpsertFileHash({"\\a.json", 3, {}});
  EXPECT_TRUE(h.HasChanged());
  EXPECT_EQ(h.FilesHashes, (std::map<std::string, uint64_t>{{"/a.json", 3}}));
  EXPECT_TRUE(h.HashErrors.empty());
  EXPECT_EQ(h.ChecksumForPath("\\a.json"), 3u);
  // Zero is the answer for an absent path, so a stored hash of 0 looks the same through this call.
  EXPECT_EQ(h.ChecksumForPath("/absent"), 0u);
}

TEST(HashIndex, RemovalsMarkTheIndexChanged) {
  auto h = IndexOf({{"/stocks/lists/a", 1}, {"/stocks/b", 2}, {"/other", 3}});
  // The prefixes overlap: "/stocks" matches two paths and "/stocks/lists" matches one of them
  // again, so the result has three entries, with "/stocks/lists/a" twice.
  auto removed = h.RemoveFileHashesWith({"/stocks", "/stocks/lists"});
  EXPECT_EQ(Sorted(removed), (std::vector<std::string>{"/stocks/b", "/stocks/lists/a", "/stocks/lists/a"}));
  EXPECT_EQ(h.RelativePaths(), (std::vector<std::string>{"/other"}));

  // A removal sets the mark even when nothing was there to remove.
  auto fresh = NewHashMap("/repo", {});
  fresh.RemoveFileHashAt("/never/indexed");
  EXPECT_TRUE(fresh.HasChanged());
  auto other = NewHashMap("/repo", {});
  other.RemoveFileHashes({});
  EXPECT_TRUE(other.HasChanged());
}

TEST(HashIndex, SubHashMapFor) {
  auto h = IndexOf({{"/a", 7}});
  auto sub = h.SubHashMapFor({"/x", "\\a"});
  EXPECT_EQ(sub.FilesHashes, (std::map<std::string, uint64_t>{{"/a", 7}}));
  EXPECT_EQ(sub.HashErrors, (std::map<std::string, std::string>{{"/x", "unexisting hash"}}));
  EXPECT_EQ(sub.RootPath, h.RootPath);
  EXPECT_FALSE(sub.HasChanged());
}

TEST(HashIndex, DiffOfMasterAgainstSlave) {
  auto master = IndexOf({{"/a.mp3", 1}, {"/b.json", 2}, {"/d.flac", 4}, {"/e.m4a", 5}, {"/A.MP3", 6}});
  auto slave = IndexOf({{"/a.mp3", 1}, {"/c.json", 3}, {"/e.m4a", 50}});
  // Written straight into the map, since an upsert ignores the empty path.
  slave.FilesHashes[""] = 9;  // never listed for deletion
  auto diff = master.Diff(slave);
  EXPECT_EQ(Sorted(diff.CreationNeeded), (std::vector<std::string>{"/A.MP3", "/b.json", "/d.flac"}));
  EXPECT_EQ(diff.DeletionNeeded, (std::vector<std::string>{"/c.json"}));
  EXPECT_EQ(diff.UpdateNeeded, (std::vector<std::string>{"/e.m4a"}));
  EXPECT_EQ(diff.MediaFileNb, 3);       // a.mp3, d.flac, e.m4a (not A.MP3)
  EXPECT_EQ(diff.ValidMediaFileNb, 1);  // only a.mp3 is in place
  // 3 creations + 1 deletion + 1 update; the media counts are not added.
  EXPECT_EQ(diff.OperationsCount(), 5u);
}

TEST(HashIndex, DiffOfTheWorkedExample) {
  auto diff = IndexOf({{"/a.mp3", 1}, {"/b.json", 2}}).Diff(IndexOf({{"/a.mp3", 1}, {"/c.json", 3}}));
  nlohmann::ordered_json j = diff;
  EXPECT_EQ(j.dump(),
            R"({"creationNeeded":["/b.json"],"deletionNeeded":["/c.json"],"updateNeeded":[],"mediaFileNb":1,"ValidMediaFileNb":1})");
}

TEST(HashIndex, DiffCountsOutOfRangeAreDecodingErrors) {
  struct Case {
    const char* json;
    bool ok;
    int64_t media;
  } cases[] = {
      {R"({"mediaFileNb": 12, "ValidMediaFileNb": 3.0})", true, 12},
      {R"({"mediaFileNb": -718446744073709551616})", false, 0},
      {R"({"mediaFileNb": 1e300})", false, 0},
      {R"({"ValidMediaFileNb": 18446744073709551615})", false, 0},
  };
  for (const auto& c : cases) {
    HashMapDiff diff;
    auto err = detail::FromJsonText(c.json, diff);
    EXPECT_EQ(!err, c.ok) << c.json;
    if (c.ok) { EXPECT_EQ(diff.MediaFileNb, c.media) << c.json; }
  }
}

TEST(HashIndex, JsonShapeAndExactHashes) {
  auto h = NewHashMap("/repo", {"/tmp"});
  h.UpsertFileHash({"/z", 18446744073709551615ull, {}});
  // The first whole number a double cannot hold: a trip through floating point would give
  // 9007199254740992.
  h.UpsertFileHash({"/a", 9007199254740993ull, {}});  // 2^53 + 1
  h.UpsertFileHash({"/B", 1, {}});
  h.HashErrors["/x"] = "unexisting hash";
  nlohmann::ordered_json j = h;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"creation", "duration", "RootPath", "Exclusions", "FilesHashes", "errors"}));
  std::string text = j.dump();
  EXPECT_NE(text.find(R"("FilesHashes":{"/B":1,"/a":9007199254740993,"/z":18446744073709551615})"), std::string::npos);

  HashMap back;
  // Parsing the text rather than reusing j makes the hashes pass through their written digits.
  nlohmann::json::parse(text).get_to(back);
  EXPECT_EQ(back.FilesHashes, h.FilesHashes);
  EXPECT_EQ(back.HashErrors, h.HashErrors);
  EXPECT_EQ(back.Exclusions, h.Exclusions);
  EXPECT_EQ(back.Creation, h.Creation);
  EXPECT_FALSE(back.HasChanged());

  HashMap bad;
  EXPECT_ANY_THROW(nlohmann::json::parse(R"({"FilesHashes":{"/a":1.5}})").get_to(bad));
  // Converted without a check, -1 would become 18446744073709551615, a believable hash.
  EXPECT_ANY_THROW(nlohmann::json::parse(R"({"FilesHashes":{"/a":-1}})").get_to(bad));
}

TEST(HashIndex, SnapshotStaysStillWhileTheIndexChanges) {
  auto h = IndexOf({{"/a", 1}});
  auto snap = h.Snapshot();
  h.UpsertFileHash({"/b", 2, {}});
  EXPECT_EQ(snap.FilesHashes.size(), 1u);
  EXPECT_EQ(h.FilesHashesLen(), 2u);
}

}  // namespace
