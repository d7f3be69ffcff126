#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "com/accounts/hash_report.h"
#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/hash_storage.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace zelvoh::com;

namespace {

constexpr uint64_t kEmptyHash = 0xEF46DB3751D8E999ull;

uint64_t H(std::string_view s) { return XXH64(s.data(), s.size(), 0); }

Coder Fresh() {
  auto [c, err] = NewRandomCoder();
  EXPECT_FALSE(err);
  return c;
}

// A repository in a temporary folder, with fresh process key sets; the plain or the
// helper file system is made process-wide for the test.
class HashStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zelvoh-hash-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    SetRepositoryPaths(root_.string());
    DurableCoder = Fresh();
    SharedDurableCoder = Fresh();
  }
  void TearDown() override {
    SetSharedHashMapStorage(nullptr);
    SetFS(nullptr);
    fs::remove_all(root_);
  }
  void UseFileSystem(IFileSystem& fileSystem) { SetFS(&fileSystem); }
  std::string P(const std::string& rel) const { return root_.string() + rel; }
  // Writes through FS at the plain path.
  void Write(const std::string& rel, std::string_view bytes) {
    ASSERT_FALSE(FS().MkdirAll(fs::path(P(rel)).parent_path().string(), 0777));
    ASSERT_FALSE(FS().WriteFile(P(rel), bytes, 0600));
  }
  void WriteSealed(const std::string& rel, std::string_view plain, const Coder& coder) {
    auto [sealed, err] = coder.Encrypt(plain);
    ASSERT_FALSE(err);
    Write(rel, sealed);
  }
  // Dates the saved index file later by `by`: the files written before then are older
  // than it by more than a save period.
  void SavedLater(std::chrono::seconds by) {
    const fs::path stored = FS().AdaptPath(P("/.hashmap.json"));
    fs::last_write_time(stored, fs::last_write_time(stored) + by);
  }
  fs::path root_;
};

TEST_F(HashStorageTest, HelperRepositoryIsIndexedUnderPlainPathsByPlainContent) {
  UseFileSystem(HelperFS());
  WriteSealed("/authorities/accounts/acc.1/account.json", R"({"id":"acc.1"})", DurableCoder);
  WriteSealed("/stocks/catalogs/c/o/a.mp3", "mp3 bytes", DurableCoder);
  Write("/stocks/lists/l.json", "plain list");
  Write("/tmp/ignored", "x");
  // On disk, the names below the root are not the plain ones.
  EXPECT_FALSE(fs::exists(root_ / "authorities"));

  auto digester = GetDigester("helper", false);
  auto [index, err] = HashMapFrom(*digester, root_.string(), DefaultHashExclusions(), 2);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(index.FilesHashes, (std::map<std::string, uint64_t>{
                                   {"/authorities/accounts/acc.1/account.json", H(R"({"id":"acc.1"})")},
                                   {"/stocks/catalogs/c/o/a.mp3", H("mp3 bytes")},
                                   {"/stocks/lists/l.json", H("plain list")},
                               }));
}

TEST_F(HashStorageTest, ModesDecideWhatIsDeciphered) {
  WriteSealed("/authorities/a.json", "{}", DurableCoder);
  WriteSealed("/stocks/artworks/x/o/a.png", "png", DurableCoder);
  auto [server, e1] = HashMapFrom(*GetDigester("server", false), root_.string(), DefaultHashExclusions(), 1);
  auto [helper, e2] = HashMapFrom(*GetDigester("helper", false), root_.string(), DefaultHashExclusions(), 3);
  auto [sealedBytes, readErr] = FS().ReadFile(P("/stocks/artworks/x/o/a.png"));
  ASSERT_FALSE(readErr);
  EXPECT_EQ(server.ChecksumForPath("/authorities/a.json"), H("{}"));
  EXPECT_EQ(server.ChecksumForPath("/stocks/artworks/x/o/a.png"), H(sealedBytes));
  EXPECT_EQ(helper.ChecksumForPath("/authorities/a.json"), H("{}"));
  EXPECT_EQ(helper.ChecksumForPath("/stocks/artworks/x/o/a.png"), H("png"));
}

TEST_F(HashStorageTest, DigesterRotatesToTheKeySetThatWorked) {
  WriteSealed("/authorities/shared.json", "shared", SharedDurableCoder);
  auto digester = GetDigester("server", true);
  HashMap index = NewHashMap(root_.string(), DefaultHashExclusions());
  digester->SetHashMap(&index);
  auto fh = digester->HashPath(P("/authorities/shared.json"), root_.string());
  EXPECT_EQ(fh.Hash, H("shared"));
  EXPECT_FALSE(fh.Err);
  EXPECT_EQ(digester->RotatingCoders()[0], SharedDurableCoder);

  WriteSealed("/authorities/nobody.json", "x", Fresh());
  auto bad = digester->HashPath(P("/authorities/nobody.json"), root_.string());
  EXPECT_EQ(bad.Hash, kEmptyHash);
  EXPECT_TRUE(bad.Err);
  index.UpsertFileHash(bad);
  EXPECT_EQ(index.ChecksumForPath("/authorities/nobody.json"), kEmptyHash);
  EXPECT_EQ(index.HashErrors.count("/authorities/nobody.json"), 1u);
}

TEST_F(HashStorageTest, ComputeHashFileRecordsPlaceholdersForMissingFiles) {
  HashMapStorage storage("server", NewHashMap(root_.string(), DefaultHashExclusions()));
  storage.ComputeHashFile("/stocks/lists/gone.json", false);   // plain: cannot be opened
  storage.ComputeHashFile("\\authorities\\gone.json", false);  // ciphered: nothing deciphers
  EXPECT_EQ(storage.CurrentHashMap().FilesHashes,
            (std::map<std::string, uint64_t>{{"/authorities/gone.json", kEmptyHash}, {"/stocks/lists/gone.json", 0}}));
}

TEST_F(HashStorageTest, ComputeHashFilesPresentLeavesMissingFilesOut) {
  Write("/stocks/lists/a.json", "a");
  HashMapStorage storage("server", NewHashMap(root_.string(), DefaultHashExclusions()));
  EXPECT_EQ(storage.ComputeHashFilesPresent({"/stocks/lists/a.json", "/stocks/lists/gone.json", "/stocks/lists"}, false),
            1u);
  EXPECT_EQ(storage.CurrentHashMap().FilesHashes, (std::map<std::string, uint64_t>{{"/stocks/lists/a.json", H("a")}}));
  EXPECT_EQ(storage.SubHashMapFor({"/stocks/lists/gone.json"}).HashErrors.at("/stocks/lists/gone.json"),
            "unexisting hash");
}

// A file whose reading does not end (a pipe nobody writes to yet) holds no lock: the
// index answers meanwhile, and takes the hash once the file is read.
TEST_F(HashStorageTest, ReadersDoNotWaitForTheFilesBeingHashed) {
  Write("/stocks/lists/a.json", "a");
  ASSERT_EQ(::mkfifo(P("/stocks/lists/pipe.json").c_str(), 0600), 0);
  HashMapStorage storage("server", NewHashMap(root_.string(), DefaultHashExclusions()));
  storage.ComputeHashFiles({"/stocks/lists/a.json"}, false);
  std::thread hashing([&] { storage.ComputeHashFiles({"/stocks/lists/pipe.json"}, false); });
  EXPECT_EQ(storage.SubHashMapFor({"/stocks/lists/a.json"}).FilesHashes.at("/stocks/lists/a.json"), H("a"));
  EXPECT_EQ(storage.ChecksumForPath("/stocks/lists/a.json"), H("a"));
  {
    std::ofstream writer(P("/stocks/lists/pipe.json"), std::ios::binary);
    writer << "piped";
  }
  hashing.join();
  EXPECT_EQ(storage.ChecksumForPath("/stocks/lists/pipe.json"), H("piped"));
}

TEST_F(HashStorageTest, CreateComputesSavesThenLoads) {
  Write("/stocks/lists/a.json", "a");
  Write("/stocks/lists/big.json", "b");
  auto first = CreateHashMapStorageSync("server", true, false);
  EXPECT_TRUE(first->Complete());
  EXPECT_EQ(first->ChecksumForPath("/stocks/lists/a.json"), H("a"));
  ASSERT_TRUE(FileExists(P("/.hashmap.json")));
  // A hash above 2^53 survives a save and a load.
  first->UpsertFileHash({"/stocks/lists/big.json", 18446744073709551557ull, {}});
  ASSERT_FALSE(first->SaveHashMapIfNecessary());
  first.reset();

  // Loaded, not recomputed: files that did not change since the index was saved are
  // taken as it holds them.
  SavedLater(std::chrono::hours(1));
  auto second = CreateHashMapStorageSync("server", true, false);
  EXPECT_EQ(second->ChecksumForPath("/stocks/lists/a.json"), H("a"));
  EXPECT_EQ(second->ChecksumForPath("/stocks/lists/big.json"), 18446744073709551557ull);
  EXPECT_FALSE(second->CurrentHashMap().HasChanged());
}

// Changes of the last save period die with a process that is killed: at the next start
// the files changed since the index was saved are hashed again, files the index does not
// hold are added and entries of files gone are dropped, in the helper's stored names and
// by plain content.
TEST_F(HashStorageTest, ALoadedIndexTakesTheChangesMadeAfterItWasSaved) {
  UseFileSystem(HelperFS());
  Write("/stocks/lists/renamed.json", "old name");
  Write("/stocks/lists/kept.json", "kept");
  WriteSealed("/authorities/accounts/a/account.json", R"({"v":1})", DurableCoder);
  Write("/stocks/lists/removed.json", "soon gone");
  auto first = CreateHashMapStorageSync("helper", true, false);
  ASSERT_EQ(first->ChecksumForPath("/stocks/lists/renamed.json"), H("old name"));
  first.reset();

  // What a killed process did after its last save: its index file does not know.
  Write("/stocks/lists/renamed.json", "new name");
  WriteSealed("/authorities/accounts/a/account.json", R"({"v":2})", DurableCoder);
  Write("/stocks/lists/created.json", "created");
  Write("/tmp/scratch", "left out");
  ASSERT_FALSE(FS().Remove(P("/stocks/lists/removed.json")));
  zelvoh::testing::LogCapture logs;
  auto second = CreateHashMapStorageSync("helper", true, false);
  HashMap loaded = second->CurrentHashMap();
  EXPECT_EQ(loaded.FilesHashes, (std::map<std::string, uint64_t>{
                                    {"/authorities/accounts/a/account.json", H(R"({"v":2})")},
                                    {"/stocks/lists/created.json", H("created")},
                                    {"/stocks/lists/kept.json", H("kept")},
                                    {"/stocks/lists/renamed.json", H("new name")},
                                }));
  EXPECT_TRUE(second->Complete());
  const auto lines = logs.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("3 files changed since the index was saved, 1 gone") != std::string::npos;
                          }),
            1);
  // The start saved them.
  EXPECT_FALSE(loaded.HasChanged());
  HashMap reread;
  ASSERT_FALSE(LoadFromCipheredJsonFile(reread, P("/.hashmap.json"), DurableCoder));
  EXPECT_EQ(reread.FilesHashes, loaded.FilesHashes);
}

// A start that hashed files again saves the index it brought up to date, so the start
// after it does not hash them once more; a file changed after that start still is.
TEST_F(HashStorageTest, AFileHashedAgainAtOneStartIsNotHashedAgainAtTheNext) {
  UseFileSystem(HelperFS());
  Write("/stocks/lists/a.json", "a");
  Write("/stocks/lists/b.json", "b");
  // Saved within a save period after the files changed: the next start hashes them again.
  CreateHashMapStorageSync("helper", true, false).reset();
  // Older than the start below by more than a file system dates a change late.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto hashings = [](const zelvoh::testing::LogCapture& logs, const std::string& rel) {
    const auto lines = logs.Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(" " + rel + " hash: ") != std::string::npos;
    });
  };
  {
    zelvoh::testing::LogCapture logs;
    auto storage = CreateHashMapStorageSync("helper", true, true);
    EXPECT_EQ(hashings(logs, "/stocks/lists/a.json"), 1);
    EXPECT_EQ(storage->ChecksumForPath("/stocks/lists/a.json"), H("a"));
  }
  {
    zelvoh::testing::LogCapture logs;
    auto storage = CreateHashMapStorageSync("helper", true, true);
    EXPECT_EQ(hashings(logs, "/stocks/lists/a.json"), 0);
    EXPECT_EQ(hashings(logs, "/stocks/lists/b.json"), 0);
    EXPECT_EQ(storage->ChecksumForPath("/stocks/lists/a.json"), H("a"));
    EXPECT_FALSE(storage->CurrentHashMap().HasChanged());
  }
  // Changed after that start by a process killed before it saved: hashed at the next.
  Write("/stocks/lists/b.json", "b changed");
  zelvoh::testing::LogCapture logs;
  auto storage = CreateHashMapStorageSync("helper", true, true);
  EXPECT_EQ(hashings(logs, "/stocks/lists/a.json"), 0);
  EXPECT_EQ(hashings(logs, "/stocks/lists/b.json"), 1);
  EXPECT_EQ(storage->ChecksumForPath("/stocks/lists/b.json"), H("b changed"));
}

// The walk of a loaded index hashes a file again when it changed at or after the time
// given, or when the index has no entry for it; entries of files gone go; only real
// differences mark the index changed.
TEST_F(HashStorageTest, RefreshHashesWhatChangedSinceTheTimeGiven) {
  Write("/stocks/lists/a.json", "a now");
  Write("/stocks/lists/b.json", "b");
  Write("/stocks/lists/new.json", "new");
  Write("/tmp/t", "left out");
  const auto now = std::chrono::system_clock::now();
  struct Row {
    const char* name;
    TimePoint since;
    std::map<std::string, uint64_t> hashes;
    IndexRefresh counts;
  };
  const std::vector<Row> rows = {
      {"every file changed since", now - std::chrono::hours(1),
       {{"/stocks/lists/a.json", H("a now")}, {"/stocks/lists/b.json", H("b")}, {"/stocks/lists/new.json", H("new")}},
       {3, 2, 1}},
      {"no file changed since", now + std::chrono::hours(1),
       {{"/stocks/lists/a.json", 7}, {"/stocks/lists/b.json", H("b")}, {"/stocks/lists/new.json", H("new")}},
       {1, 1, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HashMap index = NewHashMap(root_.string(), DefaultHashExclusions());
    index.UpsertFileHash({"/stocks/lists/a.json", 7, {}});  // as saved before the change
    index.UpsertFileHash({"/stocks/lists/b.json", H("b"), {}});
    index.UpsertFileHash({"/stocks/lists/gone.json", 9, zelvoh::Error("unreadable")});
    ASSERT_FALSE(SaveToCipheredJsonFile(index, P("/.hashmap.json"), DurableCoder));
    HashMap saved = NewHashMap(root_.string(), DefaultHashExclusions());
    ASSERT_FALSE(LoadFromCipheredJsonFile(saved, P("/.hashmap.json"), DurableCoder));
    ASSERT_FALSE(saved.HasChanged());
    auto digester = GetDigester("server", false);
    auto [counts, err] = saved.RefreshFrom(*digester, row.since, 2);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(saved.FilesHashes, row.hashes);
    EXPECT_TRUE(saved.HashErrors.empty());
    EXPECT_EQ(counts.Hashed, row.counts.Hashed);
    EXPECT_EQ(counts.Updated, row.counts.Updated);
    EXPECT_EQ(counts.Dropped, row.counts.Dropped);
    EXPECT_TRUE(saved.HasChanged());
  }
  // Nothing differs: the index stays unmarked, whatever was hashed.
  HashMap same = NewHashMap(root_.string(), DefaultHashExclusions());
  for (const char* rel : {"/stocks/lists/a.json", "/stocks/lists/b.json", "/stocks/lists/new.json"}) {
    same.UpsertFileHash(GetDigester("server", false)->HashPath(P(rel), root_.string()));
  }
  ASSERT_FALSE(SaveToCipheredJsonFile(same, P("/.hashmap.json"), DurableCoder));
  HashMap reloaded = NewHashMap(root_.string(), DefaultHashExclusions());
  ASSERT_FALSE(LoadFromCipheredJsonFile(reloaded, P("/.hashmap.json"), DurableCoder));
  auto [counts, err] = reloaded.RefreshFrom(*GetDigester("server", false), TimePoint::min(), 2);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(counts.Hashed, 3u);
  EXPECT_EQ(counts.Updated + counts.Dropped, 0u);
  EXPECT_FALSE(reloaded.HasChanged());
  // A walk that fails drops nothing.
  HashMap elsewhere = NewHashMap((root_ / "missing").string(), DefaultHashExclusions());
  elsewhere.UpsertFileHash({"/stocks/lists/a.json", 1, {}});
  auto [none, walkErr] = elsewhere.RefreshFrom(*GetDigester("server", false), TimePoint::min(), 2);
  EXPECT_TRUE(walkErr);
  EXPECT_EQ(elsewhere.ChecksumForPath("/stocks/lists/a.json"), 1u);
}

// A stop saves the index when it changed; an index left incomplete by a failed walk is
// neither saved nor rebuilt then.
TEST_F(HashStorageTest, AStopSavesAChangedWholeIndexOnly) {
  HashMapStorage storage("server", NewHashMap(root_.string(), DefaultHashExclusions()));
  EXPECT_FALSE(storage.SaveBeforeStop());
  EXPECT_FALSE(FileExists(P("/.hashmap.json")));
  storage.UpsertFileHash({"/stocks/lists/a.json", 5, {}});
  SetSharedHashMapStorage(std::shared_ptr<HashMapStorage>(&storage, [](HashMapStorage*) {}));
  SaveSharedHashMapBeforeStop();
  SetSharedHashMapStorage(nullptr);
  HashMap reread;
  ASSERT_FALSE(LoadFromCipheredJsonFile(reread, P("/.hashmap.json"), DurableCoder));
  EXPECT_EQ(reread.ChecksumForPath("/stocks/lists/a.json"), 5u);

  auto missing = root_ / "missing";
  SetRepositoryPaths(missing.string());
  auto incomplete = CreateHashMapStorageSync("server", true, false);
  ASSERT_FALSE(incomplete->Complete());
  fs::create_directories(missing);
  incomplete->UpsertFileHash({"/a", 1, {}});
  EXPECT_FALSE(incomplete->SaveBeforeStop());
  EXPECT_FALSE(fs::exists(missing / ".hashmap.json"));
  EXPECT_FALSE(incomplete->Complete());
}

// An index saved in another folder (a repository copied or moved since): the repository
// this process was started with and its own exclusions apply; nothing goes to the old folder.
TEST_F(HashStorageTest, ASavedIndexFromAnotherFolderTakesThisRepositoryAndItsRule) {
  const fs::path elsewhere = root_.string() + "-elsewhere";
  fs::remove_all(elsewhere);
  fs::create_directories(elsewhere);
  HashMap saved = NewHashMap(elsewhere.string(), {"/stocks"});
  saved.UpsertFileHash({"/transactions/t.trs", 2, {}});
  saved.UpsertFileHash({"/tmp/x", 3, {}});
  saved.UpsertFileHash({"/authorities/a.json", 4, zelvoh::Error("unreadable")});
  saved.HashErrors["/dustbin/y"] = "gone";
  saved.FilesHashes["/stocks/lists/a.json"] = 1;  // as another rule let it in
  nlohmann::ordered_json j = saved;
  ASSERT_FALSE(SaveToCipheredJsonFile(j, P("/.hashmap.json"), DurableCoder));
  Write("/authorities/a.json", "unchanged since");
  Write("/stocks/lists/a.json", "unchanged since");
  SavedLater(std::chrono::hours(1));

  auto storage = CreateHashMapStorageSync("server", true, false);
  HashMap loaded = storage->CurrentHashMap();
  EXPECT_EQ(loaded.RootPath, root_.string());
  EXPECT_EQ(loaded.Exclusions, DefaultHashExclusions());
  EXPECT_EQ(loaded.FilesHashes, (std::map<std::string, uint64_t>{{"/authorities/a.json", 4}, {"/stocks/lists/a.json", 1}}));
  EXPECT_EQ(loaded.HashErrors, (std::map<std::string, std::string>{{"/authorities/a.json", "unreadable"}}));
  // Written back with this repository as its root, in this repository only.
  EXPECT_TRUE(loaded.HasChanged());
  ASSERT_FALSE(storage->SaveHashMapIfNecessary());
  HashMap reread;
  ASSERT_FALSE(LoadFromCipheredJsonFile(reread, P("/.hashmap.json"), DurableCoder));
  EXPECT_EQ(reread.RootPath, root_.string());
  EXPECT_EQ(reread.Exclusions, DefaultHashExclusions());
  EXPECT_EQ(reread.FilesHashes, loaded.FilesHashes);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove_all(elsewhere);
}

TEST_F(HashStorageTest, UnreadableSavedIndexIsReplaced) {
  Write("/stocks/lists/a.json", "a");
  Write("/.hashmap.json", "not sealed");
  auto storage = CreateHashMapStorageSync("server", true, false);
  EXPECT_EQ(storage->ChecksumForPath("/stocks/lists/a.json"), H("a"));
  HashMap reread;
  EXPECT_FALSE(LoadFromCipheredJsonFile(reread, P("/.hashmap.json"), DurableCoder));
  EXPECT_EQ(reread.ChecksumForPath("/stocks/lists/a.json"), H("a"));
}

TEST_F(HashStorageTest, SaveWritesOnlyWhenChanged) {
  HashMapStorage storage("server", NewHashMap(root_.string(), DefaultHashExclusions()));
  EXPECT_FALSE(storage.SaveHashMapIfNecessary());
  EXPECT_FALSE(FileExists(P("/.hashmap.json")));
  storage.UpsertFileHash({"/a", 1, {}});
  EXPECT_FALSE(storage.SaveHashMapIfNecessary());
  EXPECT_TRUE(FileExists(P("/.hashmap.json")));
  ASSERT_FALSE(FS().Remove(P("/.hashmap.json")));
  EXPECT_FALSE(storage.SaveHashMapIfNecessary());
  EXPECT_FALSE(FileExists(P("/.hashmap.json")));  // nothing changed since the last save
  storage.RemoveFileHashAt("/never");
  EXPECT_FALSE(storage.SaveHashMapIfNecessary());
  EXPECT_TRUE(FileExists(P("/.hashmap.json")));
}

TEST_F(HashStorageTest, FailedWalkIsNeverSavedAsComplete) {
  auto missing = root_ / "missing";
  SetRepositoryPaths(missing.string());
  auto storage = CreateHashMapStorageSync("server", true, false);
  EXPECT_FALSE(storage->Complete());
  storage->UpsertFileHash({"/a", 1, {}});
  EXPECT_TRUE(storage->SaveHashMapIfNecessary());
  EXPECT_FALSE(fs::exists(missing / ".hashmap.json"));
  // A rebuild that succeeds makes it whole again.
  fs::create_directories(missing);
  EXPECT_FALSE(storage->Recompute(2));
  EXPECT_TRUE(storage->Complete());
  EXPECT_FALSE(storage->SaveHashMapIfNecessary());
}

// After a walk failed at start, the save tick logs its refusal once and computes the
// index again until a walk completes; then the index is saved.
TEST_F(HashStorageTest, IncompleteIndexIsRecomputedOnTheSaveTick) {
  auto missing = root_ / "missing";
  SetRepositoryPaths(missing.string());
  auto storage = CreateHashMapStorageSync("helper", true, false);
  ASSERT_FALSE(storage->Complete());
  {
    zelvoh::testing::LogCapture logs;
    EXPECT_TRUE(storage->SaveHashMapIfNecessary());
    EXPECT_TRUE(storage->SaveHashMapIfNecessary());
    size_t refusals = 0;
    for (const auto& line : logs.Lines()) refusals += line.find("is not saved") != std::string::npos;
    EXPECT_EQ(refusals, 1u);
  }
  fs::create_directories(missing / "stocks");
  { std::ofstream(missing / "stocks/a.bin") << "abc"; }
  EXPECT_FALSE(storage->SaveHashMapIfNecessary());
  EXPECT_TRUE(storage->Complete());
  EXPECT_EQ(storage->ChecksumForPath("/stocks/a.bin"), H("abc"));
  EXPECT_TRUE(fs::exists(missing / ".hashmap.json"));
}

// Whole-file writes keep their temporary file out of the walked tree: an index computed
// while a record is being written never lists it.
TEST_F(HashStorageTest, ARecomputeDuringAWriteNeverIndexesItsTemporaryFile) {
  struct RecomputingFS : FileSystem {
    std::function<void()> beforeRename;
    zelvoh::Error Rename(const std::string& from, const std::string& to) override {
      if (beforeRename) beforeRename();
      return FileSystem::Rename(from, to);
    }
  } recomputing;
  UseFileSystem(recomputing);
  HashMapStorage storage("server", NewHashMap(root_.string(), DefaultHashExclusions()));
  std::vector<std::string> seen;
  recomputing.beforeRename = [&] {
    ASSERT_FALSE(storage.Recompute(1));
    seen = storage.CurrentHashMap().RelativePaths();
  };
  Write("/stocks/lists/old.json", "x");
  ASSERT_FALSE(SaveToJsonFileAndCreateFileTree(nlohmann::ordered_json{{"a", 1}}, P("/stocks/lists/l.json")));
  EXPECT_EQ(seen, std::vector<std::string>{"/stocks/lists/old.json"});
}

// Temporary files left by writers that died are swept at start; a live writer's stay.
TEST_F(HashStorageTest, LeftoversOfDeadWritersAreSweptAtStart) {
  const fs::path folder = TemporaryWritesFolder();
  fs::create_directories(folder);
  const std::string dead = ".account.json.tmp999999999-3", live = ".account.json.tmp" + std::to_string(::getpid()) + "-1";
  { std::ofstream(folder / dead) << "half"; }
  { std::ofstream(folder / live) << "writing"; }
  { std::ofstream(folder / "notes.txt") << "other"; }
  auto storage = CreateHashMapStorageSync("server", false, false);
  EXPECT_FALSE(fs::exists(folder / dead));
  EXPECT_TRUE(fs::exists(folder / live));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_EQ(storage->CurrentHashMap().FilesHashesLen(), 0u);
}

// A digester that cannot run ends the process with its fatal line, and a key-set pair
// that is not two gives an error for a ciphered file instead of a silent hash.
TEST_F(HashStorageTest, DigesterGuards) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Write("/a.bin", "abc");
  EXPECT_EXIT(
      {
        auto digester = GetDigester("server", false);
        HashMap index = NewHashMap(root_.string(), {});
        index.HashFiles(*digester, {P("/a.bin")}, 1);
      },
      ::testing::ExitedWithCode(1), "Hashmap must be defined in XX64HashCryptoDigester");
  EXPECT_EXIT(
      {
        XX64HashCryptoDigester digester("server", {DurableCoder}, false);
        HashMap index = NewHashMap(root_.string(), {});
        digester.SetHashMap(&index);
        index.HashFiles(digester, {P("/a.bin")}, 1);
      },
      ::testing::ExitedWithCode(1), "Two rotating coders are required by XX64HashCryptoDigester");

  XX64HashCryptoDigester single("other", {DurableCoder}, false);
  FileHash fh = single.HashPath(P("/a.bin"), root_.string());
  EXPECT_EQ(fh.Err.Text(), "Two rotating coders are required by XX64HashCryptoDigester");
}

// The verbose digester logs one line per hashed file.
TEST_F(HashStorageTest, VerboseDigesterLogsEachFile) {
  Write("/stocks/a.bin", "abc");
  zelvoh::testing::LogCapture logs;
  auto [index, err] = HashMapFrom(*GetDigester("server", true), root_.string(), DefaultHashExclusions(), 1);
  ASSERT_FALSE(err);
  const auto lines = logs.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), fmt::format("000000000 /stocks/a.bin hash: {}", H("abc"))),
            lines.end());
}

TEST_F(HashStorageTest, WalkOfAMissingRootFails) {
  auto [index, err] = HashMapFrom(*GetDigester("server", false), (root_ / "nope").string(), {}, 2);
  EXPECT_TRUE(err);
  EXPECT_EQ(index.FilesHashesLen(), 0u);
}

TEST_F(HashStorageTest, SavedRecordsAreIndexedByPlainContent) {
  UseFileSystem(HelperFS());
  auto storage = std::make_shared<HashMapStorage>("helper", NewHashMap(root_.string(), DefaultHashExclusions()));
  SetSharedHashMapStorage(storage);
  nlohmann::ordered_json record = {{"id", "acc.1"}};
  ASSERT_FALSE(SaveToCipheredJsonFileAndCreateFileTree(record, P("/authorities/accounts/acc.1/account.json"),
                                                       DurableCoder));
  EXPECT_EQ(storage->ChecksumForPath("/authorities/accounts/acc.1/account.json"), H(record.dump()));
  EXPECT_EQ(storage->CurrentHashMap().FilesHashesLen(), 1u);
}

TEST_F(HashStorageTest, AnalyzeAndComputeCountsWhatStaysUnresolved) {
  Write("/stocks/lists/fixed.json", "now-equal");
  Write("/stocks/lists/diverges.json", "central");
  HashMapStorage storage("server", NewHashMap(root_.string(), DefaultHashExclusions()));
  storage.UpsertFileHash({"/stocks/lists/fixed.json", 111, {}});  // stale: the file has changed since
  storage.UpsertFileHash({"/stocks/lists/same.json", 5, {}});
  storage.UpsertFileHash({"/stocks/lists/diverges.json", 222, {}});
  HashMapDiffReport report;
  report.Consigned.Gid = "acc.1.g";
  report.Consigned.Did = "d1";
  report.Diff.CreationNeeded = {"/c1", "/c2"};
  report.Diff.DeletionNeeded = {"/d1"};
  report.Diff.UpdateNeeded = {"/stocks/lists/fixed.json", "/stocks/lists/same.json", "/stocks/lists/diverges.json"};
  report.Local = NewHashMap(root_.string(), {});
  report.Local.FilesHashes = {{"/stocks/lists/fixed.json", H("now-equal")},
                              {"/stocks/lists/same.json", 5},
                              {"/stocks/lists/diverges.json", H("helper side")}};
  EXPECT_EQ(AnalyzeAndCompute(storage, report), 5);
  EXPECT_EQ(storage.ChecksumForPath("/stocks/lists/fixed.json"), H("now-equal"));

  nlohmann::ordered_json j = report;
  HashMapDiffReport back;
  ASSERT_FALSE(DecodeJson(j.dump(), back));
  EXPECT_EQ(back.Consigned.Gid, "acc.1.g");
  EXPECT_EQ(back.Diff.UpdateNeeded.size(), 3u);
  EXPECT_EQ(back.Local.FilesHashes, report.Local.FilesHashes);
}

// The paths of a report come from a device: one that leaves the root is never read, so a
// file beside the repository cannot be probed by naming its hash.
TEST_F(HashStorageTest, AnalyzeAndComputeRefusesPathsLeavingTheRoot) {
  const fs::path outside = root_.parent_path() / (root_.filename().string() + "-outside.json");
  { std::ofstream(outside) << "secret"; }
  const std::string escaping = "/../" + outside.filename().string();
  HashMapStorage storage("server", NewHashMap(root_.string(), DefaultHashExclusions()));
  HashMapDiffReport report;
  report.Diff.UpdateNeeded = {escaping};
  report.Local = NewHashMap(root_.string(), {});
  report.Local.FilesHashes = {{escaping, H("secret")}};
  EXPECT_EQ(AnalyzeAndCompute(storage, report), 1);
  EXPECT_EQ(storage.CurrentHashMap().FilesHashesLen(), 0u);
  fs::remove(outside);
}

}  // namespace
