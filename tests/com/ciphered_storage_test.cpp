/*
 * Seals small JSON records into files with a Coder, reads them back and moves them from one key
 * set to another, comparing exact file sizes, record values and error texts. Tests work in a
 * TempDir and reach the disk through the global file system FS(), which one test replaces with a
 * HelperFileSystem. Saving can also report to a shared RecordHashSink, which the repository test
 * replaces with a recorder. Both are global state, so those tests set them back to nullptr before
 * checking results.
 */
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

using testing::TempDir;

struct Rec {
  std::string Name;
  int N = 0;
};
void to_json(nlohmann::ordered_json& j, const Rec& r) {
  j = nlohmann::ordered_json{{"name", r.Name}, {"n", r.N}};
}
void from_json(const nlohmann::ordered_json& j, Rec& r) {
  // A key missing from the JSON leaves the field at the value the caller gave it.
  if (j.contains("name")) j.at("name").get_to(r.Name);
  if (j.contains("n")) j.at("n").get_to(r.N);
}

class RecordingSink : public RecordHashSink {
 public:
  void AddFileHashFromBytes(std::string_view plainBytes, const std::string& plainPath) override {
    // Keyed by path, so a second report for a path replaces the first. The test compares the whole
    // map, which makes an unexpected path fail as surely as a missing one.
    recorded[plainPath] = std::string(plainBytes);
  }
  void RemoveFileHashAt(const std::string&) override {}
  std::map<std::string, std::string> recorded;
};

std::string ReadRawBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Coder FreshCoder() {
  auto [coder, err] = NewRandomCoder();
  // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
  // function that returns a Coder.
  EXPECT_FALSE(err);
  return coder;
}

TEST(CipheredRecords, EmptyObjectIsEighteenBytes) {
  TempDir dir;
  const Coder coder = FreshCoder();
  ASSERT_FALSE(SaveToCipheredJsonFile(nlohmann::ordered_json::object(), dir / "e.json", coder));
  auto [bytes, err] = FS().ReadFile(dir / "e.json");
  // Two bytes for "{}" plus the 16-byte authentication tag.
  EXPECT_EQ(bytes.size(), 18u);
  EXPECT_EQ(FS().Stat(dir / "e.json").first.Perm(), 0600u);
}

TEST(CipheredRecords, WrittenReadAndRecipheredWithAnotherKeySet) {
  TempDir dir;
  const Coder durable = FreshCoder();
  const Coder shared = FreshCoder();
  const std::string path = dir / "accounts/a.json";
  // The "accounts" folder does not exist yet, so the plain save has to fail; the next call creates
  // the folder and then succeeds.
  EXPECT_TRUE(SaveToCipheredJsonFile(Rec{"x", 1}, path, durable));
  ASSERT_FALSE(SaveToCipheredJsonFileAndCreateFileTree(Rec{"shop", 7}, path, durable));

  Rec loaded;
  ASSERT_FALSE(LoadFromCipheredJsonFile(loaded, path, durable));
  EXPECT_EQ(loaded.Name, "shop");
  EXPECT_EQ(loaded.N, 7);

  // Values other than the defaults show that a failed load writes nothing into the caller's
  // record.
  Rec untouched{"keep", 3};
  EXPECT_EQ(LoadFromCipheredJsonFile(untouched, path, shared).Text(), ErrMessageAuthenticationFailed);
  EXPECT_EQ(untouched.Name, "keep");
  EXPECT_EQ(untouched.N, 3);

  ASSERT_FALSE(ReEncrypt(path, dir / "copy.json", durable, shared));
  Rec moved;
  ASSERT_FALSE(LoadFromCipheredJsonFile(moved, dir / "copy.json", shared));
  EXPECT_EQ(moved.Name, "shop");
  // The copy no longer opens with the key set it came from.
  EXPECT_TRUE(LoadFromCipheredJsonFile(moved, dir / "copy.json", durable));

  auto [plain, err] = DecryptFileToBytes(path, durable);
  ASSERT_FALSE(err);
  EXPECT_EQ(plain.Plain, R"({"name":"shop","n":7})");
  // Info describes the sealed file, not the text: 21 characters of JSON plus the 16-byte tag give
  // 37.
  EXPECT_EQ(plain.Info.Size, static_cast<int64_t>(plain.Plain.size() + 16));
}

TEST(CipheredRecords, ReEncryptErrorTexts) {
  TempDir dir;
  const Coder a = FreshCoder();
  const Coder b = FreshCoder();
  const std::string missing = dir / "missing";
  EXPECT_EQ(ReEncryptToBytes(missing, a, b).second.Text(),
            "Could not open file '" + missing + "', got error 'open " + missing +
                ": no such file or directory'");
  ASSERT_FALSE(SaveToCipheredJsonFile(Rec{"r", 1}, dir / "r", a));
  // The key sets are swapped here, yet the message still says DurableCoder: the name stands for
  // the role of the first argument, not for the Coder passed.
  EXPECT_EQ(ReEncryptToBytes(dir / "r", b, a).second.Text(),
            "Could not decipher file '" + (dir / "r") +
                "' with DurableCoder, got error 'cipher: message authentication failed'");
  // Source and target are the same file. The next call still opens and deciphers it and only fails
  // at writing, which shows that this failed sealing left the source intact.
  EXPECT_TRUE(ReEncrypt(dir / "r", dir / "r", a, Coder{}).Text().starts_with(
      "Could not cipher file '" + (dir / "r") + "' with SharedDurableCoder, got error '"));
  Error writeErr = ReEncrypt(dir / "r", dir / "no/such/folder/r", a, b);
  EXPECT_TRUE(writeErr.Text().starts_with("Could not write reciphered file '" + (dir / "r") +
                                          "', got error 'open "))
      << writeErr.Text();
}

TEST(CipheredRecords, EncryptFileSealsAWholeFile) {
  TempDir dir;
  const Coder coder = FreshCoder();
  ASSERT_FALSE(FS().WriteFile(dir / "song.mp3", "ID3 audio bytes", 0644));
  // Unlike SaveToCipheredJsonFile, this creates the missing folders "sealed/z" itself.
  ASSERT_FALSE(EncryptFile(dir / "song.mp3", dir / "sealed/z/song.mp3", coder));
  auto [file, err] = DecryptFileToBytes(dir / "sealed/z/song.mp3", coder);
  ASSERT_FALSE(err);
  EXPECT_EQ(file.Plain, "ID3 audio bytes");
}

// The index holds the hash of what a download receives: "authorities" records are served
// deciphered, the other sealed files (lists) as stored.
TEST(CipheredRecords, SavedRecordsReportTheHashOfTheirServedBytesInsideTheRepository) {
  TempDir dir;
  RepositoryPath = dir / "repo";
  const Coder coder = FreshCoder();
  RecordingSink sink;
  // Registered by address: saves report to this local object until the shared sink is set to
  // nullptr.
  SetSharedRecordHashSink(&sink);
  ASSERT_FALSE(SaveToCipheredJsonFileAndCreateFileTree(Rec{"in", 1}, dir / "repo/authorities/a/r.json", coder));
  ASSERT_FALSE(SaveToCipheredJsonFileAndCreateFileTree(Rec{"list", 6}, dir / "repo/stocks/lists/z/o/l.json", coder));
  ASSERT_FALSE(SaveToCipheredJsonFileAndCreateFileTree(Rec{"out", 2}, dir / "elsewhere/r.json", coder));
  // The two index files lie inside the repository but are not reported.
  ASSERT_FALSE(SaveToCipheredJsonFile(Rec{"idx", 3}, dir / "repo/.hashmap.json", coder));
  ASSERT_FALSE(SaveToCipheredJsonFile(Rec{"m", 3}, dir / "repo/.master-hashmap.json", coder));
  // "repoX" begins with the same text as "repo" without being inside it, so a bare prefix
  // comparison of paths would wrongly report this file.
  ASSERT_FALSE(SaveToCipheredJsonFileAndCreateFileTree(Rec{"x", 4}, dir / "repoX/r.json", coder));
  // The folder is missing, and a save that fails must report nothing.
  EXPECT_TRUE(SaveToCipheredJsonFile(Rec{"fails", 5}, dir / "repo/missing/r.json", coder));
  SetSharedRecordHashSink(nullptr);
  EXPECT_EQ(sink.recorded,
            (std::map<std::string, std::string>{
                {dir / "repo/authorities/a/r.json", R"({"name":"in","n":1})"},
                {dir / "repo/stocks/lists/z/o/l.json", ReadRawBytes(dir / "repo/stocks/lists/z/o/l.json")}}));
}

TEST(CipheredRecords, ThroughTheHelperFileSystem) {
  TempDir dir;
  HelperFileSystem helper(dir.Path());
  SetFS(&helper);
  const Coder coder = FreshCoder();
  // The errors are kept and asserted only after SetFS(nullptr), since an early return from ASSERT
  // would leave the global pointing at a destroyed helper.
  Error err = SaveToCipheredJsonFileAndCreateFileTree(Rec{"h", 9}, dir / "authorities/a.json", coder);
  Rec loaded;
  Error loadErr = LoadFromCipheredJsonFile(loaded, dir / "authorities/a.json", coder);
  SetFS(nullptr);
  ASSERT_FALSE(err);
  ASSERT_FALSE(loadErr);
  EXPECT_EQ(loaded.N, 9);
  // Looks past the helper at the real disk, where each part of the path is scrambled separately.
  EXPECT_TRUE(StdFS().Exists(dir / (ScrambleName("authorities") + "/" + ScrambleName("a.json")), false));
}

}  // namespace
}  // namespace zelvoh::com
