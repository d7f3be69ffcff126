// The member's own pages over the whole service router: home, installation, the member
// edit page and the readings history.
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/facts.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/member.h"
#include "com/lists/dependencies_manager.h"
#include "com/lists/list.h"
#include "com/lists/tracks_storage.h"
#include "support/service_fixture.h"

namespace zelvoh::testing {
namespace {

// SetUp only changes the members and devices the base fixture holds; each test calls Start()
// itself. A derived fixture can therefore run this SetUp, go on changing those records, and still
// have them all in place before the service runs. Tokens and requests come after Start().
class OwnPages : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    CopySeedTemplates();
    members.push_back(MakeMember("A"));
    members.back().Permissions.push_back(com::rights::MultiAccountAdmin);
    members.push_back(MakeMember("S"));
    members.back().Secondary = true;
    members.push_back(MakeMember("Z"));  // secondary, controls nothing
    members.back().Secondary = true;
    // S is named on device 0 and Z on no device. That is the whole difference between the two
    // secondary members: S has a device page to be sent to, Z has none and gets a page of its own.
    devices[0] = MakeDevice(D, E, {"M", "S"});
  }
  // Redirects are not followed, so a test sees the 303 and its Location instead of the page behind
  // them. moreCookies is appended as it is to the Cookie header, so it has to begin with "; ".
  http::Response Open(const std::string& path, const std::string& token, const std::string& moreCookies = "") {
    http::ClientRequest request;
    request.Url = Url(path);
    request.FollowRedirects = false;
    request.Header.Set("Cookie", "zelvo-token=" + token + moreCookies);
    return Send(std::move(request));
  }
  // Returns the first matching Set-Cookie line whole, attributes included, or an empty string when
  // the response sets no such cookie. The "=" is part of the match, so asking for "locale" does
  // not find a cookie named "locale2".
  static std::string SetCookieFor(const http::Response& response, const std::string& name) {
    for (const auto& line : response.Header.Values("Set-Cookie")) {
      if (line.rfind(name + "=", 0) == 0) return line;
    }
    return "";
  }
  static bool Holds(const http::Response& response, const std::string& text) {
    return response.Body.find(text) != std::string::npos;
  }
};

TEST_F(OwnPages, HomeSendsAdministratorsAndSecondaryMembersOn) {
  Start();
  // The second path carries a valid locale, yet the answer for an administrator is the same: the
  // redirect to the supervision page comes without a locale cookie.
  for (const char* path : {"/e/u", "/e/u/locale/en_US"}) {
    auto admin = Open(path, TokenFor("A"));
    EXPECT_EQ(admin.Status, 303) << path;
    EXPECT_EQ(admin.Header.Get("Location"), "/e/supervision") << path;
    EXPECT_EQ(SetCookieFor(admin, "locale"), "") << path;
  }
  // The locale cookie decides the last segment of the Location: with en_US the member S of device
  // D is sent to "/r/<G>-<D>-S/en_US".
  auto secondary = Open("/e/u", TokenFor("S"), "; locale=en_US");
  EXPECT_EQ(secondary.Status, 303);
  EXPECT_EQ(secondary.Header.Get("Location"), "/r/" + G + "-" + D + "-S/en_US");
  auto controlsNothing = Open("/e/u", TokenFor("Z"));
  EXPECT_EQ(controlsNothing.Status, 200);
}

TEST_F(OwnPages, HomeRendersTheMembersPageAndSwitchesAValidLocale) {
  Start();
  auto home = Open("/e/u", T);
  ASSERT_EQ(home.Status, 200);
  EXPECT_TRUE(Holds(home, "<h1>Your page</h1>")) << home.Body;
  EXPECT_TRUE(Holds(home, "href=\"/e/u/edit/" + G + "-M\""));
  EXPECT_TRUE(Holds(home, "href=\"/e/u/histories/" + G + "-" + D + "-M\""));
  EXPECT_TRUE(Holds(home, "href=\"/disconnect\""));

  auto switched = Open("/e/u/locale/en_US", T);
  EXPECT_EQ(switched.Status, 303);
  EXPECT_EQ(switched.Header.Get("Location"), "/e/u");
  // rfind with position 0 only matches at the start of the line, and the ";" closes the value, so
  // a longer locale such as en_USX would fail here.
  EXPECT_EQ(SetCookieFor(switched, "locale").rfind("locale=en_US;", 0), 0u);

  // A word that is not a locale is no error: the home page is rendered in place, with neither a
  // redirect nor a cookie.
  auto notALocale = Open("/e/u/locale/english", T);
  EXPECT_EQ(notALocale.Status, 200);
  EXPECT_EQ(SetCookieFor(notALocale, "locale"), "");
}

TEST_F(OwnPages, InstallationNamesOnlyItsOwnPages) {
  Start();
  auto windows = Open("/installation/windows", T);
  ASSERT_EQ(windows.Status, 200);
  EXPECT_TRUE(Holds(windows, "<h1>Informations</h1>"));
  // "%5C" decodes to a backslash and "%2E%2E" to "..", so the names cover path pieces written in
  // encoded form as well as plain ones and a name that simply has no page. Each ends in the same
  // 404 page.
  for (const char* platform : {"unknown", "a..b", "x%5C..", "x%5Cy", "%2E%2E"}) {
    auto refused = Open(std::string("/installation/") + platform, T);
    EXPECT_EQ(refused.Status, 404) << platform;
    EXPECT_TRUE(Holds(refused, "This is not a valid page")) << platform;
  }
}

TEST_F(OwnPages, EditPageShowsTheRecordToWhoMayEditIt) {
  Start();
  auto own = Open("/e/u/edit/" + G + "-M", T, "; locale=en_US");
  ASSERT_EQ(own.Status, 200);
  EXPECT_TRUE(Holds(own, "<h1>Edition</h1>"));
  EXPECT_TRUE(Holds(own, "name=\"email\" type=\"email\" value=\"M@shop.example\""));
  // The note stands beside the two read-only fields, not under the form it can save.
  EXPECT_FALSE(Holds(own, "<p>Those fields cannot be edited</p>"));
  EXPECT_TRUE(Holds(own, "readonly> <small class=\"read-only\">Those fields cannot be edited</small>"));
  EXPECT_TRUE(Holds(own, "<p>The disclose links are ephemeral, they can be used 5 minutes"));
  EXPECT_TRUE(Holds(own, "<form id=\"record\" class=\"member\" data-update=\"/authorities/member/" + G + "-M\">"));
  EXPECT_TRUE(Holds(own, "<button type=\"submit\">Save</button>"));
  EXPECT_TRUE(Holds(own, "var record = {"));
  // The key link is absolute: it starts with the address the service is reached at, then the
  // member's id, and the key follows the last slash.
  EXPECT_TRUE(Holds(own, "href=\"" + Url("") + "/e/k/" + G + "-M/"));
  EXPECT_TRUE(Holds(own, "class=\"auto-connection-link\""));

  // What the page's script sends saves: the record, fields changed, to its route.
  auto [stored, err] = com::SharedAccountStorage().GetMember(com::GidMid{G, "M"});
  ASSERT_FALSE(err);
  // The whole stored record is turned into JSON and only firstName is changed, so the PUT carries
  // every other field with the value it already had.
  nlohmann::ordered_json record = stored;
  record["firstName"] = "Zo\u00e9";
  auto saved = Call("PUT", "/authorities/member/" + G + "-M", "", record.dump(),
                    {{"Cookie", "zelvo-token=" + T}, {"Content-Type", "application/json"}});
  EXPECT_EQ(saved.Status, 201) << saved.Body;
  // Reading the member from storage again shows that the new name was kept, which the 201 alone
  // would not prove.
  EXPECT_EQ(com::SharedAccountStorage().GetMember(com::GidMid{G, "M"}).first.FirstName, "Zo\u00e9");

  // Another member's page: its key is not shown, so neither are the links sealed with it.
  auto other = Open("/e/u/edit/" + G + "-M", TI);
  ASSERT_EQ(other.Status, 200) << other.Body;
  EXPECT_FALSE(Holds(other, "class=\"key-link\"")) << other.Body;
  EXPECT_FALSE(Holds(other, "class=\"auto-connection-link\""));
  // A link left in the page with an empty address would show up here even if its class had
  // changed.
  EXPECT_FALSE(Holds(other, "href=\"\""));

  // Two refusals share the text "Illegal Attempt" and differ in status: 401 for an existing member
  // whom the caller may not edit, 404 for a member id that does not exist.
  auto foreign = Open("/e/u/edit/" + G + "-M", TN);
  EXPECT_EQ(foreign.Status, 401);
  EXPECT_TRUE(Holds(foreign, "Illegal Attempt"));
  auto missing = Open("/e/u/edit/" + G + "-NOBODY", T);
  EXPECT_EQ(missing.Status, 404);
  EXPECT_TRUE(Holds(missing, "Illegal Attempt"));
}

// A device id that matches nothing still gives a page with status 200; its data-eid then reads
// "NoUID" instead of the ensemble's id. The 401 depends on who asks, as the last request repeats
// the first path with another member's token.
TEST_F(OwnPages, ReadingsHistoryRendersForAnyDeviceOfTheMember) {
  Start();
  auto known = Open("/e/u/histories/" + G + "-" + D + "-M", T);
  ASSERT_EQ(known.Status, 200);
  EXPECT_TRUE(Holds(known, "<h1>Weekly Readings History</h1>"));
  EXPECT_TRUE(Holds(known, "data-eid=\"" + E + "\""));
  EXPECT_TRUE(Holds(known, "no readings yet")) << known.Body;
  EXPECT_FALSE(Holds(known, "class=\"week\""));
  auto unknown = Open("/e/u/histories/" + G + "-nodevice-M", T);
  ASSERT_EQ(unknown.Status, 200);
  EXPECT_TRUE(Holds(unknown, "data-eid=\"NoUID\""));
  EXPECT_EQ(Open("/e/u/histories/" + G + "-" + D + "-M", TN).Status, 401);
}

// Played tracks are listed by week with their titles and their count.
TEST_F(OwnPages, ReadingsHistoryListsThePlayedTracksByWeek) {
  Start();
  com::Track track;
  track.Access = "/hist/o/tune.mp3";
  track.Line1 = "Tune <one>";
  track.Line2 = "Band";
  // The facts below carry only the track's Access, not its title, so the track has to be stored
  // for the page to show "Tune <one>" and "Band".
  com::SharedTracksStorage().AddTrack(track);
  // Three equal facts are stored to show that they are added up into one row and not listed three
  // times.
  for (int i = 0; i < 3; i++) {
    channel::Fact fact;
    fact.Mid = "M";
    fact.Gid = G;
    fact.Did = D;
    fact.ObjectId = "tune";
    fact.Verb = "played";
    fact.Access = track.Access;
    channel::SharedFactsStorage().StoreFact(fact);
  }
  auto page = Open("/e/u/histories/" + G + "-" + D + "-M", T);
  ASSERT_EQ(page.Status, 200);
  EXPECT_FALSE(Holds(page, "no readings yet")) << page.Body;
  std::vector<std::string> counts;
  for (size_t at = page.Body.find("<tr class=\"week\">"); at != std::string::npos;
       at = page.Body.find("<tr class=\"week\">", at + 1)) {
    // Steps over the row's first cell and takes the text of the next plain one. The 5 and 4 are
    // the lengths of "</td>" and "<td>": in "<td>Tune</td><td>3</td>" the first search ends after
    // "Tune</td>", the second just before the 3, and the text stops at the next "<" or line break.
    const size_t cell = page.Body.find("</td>", at) + 5;
    const size_t count = page.Body.find("<td>", cell) + 4;
    counts.push_back(page.Body.substr(count, page.Body.find_first_of("\n<", count) - count));
  }
  // Comparing the whole vector checks two things at once: there is exactly one week row, and its
  // count is 3.
  EXPECT_EQ(counts, std::vector<std::string>{"3"}) << page.Body;
  EXPECT_TRUE(Holds(page, "Tune &lt;one&gt; · Band")) << page.Body;
}

// The lists every group plays, for the home page to show.
class HomeLists final : public com::DependenciesManager {
 public:
  Result<com::Lists> ListsForGid(const com::Gid&) override {
    com::List list;
    list.Lid = "0.home.tones";
    list.Name = "Morning tones";
    return {com::Lists{list}, Error()};
  }
};

class HomeLinks : public OwnPages {
 protected:
  void SetUp() override {
    OwnPages::SetUp();
    for (const char* mid : {"AA", "GA", "R"}) members.push_back(MakeMember(mid));
    accountAdmins = {"AA"};
    groupAdmins = {"GA"};
    // MakeDevice builds device 0 anew and replaces the one from OwnPages, so the lists below must
    // be set after it. Together they tell the members apart: M is both authorized and a remote
    // controller, AA and GA are only authorized, and R is only a remote controller. The links
    // expected in the test follow from this.
    devices[0] = MakeDevice(D, E, {"M", "S", "AA", "GA"});
    devices[0].RemoteControllers = com::JsonList<com::Mid>({"R", "M"});
    devices[0].Authorized = com::JsonList<com::Mid>({"M", "AA", "GA"});
    ensembles[0].Name = "Rue des Lilas";
    ensembles[0].AdminIds = com::JsonList<com::Mid>({"GA"});
  }
  void BeforeServing(service::Zelvo&) override { com::SetSharedDependenciesManager(&lists_); }
  void TearDown() override {
    // The shared pointer refers to a member of this fixture, so it is cleared before the fixture
    // is destroyed; otherwise it would dangle into the next test.
    com::SetSharedDependenciesManager(nullptr);
    OwnPages::TearDown();
  }
  // The site's own links of a page, each once.
  static std::set<std::string> Links(const std::string& body) {
    // Only addresses that begin with "/" match, which leaves out absolute links to other hosts. A
    // link with a "#" is not cut short but skipped altogether, because the closing quote must
    // follow directly after a run without "#".
    std::set<std::string> links;
    static const std::regex href("href=\"(/[^\"#]*)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), href); it != std::sregex_iterator(); ++it) {
      links.insert((*it)[1].str());
    }
    return links;
  }
  HomeLists lists_;
};

// Every kind of member reaches from its home page, by links, the pages it may open, and
// each of them opens.
TEST_F(HomeLinks, HomeLeadsToEveryPageItsMemberMayOpen) {
  Start();
  const std::string gdm = G + "-" + D + "-";
  struct Kind {
    std::string mid;
    std::vector<std::string> leadsTo;
    std::vector<std::string> notTo;
  };
  const std::vector<Kind> kinds{
      {"M", {"/e/d/edit/" + gdm + "M", "/r/" + gdm + "M/fr_FR", "/e/lp/list/" + gdm + "M/0.home.tones/n", "/e/ls/edit"},
       {"/e/a/edit/" + accTid, "/e/g/edit/" + G + "-M", "/e/e/edit/" + G + "-M/" + E}},
      {"AA", {"/e/a/edit/" + accTid, "/e/d/edit/" + gdm + "AA", "/e/lp/list/" + gdm + "AA/0.home.tones/n"},
       {"/r/" + gdm + "AA/fr_FR", "/e/g/edit/" + G + "-AA"}},
      {"GA", {"/e/g/edit/" + G + "-GA", "/e/e/edit/" + G + "-GA/" + E, "/e/d/edit/" + gdm + "GA"},
       {"/e/a/edit/" + accTid}},
      {"R", {"/r/" + gdm + "R/fr_FR"}, {"/e/d/edit/" + gdm + "R", "/e/a/edit/" + accTid}},
      {"I", {"/e/a/edit/" + accTid, "/e/g/edit/" + G + "-I", "/e/ls/edit"}, {}},
      {"N", {"/e/ls/edit", "/e/u/edit/" + G + "-N"}, {"/e/a/edit/" + accTid}},
  };
  for (const Kind& kind : kinds) {
    const com::Token token = TokenFor(kind.mid);
    auto home = Open("/e/u", token);
    ASSERT_EQ(home.Status, 200) << kind.mid << home.Body;
    const std::set<std::string> links = Links(home.Body);
    for (const auto& link : kind.leadsTo) EXPECT_TRUE(links.count(link)) << kind.mid << " has no link to " << link;
    for (const auto& link : kind.notTo) EXPECT_FALSE(links.count(link)) << kind.mid << " is led to " << link;
    if (kind.mid != "I" && kind.mid != "N") {
      // The site's name and the list the device plays stand beside their ids.
      EXPECT_TRUE(Holds(home, E + "</a> (Rue des Lilas)") || Holds(home, E + " (Rue des Lilas)")) << kind.mid;
      EXPECT_TRUE(Holds(home, "Morning tones")) << kind.mid;
    }
    for (const auto& link : links) {
      if (link == "/disconnect") continue;
      auto page = Open(link, token);
      // "/" is the one link opened here that must answer with a redirect, so its Location is
      // checked and the status 200 below is skipped.
      if (link == "/") {
        // The logo leads home.
        EXPECT_EQ(page.Header.Get("Location"), Url("/e/u")) << kind.mid;
        continue;
      }
      EXPECT_EQ(page.Status, 200) << kind.mid << " " << link << ": " << page.Header.Get("Location") << page.Body.substr(0, 300);
      // "{{" in a page would be a template action that was never executed, and "ZgotmplZ" is what
      // Go's html/template rules put in place of a value they reject in a URL or similar context.
      // Either can appear in a page with status 200.
      EXPECT_FALSE(Holds(page, "{{")) << kind.mid << " " << link;
      EXPECT_FALSE(Holds(page, "ZgotmplZ")) << kind.mid << " " << link;
    }
  }
}

}  // namespace
}  // namespace zelvoh::testing
