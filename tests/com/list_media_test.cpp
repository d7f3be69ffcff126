// Media and artwork paths of lists, and their quality warnings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/lists/list.h"
#include "com/lists/list_media.h"
#include "com/lists/lists_storage.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

using Paths = std::vector<std::string>;

// The catalogue on disk covers the cases the tests need: a has an original and a normalized file,
// b only an original, d a normalized file with another extension, direct only a normalized file.
// The files hold 16 bytes, which passes the size check, except the two named small, whose 7 bytes
// do not.
class ListMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRepositoryPaths(tmp.Path());
    for (const char* media : {"cat/o/a.mp3", "cat/n/a.m4a", "cat/o/b.mp3", "cat/o/d.m4a", "cat/n/d.mp3",
                              "cat/n/direct.m4a", "cat/o/link.url", "pop/o/p.mp3"})
      Write("stocks/catalogs/" + std::string(media), "0123456789abcdef");
    Write("stocks/catalogs/cat/o/small.mp3", "7 bytes");
    Write("stocks/catalogs/cat/n/small.m4a", "7 bytes");
  }
  void TearDown() override { SetRepositoryPaths(""); }

  // Creates the parent folders first, since an ofstream does not. The stream is a temporary, so
  // the file is flushed and closed when the statement ends.
  void Write(const std::string& relative, const std::string& content) {
    fs::create_directories(fs::path(tmp / relative).parent_path());
    std::ofstream(tmp / relative) << content;
  }
  // A list whose own tracks are also its merged tracks.
  static List ListOf(const std::string& lid, const std::vector<std::string>& accesses) {
    List l;
    l.Lid = lid;
    l.Name = "Morning";
    l.Access = "/rock/morning.json";
    int64_t i = 0;
    for (const auto& a : accesses) {
      ListTrack t;
      t.Access = a;
      l.Tracks[i] = t;
      // The key moves on only here, after both maps have used it, so a track has the same key in
      // each.
      l.AllTracks[i++] = t;
    }
    return l;
  }

  testing::TempDir tmp;
  ListsStorage store;
};

TEST_F(ListMediaTest, MediasRelativePathsOfListsInVariants) {
  List one = ListOf("one", {"/cat/o/a.mp3", "/cat/o/d.m4a", "/cat/o/c.mp3"});
  store.StoreList(one);
  store.StoreList(ListOf("two", {"/cat/o/a.mp3"}));

  // "n" is found for a and d. For c neither variant has a file, and its place is kept by a path
  // ending in .missing instead of an error.
  auto [normalized, err] = GetAllMediasRelativePathsFor({one}, {"n", "x"}, store);
  EXPECT_FALSE(err);
  // d's normalized media is an .mp3 although the list names an .m4a; c has none.
  EXPECT_EQ(normalized, (Paths{"/stocks/catalogs/cat/n/a.m4a", "/stocks/catalogs/cat/n/d.mp3",
                               "/stocks/catalogs/cat/n/c.na.missing"}));

  // The tracks come from the store, not from the lists passed: "two" is given empty and still
  // yields its stored track. An unknown list adds nothing and is no error, and a path shared by
  // two lists is repeated.
  auto [both, berr] = GetAllMediasRelativePathsFor({ListOf("two", {}), ListOf("unknown", {}), one}, {"o"}, store);
  EXPECT_FALSE(berr);
  EXPECT_EQ(both, (Paths{"/stocks/catalogs/cat/o/a.mp3", "/stocks/catalogs/cat/o/a.mp3",
                         "/stocks/catalogs/cat/o/d.m4a", "/stocks/catalogs/cat/o/c.mp3.missing"}));
}

TEST_F(ListMediaTest, ArtworksPathsWithTheDefaultImageOnce) {
  Write("stocks/artworks/cat/x/a.jpg", "jpeg");
  // With both images present the .png wins over the .jpg.
  Write("stocks/artworks/cat/x/a.png", "png first");
  auto [paths, err] = GetAllArtworksPathsFor(
      {ListOf("one", {"/cat/o/a.mp3", "/pop/o/p.mp3", "/cat/o/b.mp3", "/short.mp3"}), ListOf("two", {"/cat/n/a.m4a"})});
  EXPECT_FALSE(err);
  // The default image stands in for p, which has no artwork, and is not repeated for b. Found
  // artworks are not merged in this way: the second list reaches a.png through the normalized
  // access and names it again.
  EXPECT_EQ(paths, (Paths{"/stocks/artworks/cat/x/a.png", DefaultArtworkPath, "/stocks/artworks/cat/x/a.png"}));
}

TEST_F(ListMediaTest, ListMediasRelativePaths) {
  List list = ListOf("one", {"/cat/o/a.mp3", "/cat/o/b.mp3", "/cat/o/d.m4a", "https://radio.test/live",
                             "/cat/o/link.url", "/cat/o/gone.url"});
  auto [existing, err] = list.ExistingNormalizedMediasRelativePaths();
  EXPECT_FALSE(err);
  // The web stream is skipped, and a .url file counts as its own normalized form, so it is listed
  // from its "o" folder.
  EXPECT_EQ(existing, (Paths{"/stocks/catalogs/cat/n/a.m4a", "/stocks/catalogs/cat/n/d.mp3",
                             "/stocks/catalogs/cat/o/link.url"}));
  auto [missing, merr] = list.NotNormalizedMediasRelativePaths();
  EXPECT_FALSE(merr);
  // These are accesses as the list names them, not paths from the repository's root as above. A
  // .url whose file is gone is reported too.
  EXPECT_EQ(missing, (Paths{"/cat/o/b.mp3", "/cat/o/gone.url"}));
  auto [originals, oerr] = list.mediasRelativePaths("o", true);
  EXPECT_FALSE(oerr);
  // a, b, d and link.url have an original on disk; gone.url does not, and the stream has none.
  EXPECT_EQ(originals.size(), 4u);

  auto [none, verr] = list.mediasRelativePaths("t", true);
  EXPECT_EQ(verr.Text(), "List.relativePaths unsupported variant string: t");
  EXPECT_TRUE(none.empty());

  // The first path that does not resolve stops the walk.
  auto [some, rerr] = ListOf("bad", {"/cat/o/b.mp3", "/short.mp3", "/cat/o/c.mp3"}).NotNormalizedMediasRelativePaths();
  EXPECT_TRUE(rerr);
  // b was collected before /short.mp3 failed and is returned with the error; c is never reached,
  // so after an error the result is only a beginning.
  EXPECT_EQ(some, Paths{"/cat/o/b.mp3"});
}

TEST_F(ListMediaTest, QualityWarningLines) {
  List list = ListOf("one", {"/cat/o/a.mp3", "/cat/o/b.mp3", "/cat/o/small.mp3", "/cat/o/missing.mp3",
                             "/cat/n/direct.m4a", "https://radio.test/live", "/cat/../../../etc/passwd"});
  // Only the merged map loses the last track. It stays in the list's own tracks, which is why its
  // original is still reported missing and why the summary says 2 / 7 and not 2 / 6.
  list.AllTracks.erase(6);  // a merged track must resolve for the path counts below
  const std::string in = "\"Morning\" /rock/morning.json";
  const std::vector<std::string> normalizedLines = {
      "🌧|QA warning:  2 / 7  medias are not normalized in  \"Morning\"  /rock/morning.json",
      "🌧|QA warning:  /cat/o/b.mp3  is not normalized in  \"Morning\"  /rock/morning.json",
      "🌧|QA warning:  /cat/o/missing.mp3  is not normalized in  \"Morning\"  /rock/morning.json",
      "🌧|QA warning: /stocks/catalogs/cat/n/small.m4a normalized file is too small /rock/morning.json Morning",
  };
  {
    testing::LogCapture logs;
    list.LogQAWarnings(true, false);
    std::vector<std::string> expected = {
        "🌧|QA warning: /cat/o/small.mp3 original file is too small " + in,
        "🌧|QA warning: /cat/o/missing.mp3 original is missing in " + in,
        "🌧|QA warning: " + in + " contains /cat/n/direct.m4a",
        "🌧|QA warning: /cat/../../../etc/passwd original is missing in " + in,
    };
    // The warnings on originals come before those on normalized files, and the comparison is
    // exact, so the order counts as well as the text.
    expected.insert(expected.end(), normalizedLines.begin(), normalizedLines.end());
    EXPECT_EQ(logs.Lines(), expected);
  }
  {
    testing::LogCapture logs;
    list.LogQAWarnings(false, true);
    // With these flags the checks of originals and the line for each media not normalized are
    // gone; the summary, the direct use of an "n" file and the small normalized file are still
    // reported.
    EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"🌧|QA warning: " + in + " contains /cat/n/direct.m4a",
                                                      normalizedLines[0], normalizedLines[3]}));
  }
}

TEST_F(ListMediaTest, AnUnresolvableTrackIsAWarningNotTheEnd) {
  List list = ListOf("bad", {"/cat/o/small.mp3", "/short.mp3"});
  testing::LogCapture logs;
  list.LogQAWarnings(true, true);
  // /short.mp3 does not resolve, which ends the normalized checks: small.m4a goes unreported
  // although it is too small. With the second flag set, the small original is not reported either,
  // even with the first one set.
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"🌧|QA warning: /rock/morning.json error on  "
                                                    "NotNormalizedMediasRelativePaths \"Morning\" /rock/morning.json"}));
}

}  // namespace
}  // namespace zelvoh::com
