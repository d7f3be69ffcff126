// A repository copied to another folder, then synchronised there by the helper served on
// loopback against a stand-in central service: its index is kept inside the copy, and
// the folder it was copied from is left exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "com/core/file_system.h"
#include "com/core/storage.h"
#include "com/web/responders.h"
#include "local_helper_fixture.h"

namespace zelvoh::testing {
namespace {

namespace fs = std::filesystem;

// Every file below root (stored names) with its bytes.
std::map<std::string, std::string> FilesOf(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[fs::relative(entry.path(), root).string()] = bytes.str();
  }
  return files;
}

class MovedRepository : public LocalHelper {
 protected:
  void SetUp() override {
    LocalHelper::SetUp();
    com::SetFS(&stored_);
  }
  void TearDown() override {
    com::SetFS(nullptr);
    LocalHelper::TearDown();
  }
  void Write(const std::string& path, const std::string& content) {
    ASSERT_FALSE(com::FS().MkdirAll(com::ParentOf(path), 0777));
    ASSERT_FALSE(com::FS().WriteFile(path, content, 0644));
  }

  // Names stored below whatever repository the process was started with.
  com::HelperFileSystem stored_;
};

TEST_F(MovedRepository, ASynchronisedCopyKeepsItsIndexInsideItAndLeavesTheOriginalAsItWas) {
  const std::string kept = "/stocks/programs/shop.grid", purged = "/stocks/metadata/gone.json";
  // The original installation, indexed by a first start there.
  const std::string original = base_ / "original";
  com::SetRepositoryPaths(original);
  Write(original + kept, "#channel:\nmain\n");
  Write(original + purged, "{\"gone\":true}");
  auto first = com::CreateHashMapStorageSync("helper", true, false);
  const com::HashMap originalIndex = first->CurrentHashMap();
  ASSERT_NE(originalIndex.ChecksumForPath(purged), 0u);
  first.reset();

  // Copied as a technician copies it, and started where it now lies.
  fs::copy(original, repo, fs::copy_options::recursive);
  const auto before = FilesOf(original);
  ASSERT_EQ(before.size(), 3u);  // its two files and its own index
  com::SetRepositoryPaths(repo);
  auto moved = com::CreateHashMapStorageSync("helper", true, false);
  EXPECT_EQ(moved->CurrentHashMap().RootPath, repo);
  com::SetSharedHashMapStorage(moved);

  // The central service no longer lists the purged file, and names its own root.
  com::HashMap master = originalIndex;
  master.RootPath = "/srv/central/repository";
  master.FilesHashes.erase(purged);
  const std::string masterJson = nlohmann::ordered_json(master).dump();
  Central("/stocks/player/hashmap/dependencies/", [masterJson](http::ResponseWriter& w, http::Request& r) {
    com::RespondBytes(w, r, masterJson, "application/json", 201);
  });
  Central("/fleets/player/hashmap/diff/report/", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(201); });

  auto started = Send("POST", "/synchronize/local/0.shop.g1-0.shop.d1-0.shop.m1/0");
  ASSERT_EQ(started.Status, 200) << started.Body;
  h_.WaitForBackgroundTasks();
  EXPECT_TRUE(com::FS().Stat(repo + purged).second) << "purged from the copy";
  ASSERT_FALSE(moved->SaveHashMapIfNecessary());

  // The copy's index names the purged file's absence, under the copy's own root.
  com::HashMap saved;
  ASSERT_FALSE(com::LoadFromCipheredJsonFile(saved, repo + "/.hashmap.json", com::DurableCoder));
  EXPECT_EQ(saved.RootPath, repo);
  EXPECT_EQ(saved.ChecksumForPath(purged), 0u);
  EXPECT_EQ(saved.ChecksumForPath(kept), originalIndex.ChecksumForPath(kept));
  EXPECT_NE(saved.ChecksumForPath(kept), 0u);
  // The original folder is byte for byte what it was.
  const auto after = FilesOf(original);
  for (const auto& [name, bytes] : after) {
    EXPECT_TRUE(before.count(name) == 1 && before.at(name) == bytes) << name << " was written in the original";
  }
  EXPECT_EQ(after.size(), before.size());
}

}  // namespace
}  // namespace zelvoh::testing
