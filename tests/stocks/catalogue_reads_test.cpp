// Catalogue and list reads over real HTTP: cache lifetimes, artworks scaled and cached,
// the list overview and its declarations, zones, lists, search and the catalogue of a
// media.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "com/core/storage.h"
#include "com/lists/lists_storage.h"
#include "http/response_recorder.h"
#include "media_fixtures.h"
#include "stocks/catalogue_reads.h"
#include "stocks/image.h"
#include "support/service_fixture.h"

namespace zelvoh::stocks {
namespace {

// Sends GET requests to a running service and compares the answers with what the test put in its
// repository. The service is started before each test body, so the tests write their files and
// lists while it is already up. Media, metadata and artworks are written as plain files, whereas
// lists are saved through the shared lists storage. Two checks need no running service: an empty
// media id is given straight to the route's body, and list names are turned into program variables
// by a direct call.
class CatalogueReads : public zelvoh::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    Start();
  }
  std::string Lifetime(const http::Response& answer) const { return answer.Header.Get("Cache-Control"); }
  // A list of the zone's folder as the store saves it.
  com::List SavedList(const std::string& zone, const std::string& id, const std::string& name, int tracks) {
    com::List list;
    list.Lid = accTid + "." + id;
    list.Name = name;
    // The access path names the folder the list is stored under, so the zone chosen here decides
    // which overview shows the list.
    list.Access = "/" + zone + "/o/" + list.Lid + ".json";
    for (int i = 0; i < tracks; ++i) {
      // Track keys count from 0, and the track paths join accTid and the id without the dot that
      // the list id has. With id "searched" and two tracks the files end in "searched-track0.mp3"
      // and "searched-track1.mp3", which is the form a search for a track has to use.
      com::ListTrack track;
      track.Access = "/" + zone + "/o/" + accTid + id + "-track" + std::to_string(i) + ".mp3";
      list.Tracks[i] = track;
    }
    com::SharedListsStorage().CommitList(list);
    return list;
  }
};

TEST_F(CatalogueReads, FilesCarryTheirLifetimes) {
  Write("/stocks/catalogs/cat/o/a.mp3", "media");
  Write("/stocks/catalogs/cat/o/a.json", "{\"title\":\"A\"}");
  Write("/stocks/resources/css/site.css", "body{}");
  struct Row {
    std::string path;
    int status;
    std::string body;
    std::string cacheControl;
  };
  // The metadata row asks under "n" although the file lies under "o", and still expects its
  // content. A missing media file is answered 404 with the same year-long lifetime as a found one.
  // The "%2E%2E" segments are encoded dots that must be refused with 400 and not resolved to a
  // parent folder.
  const Row rows[] = {
      {"/stocks/media/cat/o/a.mp3", 200, "media", "public, max-age=31536000"},
      {"/stocks/metadata/cat/n/a", 200, "{\"title\":\"A\"}", "public, max-age=3600"},
      {"/stocks/resources/css/site.css", 200, "body{}", "public, max-age=3600"},
      {"/stocks/media/cat/o/gone.mp3", 404, "404 page not found\n", "public, max-age=31536000"},
      {"/stocks/media/cat/%2E%2E/a.mp3", 400, "invalid URL path\n", ""},
      {"/stocks/resources/css/%2E%2E/%2E%2E/%2E%2E/a.mp3", 400, "invalid URL path\n", ""},
  };
  for (const auto& row : rows) {
    auto answer = Call("GET", row.path, T);
    EXPECT_EQ(answer.Status, row.status) << row.path << ": " << answer.Body;
    EXPECT_EQ(answer.Body, row.body) << row.path;
    // An empty expected lifetime means that the header is not checked; it does not demand that the
    // header is absent.
    if (!row.cacheControl.empty()) { EXPECT_EQ(Lifetime(answer), row.cacheControl) << row.path; }
  }
}

TEST_F(CatalogueReads, ArtworksAreScaledToASquareAndCached) {
  const std::string picture = repo_.Path() + "/scratch.png";
  // A single frame of 64x32. It is deliberately not square, so a square answer can only come from
  // scaling.
  testing::MakeMedia({"-f", "lavfi", "-i", "testsrc=size=64x32:rate=1", "-frames:v", "1", picture});
  const std::string defaultPicture = testing::ReadRaw(picture);
  // The media "m1" gets no artwork of its own in this test, so requests for it fall back to this
  // picture.
  Write("/stocks/artworks/_default/x/missing-artwork.png", defaultPicture);

  auto scaled = Call("GET", "/stocks/artwork/cat/x/m1?height=100", T);
  ASSERT_EQ(scaled.Status, 200) << scaled.Body;
  EXPECT_EQ(Lifetime(scaled), "public, max-age=86400");
  EXPECT_EQ(scaled.Header.Get("Content-Type"), "image/jpeg");
  auto [image, err] = DecodeJpeg(scaled.Body);
  ASSERT_FALSE(err) << err.Text();
  // The side of the square is twice the requested height: height=100 gives 200x200, and height=10
  // further down gives a width of 20.
  EXPECT_EQ(image.Width, 200);
  EXPECT_EQ(image.Height, 200);
  // The cached file holds exactly the bytes that were sent, and it is named after the default
  // picture, not after "m1".
  EXPECT_EQ(testing::ReadRaw(Full("/tmp/artworks/_default/100.jpg")), scaled.Body);

  // Another height, another cache file; the media's own artwork when it has one.
  Write("/stocks/artworks/cat/x/m2.jpg", EncodeJpeg(ScaleNearest(image, 40, 20)).first);
  ASSERT_EQ(Call("GET", "/stocks/artwork/cat/x/m1?height=30", T).Status, 200);
  auto own = Call("GET", "/stocks/artwork/cat/x/m2?height=10", T);
  ASSERT_EQ(own.Status, 200);
  EXPECT_EQ(DecodeJpeg(own.Body).first.Width, 20);
  EXPECT_TRUE(std::filesystem::exists(Full("/tmp/artworks/_default/30.jpg")));
  EXPECT_TRUE(std::filesystem::exists(Full("/tmp/artworks/m2_10.jpg")));

  // Ids of media without an artwork, many of them, share the default picture's files; a
  // media named like the default folder keeps its own.
  for (int i = 0; i < 40; ++i) {
    // All forty ids ask for the height already cached, so none may add a file. One cache file per
    // id would let the folder grow with each unknown id that is requested.
    auto missing = Call("GET", "/stocks/artwork/anything/x/rnd" + std::to_string(i) + "?height=100", T);
    ASSERT_EQ(missing.Status, 200);
    EXPECT_EQ(missing.Body, scaled.Body);
  }
  // The default picture's files lie in a subfolder, "_default/100.jpg", while a media's own files
  // lie flat as id and height, "_default_100.jpg". That is why this id cannot overwrite or be
  // served the shared file.
  Write("/stocks/artworks/cat/x/_default.jpg", EncodeJpeg(ScaleNearest(image, 30, 30)).first);
  auto named = Call("GET", "/stocks/artwork/cat/x/_default?height=100", T);
  ASSERT_EQ(named.Status, 200);
  EXPECT_NE(named.Body, scaled.Body);
  std::set<std::string> cached;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Full("/tmp/artworks"))) {
    if (entry.is_regular_file()) cached.insert(entry.path().lexically_relative(Full("/tmp/artworks")).string());
  }
  // The whole set is compared, so a surplus file fails the test as much as a missing one: two
  // heights of the default picture, one of "m2" and one of the media named "_default".
  EXPECT_EQ(cached, (std::set<std::string>{"_default/100.jpg", "_default/30.jpg", "m2_10.jpg", "_default_100.jpg"}));

  // Heights that are not scaled serve the picture as it is and cache nothing.
  for (const char* query : {"", "?height=abc", "?height=100000", "?height=0", "?height=-5"}) {
    // "m3" has no artwork either, so the unscaled answer is the default picture byte for byte,
    // still as the PNG that was written. A missing, non-numeric, zero, negative or far too large
    // height is no error: the status stays 200 and the lifetime is that of a scaled artwork.
    auto plain = Call("GET", std::string("/stocks/artwork/cat/x/m3") + query, T);
    EXPECT_EQ(plain.Status, 200) << query;
    EXPECT_EQ(plain.Body, defaultPicture) << query;
    EXPECT_EQ(Lifetime(plain), "public, max-age=86400") << query;
  }
  EXPECT_FALSE(std::filesystem::exists(Full("/tmp/artworks/m3_100000.jpg")));
  EXPECT_FALSE(std::filesystem::exists(Full("/tmp/artworks/m3_0.jpg")));
}

TEST_F(CatalogueReads, OverviewDeclaresEveryListOfTheFolderSortedByName) {
  const std::string zone = accTid + "-zone";
  const com::List rock = SavedList(zone, "rock", "Rock - Pop (2020)", 2);
  // Saved after "Rock" but expected before it, so the order of the overview comes from the names
  // and not from the order of saving.
  const com::List ambient = SavedList(zone, "ambient", "Ambient", 1);
  // A file that cannot be read as a list is left out of the overview; the answer stays 200 with
  // the two good lists.
  Write("/stocks/lists/" + zone + "/o/broken.json", "not sealed");

  auto answer = Call("GET", "/stocks/lists/" + zone + "/o", T);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_NE(answer.Header.Get("Cache-Control").find("no-cache"), std::string::npos);
  auto entries = nlohmann::ordered_json::parse(answer.Body);
  ASSERT_EQ(entries.size(), 2u) << answer.Body;
  const std::string rockPath = "/" + zone + "/o/" + rock.Lid + ".json";
  EXPECT_EQ(entries[0]["label"], "Ambient");
  // The entry is compared as dumped text, so the order of its fields and the type of each value
  // count too: "length" must be the number 2, not a string.
  EXPECT_EQ(entries[1].dump(), nlohmann::ordered_json({{"relativePath", rockPath},
                                                       {"label", "Rock - Pop (2020)"},
                                                       {"declaration", "Rock__Pop_2020 = [*:" + rockPath + "]"},
                                                       {"length", 2},
                                                       {"url", Url("/stocks/list" + rockPath)}})
                                   .dump());

  std::filesystem::create_directories(Full("/stocks/lists/" + zone + "/n"));
  // A folder that exists but is empty gives an empty array, whereas a zone without a folder gives
  // 412 with a message that starts with "Opening ".
  EXPECT_EQ(Call("GET", "/stocks/lists/" + zone + "/n", T).Body, "[]");
  auto missing = Call("GET", "/stocks/lists/nozone/o", T);
  EXPECT_EQ(missing.Status, 412);
  EXPECT_EQ(nlohmann::json::parse(missing.Body)["message"].get<std::string>().rfind("Opening ", 0), 0u);

  auto zones = nlohmann::json::parse(Call("GET", "/stocks/zones/of/lists", TI).Body);
  bool listed = false;
  // The answer may hold other zones as well, so only the entry of this test's zone is examined,
  // and its link must lead to the "o" folder.
  for (const auto& entry : zones) {
    if (entry["zone"] == zone) listed = entry["url"] == Url("/stocks/lists/" + zone + "/o");
  }
  EXPECT_TRUE(listed) << zones.dump();
  EXPECT_EQ(Call("GET", "/stocks/zones/of/lists", T).Status, 403);
}

TEST_F(CatalogueReads, ListsAndSearchAnswerFromTheStore) {
  const com::List list = SavedList(accTid + "-z", "searched", "Searched", 2);
  // The path names the zone "any", though the list was saved in another one: the list is found by
  // its id alone.
  auto found = Call("GET", "/stocks/list/any/o/" + list.Lid, T);
  ASSERT_EQ(found.Status, 200) << found.Body;
  EXPECT_EQ(nlohmann::json::parse(found.Body)["lid"], list.Lid);
  auto missing = Call("GET", "/stocks/list/any/o/" + accTid + ".none", T);
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing.Body)["message"], "not found");

  // The searched text is only part of the second track's path. The answer holds the ids of the
  // lists that contain such a track, not the tracks.
  auto search = nlohmann::json::parse(Call("GET", "/stocks/search/lists/tracks/containing/" + accTid + "searched-track1", T).Body);
  EXPECT_EQ(search, nlohmann::json::array({list.Lid}));
  EXPECT_EQ(Call("GET", "/stocks/search/lists/tracks/containing/" + accTid + "nowhere", T).Body, "[]");
}

TEST_F(CatalogueReads, CatalogueOfAMediaIsTheFirstInNameOrder) {
  const std::string id = accTid + "media";
  // "beta" is written first, so expecting "alpha" rules out an answer that follows the order of
  // creation.
  Write("/stocks/catalogs/beta/o/" + id + ".json", "{}");
  Write("/stocks/catalogs/alpha/o/" + id + ".json", "{}");
  auto answer = Call("GET", "/stocks/catalog/for/" + id, T);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(nlohmann::json::parse(answer.Body), nlohmann::json({{"catalog", "alpha"}}));
  auto missing = Call("GET", "/stocks/catalog/for/" + accTid + "none", T);
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing.Body)["message"], "Media not found");

  // The router never hands over an empty id; the body answers one all the same.
  http::ResponseRecorder w;
  auto r = http::Request::New("GET", "/stocks/catalog/for/");
  http::Params params;
  params.Add("mediaId", "");
  catalogFor(w, r, params, com::Sec{});
  EXPECT_EQ(w.Code(), 404);
  // The status is 404 for an unknown id as well; only the message tells the two cases apart.
  EXPECT_EQ(nlohmann::json::parse(w.Body())["message"], "Void Media id");
}

TEST(CatalogueVariables, ListNamesBecomeProgramVariables) {
  // In "Rock - Pop (2020)" the spaces become underscores and the hyphen and parentheses vanish,
  // which leaves two underscores side by side. Four underscores in a row are reduced to two.
  // Accented letters such as the "é" stay, while the inverted punctuation marks go.
  const std::pair<std::string, std::string> rows[] = {
      {"Rock - Pop (2020)", "Rock__Pop_2020"},
      {"Jazz", "Jazz"},
      {"a=b(c)[d]{e}|f&g!h?i,j;k:l/m%n#o'p", "abcdefghijklmnop"},
      {"\u00A1Hola! \u00BFQu\u00E9?", "Hola_Qu\u00E9"},
      {"a____b", "a__b"},
  };
  for (const auto& [name, variable] : rows) EXPECT_EQ(ListVariableName(name), variable) << name;
}

}  // namespace
}  // namespace zelvoh::stocks
