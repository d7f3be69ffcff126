// The tracks registry: registration from lists and list updates, metadata files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/lists/tracks_storage.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

// Points the global repository paths at a temporary folder and gives SharedDurableCoder a key set.
// The members are destroyed after TearDown has cleared the paths, and registry, declared last,
// goes before the folder.
class TracksStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRepositoryPaths(tmp.Path());
    SharedDurableCoder = NewRandomCoder().first;
  }
  void TearDown() override { SetRepositoryPaths(""); }

  void Write(const std::string& relative, const std::string& content) {
    fs::create_directories(fs::path(tmp / relative).parent_path());
    std::ofstream(tmp / relative) << content;
  }
  static ListTrack T(const std::string& access) {
    ListTrack t;
    t.Access = access;
    t.Line1 = "title";
    return t;
  }
  // Builds a list whose tracks are keyed 0, 1, 2 and so on in the order given; its Name equals its
  // Lid.
  static List ListWith(const std::string& lid, std::vector<std::string> accesses) {
    List l;
    l.Lid = lid;
    l.Access = "/rock/" + lid + ".json";
    l.Name = lid;
    int64_t i = 0;
    for (const auto& a : accesses) l.Tracks[i++] = T(a);
    return l;
  }

  testing::TempDir tmp;
  TracksStorage registry;
};

TEST_F(TracksStorageTest, RegistersTracksWithTheirMetadata) {
  // Metadata is looked up in the o folder under the track's base name, also for a track in the n
  // folder with another extension: /cat/n/abc.m4a leads to /cat/o/abc.json. The base name, abc, is
  // also the key in the registry.
  Write("stocks/catalogs/cat/o/abc.json", R"({"format":"MP4","fileType":"M4A","title":"Song","year":2021})");
  Write("stocks/catalogs/cat/o/bad.json", "{not json");
  registry.RegisterAllTracksFromList(ListWith("L", {"/cat/n/abc.m4a", "/cat/o/bad.mp3", "/cat/o/none.mp3"}));

  auto good = registry.TrackAndMetadataFrom(T("/cat/o/abc.mp3"));
  EXPECT_EQ(good.Type, "itunes");
  // The answer carries the track that was asked for, not the registered /cat/n/abc.m4a; only the
  // metadata comes from the registry.
  EXPECT_EQ(good.Track.Access, "/cat/o/abc.mp3");
  ASSERT_EQ(good.Metadata.size(), 4u);
  EXPECT_EQ(good.Metadata.at("title"), "Song");
  EXPECT_EQ(good.Metadata.at("year"), 2021);
  EXPECT_EQ(T("/cat/o/abc.mp3").TrackAndMetadata(registry).Metadata, good.Metadata);

  // Broken JSON, a missing file and a track never registered look alike here; MetadataError tells
  // the first two apart.
  for (const char* access : {"/cat/o/bad.mp3", "/cat/o/none.mp3", "/cat/o/unregistered.mp3"}) {
    SCOPED_TRACE(access);
    auto no = registry.TrackAndMetadataFrom(T(access));
    EXPECT_EQ(no.Type, "no");
    EXPECT_TRUE(no.Metadata.empty());
  }
  EXPECT_FALSE(registry.MetadataError("bad").empty());
  EXPECT_NE(registry.MetadataError("none").find("no such file or directory"), std::string::npos);
  EXPECT_EQ(registry.TrackWith("bad").Access, "/cat/o/bad.mp3");
  EXPECT_EQ(registry.TrackWith("abc").Access, "/cat/n/abc.m4a");
  EXPECT_EQ(registry.TrackWith("unknown"), NewTrack());
}

TEST_F(TracksStorageTest, FirstRegistrationWinsUntilAddTrack) {
  Write("stocks/catalogs/cat/o/abc.json", R"({"title":"first"})");
  registry.RegisterAllTracksFromList(ListWith("A", {"/cat/n/abc.m4a"}));
  Write("stocks/catalogs/cat/o/abc.json", R"({"title":"second"})");
  // abc is known by now, so neither the new file content nor the other access in list B is taken,
  // and the metadata stays "first". AddTrack below replaces the track and reads the file again.
  registry.RegisterAllTracksFromList(ListWith("A", {"/cat/n/abc.m4a"}));
  registry.RegisterAllTracksFromList(ListWith("B", {"/cat/o/abc.mp3"}));
  EXPECT_EQ(registry.TrackWith("abc").Access, "/cat/n/abc.m4a");
  EXPECT_EQ(registry.TrackAndMetadataFrom(T("/cat/o/abc.mp3")).Metadata.at("title"), "first");

  registry.AddTrack(T("/cat/o/abc.mp3"));
  EXPECT_EQ(registry.TrackWith("abc").Access, "/cat/o/abc.mp3");
  EXPECT_EQ(registry.TrackAndMetadataFrom(T("/cat/o/abc.mp3")).Metadata.at("title"), "second");

  // A failed read keeps what was read before and records the error.
  fs::remove(tmp / "stocks/catalogs/cat/o/abc.json");
  registry.AddTrack(T("/cat/o/abc.flac"));
  EXPECT_EQ(registry.TrackWith("abc").Access, "/cat/o/abc.flac");
  auto kept = registry.TrackAndMetadataFrom(T("/cat/o/abc.mp3"));
  EXPECT_EQ(kept.Type, "itunes");
  EXPECT_EQ(kept.Metadata.at("title"), "second");
  EXPECT_FALSE(registry.MetadataError("abc").empty());
}

TEST_F(TracksStorageTest, MetadataIsNeverReadOutsideTheCatalogs) {
  // Seen from stocks/catalogs, /../x/evil.mp3 leads to /../o/evil.json, which is this very file.
  // It exists and is valid JSON, so a "no" can come only from the path being refused.
  Write("stocks/o/evil.json", R"({"title":"outside"})");
  registry.RegisterAllTracksFromList(ListWith("A", {"/../x/evil.mp3"}));
  EXPECT_EQ(registry.TrackAndMetadataFrom(T("/../x/evil.mp3")).Type, "no");
  EXPECT_FALSE(registry.MetadataError("evil").empty());
}

TEST_F(TracksStorageTest, ListsRegisterTheirTracksOnLoadAndUpdate) {
  ManualClock clock{TimePoint{} + std::chrono::seconds(1700000000)};
  ListsStorage store{clock, &registry};
  Write("stocks/catalogs/cat/o/a.json", R"({"title":"A"})");
  Write("stocks/catalogs/cat/n/a.m4a", "normalized media");
  Write("stocks/catalogs/cat/o/a.mp3", "uploaded media");
  Write("stocks/catalogs/cat/o/b.mp3", "uploaded media");
  store.StoreList(ListWith("L", {"/cat/o/a.mp3", "/cat/o/b.mp3"}));

  // At start every list is registered in its normalized variant.
  registry.RegisterAllTracks(store);
  // a has a normalized file on disk and gets its .m4a name; b has only the upload, so its
  // normalized access ends in .na.
  EXPECT_EQ(registry.TrackWith("a").Access, "/cat/n/a.m4a");
  EXPECT_EQ(registry.TrackWith("b").Access, "/cat/n/b.na");
  EXPECT_EQ(registry.TrackAndMetadataFrom(T("/cat/o/a.mp3")).Type, "itunes");

  // An update registers the tracks new to the registry as stored.
  Write("stocks/catalogs/cat/o/c.json", R"({"title":"C"})");
  EXPECT_FALSE(store.UpdateListsWithState(ListWith("L", {"/cat/o/a.mp3", "/cat/o/c.mp3"}), false, false));
  EXPECT_EQ(registry.TrackWith("c").Access, "/cat/o/c.mp3");
  EXPECT_EQ(registry.TrackAndMetadataFrom(T("/cat/o/c.mp3")).Metadata.at("title"), "C");
  // The update lists a under /cat/o/a.mp3, but the earlier registration stands.
  EXPECT_EQ(registry.TrackWith("a").Access, "/cat/n/a.m4a");
}

// The registry is read before the store's lock is taken when the new state needs
// nothing of the store (no children), and under it otherwise: the same registrations.
TEST_F(TracksStorageTest, AnUpdateRegistersTheFirstTrackOfEachNewUidWithItsMetadata) {
  Write("stocks/catalogs/cat/o/d.json", R"({"title":"D"})");
  Write("stocks/catalogs/cat/o/e.json", "{broken");
  for (bool withChild : {false, true}) {
    SCOPED_TRACE(withChild);
    // The registry must be new on each turn: the first registration of a uid wins, so entries left
    // by the first turn would hide what the second does.
    TracksStorage fresh;
    ManualClock clock{TimePoint{} + std::chrono::seconds(1700000000)};
    ListsStorage store{clock, &fresh};
    store.StoreList(ListWith("K", {"/cat/o/k.mp3"}));
    store.StoreList(ListWith("L", {"/cat/o/old.mp3"}));
    // e comes twice, with different titles, to show which one is kept: index 1, the first.
    List next = ListWith("L", {"/cat/o/d.mp3", "/cat/o/e.mp3", "/cat/o/e.mp3"});
    next.Tracks[1].Line1 = "first e";
    next.Tracks[2].Line1 = "second e";
    if (withChild) next.Children[0] = "K";
    ASSERT_FALSE(store.UpdateListsWithState(next, false, true));
    EXPECT_EQ(fresh.TrackWith("e").Line1, "first e");
    EXPECT_EQ(fresh.TrackAndMetadataFrom(T("/cat/o/d.mp3")).Metadata.at("title"), "D");
    EXPECT_FALSE(fresh.MetadataError("e").empty());
    // StoreList registers nothing by itself, so the replaced track old never reached the registry.
    EXPECT_EQ(fresh.TrackWith("old"), NewTrack());
    EXPECT_EQ(fresh.TrackWith("k"), NewTrack());  // a child's tracks are its own list's
    auto [stored, err] = store.GetListVariant("L", NoVariantIdString);
    ASSERT_FALSE(err);
    // The repeated e counts once, which leaves d and e; the child K adds its one track, k.
    EXPECT_EQ(stored.AllCount(), withChild ? 3 : 2);
  }
}

}  // namespace
}  // namespace zelvoh::com
