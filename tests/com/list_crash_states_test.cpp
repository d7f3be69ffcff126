// The lists store over the disk states a crash or a refused move leaves: two files of one
// list (the older one dropped by the start, or left by it on a disk it cannot write), a
// move undone while another change of the list waits behind it, and a deletion that finds
// no room for the list's revisions. What the store answered is what the next start loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/lists/lists_storage.h"
#include "com/lists/transactions_storage.h"
#include "support/small_disk.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

class ListCrashStates : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRepositoryPaths(tmp.Path());
    SharedDurableCoder = NewRandomCoder().first;
    DurableCoder = NewRandomCoder().first;  // the journal's
  }
  void TearDown() override {
    SetFS(nullptr);
    SetRepositoryPaths("");
  }

  // The list "L" in the zone, named, its one track titled.
  static List StateOf(const std::string& zone, const std::string& name, const std::string& title = "Alpha") {
    List l;
    l.Lid = "L";
    l.Access = "/" + zone + "/o/L.json";
    l.Name = name;
    ListTrack track;
    track.Access = "/cat/o/alpha.mp3";
    track.Line1 = title;
    l.Tracks[0] = track;
    return l;
  }
  bool FileIn(const std::string& zone) const { return fs::exists(tmp / ("stocks/lists/" + zone + "/o/L.json")); }
  bool BinnedFrom(const std::string& zone) const {
    return fs::exists(tmp / ("dustbin/stocks/lists/" + zone + "/o/L.json"));
  }
  // What a start loads of the list: its name, or "" when it loads none.
  static std::string NextStartLoads(std::vector<std::string>* logged = nullptr) {
    testing::LogCapture logs;
    ListsStorage next;
    EXPECT_FALSE(next.Load(false));
    if (logged) *logged = logs.Lines();
    auto [list, err] = next.GetListVariant("L", "o");
    return err ? "" : list.Name;
  }

  // The journal's latest deletion of the list "L".
  static Transaction LastDeletionJournalled() {
    for (const auto& t : SharedTransactionStorage().TransactionsList())
      if (t.ObjectUID == "L" && t.Nature == "DidMoveListToDustbin") return t;
    return Transaction{};
  }

  testing::TempDir tmp;
  ManualClock clock{TimePoint{} + std::chrono::seconds(1700000000)};
  ListsStorage store{clock};
};

bool LoggedLineWith(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// A move killed between writing its new file and dropping the former leaves both. The
// start keeps the one with the latest change, whichever sorts first, and sends the other
// to the dustbin: the answered moves that follow are what every later start loads.
TEST_F(ListCrashStates, TwoFilesOfOneListLeaveTheLatestForEveryLaterStart) {
  struct Row {
    const char* name;
    const char* older;
    const char* newer;
  };
  for (const Row& row : {Row{"the older sorting first", "dz", "z1"}, Row{"the newer sorting first", "z1", "dz"}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(tmp / "stocks");
    fs::remove_all(tmp / "dustbin");
    ListsStorage started{clock};
    // Written as the moves write them: the older state, then the newer one a second later.
    List older = StateOf(row.older, "N0");
    older.LastChange = clock.Now();
    List newer = StateOf(row.newer, "N1");
    newer.LastChange = clock.Now() + std::chrono::seconds(1);
    ASSERT_FALSE(started.Save(older));
    ASSERT_FALSE(started.Save(newer));
    clock.Advance(std::chrono::seconds(5));

    testing::LogCapture logs;
    ASSERT_FALSE(started.Load(false));
    EXPECT_EQ(started.GetListVariant("L", "o").first.Name, "N1");
    EXPECT_FALSE(FileIn(row.older));
    EXPECT_TRUE(BinnedFrom(row.older));
    EXPECT_TRUE(LoggedLineWith(logs.Lines(), "Skipping duplicated list: L paths:[" + tmp.Path() + "/stocks/lists/" +
                                                 row.older + "/o/L.json, /" + row.newer + "/o/L.json]"));

    // Two answered moves; the last is what the next start loads, from its one file.
    for (const char* zone : {"z2", "z3"}) {
      clock.Advance(std::chrono::seconds(1));
      ASSERT_FALSE(started.UpdateListsWithState(StateOf(zone, std::string("N") + zone[1]), false, false));
    }
    std::vector<std::string> logged;
    EXPECT_EQ(NextStartLoads(&logged), "N3");
    EXPECT_FALSE(LoggedLineWith(logged, "Skipping duplicated list"));
    for (const char* zone : {row.older, row.newer, "z2"}) EXPECT_FALSE(FileIn(zone)) << zone;
    EXPECT_TRUE(FileIn("z3"));
  }
}

// Refuses to move or remove the files whose path holds `mark` (an unwritable folder) while
// blocked; the first refused move runs `meanwhile` first, as another request would.
class BlockedFolder final : public FileSystem {
 public:
  std::string mark;
  std::function<void()> meanwhile;
  std::atomic<bool> blocked{true};
  // Lifted once the first removal has been refused.
  bool once = false;

  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    if (holds(from)) {
      if (!met_.exchange(true) && meanwhile) meanwhile();
      return Error("rename " + from + ": permission denied");
    }
    return FileSystem::RenameNoReplace(from, to);
  }
  Error Remove(const std::string& name) override {
    if (holds(name)) {
      if (once) blocked = false;
      return Error("remove " + name + ": permission denied");
    }
    return FileSystem::Remove(name);
  }

 private:
  bool holds(const std::string& path) const { return blocked && path.find(mark) != std::string::npos; }
  std::atomic<bool> met_{false};
};

// A move whose former file can neither go to the dustbin nor be removed is undone. A
// change of the list made on the moved state meanwhile waits for the move's turn and is
// then made again on what the list's file holds: nothing of the refused move takes effect
// through it, whether the former folder is writable again or not. A deletion finds the
// list's file where it stands. Each answer is what memory and the next start hold.
TEST_F(ListCrashStates, AChangeQueuedBehindAnUndoneMoveIsMadeOnWhatTheFileHolds) {
  enum class Queued { Edit, WholeState, Deletion };
  struct Row {
    const char* name;
    Queued queued;
    bool stillBlocked;   // the former folder stays unwritable for the queued change
    bool answered;       // the queued change succeeds
    const char* served;  // the name served afterwards, and loaded by the next start ("": none)
    const char* zone;    // where the list's one file is afterwards ("": nowhere)
    const char* first;   // the title of its first track
    const char* second;  // the title of its second track ("": it has none)
  };
  const Row rows[] = {
      {"an edit, the folder still unwritable", Queued::Edit, true, true, "N0", "za", "Edited", ""},
      {"an edit, the folder writable again", Queued::Edit, false, true, "N0", "za", "Edited", ""},
      {"a whole state, the folder writable again", Queued::WholeState, false, true, "N2", "za", "Alpha", "Given"},
      {"a deletion, the folder still unwritable", Queued::Deletion, true, false, "N0", "za", "Alpha", ""},
      {"a deletion, the folder writable again", Queued::Deletion, false, true, "", "", "", ""},
  };
  // The refused move adds a second track, titled: its title must not reach the list.
  List move = StateOf("zb", "N1");
  ListTrack beta;
  beta.Access = "/cat/o/beta.mp3";
  beta.Line1 = "Moved";
  move.Tracks[1] = beta;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(tmp / "stocks");
    fs::remove_all(tmp / "dustbin");
    ListsStorage lists{clock};
    ASSERT_FALSE(lists.Save(StateOf("za", "N0")));
    ASSERT_FALSE(lists.Load(false));

    BlockedFolder folder;
    folder.mark = "/stocks/lists/za/";
    folder.once = !row.stillBlocked;
    Error queuedErr;
    std::thread queued;
    // Once the move has written its new file and meets the former one, the queued change
    // is made on the moved state in memory, and waits for the move's turn to write.
    folder.meanwhile = [&] {
      queued = std::thread([&] {
        switch (row.queued) {
          case Queued::Deletion:
            queuedErr = lists.Delete(lists.GetListVariant("L", "o").first, Sec{});
            break;
          case Queued::Edit:
            queuedErr = lists.UpdateList(
                "L",
                [](const List& stored, bool) -> Result<List> {
                  List next = stored;
                  next.Tracks.at(0).Line1 = "Edited";
                  return {next, Error()};
                },
                false, true);
            break;
          case Queued::WholeState: {
            // Given whole, in the former zone, with the second track titled otherwise: the
            // stored titles of the tracks the list holds are kept.
            List given = StateOf("za", "N2", "Other");
            given.Tracks[1] = beta;
            given.Tracks.at(1).Line1 = "Given";
            queuedErr = lists.UpdateListsWithState(given, false, false);
            break;
          }
        }
      });
      auto madeInMemory = [&] {
        auto [list, err] = lists.GetListVariant("L", "o");
        switch (row.queued) {
          case Queued::Deletion: return bool(err);
          case Queued::Edit: return !err && list.Tracks.at(0).Line1 == "Edited";
          case Queued::WholeState: return !err && list.Name == "N2";
        }
        return false;
      };
      while (!madeInMemory()) std::this_thread::yield();
    };
    SetFS(&folder);
    clock.Advance(std::chrono::seconds(1));
    const Error moveErr = lists.UpdateListsWithState(move, false, false);
    queued.join();
    SetFS(nullptr);

    EXPECT_TRUE(moveErr);
    EXPECT_EQ(!queuedErr, row.answered) << queuedErr.Text();
    auto check = [&](ListsStorage& store) {
      auto [served, err] = store.GetListVariant("L", "o");
      EXPECT_EQ(err ? "" : served.Name, row.served);
      if (err) return;
      EXPECT_EQ(served.Access, "/" + std::string(row.zone) + "/o/L.json");
      EXPECT_EQ(served.Tracks.at(0).Line1, row.first);
      EXPECT_EQ(served.Tracks.count(1) ? served.Tracks.at(1).Line1 : "", row.second);
    };
    check(lists);
    {
      SCOPED_TRACE("the next start");
      ListsStorage next;
      EXPECT_FALSE(next.Load(false));
      check(next);
    }
    EXPECT_EQ(FileIn("za"), std::string(row.zone) == "za");
    EXPECT_EQ(FileIn("zb"), false);
    if (row.queued == Queued::Deletion) {
      // The journal says whether the deletion was done or refused, naming the file from
      // the repository's root.
      const Transaction last = LastDeletionJournalled();
      EXPECT_EQ(last.Nature, "DidMoveListToDustbin");
      const std::string refusal = last.GetDetailString("deletion.refused");
      EXPECT_EQ(refusal.empty(), row.answered) << refusal;
      if (!row.answered) {
        EXPECT_NE(refusal.find(" /stocks/lists/za/o/L.json"), std::string::npos) << refusal;
        EXPECT_EQ(refusal.find(tmp.Path()), std::string::npos) << refusal;
      }
    }
  }
}

// A start that meets two files of one list and cannot drop the older one (a read-only
// disk) serves the latest and remembers the other: the list's next write drops it, and a
// deletion drops it first or is refused while it stays, so that no later start serves the
// list again from it.
TEST_F(ListCrashStates, AnOlderFileAStartCouldNotDropGoesWithTheNextWriteOrDeletion) {
  enum class Next { Write, Deletion };
  struct Row {
    const char* name;
    Next next;
    bool stillBlocked;   // the older file's folder stays unwritable for it
    bool answered;       // the write or the deletion succeeds
    const char* loaded;  // what the start after it loads ("": no list)
    bool olderStays;     // the older file is still in the lists folder afterwards
  };
  const Row rows[] = {
      {"a write", Next::Write, false, true, "N2", false},
      {"a write, the older file still stuck", Next::Write, true, true, "N2", true},
      {"a deletion", Next::Deletion, false, true, "", false},
      {"a deletion, the older file still stuck", Next::Deletion, true, false, "N1", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(tmp / "stocks");
    fs::remove_all(tmp / "dustbin");
    // What a move killed between its two steps leaves: its new file and the former one.
    {
      ListsStorage killed{clock};
      List older = StateOf("za", "N0");
      older.LastChange = clock.Now();
      List newer = StateOf("zb", "N1");
      newer.LastChange = clock.Now() + std::chrono::seconds(1);
      ASSERT_FALSE(killed.Save(older));
      ASSERT_FALSE(killed.Save(newer));
    }
    clock.Advance(std::chrono::seconds(5));

    BlockedFolder readOnly;
    readOnly.mark = "/stocks/lists/za/";
    SetFS(&readOnly);
    ListsStorage started{clock};
    std::vector<std::string> logged;
    {
      testing::LogCapture logs;
      ASSERT_FALSE(started.Load(false));
      logged = logs.Lines();
    }
    EXPECT_TRUE(LoggedLineWith(logged, "The older file of the list L stays: "));
    EXPECT_EQ(started.GetListVariant("L", "o").first.Name, "N1");
    ASSERT_TRUE(FileIn("za"));
    readOnly.blocked = row.stillBlocked;

    clock.Advance(std::chrono::seconds(1));
    Error err;
    if (row.next == Next::Write) {
      err = started.UpdateListsWithState(StateOf("zb", "N2"), false, false);
    } else {
      err = started.Delete(started.GetListVariant("L", "o").first, Sec{});
    }
    EXPECT_EQ(!err, row.answered) << err.Text();
    if (err) {
      // The refusal says which file stays; the list stays, as the start served it.
      EXPECT_NE(err.Text().find("/za/o/L.json"), std::string::npos) << err.Text();
      EXPECT_NE(err.Text().find("nothing changed"), std::string::npos) << err.Text();
      EXPECT_EQ(started.GetListVariant("L", "o").first.Name, "N1");
      const Transaction last = LastDeletionJournalled();
      const std::string refusal = last.GetDetailString("deletion.refused");
      EXPECT_NE(refusal.find("/stocks/lists/za/o/L.json"), std::string::npos) << refusal;
      EXPECT_EQ(refusal.find(tmp.Path()), std::string::npos) << refusal;
    }
    EXPECT_EQ(FileIn("za"), row.olderStays);
    // Killed now, and started again with the disk writable.
    SetFS(nullptr);
    EXPECT_EQ(NextStartLoads(), row.loaded);
    EXPECT_EQ(FileIn("zb"), std::string(row.loaded) != "");
    EXPECT_FALSE(FileIn("za"));
  }
}

// A deletion on a disk with no inode left for the revisions' dustbin folder moves the
// list file (its dustbin folder is there already) and leaves the revisions where they are,
// with the folder that holds them.
TEST_F(ListCrashStates, ADeletionLeavesTheRevisionsItCouldNotMove) {
  testing::SmallDisk disk(tmp / "disk", 8ull << 20);
  if (!disk.Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << disk.WhyNot();
  SetRepositoryPaths(tmp / "disk");
  ListsStorage lists{clock};
  ASSERT_FALSE(lists.Save(StateOf("rock", "N0")));
  ASSERT_FALSE(lists.Load(false));
  for (const char* name : {"N1", "N2"}) {
    clock.Advance(std::chrono::seconds(1));
    ASSERT_FALSE(lists.UpdateListsWithState(StateOf("rock", name), false, false));
  }
  auto revisionsIn = [&](const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(tmp / "disk") / folder, ec))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto history = revisionsIn("stocks/lists/rock/h");
  ASSERT_EQ(history.size(), 2u);
  fs::create_directories(tmp / "disk/dustbin/stocks/lists/rock/o");
  ASSERT_TRUE(disk.UseUpInodes());

  EXPECT_FALSE(lists.Delete(lists.GetListVariant("L", "o").first, Sec{}));
  EXPECT_FALSE(lists.Contains("L"));
  EXPECT_TRUE(fs::exists(tmp / "disk/dustbin/stocks/lists/rock/o/L.json"));
  EXPECT_EQ(revisionsIn("stocks/lists/rock/h"), history);
  ASSERT_TRUE(disk.GiveBackInodes());
  // The next deletion of the folder's last list takes them, and the emptied folder goes.
  ASSERT_FALSE(lists.UpdateListsWithState(StateOf("rock", "N3"), false, false));
  EXPECT_FALSE(lists.Delete(lists.GetListVariant("L", "o").first, Sec{}));
  EXPECT_EQ(revisionsIn("dustbin/stocks/lists/rock/h").size(), 2u);
  EXPECT_FALSE(fs::exists(tmp / "disk/stocks/lists/rock"));
}

}  // namespace
}  // namespace zelvoh::com
