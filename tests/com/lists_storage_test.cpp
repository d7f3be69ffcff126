// The lists store on a fixture repository of sealed list files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/lists/list_dustbin.h"
#include "com/lists/lists_storage.h"
#include "com/lists/media_memo.h"
#include "com/lists/public_runtime.h"
#include "com/lists/repository_paths.h"
#include "com/lists/transactions_storage.h"
#include "support/small_disk.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

ListTrack StoredTrack(const std::string& access, const std::string& title = "t") {
  ListTrack t;
  t.Access = access;
  t.Line1 = title;
  return t;
}

class ListsStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRepositoryPaths(tmp.Path());
    SharedDurableCoder = NewRandomCoder().first;
    DurableCoder = NewRandomCoder().first;  // the journal's
  }
  void TearDown() override { SetRepositoryPaths(""); }

  List Make(const std::string& lid, const std::string& access) {
    List l;
    l.Lid = lid;
    l.Access = access;
    l.Name = "name of " + lid;
    l.Tracks[0] = StoredTrack("/cat/o/" + lid + "-1.mp3");
    return l;
  }
  void Write(const std::string& relative, const List& list) {
    ASSERT_FALSE(SaveToCipheredJsonFileAndCreateFileTree(list, tmp / ("stocks/lists" + relative), SharedDurableCoder));
  }
  void Touch(const std::string& relative) {
    fs::create_directories(fs::path(tmp / relative).parent_path());
    std::ofstream(tmp / relative) << "media...";
  }

  testing::TempDir tmp;
  ManualClock clock{TimePoint{} + std::chrono::seconds(1700000000)};
  ListsStorage store{clock};
};

TEST_F(ListsStorageTest, NoListsFolderLoadsNothing) {
  EXPECT_FALSE(store.Load(true));
  EXPECT_EQ(store.Count(), 0);
}

TEST_F(ListsStorageTest, LoadingSkipsRevisionsTestsAndOtherFiles) {
  Write("/rock/a.json", Make("A", "/elsewhere/a.json"));
  Write("/rock/h/1-a.json", Make("H", "/rock/a.json"));
  Write("/go_tests/g.json", Make("G", "/go_tests/g.json"));
  Write("/rock/a_no_exp.json", Make("X", "/rock/a_no_exp.json"));
  Write("/rock/x.JSON", Make("Y", "/rock/x.JSON"));
  Touch("stocks/lists/rock/notes.txt");
  Write("/rock/z/dup.json", Make("A", "/rock/z/dup.json"));
  testing::LogCapture logs;
  EXPECT_FALSE(store.Load(true));
  EXPECT_EQ(store.Count(), 1);
  auto [a, err] = store.GetListVariant("A", "o");
  ASSERT_FALSE(err);
  EXPECT_EQ(a.Access, "/rock/a.json");
  EXPECT_FALSE(store.Contains("H"));
  const std::string duplicate = "🌧🌧🌧 Skipping duplicated list: A paths:[" + tmp.Path() +
                                "/stocks/lists/rock/z/dup.json, /rock/a.json] 🌧🌧🌧 \uFE0E";
  const auto lines = logs.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), duplicate), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "List \"name of A\" A  from  /rock/a.json"), lines.end());
}

TEST_F(ListsStorageTest, UnreadableFileIsLoggedAndTheOthersLoad) {
  Write("/a/a.json", Make("A", ""));
  Touch("stocks/lists/b/broken.json");
  // Sealed with another key set, as a foreign upload would be.
  ASSERT_FALSE(SaveToCipheredJsonFileAndCreateFileTree(Make("F", ""), tmp / "stocks/lists/zz/o/sub/g.json",
                                                       NewRandomCoder().first));
  Write("/c/c.json", Make("C", ""));
  testing::LogCapture logs;
  EXPECT_FALSE(store.Load(false));
  EXPECT_TRUE(store.Contains("A"));
  EXPECT_TRUE(store.Contains("C"));
  EXPECT_FALSE(store.Contains("F"));
  int skipped = 0;
  for (const auto& line : logs.Lines()) skipped += line.rfind("Unreadable list file skipped: ", 0) == 0;
  EXPECT_EQ(skipped, 2);
}

TEST_F(ListsStorageTest, VariantsPointToNormalizedMediaOrNa) {
  Touch("stocks/catalogs/cat/n/have.m4a");
  List l = Make("A", "/rock/a.json");
  l.Tracks[0] = StoredTrack("/cat/o/have.mp3");
  l.Tracks[1] = StoredTrack("/cat/o/missing.mp3");
  l.Tracks[2] = StoredTrack("/cat/o/radio.url");
  l.Tracks[3] = StoredTrack("https://example.org/stream");
  store.StoreList(l);
  auto [n, err] = store.GetListVariant("A", "n");
  ASSERT_FALSE(err);
  EXPECT_EQ(n.Tracks[0].Access, "/cat/n/have.m4a");
  EXPECT_EQ(n.Tracks[1].Access, "/cat/n/missing.na");
  EXPECT_EQ(n.Tracks[2].Access, "/cat/o/radio.url");
  EXPECT_EQ(n.Tracks[3].Access, "https://example.org/stream");
  EXPECT_EQ(store.GetListVariant("A", "o").first.Tracks[0].Access, "/cat/o/have.mp3");
  auto [none, nerr] = store.GetListVariant("Z", "n");
  EXPECT_EQ(nerr.Text(), "unexisting list with identified by: Z");
  EXPECT_EQ(none.Lid, "NoUID");
  EXPECT_EQ(store.ListName("Z"), "Z");

  // Visited in place: the same variant as the copies, made when first asked for.
  std::vector<std::string> seen;
  auto visitAccesses = [&seen](const List& list) {
    seen.clear();
    for (const auto& [position, track] : list.Tracks) seen.push_back(track.Access);
  };
  ASSERT_FALSE(store.ReadListVariant("A", "n", visitAccesses));
  EXPECT_EQ(seen, (std::vector<std::string>{"/cat/n/have.m4a", "/cat/n/missing.na", "/cat/o/radio.url",
                                            "https://example.org/stream"}));
  store.StoreList(l);  // the variants made so far are dropped
  ASSERT_FALSE(store.ReadListVariant("A", "n", visitAccesses));
  EXPECT_EQ(seen.front(), "/cat/n/have.m4a");
  EXPECT_EQ(store.ReadListVariant("Z", "o", visitAccesses).Text(), "unexisting list with identified by: Z");
}

TEST_F(ListsStorageTest, OnlyTheKnownVariantsAreMade) {
  List l = Make("A", "/rock/a.json");
  l.Tracks[0] = StoredTrack("/cat/o/have.mp3");
  store.StoreList(l);
  for (const char* variant : {"o", "n", "x"}) {
    auto [list, err] = store.GetListVariant("A", variant);
    EXPECT_FALSE(err) << variant << ": " << err.Text();
    EXPECT_EQ(list.Lid, "A") << variant;
  }
  EXPECT_EQ(store.GetListVariant("A", "x").first.Tracks[0].Access, "/cat/x/have.na");
  // Any other text is refused before anything is made or kept for it.
  const std::vector<std::string> invented = {"", "O", "nn", "t", "../o", std::string("n\0", 2), "invented-1"};
  for (const std::string& variant : invented) {
    auto [list, err] = store.GetListVariant("A", variant);
    EXPECT_EQ(err.Text(), "unknown list variant: " + QuoteText(variant));
    EXPECT_EQ(list.Lid, "NoUID");
    bool read = false;
    EXPECT_EQ(store.ReadListVariant("A", variant, [&read](const List&) { read = true; }).Text(), err.Text());
    EXPECT_FALSE(read);
  }
  EXPECT_TRUE(store.AllLists({"invented"}).empty());
  EXPECT_EQ(store.AllLists({"invented", "n"}).size(), 1u);
  // A missing list is still reported as missing.
  EXPECT_EQ(store.GetListVariant("Z", "invented").second.Text(), "unexisting list with identified by: Z");
}

TEST_F(ListsStorageTest, UpdateSavesArchivesAndReloads) {
  List old = Make("abc", "/rock/2024/abc.json");
  old.Tracks[0].Line1 = "Stored title";
  old.Tracks[0].Uploader = "g-m";
  old.Tracks[0].InsertionDate = clock.Now() - std::chrono::hours(1);
  old.Tracks[0].Explicit = true;
  ASSERT_FALSE(store.Save(old));
  ASSERT_FALSE(store.Load(false));
  store.GetListVariant("abc", "n");  // cached variant, dropped by the update

  List edited = old;
  edited.Tracks[0].Line1 = "New title";
  edited.Tracks[0].Explicit = false;
  edited.Tracks[0].Uploader = "";
  edited.Tracks[0].InsertionDate = clock.Now();
  edited.Tracks[1] = StoredTrack("/cat/o/new.mp3", "Fresh");
  Touch("stocks/catalogs/cat/n/new.mp3");
  clock.Advance(std::chrono::seconds(5));
  ASSERT_FALSE(store.UpdateListsWithState(edited, false, false));

  auto [n, err] = store.GetListVariant("abc", "n");
  ASSERT_FALSE(err);
  EXPECT_EQ(n.Tracks[1].Access, "/cat/n/new.mp3");

  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  EXPECT_TRUE(fs::exists(tmp / ("stocks/lists/rock/h/" + std::to_string(nanos) + "-abc.json")));

  ListsStorage reread;
  ASSERT_FALSE(reread.Load(false));
  EXPECT_EQ(reread.Count(), 1);  // the revision folder is not read
  auto [back, berr] = reread.GetListVariant("abc", "o");
  ASSERT_FALSE(berr);
  EXPECT_EQ(back.Tracks[0].Line1, "Stored title");
  EXPECT_TRUE(back.Tracks[0].Explicit);
  EXPECT_EQ(back.Tracks[0].Uploader, "g-m");
  EXPECT_EQ(back.Tracks[0].InsertionDate, old.Tracks[0].InsertionDate);
  EXPECT_EQ(back.Tracks[1].Line1, "Fresh");
  EXPECT_EQ(back.LastChange, clock.Now());
  EXPECT_EQ(back.AllTracks.size(), 2u);
}

TEST_F(ListsStorageTest, UpdateRecomputesAncestorsAndReportsFailures) {
  List parent = Make("P", "/rock/p.json");
  parent.Children[0] = "C";
  List child = Make("C", "/rock/c.json");
  ASSERT_FALSE(store.Save(parent));
  ASSERT_FALSE(store.Save(child));
  ASSERT_FALSE(store.Load(false));
  EXPECT_EQ(store.GetListVariant("C", "o").first.Parents, LidS{"P"});

  child.Tracks[1] = StoredTrack("/cat/o/added.mp3");
  ASSERT_FALSE(store.UpdateListsWithState(child, true, true));
  EXPECT_EQ(store.GetListVariant("P", "o").first.AllTracks.size(), 3u);

  // A state that cannot be saved reports the failure.
  List escaping = Make("E", "/../../outside.json");
  store.StoreList(escaping);
  Error err = store.UpdateListsWithState(escaping, false, false);
  EXPECT_TRUE(err);
  EXPECT_FALSE(fs::exists(fs::path(tmp.Path()).parent_path() / "outside.json"));
  EXPECT_FALSE(fs::exists(tmp / "outside.json"));
}

TEST_F(ListsStorageTest, ArchiveAndRelativePaths) {
  List bad = Make("A", "/a.json");
  EXPECT_EQ(store.Archive(bad).Text(), "invalid list Access:/a.json");
  store.StoreList(Make("abc", "/rock/2024/abc.json"));
  EXPECT_FALSE(store.ListFromRelativePath("/rock/2024/abc.json").second);
  EXPECT_EQ(store.ListFromRelativePath("/rock/abc.json").second.Text(),
            "invalid list relative path: /rock/abc.json");
}

class UsingRuntime : public PublicRuntime {
 public:
  void ListHasBeenUpdated(const List&) override {}
  PidS ListIsReferencedBy(const List&) override { return {"p1", "p2"}; }
  Result<Lists> ListsForGroup(const Group&) override { return {Lists{}, {}}; }
};

TEST_F(ListsStorageTest, DeletionRefusedWhileUsedThenMovesToDustbin) {
  List l = Make("A", "/rock/o/a.json");
  List other = Make("B", "/rock/o/b.json");
  ASSERT_FALSE(store.Save(l));
  ASSERT_FALSE(store.Archive(l));
  ASSERT_FALSE(store.Save(other));
  ASSERT_FALSE(store.Load(false));
  UsingRuntime runtime;
  SetSharedPublicRuntime(&runtime);
  EXPECT_EQ(store.Delete(l, Sec{}).Text(), "is currently used by: p1,p2");
  SetSharedPublicRuntime(nullptr);
  EXPECT_TRUE(store.Contains("A"));

  EXPECT_FALSE(store.Delete(l, Sec{}));
  EXPECT_FALSE(store.Contains("A"));
  EXPECT_TRUE(fs::exists(tmp / "dustbin/stocks/lists/rock/o/a.json"));
  EXPECT_FALSE(fs::exists(tmp / "stocks/lists/rock/o/a.json"));
  EXPECT_FALSE(fs::is_empty(tmp / "dustbin/stocks/lists/rock/h"));
  EXPECT_TRUE(fs::exists(tmp / "stocks/lists/rock/o/b.json"));  // the "o" folder still holds B
  EXPECT_FALSE(store.Delete(other, Sec{}));
  EXPECT_FALSE(fs::exists(tmp / "stocks/lists/rock"));  // its "o" folder was left empty

  // The move is journalled on the list. The process journal, newest first, may also
  // hold the transactions of tests run before this one: the two newest are ours.
  auto journal = SharedTransactionStorage().TransactionsList();
  ASSERT_GE(journal.size(), 2u);
  const auto& moveOfA = journal[1];
  EXPECT_EQ(journal[0].ObjectUID, "B");
  EXPECT_EQ(moveOfA.Nature, "DidMoveListToDustbin");
  EXPECT_EQ(moveOfA.ObjectUID, "A");
  auto [stored, jerr] = TransactionsFromFile(TransactionsPath(moveOfA));
  ASSERT_FALSE(jerr) << jerr.Text();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].UID, moveOfA.UID);
}

// A deletion whose move to the dustbin finds no room is refused as a write without room,
// and the list stays, in the store and in its file; with room again it goes.
TEST_F(ListsStorageTest, ADeletionThatFindsNoRoomForTheDustbinKeepsTheList) {
  testing::SmallDisk disk(tmp / "disk", 8ull << 20);
  if (!disk.Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << disk.WhyNot();
  SetRepositoryPaths(tmp / "disk");
  List l = Make("A", "/rock/o/a.json");
  ASSERT_FALSE(store.Save(l));
  ASSERT_FALSE(store.Load(false));
  ASSERT_TRUE(disk.UseUpInodes());

  const Error refused = store.Delete(l, Sec{});
  EXPECT_TRUE(IsNoRoomError(refused)) << refused.Text();
  EXPECT_TRUE(store.Contains("A"));
  EXPECT_TRUE(fs::exists(tmp / "disk/stocks/lists/rock/o/a.json"));

  ASSERT_TRUE(disk.GiveBackInodes());
  EXPECT_FALSE(store.Delete(l, Sec{}));
  EXPECT_FALSE(store.Contains("A"));
  EXPECT_TRUE(fs::exists(tmp / "disk/dustbin/stocks/lists/rock/o/a.json"));
  EXPECT_FALSE(fs::exists(tmp / "disk/stocks/lists/rock/o/a.json"));
}

TEST_F(ListsStorageTest, ASecondRemovalUnderOnePathKeepsTheFirstCopy) {
  for (const char* name : {"first", "second"}) {
    List l = Make("A", "/rock/o/a.json");
    l.Name = name;
    ASSERT_FALSE(store.Save(l));
    ASSERT_FALSE(store.Load(false));
    ASSERT_FALSE(MoveListToDustbin(l, Sec{}));
  }
  const fs::path binned = tmp / "dustbin/stocks/lists/rock/o/a.json";
  List first, second;
  ASSERT_FALSE(LoadFromCipheredJsonFile(first, binned.string(), SharedDurableCoder));
  ASSERT_FALSE(LoadFromCipheredJsonFile(second, binned.string() + ".~2~", SharedDurableCoder));
  EXPECT_EQ(first.Name, "first");
  EXPECT_EQ(second.Name, "second");
}

// A saved update is a success: a revision that cannot be written is only logged.
TEST_F(ListsStorageTest, UpdateLogsAFailedArchive) {
  List l = Make("A", "/rock/a.json");
  ASSERT_FALSE(store.Save(l));
  ASSERT_FALSE(store.Load(false));
  Touch("stocks/lists/rock/h");  // a file where the revisions folder goes
  l.Name = "renamed";
  testing::LogCapture logs;
  Error err = store.UpdateListsWithState(l, false, false);
  EXPECT_FALSE(err) << err.Text();
  const auto lines = logs.Lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) {
                           return line.rfind("ERROR on Archive(previousState) in UpdateListsWithState ", 0) == 0;
                         }),
            lines.end());
  // The new state was saved and stored all the same.
  EXPECT_EQ(store.GetListVariant("A", "o").first.Name, "renamed");
  ListsStorage reread;
  ASSERT_FALSE(reread.Load(false));
  EXPECT_EQ(reread.GetListVariant("A", "o").first.Name, "renamed");
}

// The revision is written beside the save: a save that fails is answered and logged,
// the revision of the previous state is written all the same, and the list keeps its
// previous state.
TEST_F(ListsStorageTest, AFailedSaveIsAnsweredBesideAWrittenRevision) {
  List l = Make("A", "/rock/a.json");
  ASSERT_FALSE(store.Save(l));
  ASSERT_FALSE(store.Load(false));
  fs::remove(tmp / "stocks/lists/rock/a.json");
  fs::create_directories(tmp / "stocks/lists/rock/a.json/taken");  // no file can replace it
  l.Name = "renamed";
  clock.Advance(std::chrono::seconds(3));
  testing::LogCapture logs;
  Error err = store.UpdateListsWithState(l, false, false);
  EXPECT_TRUE(err);
  const auto lines = logs.Lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) {
                           return line.rfind("ERROR on Save(newState) in UpdateListsWithState ", 0) == 0;
                         }),
            lines.end());
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  auto [revision, rerr] = store.LoadList(tmp / ("stocks/lists/rock/h/" + std::to_string(nanos) + "-a.json"));
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(revision.Name, "name of A");
  // The store keeps what its disk holds: the change that was not saved is not served.
  EXPECT_EQ(store.GetListVariant("A", "o").first.Name, "name of A");
}

TEST_F(ListsStorageTest, UpdateOfANewListIsACreation) {
  testing::LogCapture logs;
  List created = Make("N", "/rock/n.json");
  Error err = store.UpdateListsWithState(created, true, false);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(store.Contains("N"));
  EXPECT_TRUE(fs::exists(tmp / "stocks/lists/rock/n.json"));
  EXPECT_FALSE(fs::exists(tmp / "stocks/lists/rock/h"));  // nothing to archive
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;

  // A list directly in the lists folder has no revisions folder: its updates still succeed.
  List top = Make("T", "/t.json");
  ASSERT_FALSE(store.UpdateListsWithState(top, false, false));
  top.Name = "renamed";
  EXPECT_FALSE(store.UpdateListsWithState(top, false, false));
  ListsStorage reread;
  ASSERT_FALSE(reread.Load(false));
  EXPECT_EQ(reread.GetListVariant("T", "o").first.Name, "renamed");
}

TEST_F(ListsStorageTest, KeptChildrenGoAfterTheHighestKey) {
  List l = Make("A", "/rock/a.json");
  l.Children = {{0, "a"}, {1, "b"}, {2, "c"}};
  store.StoreList(l);
  List next = l;
  next.Children = {{0, "a"}, {2, "c"}};  // a hole where b was
  ASSERT_FALSE(store.UpdateListsWithState(next, true, false));
  auto children = store.GetListVariant("A", "o").first.Children;
  EXPECT_EQ(children, (std::map<int64_t, Lid>{{0, "a"}, {2, "c"}, {3, "b"}}));
  // Without preservation the new children stand alone.
  next.Children = {{5, "c"}};
  ASSERT_FALSE(store.UpdateListsWithState(next, false, false));
  EXPECT_EQ(store.GetListVariant("A", "o").first.Children, (std::map<int64_t, Lid>{{5, "c"}}));
}

TEST_F(ListsStorageTest, UpdateMatchesEachTrackWithItsFirstPreviousPosition) {
  List l = Make("A", "/rock/a.json");
  l.Tracks[0] = StoredTrack("/cat/o/same.mp3", "first");
  l.Tracks[1] = StoredTrack("/cat/o/same.mp3", "second");
  l.Tracks[2] = StoredTrack("/cat/o/other.mp3", "other");
  l.Tracks[2].Uploader = "g-m";
  store.StoreList(l);
  List next = Make("A", "/rock/a.json");
  next.Tracks.clear();
  next.Tracks[0] = StoredTrack("/cat/o/other.mp3", "changed");
  next.Tracks[1] = StoredTrack("/cat/n/same.m4a", "changed");  // the same track id in another variant
  next.Tracks[2] = StoredTrack("/cat/o/fresh.mp3", "fresh");
  ASSERT_FALSE(store.UpdateListsWithState(next, false, false));
  auto tracks = store.GetListVariant("A", "o").first.Tracks;
  EXPECT_EQ(tracks.at(0).Line1, "other");
  EXPECT_EQ(tracks.at(0).Uploader, "g-m");
  EXPECT_EQ(tracks.at(1).Line1, "first");
  EXPECT_EQ(tracks.at(2).Line1, "fresh");
}

// Runs a step once, on the first look-up of a media whose path holds the mark: a way
// into an update between its first reading of the store and its lock.
class LookUpHookFileSystem : public FileSystem {
 public:
  std::string mark;
  std::function<void()> step;
  Result<FileInfo> Stat(const std::string& name) override {
    if (name.find(mark) != std::string::npos && !fired.exchange(true)) {
      std::thread other(step);  // a thread of its own, as another request's
      other.join();
    }
    return FileSystem::Stat(name);
  }
  std::atomic<bool> fired{false};
};

// A second update lands after the first read the stored state and looked up the media
// of its revision, before its lock: the first update keeps data from the state that
// second update stored, and archives that state, not the one it read first. A track the
// second state lacks ("d") has its own data back, not what was kept from the state read.
TEST_F(ListsStorageTest, AnUpdateLandingBeforeTheLockIsWhatTheNextOneKeepsAndArchives) {
  for (const bool updateTrackData : {false, true}) {
    SCOPED_TRACE(updateTrackData ? "track data updated" : "track data kept");
    const std::string lid = updateTrackData ? "B" : "A";
    const std::string file = updateTrackData ? "b.json" : "a.json";
    List original = Make(lid, "/rock/" + file);
    original.Tracks.clear();
    original.Tracks[0] = StoredTrack("/cat/o/a.mp3", "A0");
    original.Tracks[1] = StoredTrack("/cat/o/gone.mp3", "G0");
    original.Tracks[2] = StoredTrack("/cat/o/d.mp3", "D0");
    original.Tracks[2].Uploader = "0.acc.g1-1.m7";
    original.Tracks[2].Lid = "0.acc.l7";
    original.Tracks[2].InsertionDate = clock.Now() - std::chrono::hours(24 * 90);
    store.CommitList(original);
    const auto revisionAt = [&](TimePoint at) {
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
      return tmp / ("stocks/lists/rock/h/" + std::to_string(nanos) + "-" + file);
    };

    List second = original;
    second.Tracks.clear();
    second.Tracks[0] = StoredTrack("/cat/o/a.mp3", "A2");
    second.Tracks[1] = StoredTrack("/cat/o/b.mp3", "B2");
    second.Tracks[1].Uploader = "0.acc.g1-1.m1";
    List first = original;
    first.Tracks.clear();
    first.Tracks[0] = StoredTrack("/cat/o/c.mp3", "C1");
    first.Tracks[1] = StoredTrack("/cat/o/b.mp3", "B1");
    first.Tracks[2] = StoredTrack("/cat/o/a.mp3", "A1");
    const ListTrack firstD = [&] {
      ListTrack d = StoredTrack("/cat/o/d.mp3", "D1");
      d.Uploader = "0.acc.g1-1.m8";
      d.Lid = "0.acc.l8";
      d.InsertionDate = clock.Now() - std::chrono::hours(24 * 5);
      return d;
    }();
    first.Tracks[3] = firstD;

    LookUpHookFileSystem hook;
    hook.mark = "/stocks/catalogs/cat/o/gone.";  // only the stored state's revision names it
    Error secondErr;
    TimePoint secondAt;
    hook.step = [&] {
      clock.Advance(std::chrono::seconds(1));
      secondAt = clock.Now();
      secondErr = store.UpdateListsWithState(second, false, true);
      clock.Advance(std::chrono::seconds(1));
    };
    SetFS(&hook);
    Error firstErr = store.UpdateListsWithState(first, false, updateTrackData);
    SetFS(nullptr);
    ASSERT_TRUE(hook.fired);
    ASSERT_FALSE(secondErr) << secondErr.Text();
    ASSERT_FALSE(firstErr) << firstErr.Text();
    const TimePoint firstAt = clock.Now();

    auto titles = [](const Tracks& tracks) {
      std::vector<std::string> out;
      for (const auto& [position, track] : tracks) out.push_back(track.Line1 + "@" + track.Uploader);
      return out;
    };
    const std::vector<std::string> secondTitles = {"A2@", "B2@0.acc.g1-1.m1"};
    // The tracks the first update shares with the second take the second's data.
    const std::vector<std::string> firstTitles =
        updateTrackData ? std::vector<std::string>{"C1@", "B1@0.acc.g1-1.m1", "A1@", "D1@0.acc.g1-1.m8"}
                        : std::vector<std::string>{"C1@", "B2@0.acc.g1-1.m1", "A2@", "D1@0.acc.g1-1.m8"};
    const auto expectFirstD = [&](const List& list) {
      ASSERT_EQ(list.Tracks.size(), 4u);
      const ListTrack& d = list.Tracks.at(3);
      EXPECT_EQ(d.Line1, firstD.Line1);
      EXPECT_EQ(d.Uploader, firstD.Uploader);
      EXPECT_EQ(d.Lid, firstD.Lid);
      EXPECT_EQ(d.InsertionDate, firstD.InsertionDate);
    };
    const List stored = store.GetListVariant(lid, "o").first;
    EXPECT_EQ(titles(stored.Tracks), firstTitles);
    expectFirstD(stored);
    ListsStorage reread;
    ASSERT_FALSE(reread.Load(false));
    const List loaded = reread.GetListVariant(lid, "o").first;
    EXPECT_EQ(titles(loaded.Tracks), firstTitles);
    expectFirstD(loaded);
    auto [before, berr] = store.LoadList(revisionAt(secondAt));
    ASSERT_FALSE(berr) << berr.Text();
    EXPECT_EQ(titles(before.Tracks), (std::vector<std::string>{"A0@", "G0@", "D0@0.acc.g1-1.m7"}));
    auto [between, nerr] = store.LoadList(revisionAt(firstAt));
    ASSERT_FALSE(nerr) << nerr.Text();
    EXPECT_EQ(titles(between.Tracks), secondTitles);
    EXPECT_EQ(between.LastChange, secondAt);
  }
}

// A state stored with the very same tracks but another name lands before an update's
// lock: the update archives that state, under its new name, not the one it read first.
TEST_F(ListsStorageTest, ARenamedStateLandingBeforeTheLockIsTheOneArchived) {
  List original = Make("A", "/rock/a.json");
  original.Tracks[1] = StoredTrack("/cat/o/gone.mp3", "G0");
  store.CommitList(original);
  LookUpHookFileSystem hook;
  hook.mark = "/stocks/catalogs/cat/o/gone.";
  hook.step = [&] {
    List renamed = store.GetListVariant("A", "o").first;  // its tracks shared with the store
    renamed.Name = "renamed meanwhile";
    store.StoreList(renamed);
  };
  List next = original;
  next.Tracks.erase(1);
  next.Tracks[2] = StoredTrack("/cat/o/new.mp3", "N");
  SetFS(&hook);
  Error err = store.UpdateListsWithState(next, false, false);
  SetFS(nullptr);
  ASSERT_TRUE(hook.fired);
  ASSERT_FALSE(err) << err.Text();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  auto [archived, aerr] = store.LoadList(tmp / ("stocks/lists/rock/h/" + std::to_string(nanos) + "-a.json"));
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(archived.Name, "renamed meanwhile");
  EXPECT_EQ(archived.Tracks.size(), 2u);
  EXPECT_EQ(store.GetListVariant("A", "o").first.Tracks.size(), 2u);
}

// The saved state and the revision are the document writer's text of their stored
// forms, byte for byte: the saved one without merged tracks or parents, the revision
// with its parents. A stored track whose media was found again under another name
// since is archived under that name.
TEST_F(ListsStorageTest, UpdateWritesTheStoredFormsText) {
  List parent = Make("P", "/rock/p.json");
  parent.Children[0] = "A";
  List l = Make("A", "/rock/a.json");
  l.Tracks.clear();
  l.LastEditor = "0.acc.g0-0.m0";
  l.Notes = "line\nnext \"quoted\" caf\xC3\xA9";
  for (int i = 0; i < 30; i++) {
    ListTrack t = StoredTrack("/cat/o/m" + std::to_string(i) + ".mp3", "Title \\ " + std::to_string(i));
    t.Uploader = "0.acc.g0-0.m0";
    t.InsertionDate = clock.Now() - std::chrono::hours(i % 3);
    t.InsertionZoneOffset = std::chrono::hours(i % 2);
    l.Tracks[i] = t;
  }
  Touch("stocks/catalogs/cat/o/m1.mp3");
  store.StoreList(parent);
  store.CommitList(l);
  ASSERT_FALSE(store.Load(false));
  const List before = store.GetListVariant("A", "o").first;
  ASSERT_EQ(before.Parents, LidS{"P"});
  Touch("stocks/catalogs/cat/o/m1.m4a");  // found first from now on

  List next = before;
  next.AllTracks.clear();
  next.Tracks.erase(5);
  next.Tracks[40] = StoredTrack("/cat/o/fresh.mp3", "Fresh");
  next.Name = "renamed";
  clock.Advance(std::chrono::seconds(7));
  ASSERT_FALSE(store.UpdateListsWithState(next, true, false));

  auto plainOf = [](const std::string& path) {
    auto [file, err] = DecryptFileToBytes(path, SharedDurableCoder);
    EXPECT_FALSE(err) << path << ": " << err.Text();
    return std::string(file.Plain);
  };
  List saved = store.GetListVariant("A", "o").first;
  saved.AllTracks.clear();
  saved.Parents.clear();
  EXPECT_EQ(plainOf(tmp / "stocks/lists/rock/a.json"), detail::JsonText(saved).first);
  EXPECT_EQ(saved.Name, "renamed");
  EXPECT_EQ(saved.Tracks.at(1).Access, "/cat/o/m1.m4a");

  List archived = before;
  archived.AllTracks.clear();
  archived.Tracks.at(1).Access = "/cat/o/m1.m4a";
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  const std::string revision = plainOf(tmp / ("stocks/lists/rock/h/" + std::to_string(nanos) + "-a.json"));
  EXPECT_EQ(revision, detail::JsonText(archived).first);
  EXPECT_NE(revision.find("\"parents\":[\"P\"]"), std::string::npos);
}

TEST_F(ListsStorageTest, RevisionNames) {
  const TimePoint at = TimePoint{} + std::chrono::nanoseconds(1700000000123456789);
  const std::string lists = tmp / "stocks/lists";
  struct Case {
    std::string access;
    std::string path;  // empty: refused
  };
  const Case cases[] = {
      {"/rock/2024/abc.json", lists + "/rock/h/1700000000123456789-abc.json"},
      {"/rock/abc.json", lists + "/rock/h/1700000000123456789-abc.json"},
      {"/rock/abc.json/", lists + "/rock/h/1700000000123456789-abc.json"},
      {"/a.json", ""},
      {"", ""},
      {"/../x/abc.json", ""},
  };
  for (const auto& c : cases) {
    List l = Make("abc", c.access);
    auto [path, err] = ListRevisionPath(l, at);
    if (c.path.empty()) {
      EXPECT_TRUE(err) << c.access << " gave " << path;
    } else {
      EXPECT_FALSE(err) << c.access << ": " << err.Text();
      EXPECT_EQ(path, c.path);
    }
  }
  EXPECT_EQ(store.Archive(Make("abc", "/a.json")).Text(), "invalid list Access:/a.json");
}

// An Access that arrives with a request can never make the store write or move a file
// outside the lists folder.
TEST_F(ListsStorageTest, AccessNeverLeavesTheListsFolder) {
  Touch("stocks/lists/rock/h/1-a.json");
  std::ofstream(tmp / "victim.json") << "keep";
  for (const char* access : {"/../../victim.json", "/rock/../../../victim.json", "/../victim.json",
                             "rock/a.json", "", "/rock/", "/rock/h", "/rock\\..\\..\\victim.json", "/"}) {
    List l = Make("V", access);
    EXPECT_TRUE(store.Save(l)) << access;
    EXPECT_TRUE(store.Delete(l, Sec{})) << access;
  }
  EXPECT_TRUE(fs::exists(tmp / "victim.json"));
  EXPECT_FALSE(fs::exists(tmp / "dustbin/victim.json"));
  EXPECT_FALSE(fs::exists(tmp / "stocks/victim.json"));
  EXPECT_FALSE(fs::exists(fs::path(tmp.Path()).parent_path() / "victim.json"));
  EXPECT_TRUE(fs::exists(tmp / "stocks/lists/rock/h/1-a.json"));  // no folder moved
  EXPECT_FALSE(fs::exists(tmp / "dustbin"));
}

// A load looks each media up once: the stored form of every list that names it comes
// from that one look-up.
TEST_F(ListsStorageTest, MediaMemoAnswersEachMediaOnce) {
  const std::string base = tmp / "stocks/catalogs/pop/o/abc";
  Touch("stocks/catalogs/pop/o/abc.mp3");
  {
    MediaMemo memo;
    EXPECT_EQ(FindMediaFile(base, ValidMediaExtensions).first, base + ".mp3");
    Touch("stocks/catalogs/pop/o/abc.m4a");
    EXPECT_EQ(FindMediaFile(base, ValidMediaExtensions).first, base + ".mp3");
    // Another list of extensions is not answered from the memo.
    EXPECT_EQ(FindMediaFile(base, {".m4a"}).first, base + ".m4a");
    List l = Make("A", "/rock/a.json");
    l.Tracks[0] = StoredTrack("/pop/n/abc.m4a");
    EXPECT_EQ(l.Originals().Tracks[0].Access, "/pop/o/abc.mp3");
  }
  EXPECT_EQ(FindMediaFile(base, ValidMediaExtensions).first, base + ".m4a");
}

TEST_F(ListsStorageTest, FilterAndSearch) {
  store.StoreList(Make("A", "/rock/a.json"));
  store.StoreList(Make("B", "/jazz/b.json"));
  EXPECT_EQ(store.ListsFilteredBy("").size(), 2u);
  auto jazz = store.ListsFilteredBy("jazz");
  ASSERT_EQ(jazz.size(), 1u);
  EXPECT_EQ(jazz[0].Lid, "B");
  EXPECT_EQ(store.ListsFilteredBy("*")[0].Lid, "B");  // sorted by folder
  EXPECT_EQ(store.SearchListsWithTrackIdContaining("A-"), LidS{"A"});
  store.PurgeVariants("A");
  store.RemoveList("A");
  EXPECT_FALSE(store.ListExists("A"));
}

// ---- media looked up many at once, as one look-up each would answer, on the plain and
// on the helper's file system

// One case: the entries made in the folder (a trailing "/" makes a folder, "->" a link),
// the base looked up there and the candidate expected ("" for none).
struct CandidateCase {
  std::vector<std::string> entries;
  std::string base;
  std::string expected;
};

const std::vector<CandidateCase> kCandidateCases = {
    {{"a.mp3"}, "a", "a.mp3"},
    {{"b.mp3", "b.m4a", "b.flac"}, "b", "b.m4a"},              // the first extension wins
    {{"c.aif", "c.aiff", "c.wav"}, "c", "c.wav"},
    {{"d.txt", "d", "d.MP3", "dd.mp3", "xd.mp3"}, "d", ""},     // none: other names only
    {{"e.m4a/", "e.mp3"}, "e", "e.m4a"},                       // a folder of that name counts
    {{"f.m4a -> f.target", "f.target", "f.mp3"}, "f", "f.m4a"},  // a link to a file counts
    {{"g.m4a -> missing", "g.mp3"}, "g", "g.mp3"},             // a dangling link does not
    {{"h.m4a -> h.m4a", "h.flac"}, "h", "h.flac"},             // nor a link to itself
    {{"i.old.wav", "i.wav"}, "i.old", "i.old.wav"},            // a dot in the base
    {{"j.m4a.mp3"}, "j", ""},
    {{"sub/", "k.mov -> sub"}, "k", "k.mov"},                   // a link to a folder counts
};

class CandidateFilesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SetRepositoryPaths(tmp.Path());
    if (GetParam()) SetFS(&HelperFS());
  }
  void TearDown() override {
    SetFS(nullptr);
    SetRepositoryPaths("");
  }

  // Makes an entry below the repository, through the file system in use.
  void Make(const std::string& folder, const std::string& entry) {
    ASSERT_FALSE(FS().MkdirAll(folder, 0755));
    if (auto arrow = entry.find(" -> "); arrow != std::string::npos) {
      const std::string target = entry.substr(arrow + 4);
      const std::string storedTarget(BaseName(FS().AdaptPath(folder + "/" + target)));
      ASSERT_EQ(::symlink(storedTarget.c_str(), FS().AdaptPath(folder + "/" + entry.substr(0, arrow)).c_str()), 0);
    } else if (entry.ends_with("/")) {
      ASSERT_FALSE(FS().MkdirAll(folder + "/" + entry.substr(0, entry.size() - 1), 0755));
    } else {
      ASSERT_FALSE(FS().WriteFile(folder + "/" + entry, "media", 0644));
    }
  }

  // Every base of the cases in one folder, with enough others beside them that the
  // folder is read rather than each name looked up.
  std::vector<std::string> MakeCases(const std::string& folder) {
    std::vector<std::string> bases;
    for (const auto& c : kCandidateCases) {
      for (const auto& entry : c.entries) Make(folder, entry);
      bases.push_back(folder + "/" + c.base);
    }
    for (int i = 0; i < 40; i++) {
      if (i % 2 == 0) Make(folder, "extra" + std::to_string(i) + ".flac");
      bases.push_back(folder + "/extra" + std::to_string(i));
    }
    return bases;
  }

  // The answers of one look-up per base.
  static std::vector<Result<std::string>> OneByOne(const std::vector<std::string>& bases) {
    std::vector<Result<std::string>> out;
    for (const auto& base : bases) out.push_back(CandidateFileExistence(base, ValidMediaExtensions));
    return out;
  }

  static void ExpectSame(const std::vector<Result<std::string>>& got, const std::vector<Result<std::string>>& want,
                         const std::vector<std::string>& bases) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].first, want[i].first) << bases[i];
      EXPECT_EQ(got[i].second.Text(), want[i].second.Text()) << bases[i];
    }
  }

  testing::TempDir tmp;
};

TEST_P(CandidateFilesTest, ManyBasesOfAFolderAnswerAsOneLookUpEach) {
  const std::string folder = tmp.Path() + "/stocks/catalogs/pop/o";
  std::vector<std::string> bases = MakeCases(folder);
  // A repeated base, a base of a folder with few bases, a missing folder, a folder
  // that is a file.
  bases.push_back(folder + "/a");
  Make(tmp.Path() + "/stocks/catalogs/jazz/o", "few.mp3");
  bases.push_back(tmp.Path() + "/stocks/catalogs/jazz/o/few");
  Make(tmp.Path() + "/stocks/catalogs/rock", "o");
  for (int i = 0; i < 10; i++) {
    bases.push_back(tmp.Path() + "/stocks/catalogs/missing/o/m" + std::to_string(i));
    bases.push_back(tmp.Path() + "/stocks/catalogs/rock/o/m" + std::to_string(i));
  }

  const auto got = CandidateFilesExistence(bases, ValidMediaExtensions);
  ExpectSame(got, OneByOne(bases), bases);
  for (size_t i = 0; i < kCandidateCases.size(); i++) {
    const auto& c = kCandidateCases[i];
    if (c.expected.empty()) {
      EXPECT_EQ(got[i].second.Text(), "basePath Not found " + bases[i]);
    } else {
      EXPECT_EQ(got[i].first, folder + "/" + c.expected) << c.base;
    }
  }
  EXPECT_EQ(got[kCandidateCases.size()].first, folder + "/extra0.flac");
  EXPECT_TRUE(got[kCandidateCases.size() + 1].second);
}

// A media appearing, or going, between two look-ups is seen by the second.
TEST_P(CandidateFilesTest, EachLookUpSeesTheFolderAsItIsThen) {
  const std::string folder = tmp.Path() + "/stocks/catalogs/pop/o";
  const std::vector<std::string> bases = MakeCases(folder);
  const size_t d = 3;  // the case without a candidate
  ASSERT_TRUE(CandidateFilesExistence(bases, ValidMediaExtensions)[d].second);
  Make(folder, "d.webm");
  EXPECT_EQ(CandidateFilesExistence(bases, ValidMediaExtensions)[d].first, folder + "/d.webm");
  Make(folder, "d.m4a");
  EXPECT_EQ(CandidateFilesExistence(bases, ValidMediaExtensions)[d].first, folder + "/d.m4a");
  ASSERT_FALSE(FS().Remove(folder + "/d.m4a"));
  ASSERT_FALSE(FS().Remove(folder + "/a.mp3"));
  const auto got = CandidateFilesExistence(bases, ValidMediaExtensions);
  EXPECT_EQ(got[d].first, folder + "/d.webm");
  EXPECT_TRUE(got[0].second);
  ExpectSame(got, OneByOne(bases), bases);
}

// Under a memo the media known already keep their first answer; the others are looked
// up and remembered.
TEST_P(CandidateFilesTest, AMemoAnswersWhatItKnowsAndLearnsTheRest) {
  const std::string folder = tmp.Path() + "/stocks/catalogs/pop/o";
  const std::vector<std::string> bases = MakeCases(folder);
  MediaMemo memo;
  EXPECT_EQ(FindMediaFile(folder + "/a", ValidMediaExtensions).first, folder + "/a.mp3");
  Make(folder, "a.m4a");
  const auto got = FindMediaFiles(bases, ValidMediaExtensions);
  EXPECT_EQ(got[0].first, folder + "/a.mp3");
  EXPECT_EQ(got[1].first, folder + "/b.m4a");
  Make(folder, "b.mp4");
  ASSERT_FALSE(FS().Remove(folder + "/b.m4a"));
  EXPECT_EQ(FindMediaFile(folder + "/b", ValidMediaExtensions).first, folder + "/b.m4a");
  EXPECT_EQ(FindMediaFiles({folder + "/b"}, {".mp4"})[0].first, folder + "/b.mp4");
}

// The stored form of a list of many tracks: each access points to the first media of
// its id as uploaded, streams and missing media keep theirs, and a repeated id takes
// the access of its first track.
TEST_P(CandidateFilesTest, OriginalsOfALargeList) {
  const std::string folder = tmp.Path() + "/stocks/catalogs/pop/o";
  MakeCases(folder);
  List list;
  list.Lid = "L";
  int64_t key = 0;
  auto add = [&](com::Tracks& tracks, const std::string& access) {
    ListTrack t;
    t.Access = access;
    tracks[key++] = t;
  };
  for (const auto& c : kCandidateCases) add(list.Tracks, "/pop/n/" + c.base + ".mp3");
  for (int i = 0; i < 40; i++) add(list.Tracks, "/pop/o/extra" + std::to_string(i) + ".mp3");
  add(list.Tracks, "/pop/n/radio.url");
  add(list.Tracks, "/jazz/n/b.mp3");  // the id of an earlier track
  add(list.AllTracks, "/pop/o/b.flac");
  add(list.AllTracks, "/pop/n/a.wav");

  const List o = list.Originals();
  key = 0;
  for (const auto& c : kCandidateCases) {
    const std::string expected = c.expected.empty() ? "/pop/o/" + c.base + ".mp3" : "/pop/o/" + c.expected;
    EXPECT_EQ(o.Tracks.at(key++).Access, expected) << c.base;
  }
  for (int i = 0; i < 40; i++)
    EXPECT_EQ(o.Tracks.at(key++).Access, "/pop/o/extra" + std::to_string(i) + (i % 2 == 0 ? ".flac" : ".mp3"));
  EXPECT_EQ(o.Tracks.at(key++).Access, "/pop/o/radio.url");  // a stream is not looked up
  EXPECT_EQ(o.Tracks.at(key++).Access, "/pop/o/b.m4a");
  EXPECT_EQ(o.AllTracks.at(key++).Access, "/pop/o/b.m4a");
  EXPECT_EQ(o.AllTracks.at(key++).Access, "/pop/o/a.mp3");
  // The list itself is left as it was.
  EXPECT_EQ(list.Tracks.at(0).Access, "/pop/n/a.mp3");
}

// A media whose folders name the catalogues folder again loses every mention of it,
// with the media looked up afresh and from a memo that knows them.
TEST_P(CandidateFilesTest, OriginalsDropEveryMentionOfTheCataloguesFolder) {
  const std::string catalogs = tmp.Path() + "/stocks/catalogs";
  ASSERT_FALSE(FS().MkdirAll(catalogs + "/pop/o" + catalogs, 0755));
  Make(catalogs + "/pop/o" + catalogs, "x.flac");
  Make(catalogs + "/pop/o", "y.mp3");
  List list;
  list.Tracks[0].Access = "/pop/n" + catalogs + "/x.mp3";
  list.Tracks[1].Access = "/pop/o/y.mp3";
  list.Tracks[2].Access = "/pop/n/z.mp3";  // missing
  for (int round = 0; round < 3; round++) {
    std::optional<MediaMemo> memo;
    if (round > 0) memo.emplace();
    for (int again = 0; again < (round == 2 ? 2 : 1); again++) {
      const List o = list.Originals();
      EXPECT_EQ(o.Tracks.at(0).Access, "/pop/o/x.flac") << round;
      EXPECT_EQ(o.Tracks.at(1).Access, "/pop/o/y.mp3") << round;
      EXPECT_EQ(o.Tracks.at(2).Access, "/pop/o/z.mp3") << round;
    }
  }
  EXPECT_EQ(list.Tracks.at(0).Access, "/pop/n" + catalogs + "/x.mp3");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CandidateFilesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Helper" : "Plain"; });

}  // namespace
}  // namespace zelvoh::com
