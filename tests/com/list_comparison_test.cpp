// Comparing lists by their own tracks, the closest stored lists, and reading back the
// revisions the store archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/lists/list_comparison.h"
#include "com/lists/list_history.h"
#include "com/lists/lists_storage.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a list whose tracks are keyed 0, 1, 2 and so on, since the size is read before the new
// entry goes in. An id given twice therefore makes two tracks. Apart from their position, tracks
// differ only in the path built from the id.
List WithTracks(const std::string& lid, const std::string& access, const std::vector<std::string>& ids) {
  List l;
  l.Lid = lid;
  l.Access = access;
  l.Name = "name of " + lid;
  for (const auto& id : ids) {
    ListTrack t;
    t.Access = "/cat/o/" + id + ".mp3";
    l.Tracks[static_cast<int64_t>(l.Tracks.size())] = t;
  }
  return l;
}

class ListsTest : public ::testing::Test {
 protected:
  // The repository paths and the shared coder are globals, so every test gets its own temporary
  // folder and a fresh random key. The store member is already constructed when this runs.
  void SetUp() override {
    SetRepositoryPaths(tmp.Path());
    SharedDurableCoder = NewRandomCoder().first;
  }
  void TearDown() override {
    // Puts the file system back to its default, because a test may have installed one that lives
    // only in its own body.
    SetFS(nullptr);
    SetRepositoryPaths("");
  }

  testing::TempDir tmp;
  // Time moves only when a test advances it, which keeps archive instants predictable. The clock
  // is declared before the store because members are built in that order and the store takes the
  // clock.
  ManualClock clock{TimePoint{} + 1700000000s};
  ListsStorage store{clock};
};

TEST(ListsDiff, CountsCommonPrivateAndExternalTracks) {
  struct Case {
    std::vector<std::string> a, b;
    // Distance is private plus external, as in 1 + 2 = 3 for the first case. Proximity is the
    // share of A's own tracks that are common, so it depends on which list is A, and an empty A
    // gives 0 instead of a division by zero.
    int64_t common, priv, external, distance, proximity;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {"b", "c", "d", "e"}, 2, 1, 2, 3, 66},  // 200/3 truncated
      {{}, {"a", "b"}, 0, 0, 2, 2, 0},                          // empty A
      {{"a", "a", "b"}, {"a"}, 2, 1, 0, 1, 66},                 // an id held twice counts twice
      {{"a", "b"}, {"a", "b"}, 2, 0, 0, 0, 100},
  };
  for (const auto& c : cases) {
    ListsDiff d = WithTracks("A", "/rock/a.json", c.a).Diff(WithTracks("B", "/pop/b.json", c.b));
    EXPECT_EQ(d.CommonTracks, c.common);
    EXPECT_EQ(d.PrivateTracks, c.priv);
    EXPECT_EQ(d.ExternalTracks, c.external);
    EXPECT_EQ(d.Distance, c.distance);
    EXPECT_EQ(d.ProximityPercentage, c.proximity);
  }
}

TEST(ListsDiff, JsonKeysAsPeersReadThem) {
  ListsDiff d = DiffLists(WithTracks("A", "/rock/a.json", {"a", "b", "c"}),
                          WithTracks("B", "/pop/b.json", {"b", "c", "d", "e"}));
  nlohmann::ordered_json j = d;
  // The mixed capitals of the keys are part of the format and must stay as they are. The catalog
  // is the folder of the list's path in capitals: "/rock/a.json" gives "ROCK".
  EXPECT_EQ(j.dump(),
            R"({"ListAName":"name of A","lidA":"A","ListACatalog":"ROCK","listBName":"name of B","lidB":"B",)"
            R"("ListBCatalog":"POP","commonTracks":2,"privateTracks":1,"externalTracks":2,"distance":3,)"
            R"("proximityPercentage":66})");
  EXPECT_EQ(nlohmann::ordered_json(j.get<ListsDiff>()), j);
}

TEST_F(ListsTest, SimilarListsKeepThoseAboveTheThresholdClosestFirst) {
  // A holds t0..t9; Bk holds its first k tracks: proximity 10 k.
  std::vector<std::string> ids;
  for (int i = 0; i < 10; i++) ids.push_back("t" + std::to_string(i));
  const List a = WithTracks("A", "/rock/a.json", ids);
  store.StoreList(a);
  for (int k : {0, 1, 2, 3, 4, 5, 6})
    store.StoreList(WithTracks("B" + std::to_string(k), "/rock/b.json", std::vector<std::string>(ids.begin(), ids.begin() + k)));

  auto proximities = [](const ListsDiffs& diffs) {
    std::vector<int64_t> out;
    for (const auto& d : diffs) out.push_back(d.ProximityPercentage);
    return out;
  };
  // B1 sits exactly on the threshold and is left out; A is not compared with itself.
  EXPECT_EQ(proximities(a.SimilarLists(10, 10, store)), (std::vector<int64_t>{60, 50, 40, 30, 20}));
  // The second argument caps the number of results, and the cut comes after ordering, so the
  // closest ones remain.
  EXPECT_EQ(proximities(a.SimilarLists(10, 2, store)), (std::vector<int64_t>{60, 50}));
  auto all = proximities(a.SimilarLists(10, 0, store));
  // Zero means no cap. The result is sorted here because this check is about which lists are
  // returned, not their order.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int64_t>{20, 30, 40, 50, 60}));
  EXPECT_EQ(a.SimilarLists(10, 2, store).front().LidB, "B6");

  // A second store holding only A, asked with threshold 0, so a comparison of A with itself would
  // show up as 100.
  ListsStorage alone{clock};
  alone.StoreList(a);
  EXPECT_TRUE(a.SimilarLists(0, 10, alone).empty());
}

TEST(ListsDiffs, ReverseSortIsANewSequenceClosestFirst) {
  ListsDiffs diffs(3);
  diffs[0].ProximityPercentage = 50;
  diffs[1].ProximityPercentage = 10;
  diffs[2].ProximityPercentage = 90;
  ListsDiffs reversed = diffs.ReverseSort();
  EXPECT_EQ(reversed[0].ProximityPercentage, 90);
  EXPECT_EQ(reversed[2].ProximityPercentage, 10);
  // The source keeps its order after ReverseSort, whereas Sort below works in place and ascending.
  EXPECT_EQ(diffs[0].ProximityPercentage, 50);
  diffs.Sort();
  EXPECT_EQ(diffs[0].ProximityPercentage, 10);
}

// ---- revisions

class HistoryTest : public ListsTest {
 protected:
  // A sealed revision file named as given in the folder's "h".
  void Revision(const std::string& name, const List& list, const std::string& folder = "rock") {
    // Sealed with the coder that SetUp installed, so History can open it. A failed assertion here
    // ends only this helper, not the calling test.
    ASSERT_FALSE(SaveToCipheredJsonFileAndCreateFileTree(list, ListsFolder() + "/" + folder + "/h/" + name,
                                                         SharedDurableCoder));
  }
  static std::vector<std::string> Names(const ArchivedLists& history) {
    std::vector<std::string> out;
    for (const auto& revision : history) out.push_back(std::string(BaseName(revision.AbsolutePath)));
    return out;
  }
};

TEST_F(HistoryTest, NewestFirstUpToTheDepth) {
  const List l1 = WithTracks("L1", "/rock/L1.json", {"a"});
  // The files are written out of order, so the expected order can only come from the numbers in
  // their names.
  Revision("300-L1.json", WithTracks("L1", "/rock/L1.json", {"a", "b", "c"}));
  Revision("100-L1.json", WithTracks("L1", "/rock/L1.json", {"a"}));
  Revision("200-L2.json", WithTracks("L2", "/rock/L2.json", {"z"}));
  Revision("L1.json", l1);  // no "-": not a revision, no log line

  testing::LogCapture logs;
  EXPECT_EQ(Names(l1.History(1)), (std::vector<std::string>{"300-L1.json"}));
  // Zero and negative depths both mean no limit. The revision of L2 in the same folder is passed
  // over.
  EXPECT_EQ(Names(l1.History(0)), (std::vector<std::string>{"300-L1.json", "100-L1.json"}));
  EXPECT_EQ(Names(l1.History(-1)).size(), 2u);
  EXPECT_TRUE(logs.Lines().empty());

  ArchivedLists history = l1.History(1);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].AbsolutePath, tmp.Path() + "/stocks/lists/rock/h/300-L1.json");
  // Three tracks show that the content comes from the archived file, since l1 itself has only one.
  EXPECT_EQ(history[0].List.Tracks.size(), 3u);
  // The number in front of the dash is the archive time in nanoseconds since the epoch.
  EXPECT_EQ(history[0].Time.Instant, TimePoint{} + 300ns);
  EXPECT_EQ(history[0].Time.Offset, 1h);  // Paris in winter
  nlohmann::ordered_json j = history[0];
  // The instant is written in local time with its offset, and trailing zeros of the fraction are
  // dropped.
  EXPECT_EQ(j["time"], "1970-01-01T01:00:00.0000003+01:00");
  EXPECT_EQ(j.get<ArchivedList>().Time.Offset, 1h);
}

TEST_F(HistoryTest, FaultyEntriesAreLoggedAndOnlyExistingFilesCount) {
  const List l1 = WithTracks("L1", "/rock/L1.json", {"a"});
  Revision("x-L1.json", l1);     // unreadable number
  Revision("0400-L1.json", l1);  // read as 400, but "400-L1.json" does not exist
  Revision("300-L1.json", l1);
  Revision("100-L1.json", l1);
  // The temporary stream closes at the end of the statement, so the text is on disk before History
  // reads it.
  std::ofstream(ListsFolder() + "/rock/h/250-L1.json") << "not sealed";

  testing::LogCapture logs;
  // 400 is missing and does not count; 300 counts; 250 fails to open and counts.
  EXPECT_EQ(Names(l1.History(2)), (std::vector<std::string>{"300-L1.json"}));
  const auto& lines = logs.Lines();
  // Matches only the start of a line, because the rest can hold error text that the test does not
  // pin.
  auto has = [&](const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("[List.History] ParseInt error "));
  // The path is rebuilt from the parsed number, which is how "0400" turns into a lookup of 400.
  EXPECT_TRUE(has("[List.History] revision not found: " + ListsFolder() + "/rock/h/400-L1.json"));
  EXPECT_TRUE(has("[List.History] LoadFromCipheredJsonFile error "));
  // Without a limit the faulty entries no longer use up the depth, and 100 appears as well.
  EXPECT_EQ(Names(l1.History(0)), (std::vector<std::string>{"300-L1.json", "100-L1.json"}));
}

TEST_F(HistoryTest, IdsWithDotsAndDashesFindTheirOwnRevisionsOnly) {
  // Revisions written by the store itself at three instants, for lists whose ids hold
  // "." and "-" beside one whose id is a prefix of theirs.
  const List dotted = WithTracks("my.list-2", "/rock/my.list-2.json", {"a"});
  const List dashed = WithTracks("a-b", "/rock/a-b.json", {"a"});
  const List prefix = WithTracks("my", "/rock/my.json", {"a"});
  for (const List* l : {&dotted, &dashed, &prefix})
    for (int i = 0; i < 3; i++) {
      // Advancing before each call gives every revision its own instant, and so its own place in
      // the order.
      clock.Advance(1s);
      ASSERT_FALSE(store.Archive(*l));
    }
  testing::LogCapture logs;
  for (const List* l : {&dotted, &dashed, &prefix}) {
    for (int depth : {1, 2, 3, 0}) {
      ArchivedLists history = l->History(depth);
      ASSERT_EQ(history.size(), depth == 0 ? 3u : static_cast<size_t>(depth)) << l->Lid << " " << depth;
      // All nine revisions share one folder, so a loose match on "my" would also pick up those of
      // "my.list-2".
      for (const auto& revision : history) EXPECT_EQ(revision.List.Lid, l->Lid);
      // Less is called with its arguments swapped, so this checks for newest first.
      EXPECT_TRUE(std::is_sorted(history.begin(), history.end(),
                                 [](const auto& a, const auto& b) { return ArchivedLists::Less(b, a); }));
    }
  }
  // Revisions of other lists are skipped silently, not reported as faults.
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(HistoryTest, ThroughTheHelperFileSystem) {
  HelperFileSystem helper(tmp.Path());
  // From here both Archive and History go through the helper; TearDown clears the global pointer
  // again.
  SetFS(&helper);
  const List l1 = WithTracks("L1", "/rock/L1.json", {"a"});
  ASSERT_FALSE(store.Archive(l1));
  clock.Advance(1s);
  ASSERT_FALSE(store.Archive(l1));
  EXPECT_FALSE(fs::exists(tmp / "stocks/lists/rock/h"));  // stored under scrambled names
  // History finds both revisions although the plain folder does not exist on disk.
  EXPECT_EQ(l1.History(0).size(), 2u);
}

// Having nothing to show is an ordinary result: each case gives an empty history.
TEST_F(HistoryTest, NoHistoryWithoutAFolderOrRevisions) {
  EXPECT_TRUE(WithTracks("L1", "/L1.json", {}).History(0).empty());  // directly in the lists folder
  EXPECT_TRUE(WithTracks("L1", "/rock/L1.json", {}).History(0).empty());  // no "h" folder
  EXPECT_TRUE(WithTracks("L1", "/../L1.json", {}).History(0).empty());
}

}  // namespace
}  // namespace zelvoh::com
