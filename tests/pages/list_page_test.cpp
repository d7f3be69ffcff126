// The list page, over the whole service router with the shipped templates.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "support/page_fixture.h"

namespace zelvoh::testing {
namespace {

class ListPage : public PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    lid = accTid + ".list";
    com::List list;
    list.Lid = lid;
    list.Name = "Morning <mix>";
    list.Access = "/@M/" + lid + ".json";  // M's own zone: M may edit it
    for (int64_t i = 0; i < 3; i++) {
      com::ListTrack t;
      t.Access = "/CAT/o/t" + std::to_string(i) + ".mp3";
      t.Line1 = "Song " + std::to_string(i);
      t.Lid = lid;
      // Song 0 was added a day ago, song 1 forty days ago; song 2 has no date.
      if (i < 2) t.InsertionDate = std::chrono::system_clock::now() - std::chrono::hours(i == 0 ? 24 : 40 * 24);
      list.Tracks[i] = t;
      list.AllTracks[i] = t;
    }
    com::SharedListsStorage().StoreList(list);
    Start();
  }
  void TearDown() override {
    com::SharedListsStorage().RemoveList(lid);
    PageFixture::TearDown();
  }
  static bool Holds(const http::Response& response, const std::string& text) {
    return response.Body.find(text) != std::string::npos;
  }
  std::string lid;
};

// The lists page names the lists the member may edit, each linked to its edit page.
TEST_F(ListPage, TheListsPageListsTheListsTheMemberMayEdit) {
  for (const auto& token : {T, TI}) {
    auto page = Get("/e/ls/edit", token);
    ASSERT_EQ(page.Status, 200) << page.Body;
    EXPECT_TRUE(Holds(page, "<title>Lists</title>")) << page.Body;
    EXPECT_TRUE(Holds(page, "<a href=\"/e/l/edit/" + lid + "\" class=\"normalItem\">Morning &lt;mix&gt;</a>"))
        << page.Body;
    EXPECT_FALSE(Holds(page, "No list"));
  }
  auto none = Get("/e/ls/edit", TN);
  ASSERT_EQ(none.Status, 200);
  EXPECT_FALSE(Holds(none, "/e/l/edit/" + lid));
  EXPECT_TRUE(Holds(none, "No list"));
}

// The tracks page lists the tracks added within its number of days.
TEST_F(ListPage, TheTracksPageListsTheTracksYoungerThanItsDays) {
  struct Case {
    std::string days;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"30", {"Song 0"}, {"Song 1", "Song 2"}},
      {"60", {"Song 0", "Song 1"}, {"Song 2"}},
      {"0", {"No track"}, {"Song 0", "Song 1", "Song 2"}},
      {"x", {"No track"}, {"Song 0"}},
  };
  for (const auto& c : cases) {
    auto page = Get("/e/a/tracks/" + c.days, TI);
    ASSERT_EQ(page.Status, 200) << page.Body;
    EXPECT_TRUE(Holds(page, "<title>Tracks</title>"));
    for (const auto& text : c.shown) EXPECT_TRUE(Holds(page, text)) << c.days << " " << text << page.Body;
    for (const auto& text : c.hidden) EXPECT_FALSE(Holds(page, text)) << c.days << " " << text;
  }
}

TEST_F(ListPage, RefusesWhoMayNotEditTheListWithAPage) {
  LoadShippedFrench();
  auto refused = Get("/e/l/edit/" + lid + "?locale=" + kShippedFrench, TN);
  EXPECT_TRUE(IsRefusalPage(refused, 403));
  EXPECT_TRUE(Holds(refused, "<h1>Accès refusé</h1>")) << refused.Body;
  EXPECT_TRUE(Holds(refused, "Vous n&#39;avez pas le droit d&#39;ouvrir cette page.")) << refused.Body;
  EXPECT_TRUE(Holds(refused, "href=\"/e/u\""));
  EXPECT_FALSE(Holds(refused, lid));
  auto anonymous = Get("/e/l/edit/" + lid, "");
  EXPECT_TRUE(IsRefusalPage(anonymous, 403));
  EXPECT_FALSE(Holds(anonymous, "href=\"/e/u\""));
  // An id no list has is refused the same to who may not edit it.
  EXPECT_TRUE(IsRefusalPage(Get("/e/l/edit/nosuch", TN), 403));
}

TEST_F(ListPage, AnUnknownListIsAPageSaying200) {
  auto missing = Get("/e/l/edit/nosuch.list", TI);
  EXPECT_EQ(missing.Status, 200);
  EXPECT_TRUE(Holds(missing, "<h1>Unexisting Playlist</h1>")) << missing.Body;
  EXPECT_TRUE(Holds(missing, "<h2>Unexisting Playlist</h2>"));
  EXPECT_TRUE(Holds(missing, "<p class=\"message\">nosuch.list</p>"));
}

TEST_F(ListPage, ShowsTheNormalizedListWithVoidIds) {
  for (const auto& token : {T, TI}) {
    auto page = Get("/e/l/edit/" + lid + "?showId=true&showId=false", token);
    ASSERT_EQ(page.Status, 200) << page.Body;
    EXPECT_TRUE(Holds(page, "<h1>Morning &lt;mix&gt;</h1>")) << page.Body;
    EXPECT_TRUE(Holds(page, "data-variant=\"n\""));
    EXPECT_TRUE(Holds(page, "data-ids=\"NoUID-NoUID-NoUID\""));
    EXPECT_TRUE(Holds(page, "<span class=\"line1\">Song 2</span>"));
    EXPECT_TRUE(Holds(page, "<p class=\"lid\">" + lid + "</p>"));
    // The test account has a name but neither brand nor country.
    EXPECT_TRUE(Holds(page, "<p class=\"account-name\"> </p>"));
  }
  auto hidden = Get("/e/l/edit/" + lid + "?showId=TRUE", T);
  ASSERT_EQ(hidden.Status, 200);
  EXPECT_FALSE(Holds(hidden, "<p class=\"lid\">"));
}

}  // namespace
}  // namespace zelvoh::testing
