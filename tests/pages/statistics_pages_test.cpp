// The likes and dislikes page and the activities page, through the whole service
// router (the activities page also behind a handler whose clock the test sets).
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/facts.h"
#include "com/accounts/activities.h"
#include "com/accounts/member.h"
#include "com/core/clock.h"
#include "com/lists/tracks_storage.h"
#include "com/lists/universe.h"
#include "http/support.h"
#include "pages/handler.h"
#include "support/page_fixture.h"

namespace zelvoh::testing {
namespace {

using namespace std::chrono_literals;

// Checks the two statistics pages by putting data into shared stores and then reading the HTML
// that the service answers. A typical test adds members and devices, calls Start(), stores facts
// or activities, and compares the rows cut out of the page body. The likes and dislikes tests
// write with Appreciated() and Report() and read back with Titles(); the derived ActivitiesPage
// does the same with Act() and RowsOf(). As the stores are shared, each test gets its own block of
// track ids.
class StatisticsPages : public PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    // The counter is static because googletest builds a new fixture object for each test. The
    // first test starts at 900001000 and the next at 900002000, which leaves 1000 ids apiece; a k
    // of 1000 or more would run into the next block.
    static std::atomic<int64_t> serial{0};
    firstUid_ = 900000000 + 1000 * (++serial);
  }


  std::string Uid(int k) const { return std::to_string(firstUid_ + k); }
  // Registers track k ("T<k>") in the tracks registry.
  void RegisterTrack(int k) {
    com::Track track;
    // Same form as the path Report() puts in its facts, so both describe one track.
    track.Access = "/stat/o/" + Uid(k) + ".mp3";
    track.Line1 = "T" + std::to_string(k);
    track.Line2 = "Artist";
    com::SharedTracksStorage().AddTrack(track);
  }
  // What the player of the device reported about track k.
  void Report(const std::string& did, int k, const std::string& verb, int times = 1) {
    // Each repetition stores a fact of its own, so a count of 3 leaves three facts; 0 or less
    // stores nothing.
    for (int i = 0; i < times; i++) {
      channel::Fact fact;
      fact.Mid = "M";
      // The group and the device written here are the two parts that Target() puts in its pattern.
      fact.Gid = G;
      fact.Did = did;
      fact.ObjectId = Uid(k);
      fact.Verb = verb;
      fact.Access = "/stat/o/" + Uid(k) + ".mp3";
      channel::SharedFactsStorage().StoreFact(fact);
    }
  }
  // Track k played once with the balance given.
  void Appreciated(const std::string& did, int k, int balance) {
    // Registration and one "played" fact come first whatever the balance, since a track lacking
    // either is not listed. A balance of 0 adds no further fact.
    RegisterTrack(k);
    Report(did, k, "played");
    if (balance > 0) Report(did, k, "liked", balance);
    // The sign picks the verb and the size gives the number of facts: -5 becomes five "disliked"
    // facts.
    if (balance < 0) Report(did, k, "disliked", -balance);
  }
  // The titles listed in the page's section, in order.
  static std::vector<std::string> Titles(const std::string& body, const std::string& section) {
    std::vector<std::string> titles;
    size_t at = body.find("<section id=\"" + section + "\">");
    size_t end = body.find("</section>", at);
    // A section that is not in the body gives an empty vector, just like one without rows. The
    // search for its end may run before this check, as a find from npos returns npos.
    if (at == std::string::npos) return titles;
    for (;;) {
      at = body.find("<tr class=\"track\"><td>", at);
      // Rows past the section's end belong to something else on the page, so the scan stops there.
      if (at == std::string::npos || at > end) break;
      // Skips the row's first cell: 9 is the length of "</td><td>", which leads to the start of
      // the second cell, where the title stands.
      size_t title = body.find("</td><td>", at) + 9;
      titles.push_back(body.substr(title, body.find("</td>", title) - title));
      at = title;
    }
    return titles;
  }
  // The caret ties the pattern to the start and the last dash ends the device id, so a target for
  // ".d1" does not also take ".d10".
  std::string Target(const std::string& did) const { return "^" + G + "-" + did + "-"; }

  int64_t firstUid_ = 0;
};

TEST_F(StatisticsPages, BadTargetsAndQuantitiesAnswerA412Page) {
  Start();
  // An opening parenthesis without its partner is not a valid regular expression.
  auto pattern = Get("/e/likes-dislike/(/10/x", TI);
  EXPECT_EQ(pattern.Status, 412);
  EXPECT_NE(pattern.Body.find("<h1>Invalid Regular Expression</h1>"), std::string::npos) << pattern.Body;
  EXPECT_NE(pattern.Body.find("Try again :-)"), std::string::npos);
  // 2000 plain letters are a valid pattern in themselves, so this refusal comes from the length.
  auto tooLong = Get("/e/likes-dislike/" + std::string(2000, 'a') + "/10/x", TI);
  EXPECT_EQ(tooLong.Status, 412);
  EXPECT_NE(tooLong.Body.find("Invalid Regular Expression"), std::string::npos);
  auto quantity = Get("/e/likes-dislike/*/ten/x", TI);
  EXPECT_EQ(quantity.Status, 412);
  EXPECT_NE(quantity.Body.find("Try again :-)"), std::string::npos);
  // A lone "*" is accepted as a target although, as a regular expression, it has nothing to
  // repeat; 0 is a valid quantity.
  auto fine = Get("/e/likes-dislike/*/0/x", TI);
  EXPECT_EQ(fine.Status, 200);
  EXPECT_NE(fine.Body.find("<h2>* quantity =0</h2>"), std::string::npos) << fine.Body;
}

TEST_F(StatisticsPages, TracksAreRankedBySummedBalance) {
  const std::string ten = accTid + ".d10", fifteen = accTid + ".d15", both = accTid + ".d16";
  // Separate devices keep the scenarios apart, so that Target() can narrow each page to its own
  // facts.
  devices.push_back(MakeDevice(ten, E));
  devices.push_back(MakeDevice(fifteen, E));
  devices.push_back(MakeDevice(both, E));
  devices.push_back(MakeDevice(accTid + ".d17", E));
  Start();
  // Ten tracks, balances -5..-1 and 1..5.
  for (int k = 0; k < 10; k++) Appreciated(ten, k, k < 5 ? k - 5 : k - 4);
  // Fifteen tracks, balances 1..15 (track 100 + b), on two devices: the sums count.
  for (int b = 1; b <= 15; b++) {
    // The first device gives b - 1 and the second one more like, so the sum is b. For b = 1 the
    // first device has a played track without likes, and the total comes wholly from the other.
    Appreciated(fifteen, 100 + b, b - 1);
    Report(both, 100 + b, "liked");
  }
  // Liked twice and disliked twice; liked but never played; played but not registered:
  // none is listed, a track played once and liked once is.
  const std::string odd = accTid + ".d17";
  RegisterTrack(200);
  Report(odd, 200, "played");
  Report(odd, 200, "liked", 2);
  Report(odd, 200, "disliked", 2);
  RegisterTrack(201);
  Report(odd, 201, "liked", 3);
  Report(odd, 999, "played");
  Report(odd, 999, "liked", 20);
  Appreciated(odd, 202, 1);

  auto tenPage = Get("/e/likes-dislike/" + Target(ten) + "/10/x", TI);
  ASSERT_EQ(tenPage.Status, 200) << tenPage.Body;
  // The lowest balances fill the dislikes first, up to the quantity of 10 and even when they are
  // positive, so ten tracks leave nothing for the likes.
  EXPECT_EQ(Titles(tenPage.Body, "likes"), std::vector<std::string>());
  EXPECT_EQ(Titles(tenPage.Body, "dislikes"),
            (std::vector<std::string>{"T0", "T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9"}));

  // A comma joins two targets in one path segment.
  auto fifteenPage = Get("/e/likes-dislike/" + Target(fifteen) + "," + Target(both) + "/10/x", TI);
  ASSERT_EQ(fifteenPage.Status, 200) << fifteenPage.Body;
  // The ten lowest of the fifteen, balances 1 to 10, are the dislikes in rising order; the five
  // left are the likes, from the highest down.
  EXPECT_EQ(Titles(fifteenPage.Body, "likes"), (std::vector<std::string>{"T115", "T114", "T113", "T112", "T111"}));
  EXPECT_EQ(Titles(fifteenPage.Body, "dislikes"), (std::vector<std::string>{"T101", "T102", "T103", "T104", "T105",
                                                                             "T106", "T107", "T108", "T109", "T110"}));
  // T115 is liked 14 times on one player and once on the other.
  EXPECT_NE(fifteenPage.Body.find("<td>T115</td><td>Artist</td><td class=\"likes\">15</td>"), std::string::npos);

  auto oddPage = Get("/e/likes-dislike/" + Target(odd) + "/10/x", TI);
  ASSERT_EQ(oddPage.Status, 200) << oddPage.Body;
  EXPECT_EQ(Titles(oddPage.Body, "likes"), std::vector<std::string>());
  EXPECT_EQ(Titles(oddPage.Body, "dislikes"), std::vector<std::string>{"T202"});
  // An unregistered track has no title to look for, so its id is searched in the whole body.
  EXPECT_EQ(oddPage.Body.find(Uid(999)), std::string::npos);
}

TEST_F(StatisticsPages, DevicesOutsideTheViewersUniverseAreIgnored) {
  members.push_back(MakeMember("A"));
  members.back().Permissions.push_back("multiAccountAdmin");
  // The member is tied to its universe by this path, so the universe below must carry the same
  // one.
  members.back().UniverseRelativePath = "/st/" + accTid + ".json";
  com::Universe elsewhere;
  elsewhere.Name = "Elsewhere " + accTid;
  elsewhere.RelativePath = "/st/" + accTid + ".json";
  elsewhere.Groups.push_back(accTid + ".g9");
  // Commit gives back an error that tests false on success.
  ASSERT_FALSE(com::SharedUniversesStorage().Commit(elsewhere));
  Start();
  Appreciated(D, 1, 3);
  // One track: it is at the first position, in the dislikes.
  auto internal = Get("/e/likes-dislike/" + Target(D) + "/10/x", TI);
  EXPECT_EQ(Titles(internal.Body, "dislikes"), std::vector<std::string>{"T1"});
  auto outside = Get("/e/likes-dislike/" + Target(D) + "/10/x", TokenFor("A"));
  // Asking for a device outside the universe is no error: the page answers 200 without rows.
  ASSERT_EQ(outside.Status, 200);
  EXPECT_EQ(Titles(outside.Body, "dislikes"), std::vector<std::string>());

  // Committing again under the same path widens the universe while the service runs, and the next
  // request already follows it.
  elsewhere.Groups.push_back(G);
  ASSERT_FALSE(com::SharedUniversesStorage().Commit(elsewhere));
  auto inside = Get("/e/likes-dislike/" + Target(D) + "/10/x", TokenFor("A"));
  EXPECT_EQ(Titles(inside.Body, "dislikes"), std::vector<std::string>{"T1"});
}

class ActivitiesPage : public StatisticsPages {
 protected:
  // An activity of the member for a request about the group, as a sign-in records it.
  com::MemberActivity Act(const std::string& mid, const std::string& gid) {
    com::Sec sec;
    // The group is part of the token, so activities of one member for two groups carry different
    // tokens.
    sec.Token = TokenFor(mid) + "-" + gid;
    sec.ReqGid = gid;
    sec.ReqMid = mid;
    // The member is read from group G even when gid names another one; the group shown for the
    // activity comes from ReqGid. The stored activity is returned so that a test can use its
    // LastTs.
    return com::SharedMembersActivitiesStorage().StoreActivityForMember(
        com::SharedAccountStorage().GetMember({G, mid}).first, sec);
  }
  // The rows of the activities table whose member is mid.
  static std::vector<std::string> RowsOf(const std::string& body, const std::string& mid) {
    std::vector<std::string> rows;
    // The class value is left unclosed in the search text, so rows of class "activity active"
    // match as well as plain ones.
    for (size_t at = body.find("<tr class=\"activity"); at != std::string::npos;
         at = body.find("<tr class=\"activity", at + 1)) {
      std::string row = body.substr(at, body.find("</tr>", at) - at);
      if (row.find("<td>" + mid + "</td>") != std::string::npos) rows.push_back(row);
    }
    return rows;
  }
};

TEST_F(ActivitiesPage, MembersActiveWithinTwoMinutesAreFlagged) {
  Start();
  const com::MemberActivity activity = Act("M", G);
  // 119 seconds here and 121 below lie one second on either side of the two-minute limit. They
  // count from the stored LastTs, so the speed of the test does not matter.
  com::ManualClock clock(activity.LastTs + 119s);
  pages::Handler handler(clock);
  // The server calls the handler by reference, so it is declared after it and destroyed before it.
  http::testing::RunningServer server([&handler](http::ResponseWriter& w, http::Request& r) { handler.ServeHTTP(w, r); });
  auto visit = [&](const std::string& path) {
    http::ClientRequest request;
    request.Method = "GET";
    request.Url = server.Url(path);
    request.FollowRedirects = false;
    request.Header.Set("Cookie", "zelvo-token=" + TI);
    return Send(std::move(request));
  };
  auto recent = visit("/e/activities/" + G);
  ASSERT_EQ(recent.Status, 200) << recent.Body;
  EXPECT_NE(recent.Body.find("<h1>Activities</h1>"), std::string::npos);
  auto rows = RowsOf(recent.Body, "M");
  ASSERT_EQ(rows.size(), 1u) << recent.Body;
  EXPECT_NE(rows[0].find("activity active"), std::string::npos) << rows[0];

  // The handler reads the clock it was given, so moving that clock is enough and no new handler is
  // needed.
  clock.Set(activity.LastTs + 121s);
  auto older = visit("/e/activities/" + G);
  rows = RowsOf(older.Body, "M");
  ASSERT_EQ(rows.size(), 1u) << older.Body;
  // Past the limit the row is still listed and has just lost its active mark.
  EXPECT_EQ(rows[0].find("activity active"), std::string::npos) << rows[0];
}

TEST_F(ActivitiesPage, AllListsEveryGroupAndAGroupOnlyItsOwn) {
  Start();
  const std::string other = accTid + ".elsewhere";
  Act("M", G);
  Act("N", other);
  auto all = Get("/e/activities/all", TI);
  ASSERT_EQ(all.Status, 200) << all.Body;
  bool m = false, n = false;
  // Looks for a row holding both the member and its group, as the page may list other activities
  // of the same member.
  for (const auto& row : RowsOf(all.Body, "M")) m = m || row.find("<td>" + G + "</td>") != std::string::npos;
  for (const auto& row : RowsOf(all.Body, "N")) n = n || row.find("<td>" + other + "</td>") != std::string::npos;
  EXPECT_TRUE(m && n) << all.Body;
  auto group = Get("/e/activities/" + G, TI);
  EXPECT_EQ(group.Body.find("<td>" + other + "</td>"), std::string::npos);
  EXPECT_EQ(RowsOf(group.Body, "M").size(), 1u);
  // Members without the permission are refused by the gate.
  EXPECT_EQ(Get("/e/activities/all", T).Status, 403);
}

// A monitor that is not staff reads the activities of its universe's groups only.
TEST_F(ActivitiesPage, AMonitorSeesTheGroupsOfItsUniverseOnly) {
  members[2].Permissions.push_back(com::rights::CanMonitorMembersActivities);  // N
  members[2].UniverseRelativePath = "/mon/" + accTid + ".json";
  com::Universe universe;
  universe.Name = "Monitored " + accTid;
  universe.RelativePath = members[2].UniverseRelativePath;
  universe.Groups.push_back(G);
  ASSERT_FALSE(com::SharedUniversesStorage().Commit(universe));
  Start();
  const std::string other = accTid + ".elsewhere";
  Act("M", G);
  Act("I", other);
  // "all" is cut down to the universe, and naming a group outside it gives a normal page without
  // its rows, not a refusal.
  for (const std::string& target : {std::string("all"), other}) {
    auto page = Get("/e/activities/" + target, TN);
    ASSERT_EQ(page.Status, 200) << page.Body;
    EXPECT_EQ(page.Body.find("<td>" + other + "</td>"), std::string::npos) << target;
    EXPECT_EQ(page.Body.find("I@shop.example"), std::string::npos) << target;
  }
  // M's row is still there, so the rows missing above are not due to a page that lists nothing.
  EXPECT_EQ(RowsOf(Get("/e/activities/all", TN).Body, "M").size(), 1u);
}

}  // namespace
}  // namespace zelvoh::testing
