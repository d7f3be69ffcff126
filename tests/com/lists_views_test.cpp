// A list's own and merged views and its stored documents, byte for byte; tracks shared
// between copies; updates of one list from several writers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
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
