// A list's own and merged views and its stored documents, byte for byte; tracks shared
// between copies; updates of one list from several writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/lists/lists_storage.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

ListTrack ViewsTrack(const std::string& access, const std::string& title) {
  ListTrack t;
  t.Access = access;
  t.Line1 = title;
  t.Line2 = "Artist of " + title;
  t.Lid = "L";
  t.Uploader = "g1-m1";
  t.InsertionDate = TimePoint{} + std::chrono::seconds(1600000000);
  return t;
}

// The views as text: each position, its access, title and nested flag.
std::string ViewsText(const Tracks& tracks) {
  std::string out;
  for (const auto& [i, t] : tracks)
    out += std::to_string(i) + ":" + t.Access + ":" + t.Line1 + (t.Nested ? ":nested" : "") + " ";
  return out;
}

class ListsViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRepositoryPaths(tmp.Path());
    SharedDurableCoder = NewRandomCoder().first;
  }
  void TearDown() override { SetRepositoryPaths(""); }

  void Touch(const std::string& relative) {
    fs::create_directories(fs::path(tmp / relative).parent_path());
    std::ofstream(tmp / relative) << "media...";
  }
  std::string Plain(const std::string& path) {
    auto [file, err] = DecryptFileToBytes(path, SharedDurableCoder);
    EXPECT_FALSE(err) << path;
    return std::string(file.Plain.begin(), file.Plain.end());
  }

  // P holds its own tracks and the children A and B (which share a track with P);
  // A holds a repeated id and keys with a hole; B is plain.
  void WriteRepository() {
    Touch("stocks/catalogs/pop/o/a1.mp3");
    Touch("stocks/catalogs/pop/n/a1.m4a");
    Touch("stocks/catalogs/pop/o/b1.mp3");
    List a;
    a.Lid = "A";
    a.Name = "List A";
    a.Tracks[0] = ViewsTrack("/pop/o/a1.mp3", "a1");
    a.Tracks[1] = ViewsTrack("/pop/o/a2.mp3", "a2");
    a.Tracks[3] = ViewsTrack("/pop/o/a1.mp3", "a1 again");
    List b;
    b.Lid = "B";
    b.Name = "List B";
    b.Tracks[0] = ViewsTrack("/pop/o/b1.mp3", "b1");
    b.Tracks[1] = ViewsTrack("/pop/o/shared.mp3", "shared in B");
    b.Tracks[2] = ViewsTrack("http://radio.example/stream", "stream");
    List p;
    p.Lid = "P";
    p.Name = "List P";
    p.Tracks[0] = ViewsTrack("/pop/o/p1.mp3", "p1");
    p.Tracks[1] = ViewsTrack("/pop/n/shared.mp3", "shared in P");
    p.Children[0] = "A";
    p.Children[1] = "B";
    p.AllTracksLimit = 6;
    p.Notes = "notes";
    for (auto [list, access] : {std::pair{&a, "/rock/x/A.json"}, {&b, "/rock/B.json"}, {&p, "/jazz/P.json"}})
      ASSERT_FALSE(
          SaveToCipheredJsonFileAndCreateFileTree(*list, tmp / ("stocks/lists" + std::string(access)), SharedDurableCoder));
  }

  testing::TempDir tmp;
  ManualClock clock{TimePoint{} + std::chrono::seconds(1700000000)};
  ListsStorage store{clock};
};

TEST_F(ListsViewsTest, OwnAndMergedViewsInEachVariant) {
  WriteRepository();
  ASSERT_FALSE(store.Load(false));
  struct Case {
    const char* lid;
    const char* variant;
    const char* own;
    const char* merged;
  } cases[] = {
      {"A", "o", "0:/pop/o/a1.mp3:a1 1:/pop/o/a2.mp3:a2 3:/pop/o/a1.mp3:a1 again ",
       "0:/pop/o/a1.mp3:a1 1:/pop/o/a2.mp3:a2 "},
      {"A", "n", "0:/pop/n/a1.m4a:a1 1:/pop/n/a2.na:a2 3:/pop/n/a1.m4a:a1 again ",
       "0:/pop/n/a1.m4a:a1 1:/pop/n/a2.na:a2 "},
      {"B", "o", "0:/pop/o/b1.mp3:b1 1:/pop/o/shared.mp3:shared in B 2:http://radio.example/stream:stream ",
       "0:/pop/o/b1.mp3:b1 1:/pop/o/shared.mp3:shared in B 2:http://radio.example/stream:stream "},
      {"P", "o", "0:/pop/o/p1.mp3:p1 1:/pop/o/shared.mp3:shared in P ",
       "0:/pop/o/p1.mp3:p1 1:/pop/o/a1.mp3:a1:nested 2:/pop/o/b1.mp3:b1:nested 3:/pop/o/shared.mp3:shared in P "
       "4:/pop/o/a2.mp3:a2:nested 5:http://radio.example/stream:stream:nested "},
      {"P", "n", "0:/pop/n/p1.na:p1 1:/pop/n/shared.na:shared in P ",
       "0:/pop/n/p1.na:p1 1:/pop/n/a1.m4a:a1 2:/pop/n/b1.na:b1 3:/pop/n/shared.na:shared in P 4:/pop/n/a2.na:a2 "
       "5:http://radio.example/stream:stream "},
  };
  for (const auto& c : cases) {
    auto [list, err] = store.GetListVariant(c.lid, c.variant);
    ASSERT_FALSE(err) << c.lid;
    EXPECT_EQ(ViewsText(list.Tracks), c.own) << c.lid << " " << c.variant;
    EXPECT_EQ(ViewsText(list.AllTracks), c.merged) << c.lid << " " << c.variant;
  }
  EXPECT_EQ(store.GetListVariant("A", "o").first.Parents, LidS{"P"});
}

TEST_F(ListsViewsTest, StoredDocumentsByteForByte) {
  WriteRepository();
  ASSERT_FALSE(store.Load(false));
  List a = store.GetListVariant("A", "o").first;
  ASSERT_FALSE(store.Save(a));
  ASSERT_FALSE(store.Archive(a));
  const std::string track =
      R"("access":"/pop/o/a1.mp3","line1":"a1","line2":"Artist of a1","range":{"startTs":0,"endTs":-1},)"
      R"("lid":"L","uploader":"g1-m1","intensity":0,"explicit":false,"unmanaged":false,)"
      R"("insertionDate":"2020-09-13T12:26:40Z","nested":false)";
  const std::string tracks = R"({"0":{)" + track + R"(},"1":{)" +
                             R"("access":"/pop/o/a2.mp3","line1":"a2","line2":"Artist of a2","range":{"startTs":0,"endTs":-1},)"
                             R"("lid":"L","uploader":"g1-m1","intensity":0,"explicit":false,"unmanaged":false,)"
                             R"("insertionDate":"2020-09-13T12:26:40Z","nested":false},"3":{)" +
                             R"("access":"/pop/o/a1.mp3","line1":"a1 again","line2":"Artist of a1 again","range":{"startTs":0,"endTs":-1},)"
                             R"("lid":"L","uploader":"g1-m1","intensity":0,"explicit":false,"unmanaged":false,)"
                             R"("insertionDate":"2020-09-13T12:26:40Z","nested":false}})";
  const std::string head = R"({"lid":"A","access":"/rock/x/A.json","name":"List A","tracks":)" + tracks +
                           R"(,"_":{},"allTracksLimit":0,"lastChange":"0001-01-01T00:00:00Z")";
  EXPECT_EQ(Plain(tmp / "stocks/lists/rock/x/A.json"), head + R"(,"notes":""})");
  EXPECT_EQ(Plain(tmp / "stocks/lists/rock/h/1700000000000000000-A.json"), head + R"(,"parents":["P"],"notes":""})");
}

TEST_F(ListsViewsTest, CopiesShareTracksUntilOneChanges) {
  Tracks own;
  own[0] = ViewsTrack("/pop/o/x.mp3", "x");
  own[1] = ViewsTrack("/pop/o/y.mp3", "y");
  Tracks copy = own;
  EXPECT_TRUE(copy.SharesWith(own));
  const ListTrack& before = std::as_const(own).at(0);
  copy[0].Line1 = "changed";
  copy.erase(1);
  EXPECT_FALSE(copy.SharesWith(own));
  EXPECT_EQ(before.Line1, "x");  // the original's records are untouched, still in place
  EXPECT_EQ(ViewsText(own), "0:/pop/o/x.mp3:x 1:/pop/o/y.mp3:y ");
  EXPECT_EQ(ViewsText(copy), "0:/pop/o/x.mp3:changed ");
  EXPECT_EQ(Tracks(), Tracks{});
  EXPECT_NE(own, copy);

  // Alone, with positions from 0 and each id once, a list's tracks are their own merge.
  TracksMap alone;
  EXPECT_TRUE(own.MergeWith(alone, 0).SharesWith(own));
  TracksMap cut;
  EXPECT_EQ(own.MergeWith(cut, 1).size(), 1u);
  Tracks repeated = own;
  repeated[2] = ViewsTrack("/pop/n/x.m4a", "x again");
  TracksMap none;
  Tracks merged = repeated.MergeWith(none, 0);
  EXPECT_FALSE(merged.SharesWith(repeated));
  EXPECT_EQ(ViewsText(merged), "0:/pop/o/x.mp3:x 1:/pop/o/y.mp3:y ");

  // A list handed out by the store and changed by its holder leaves the store's alone.
  WriteRepository();
  ASSERT_FALSE(store.Load(false));
  List p = store.GetListVariant("P", "o").first;
  p.Tracks[0].Line1 = "local change";
  p.AllTracks.clear();
  auto stored = store.GetListVariant("P", "o").first;
  EXPECT_EQ(stored.Tracks.at(0).Line1, "p1");
  EXPECT_EQ(stored.AllTracks.size(), 6u);
}

TEST_F(ListsViewsTest, MergedViewsAndVariantsHoldTheRecordsOfTheirSources) {
  WriteRepository();
  // Q shares the child A with P: both merged views hold A's nested records, once.
  List q;
  q.Lid = "Q";
  q.Name = "List Q";
  q.Tracks[0] = ViewsTrack("/pop/o/q1.mp3", "q1");
  q.Children[0] = "A";
  ASSERT_FALSE(SaveToCipheredJsonFileAndCreateFileTree(q, tmp / "stocks/lists/jazz/Q.json", SharedDurableCoder));
  ASSERT_FALSE(store.Load(false));
  const List a = store.GetListVariant("A", "o").first;
  const List p = store.GetListVariant("P", "o").first;
  const List qs = store.GetListVariant("Q", "o").first;
  EXPECT_EQ(ViewsText(qs.AllTracks), "0:/pop/o/q1.mp3:q1 1:/pop/o/a1.mp3:a1:nested 2:/pop/o/a2.mp3:a2:nested ");
  // Own tracks in the merged view are the own records; a child's are its nested form's,
  // the same for every parent; the child's own records stay as they are.
  EXPECT_EQ(&p.AllTracks.at(0), &p.Tracks.at(0));
  EXPECT_EQ(&qs.AllTracks.at(0), &qs.Tracks.at(0));
  const Tracks nestedA = a.Tracks.MarkedAsNested();
  EXPECT_EQ(&nestedA.at(0), &p.AllTracks.at(1));
  EXPECT_EQ(&nestedA.at(0), &qs.AllTracks.at(1));
  EXPECT_EQ(&nestedA.at(1), &qs.AllTracks.at(2));
  EXPECT_TRUE(a.Tracks.MarkedAsNested().SharesWith(nestedA));
  EXPECT_FALSE(a.Tracks.at(0).Nested);
  // The "n" variant keeps the records it does not change (the stream) and makes the others.
  const List pn = store.GetListVariant("P", "n").first;
  EXPECT_NE(&pn.Tracks.at(0), &p.Tracks.at(0));
  const List bn = store.GetListVariant("B", "n").first;
  const List b = store.GetListVariant("B", "o").first;
  EXPECT_EQ(&bn.Tracks.at(2), &b.Tracks.at(2));
  EXPECT_EQ(&bn.AllTracks.at(2), &b.Tracks.at(2));

  // A change of the child's records makes a new nested form; parents' views keep theirs.
  Tracks changed = a.Tracks;
  changed[1].Line1 = "a2 changed";
  EXPECT_EQ(ViewsText(changed.MarkedAsNested()),
            "0:/pop/o/a1.mp3:a1:nested 1:/pop/o/a2.mp3:a2 changed:nested 3:/pop/o/a1.mp3:a1 again:nested ");
  EXPECT_EQ(&std::as_const(changed).at(0), &a.Tracks.at(0));  // unchanged records stay shared
  EXPECT_EQ(std::as_const(p.AllTracks).at(4).Line1, "a2");
  // A set held alone and changed in place forgets its nested form.
  Tracks alone;
  alone[0] = ViewsTrack("/pop/o/z.mp3", "z");
  const Tracks before = alone.MarkedAsNested();
  alone[0].Line1 = "z changed";
  EXPECT_EQ(ViewsText(before), "0:/pop/o/z.mp3:z:nested ");
  EXPECT_EQ(ViewsText(alone.MarkedAsNested()), "0:/pop/o/z.mp3:z changed:nested ");
}

// Every way of adding, replacing, removing and finding positions, checked against a map.
TEST_F(ListsViewsTest, PositionsBehaveAsAnOrderedMap) {
  std::mt19937 random(7);
  Tracks tracks;
  std::map<int64_t, std::string> expected;
  auto text = [](const std::map<int64_t, std::string>& m) {
    std::string out;
    for (const auto& [i, title] : m) out += std::to_string(i) + ":" + title + " ";
    return out;
  };
  auto titles = [](const Tracks& t) {
    std::string out;
    for (const auto& [i, track] : t) out += std::to_string(i) + ":" + track.Line1 + " ";
    return out;
  };
  for (int step = 0; step < 3000; step++) {
    const int64_t key = static_cast<int64_t>(random() % 60) - 5;
    const std::string title = "t" + std::to_string(step);
    Tracks snapshot = tracks;  // shares, then must not see what follows
    const std::string snapshotText = titles(snapshot);
    switch (random() % 8) {
      case 0: {
        const bool added = tracks.insert_or_assign(key, ViewsTrack("/a/o/x.mp3", title)).second;
        EXPECT_EQ(added, expected.insert_or_assign(key, title).second);
        break;
      }
      case 1: {
        auto [at, added] = tracks.try_emplace(key, ViewsTrack("/a/o/x.mp3", title));
        EXPECT_EQ(added, expected.try_emplace(key, title).second);
        EXPECT_EQ(at->first, key);
        break;
      }
      case 2:
        tracks[key].Line1 = title;
        expected[key] = title;
        break;
      case 3:
        EXPECT_EQ(tracks.erase(key), expected.erase(key));
        break;
      case 4:
        if (auto at = tracks.find(key); at != tracks.end()) {
          auto next = tracks.erase(at);
          auto expectedNext = expected.erase(expected.find(key));
          ASSERT_EQ(next == tracks.end(), expectedNext == expected.end());
          if (next != tracks.end()) {
            EXPECT_EQ(next->first, expectedNext->first);
          }
        }
        break;
      case 5: {
        auto lower = tracks.lower_bound(key);
        auto upper = tracks.upper_bound(key);
        auto el = expected.lower_bound(key), eu = expected.upper_bound(key);
        EXPECT_EQ(lower == tracks.end() ? -99 : lower->first, el == expected.end() ? -99 : el->first);
        EXPECT_EQ(upper == tracks.end() ? -99 : upper->first, eu == expected.end() ? -99 : eu->first);
        EXPECT_EQ(tracks.count(key), expected.count(key));
        break;
      }
      case 6:
        if (expected.contains(key)) {
          tracks.at(key).Line1 = title;
          expected.at(key) = title;
        } else {
          EXPECT_THROW(tracks.at(key), std::out_of_range);
        }
        break;
      default: {
        Tracks other(snapshot.begin(), snapshot.end());
        tracks.swap(other);
        EXPECT_EQ(tracks, snapshot);
        break;
      }
    }
    ASSERT_EQ(titles(tracks), text(expected)) << "step " << step;
    ASSERT_EQ(titles(snapshot), snapshotText) << "step " << step;
    ASSERT_EQ(tracks.size(), expected.size());
  }
}

// Copies of one set changed, merged and marked on several threads at once: each sees
// its own changes only, and the set they came from stays whole.
TEST_F(ListsViewsTest, CopiesChangedOnSeveralThreadsLeaveEachOtherAlone) {
  Tracks source;
  for (int i = 0; i < 300; i++) source[i] = ViewsTrack("/pop/o/s" + std::to_string(i) + ".mp3", "s");
  const std::string sourceText = ViewsText(source);
  std::vector<std::thread> writers;
  std::atomic<int> faults{0};
  for (int w = 0; w < 6; w++)
    writers.emplace_back([&, w] {
      for (int round = 0; round < 40; round++) {
        Tracks copy = source;
        const int at = (w * 41 + round * 7) % 300;
        copy.at(at).Line1 = "w" + std::to_string(w);
        copy[300] = ViewsTrack("/pop/o/extra" + std::to_string(w) + ".mp3", "extra");
        Tracks nested = source.MarkedAsNested();
        TracksMap sets{{0, nested}, {1, copy.MarkedAsNested()}};
        Tracks merged = copy.MergeWith(sets, 0);
        const std::string mine = "w" + std::to_string(w);
        const auto changedInMerge = std::count_if(merged.begin(), merged.end(),
                                                  [&](const Tracks::Entry& e) { return e.second.Line1 == mine; });
        if (copy.at(at).Line1 != mine || copy.size() != 301 || merged.size() != 301 || changedInMerge != 1 ||
            !std::as_const(nested).at(at).Nested || std::as_const(nested).at(at).Line1 != "s")
          faults++;
      }
    });
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(ViewsText(source), sourceText);
}

// Holds the first write of a list's current state until the test lets it go.
class HeldWriteFileSystem : public FileSystem {
 public:
  std::string target;
  std::function<void()> whileHeld;
  std::atomic<int> targetWrites{0};
  Error Rename(const std::string& from, const std::string& to) override {
    if (to == target && targetWrites++ == 0) whileHeld();
    return FileSystem::Rename(from, to);
  }
};

TEST_F(ListsViewsTest, AnEarlierUpdateNeverOverwritesALaterOneOnDisk) {
  List base;
  base.Lid = "W";
  base.Access = "/rock/W.json";
  base.Name = "start";
  store.StoreList(base);
  auto state = [&](const std::string& name) {
    List l = base;
    l.Name = name;
    for (int t = 0; t < 50; t++) l.Tracks[t] = ViewsTrack("/pop/o/" + name + std::to_string(t) + ".mp3", name);
    return l;
  };
  // The first update's file write waits until the second update stands in memory: the
  // store's lock is free while documents are written, and the second update's write
  // must still come after the first.
  HeldWriteFileSystem held;
  held.target = tmp / "stocks/lists/rock/W.json";
  bool secondInMemory = false;
  held.whileHeld = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!secondInMemory && std::chrono::steady_clock::now() < deadline) {
      secondInMemory = store.GetListVariant("W", "o").first.Name == "second";
      if (!secondInMemory) std::this_thread::yield();
    }
    // A second write that did not wait for this one would come now; one that waits
    // never comes, and this one goes on after a while (which only bounds how long a
    // wrong order has to show).
    const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (held.targetWrites < 2 && std::chrono::steady_clock::now() < grace) std::this_thread::yield();
  };
  SetFS(&held);
  std::thread first([&] { EXPECT_FALSE(store.UpdateListsWithState(state("first"), false, true)); });
  // Started once the first is writing (it holds no lock of the store by then).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (store.GetListVariant("W", "o").first.Name != "first" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  std::thread second([&] { EXPECT_FALSE(store.UpdateListsWithState(state("second"), false, true)); });
  first.join();
  second.join();
  SetFS(nullptr);

  EXPECT_TRUE(secondInMemory);
  List onDisk;
  ASSERT_FALSE(LoadFromCipheredJsonFile(onDisk, tmp / "stocks/lists/rock/W.json", SharedDurableCoder));
  EXPECT_EQ(onDisk.Name, "second");
  EXPECT_EQ(ViewsText(onDisk.Tracks), ViewsText(store.GetListVariant("W", "o").first.Tracks));
}

TEST_F(ListsViewsTest, ADeletionAfterAnUpdateLeavesNoListOnDisk) {
  List base;
  base.Lid = "X";
  base.Access = "/rock/X.json";
  base.Name = "start";
  store.StoreList(base);
  List next = base;
  next.Name = "updated";
  // The update's file write waits until the deletion stands in memory; a deletion that
  // did not wait for that write would move the files away before it lands.
  HeldWriteFileSystem held;
  held.target = tmp / "stocks/lists/rock/X.json";
  bool goneFromMemory = false;
  held.whileHeld = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!goneFromMemory && std::chrono::steady_clock::now() < deadline) {
      goneFromMemory = static_cast<bool>(store.GetListVariant("X", "o").second);
      if (!goneFromMemory) std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // only bounds how long a wrong order has to show
  };
  SetFS(&held);
  std::thread update([&] { EXPECT_FALSE(store.UpdateListsWithState(next, false, true)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (store.GetListVariant("X", "o").first.Name != "updated" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  std::thread deletion([&] { EXPECT_FALSE(store.Delete(next, Sec{})); });
  update.join();
  deletion.join();
  SetFS(nullptr);

  EXPECT_TRUE(goneFromMemory);
  EXPECT_FALSE(std::filesystem::exists(tmp / "stocks/lists/rock/X.json"));
}

}  // namespace
}  // namespace zelvoh::com
