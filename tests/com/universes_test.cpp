// Universes: the record, the store and its sealed files on a temporary repository.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "com/core/coder.h"
#include "com/core/encoding.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/lists/transaction.h"
#include "com/lists/universe.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

// Groups are moved in from the list; left out, they stay empty, which the tests about paths and
// loading rely on.
Universe U(const std::string& name, const std::string& path, std::vector<std::string> gids = {}) {
  Universe u;
  u.Name = name;
  u.RelativePath = path;
  u.Groups = JsonList<Gid>(std::move(gids));
  return u;
}

// Each test gets its own temporary repository and a fresh random key in the global DurableCoder,
// so a file sealed in one test can't be opened by the key of another. The store is a member, so it
// is built before SetUp sets the paths.
class UniversesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRepositoryPaths(tmp.Path());
    // The global must be saved before it is replaced, or TearDown would have no earlier coder to
    // put back for the other tests in the process.
    saved = DurableCoder;
    DurableCoder = NewRandomCoder().first;
  }
  void TearDown() override {
    DurableCoder = saved;
    SetRepositoryPaths("");
  }
  // Writes a sealed file without going through the store, so a test can choose a place, a content
  // and a key that Commit would not combine. The ASSERT inside ends this helper only, not the test
  // that called it.
  void Write(const std::string& relative, const Universe& u, const Coder& coder) {
    ASSERT_FALSE(SaveToCipheredJsonFileAndCreateFileTree(u, tmp / ("authorities/universes" + relative), coder));
  }

  testing::TempDir tmp;
  Coder saved;
  UniversesStorage store;
};

TEST(Universe, RecordJsonAccountsAndOrder) {
  Universe u = U("North", "/shops/north.json", {"a.b.c", "a.b.d", "x.y.z"});
  EXPECT_EQ(OJson(u).dump(), R"({"name":"North","relativePath":"/shops/north.json","gids":["a.b.c","a.b.d","x.y.z"]})");
  // The first two dotted parts of a gid make one entry and duplicates merge, so a.b.c and a.b.d
  // both give a.b. A gid with just two parts, as on the next line, yields NoUID.
  EXPECT_EQ(u.AccTidS(), (AccTidS{"a.b", "x.y"}));
  EXPECT_EQ(U("n", "/p", {"a.b"}).AccTidS(), AccTidS{"NoUID"});
  auto [plain, err] = Base64Decode(u.Base64EncodedJSON());
  ASSERT_FALSE(err);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), OJson(u).dump());
  EXPECT_EQ(u.UIDString(), "/shops/north.json");
  EXPECT_EQ(u.TypeString(), "Universe");
  EXPECT_EQ(NoUniverse().Name, "No name");
  EXPECT_TRUE(NoUniverse().RelativePath.empty());
  EXPECT_TRUE(NoUniverse().Groups.empty());

  // The paths are already in ascending order, so a sort by path would leave b first; the names
  // decide.
  Universes list{U("b", "/1"), U("A", "/2"), U("a", "/3")};
  list.Sort();
  EXPECT_EQ(list[0].Name, "A");
  EXPECT_EQ(list[1].Name, "a");
  EXPECT_EQ(list[2].Name, "b");

  // The transaction names a universe by its relative path.
  Transaction t;
  t.DefineObject(u);
  EXPECT_EQ(t.ObjectUID, "/shops/north.json");
  EXPECT_EQ(t.TypeOfObject, "Universe");
}

TEST_F(UniversesTest, CommitWritesASealedFileThatLoadsBack) {
  // An unknown path gives the "No name" universe, not an error, so callers have to look at the
  // name.
  EXPECT_EQ(store.UniverseFor("").Name, "No name");
  Universe u = U("North", "/shops/north.json", {"a.b.c"});
  ASSERT_FALSE(store.Commit(u));
  EXPECT_EQ(store.UniverseFor("/shops/north.json").Groups, u.Groups);

  // A second store starts without the committed universe, so what it returns must have come from
  // the disk, opened with the same DurableCoder.
  UniversesStorage reread;
  reread.LoadAllUniverses();
  auto back = reread.UniverseFor("/shops/north.json");
  EXPECT_EQ(back.Name, "North");
  EXPECT_EQ(back.Groups, u.Groups);
}

TEST_F(UniversesTest, LoadingReadsOneFolderDeepAndSkipsWhatFails) {
  Universe moved = U("Moved", "/elsewhere/n.json");
  Write("/shops/north.json", moved, DurableCoder);
  // The name is nothing but the extension. std::filesystem reports no extension for such a name,
  // so a filter built on extension() would drop this file.
  Write("/shops/.json", U("Dot", "/shops/.json"), DurableCoder);
  Write("/shops/south.txt", U("Txt", "/shops/south.txt"), DurableCoder);
  Write("/top.json", U("Top", "/top.json"), DurableCoder);
  Write("/shops/deep/d.json", U("Deep", "/shops/deep/d.json"), DurableCoder);
  // Sealed with a key the store doesn't have, so it can't be opened; the files after it must still
  // load.
  Write("/shops/other.json", U("Other", "/shops/other.json"), NewRandomCoder().first);
  Write("/zoo/a.json", U("Zoo", "/zoo/a.json"), DurableCoder);
  // Commit both keeps this universe in memory and writes its file, so the load meets it again; the
  // total of four below shows it isn't doubled.
  store.Commit(U("Kept", "/kept/k.json"));

  testing::LogCapture logs;
  store.LoadAllUniverses();
  // Stored under where the file lies, not under the path written inside.
  EXPECT_EQ(store.UniverseFor("/shops/north.json").Name, "Moved");
  EXPECT_EQ(store.UniverseFor("/shops/north.json").RelativePath, "/elsewhere/n.json");
  EXPECT_EQ(store.UniverseFor("/elsewhere/n.json").Name, "No name");
  EXPECT_EQ(store.UniverseFor("/shops/.json").Name, "Dot");
  EXPECT_EQ(store.UniverseFor("/zoo/a.json").Name, "Zoo");
  EXPECT_EQ(store.UniverseFor("/kept/k.json").Name, "Kept");
  for (const char* missing : {"/shops/south.txt", "/top.json", "/shops/deep/d.json", "/shops/other.json"})
    EXPECT_EQ(store.UniverseFor(missing).Name, "No name") << missing;
  // Four files are left out but a single line is logged, so most skips are silent.
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0].rfind("[LoadAllUniverses] error ", 0), 0u);

  auto all = store.Universes();
  ASSERT_EQ(all.size(), 4u);
  // Ordered by name: Dot, Kept, Moved, Zoo. By file path, Kept would come first.
  EXPECT_EQ(all[0].Name, "Dot");
  EXPECT_EQ(all[3].Name, "Zoo");
}

TEST_F(UniversesTest, MissingFolderIsLogged) {
  testing::LogCapture logs;
  store.LoadAllUniverses();
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0].rfind("[LoadAllUniverses] error ", 0), 0u);
  EXPECT_TRUE(store.Universes().empty());
}

TEST_F(UniversesTest, RelativePathsNeverLeaveTheUniversesFolder) {
  // Starting from authorities/universes, the first path would land in authorities/accounts and the
  // second in authorities/x.json. The others name no file or hold a backslash. A refused path is
  // not kept in memory either, unlike a universe whose write fails.
  for (const char* path : {"/../accounts/x.json", "/a/../../x.json", "..", "", "/", "/a\\b.json"}) {
    EXPECT_TRUE(store.Commit(U("Bad", path))) << path;
    EXPECT_EQ(store.UniverseFor(path).Name, "No name") << path;
  }
  EXPECT_FALSE(fs::exists(tmp / "authorities/accounts"));
  EXPECT_FALSE(fs::exists(tmp / "authorities/x.json"));
  EXPECT_FALSE(fs::exists(tmp / "x.json"));
}

TEST_F(UniversesTest, FailedWriteKeepsTheUniverseInMemory) {
  fs::create_directories(tmp / "authorities");
  // A plain file where the folder belongs makes creating the tree fail. The temporary stream
  // closes at the end of the statement, so the file is in place before Commit runs.
  std::ofstream(tmp / "authorities/universes") << "a file where the folder should be";
  // An error from Commit doesn't mean nothing changed: here the universe stays readable in the
  // store though no file was written.
  EXPECT_TRUE(store.Commit(U("North", "/shops/north.json")));
  EXPECT_EQ(store.UniverseFor("/shops/north.json").Name, "North");
}

}  // namespace
}  // namespace zelvoh::com
