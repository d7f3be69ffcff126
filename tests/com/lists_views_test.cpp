// A list's own and merged views and its stored documents, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "com/core/coder.h"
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

}  // namespace
}  // namespace zelvoh::com
