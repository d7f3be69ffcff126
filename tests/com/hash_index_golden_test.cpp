// The index file keeps its bytes: a fixed tree is indexed, saved and read back, and the
// plain JSON is compared with the one recorded in tests/fixtures. Set ZELVOH_UPDATE_GOLDEN
// to rewrite the recording.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/hash_index.h"
#include "com/core/hash_storage.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/time_text.h"

namespace fs = std::filesystem;
using namespace zelvoh::com;

namespace {

const std::string kGolden = std::string(ZELVOH_FIXTURES) + "/hash_index_golden.json";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) text.replace(pos, from.size(), to);
  return text;
}

// Names that sort differently by bytes, by case and by locale, escapes, non-ASCII text,
// excluded folders and near-misses of the exclusions.
void WriteTree(const std::string& root) {
  auto write = [&](const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(root + rel).parent_path());
    std::ofstream(root + rel, std::ios::binary) << content;
  };
  const char* names[] = {"/B.txt",          "/a.txt",          "/_under.txt",      "/a b/c.json",
                         "/a-b/c.json",     "/a.b/c.json",     "/Z/é.txt",         "/Z/e\xCC\x81.txt",
                         "/quote\"d.txt",   "/tab\tname.txt",  "/stocks/x.mp3",    "/stocks/lists/f/0.l.json",
                         "/tmpfiles/t.txt", "/static2/s.txt",  "/sites/mails2/m",  "/日本/歌.m4a"};
  int i = 0;
  for (const char* name : names) write(name, fmt::format("content {} of {}", i++, name));
  for (int k = 0; k < 40; k++) write(fmt::format("/stocks/catalogs/z{}/o/m{:03}.mp3", k % 3, (k * 17) % 100), std::string(k * 37, 'x'));
  write("/empty.txt", "");
  for (const char* excluded : {"/tmp/a.txt", "/dustbin/b.txt", "/static/c.txt", "/.master-hashmap.json", "/transactions/t.trs"})
    write(excluded, "left out");
}

// The text with the parts that change from run to run put back to fixed values.
std::string Stable(const std::string& plain, const std::string& root, const HashMap& index) {
  return ReplaceAll(ReplaceAll(plain, root, "{root}"), RFC3339NanoLocal(index.Creation), "{creation}");
}

class HashIndexGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    SetFS(nullptr);
    SetRepositoryPaths(tmp_.Path());
    DurableCoder = NewRandomCoder().first;
    SharedDurableCoder = NewRandomCoder().first;
  }
  zelvoh::testing::TempDir tmp_;
};

TEST_F(HashIndexGolden, SavedIndexKeepsItsBytes) {
  const std::string root = tmp_.Path();
  WriteTree(root);
  auto digester = GetDigester("server", false);
  auto [index, err] = HashMapFrom(*digester, root, DefaultHashExclusions(), 3);
  ASSERT_FALSE(err) << err.Text();
  index.Duration = 123456789;
  index.UpsertFileHash({"/unreadable.json", 0xEF46DB3751D8E999ull, zelvoh::Error("open /unreadable.json: denied")});
  index.HashErrors["/gone \"x\".json"] = kUnexistingHash;
  ASSERT_FALSE(index.SaveIfNecessary());
  auto [file, readErr] = DecryptFileToBytes(root + "/.hashmap.json", DurableCoder);
  ASSERT_FALSE(readErr) << readErr.Text();
  const std::string saved = Stable(file.Plain, root, index);

  if (std::getenv("ZELVOH_UPDATE_GOLDEN")) std::ofstream(kGolden, std::ios::binary) << saved;
  EXPECT_EQ(saved, ReadAll(kGolden));

  // Read back and written again, the file does not change.
  HashMap back = NewHashMap(root, DefaultHashExclusions());
  ASSERT_FALSE(LoadFromCipheredJsonFile(back, root + "/.hashmap.json", DurableCoder));
  EXPECT_EQ(back.FilesHashes, index.FilesHashes);
  EXPECT_EQ(back.HashErrors, index.HashErrors);
  EXPECT_EQ(back.Creation, index.Creation);
  back.UpsertFileHash({"/a.txt", index.ChecksumForPath("/a.txt"), {}});
  fs::remove(root + "/.hashmap.json");
  ASSERT_FALSE(back.SaveIfNecessary());
  auto [again, againErr] = DecryptFileToBytes(root + "/.hashmap.json", DurableCoder);
  ASSERT_FALSE(againErr);
  EXPECT_EQ(Stable(again.Plain, root, back), saved);
}

}  // namespace

namespace {

// Saves run while a writer keeps changing the index: a change made during a save keeps
// the index marked, so the last save holds every entry.
TEST_F(HashIndexGolden, ChangesDuringASaveAreSavedNext) {
  HashMap index = NewHashMap(tmp_.Path(), DefaultHashExclusions());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 3000; i++) index.UpsertFileHash({"/k" + std::to_string(i), static_cast<uint64_t>(i), {}});
    done = true;
  });
  int saves = 0;
  while (!done.load()) {
    ASSERT_FALSE(index.SaveIfNecessary());
    saves++;
  }
  writer.join();
  ASSERT_FALSE(index.SaveIfNecessary());
  EXPECT_FALSE(index.HasChanged());
  HashMap back = NewHashMap(tmp_.Path(), DefaultHashExclusions());
  ASSERT_FALSE(LoadFromCipheredJsonFile(back, tmp_.Path() + "/.hashmap.json", DurableCoder));
  EXPECT_EQ(back.FilesHashes, index.FilesHashes);
  EXPECT_EQ(back.FilesHashes.size(), 3000u);
  EXPECT_GT(saves, 0);
}

}  // namespace
