// The record edit pages (account, group, ensemble, device) and the proof page, over the
// whole service router with the shipped templates.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/locale.h"
#include "com/core/storage.h"
#include "support/page_fixture.h"
#include "support/temp_dir.h"

namespace zelvoh::testing {
namespace {

// A locale of the tests' own whose texts show that the page translated them.
constexpr const char* kRecordLocale = "zz_ZZ";

void LoadRecordPageTranslations() {
  static const bool loaded = [] {
    static TempDir folder;
    EXPECT_FALSE(com::WriteBytesAndCreateFileTree(
        "Those fields cannot be edited = Champs figés\nVelvet = Velours\nFR = France\n",
        folder.Path() + "/records_zz_ZZ.strings"));
    com::Loc().LoadFromStringsFiles({"records"}, {kRecordLocale}, folder.Path());
    return true;
  }();
  (void)loaded;
}

class RecordPages : public PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    LoadRecordPageTranslations();
    members.push_back(MakeMember("A"));  // administers the account, nothing else
    accountAdmins.push_back("A");
    com::Proof& proof = devices[0].CurrentProof;
    proof.Token = "proof-token-of-the-player";
    proof.HelperVersion = "7.1.2";
    proof.Date = "2026-03-20 10:00:00";
    proof.System.Hostname = "SHOP-<b>PLAYER</b>";
    proof.System.CPUs = 4;
    proof.Disk.FreePercentage = 37;
    proof.Disk.Free = 12.5;
    proof.MainProxyTrace.Url = "https://main.example/proofs/download/500000";
    proof.Errors = {"screen: \"none\" & <nothing>"};
    // The group's program exists, as its save checks.
    programId = "/rp/main.prg";
    Write("/stocks/programs/rp/main.prg", "#actors:\na1 = audio\n");
    Start();
    ASSERT_FALSE(com::SharedAccountStorage().UpdateAccount(
        accTid,
        [](com::Account& account) {
          account.Brand = "Velvet";
          account.Country = "FR";
        },
        durable));
  }
  static bool Holds(const http::Response& response, const std::string& text) {
    return response.Body.find(text) != std::string::npos;
  }
  // Refused with a page that says so, where the visitor stands.
  static void ExpectSentHome(const http::Response& response, const std::string& what) {
    EXPECT_TRUE(IsRefusalPage(response, 403)) << what;
  }
};

TEST_F(RecordPages, AccountPageOpensToItsAdministratorsTranslated) {
  const std::string path = "/e/a/edit/" + accTid + "?locale=" + kRecordLocale;
  auto admin = Get(path, TokenFor("A"));
  ASSERT_EQ(admin.Status, 200) << admin.Body;
  EXPECT_TRUE(Holds(admin, "<p class=\"account-name\">Velours France</p>")) << admin.Body;
  // The note stands beside the read-only id only, and the page has its title.
  EXPECT_FALSE(Holds(admin, "<p>Champs figés</p>"));
  EXPECT_TRUE(Holds(admin, "readonly> <small class=\"read-only\">Champs figés</small>"));
  EXPECT_TRUE(Holds(admin, "<title>Account</title>")) << admin.Body;
  EXPECT_TRUE(Holds(admin, "<button type=\"submit\">"));
  EXPECT_TRUE(Holds(admin, "data-update=\"/authorities/account/" + accTid + "\""));
  EXPECT_TRUE(Holds(admin, "name=\"brand\" value=\"Velvet\""));

  EXPECT_EQ(Get(path, TI).Status, 200);
  ExpectSentHome(Get(path, TN), "a member of the group who is neither");
  ExpectSentHome(Get("/e/a/edit/nosuch.account", TI), "an account that does not exist");
  auto anonymous = Get(path, "");
  EXPECT_EQ(anonymous.Status, 303);
  EXPECT_EQ(anonymous.Header.Get("Location").find("/connect/NoUID/NoUID"), Url("").size());
}

TEST_F(RecordPages, GroupPageChecksItsSegmentAndNeedsNoMember) {
  EXPECT_TRUE(IsRefusalPage(Get("/e/g/edit/NoUID-I", TI), 412));

  auto unknownMember = Get("/e/g/edit/" + G + "-NOBODY", TI);
  ASSERT_EQ(unknownMember.Status, 200) << unknownMember.Body;
  EXPECT_TRUE(Holds(unknownMember, "data-update=\"/authorities/group/" + G + "\""));
  EXPECT_TRUE(Holds(unknownMember, "name=\"name\" value=\"Group\""));

  ExpectSentHome(Get("/e/g/edit/" + G + "-N", TN), "a member who may not edit the group");
  ExpectSentHome(Get("/e/g/edit/nosuch.g1-I", TI), "a group that does not exist");
}

// The gate judges the group the context names; a segment without a member leaves that at
// the token's own group, which must not let another account's group through, and a
// segment of another shape names nothing. The page opens for whoever may save it: its
// save is for internal members only, so a group's administrator reads it without one.
TEST_F(RecordPages, GroupPageShowsOnlyTheGroupItsGateJudged) {
  TestAccount other;
  other.InitAccount("0.rp");
  other.StoreAccountRecords();
  members.push_back(MakeMember("GA"));
  StoreAccount();
  ASSERT_FALSE(com::SharedAccountStorage().UpdateGroup(
      G, [](com::Group& group) { group.AdminIds.push_back("GA"); }, durable));
  const com::Token groupAdmin = TokenFor("GA");
  // The group's administrator opens it, without the form its save would refuse.
  auto readOnly = Get("/e/g/edit/" + G + "-GA?locale=fr_FR", groupAdmin);
  ASSERT_EQ(readOnly.Status, 200) << readOnly.Body;
  EXPECT_TRUE(Holds(readOnly, "<td class=\"name\">Group</td>")) << readOnly.Body;
  EXPECT_FALSE(Holds(readOnly, "<button type=\"submit\">"));
  EXPECT_FALSE(Holds(readOnly, "data-update="));
  EXPECT_FALSE(Holds(readOnly, "id=\"record\""));
  auto staff = Get("/e/g/edit/" + G + "-I", TI);
  ASSERT_EQ(staff.Status, 200);
  EXPECT_TRUE(Holds(staff, "<button type=\"submit\">"));
  EXPECT_TRUE(Holds(staff, "data-update=\"/authorities/group/" + G + "\""));

  EXPECT_TRUE(IsRefusalPage(Get("/e/g/edit/" + other.G, TI), 412));
  for (const std::string& segment : {other.G + "-x-y", other.G + "-NoUID-GA"}) {
    EXPECT_TRUE(IsRefusalPage(Get("/e/g/edit/" + segment, TI), 404)) << segment;
  }
  // Named with a member, the other account's group is the one the gate judges, and refuses.
  ExpectSentHome(Get("/e/g/edit/" + other.G + "-GA", groupAdmin), "another account's group");
}

TEST_F(RecordPages, EnsemblePageOpensToWhoMayEditTheEnsemble) {
  auto page = Get("/e/e/edit/" + G + "-I/" + E + "?locale=" + kRecordLocale, TI);
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_TRUE(Holds(page, "data-update=\"/authorities/ensemble/" + G + "/" + E + "\"")) << page.Body;
  EXPECT_TRUE(Holds(page, "value=\"EXT-" + E + "\""));
  EXPECT_FALSE(Holds(page, "<p>Champs figés</p>"));
  EXPECT_TRUE(Holds(page, "readonly> <small class=\"read-only\">Champs figés</small>"));
  EXPECT_TRUE(Holds(page, "<title>Site</title>")) << page.Body;
  ExpectSentHome(Get("/e/e/edit/" + G + "-N/" + E, TN), "a member who may not edit the ensemble");
  ExpectSentHome(Get("/e/e/edit/" + G + "-I/nosuch", TI), "an ensemble that does not exist");
}

TEST_F(RecordPages, DevicePageOpensToWhoMayEditTheDevice) {
  auto page = Get("/e/d/edit/" + GDM(), T);
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_TRUE(Holds(page, "data-update=\"/authorities/device/" + G + "/" + D + "\""));
  EXPECT_TRUE(Holds(page, "data-eid=\"" + E + "\""));
  EXPECT_TRUE(Holds(page, "7.1.2"));
  EXPECT_TRUE(Holds(page, "href=\"/e/d/proof/" + GDM() + "/daily\""));
  // The device goes whole to the page's script, without what its player signed in with.
  EXPECT_FALSE(Holds(page, "proof-token-of-the-player"));

  ExpectSentHome(Get("/e/d/edit/" + GDM("N"), TN), "a member who may not edit the device");
  ExpectSentHome(Get("/e/d/edit/" + G + "-nodevice-I", TI), "a device that does not exist");
  ExpectSentHome(Get("/e/d/edit/NoUID-" + D + "-I", TI), "a device named without its group");
}

// What the page's script sends back: the record the page holds with a field changed, to
// the route the form names.
TEST_F(RecordPages, PagesRecordsGoBackThroughTheAdministrationApi) {
  struct Case {
    std::string page;
    std::string token;
    std::string field;
  };
  // The group's save is staff's; a member's own page holds no key, and its save needs none.
  const std::vector<Case> cases{{"/e/a/edit/" + accTid, TokenFor("A"), "brand"},
                                {"/e/d/edit/" + GDM(), T, "label"},
                                {"/e/e/edit/" + G + "-I/" + E, TI, "name"},
                                {"/e/g/edit/" + G + "-I", TI, "name"},
                                {"/e/u/edit/" + G + "-M", T, "firstName"}};
  const std::string key = com::SharedAccountStorage().GetMember(com::GidMid{G, "M"}).first.Key;
  ASSERT_FALSE(key.empty());
  for (const auto& c : cases) {
    auto page = Get(c.page, c.token);
    ASSERT_EQ(page.Status, 200) << c.page;
    const std::string recordStart = "var record = ";
    size_t begin = page.Body.find(recordStart);
    ASSERT_NE(begin, std::string::npos) << c.page;
    begin += recordStart.size();
    size_t end = page.Body.find(";\n", begin);
    nlohmann::ordered_json record = nlohmann::ordered_json::parse(page.Body.substr(begin, end - begin));
    EXPECT_EQ(record.value("key", ""), "") << c.page;
    EXPECT_FALSE(Holds(page, key)) << c.page;
    const std::string updateStart = "data-update=\"";
    size_t route = page.Body.find(updateStart) + updateStart.size();
    std::string update = page.Body.substr(route, page.Body.find('"', route) - route);

    record[c.field] = "Changed " + c.field;
    auto answer = Call("PUT", update, c.token, record.dump(), {{"Content-Type", "application/json"}});
    EXPECT_EQ(answer.Status, 201) << c.page << answer.Body;
    EXPECT_TRUE(Holds(Get(c.page, c.token), "value=\"Changed " + c.field + "\"")) << c.page;
  }
}

TEST_F(RecordPages, ProofPageRefusesWithTheGatesStatus) {
  struct Case {
    std::string path;
    std::string token;
    int status;
    std::string text;
  };
  const std::vector<Case> cases{
      {"/e/d/proof/" + GDM() + "/daily", TN, 401, "Illegal Attempt"},
      {"/e/d/proof/" + GDM("NOBODY") + "/daily", TI, 404, "Illegal Attempt"},
      {"/e/d/proof/" + GDM() + "/daily", "not-a-token", 401, "Illegal Attempt"},
      {"/e/d/proof/" + G + "-nodevice-M/daily", TI, 404, "Unexpected error"},
  };
  for (const auto& c : cases) {
    auto refused = Get(c.path, c.token);
    EXPECT_EQ(refused.Status, c.status) << c.path;
    EXPECT_TRUE(Holds(refused, "<h1>" + c.text + "</h1>")) << c.path << refused.Body;
    EXPECT_FALSE(Holds(refused, "0123456789")) << c.path;  // no member's key
  }
}

// The proof reads as a table of its fields, its records (system, repository, disk, the
// two speed tests) as tables inside it, every text escaped, no JSON text and no token.
TEST_F(RecordPages, ProofPageShowsTheProofAsTables) {
  auto page = Get("/e/d/proof/" + GDM() + "/daily", TI);
  ASSERT_EQ(page.Status, 200) << page.Body;
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = page.Body.find(text); at != std::string::npos; at = page.Body.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<table class=\"proof-fields\">"), 1u) << page.Body;
  EXPECT_EQ(count("<table class=\"proof-record\">"), 5u) << page.Body;
  for (const std::string row : {"<td>2026-03-20 10:00:00</td>", "<td>7.1.2</td>", "<th>CPUs</th><td>4</td>",
                                "<th>Hostname</th><td>SHOP-&lt;b&gt;PLAYER&lt;/b&gt;</td>",
                                "<th>freePercentage</th><td>37</td>", "<th>freeGb</th><td>12.5</td>",
                                "<th>url</th><td>https://main.example/proofs/download/500000</td>",
                                "<div>screen: &#34;none&#34; &amp; &lt;nothing&gt;</div>"}) {
    EXPECT_TRUE(Holds(page, row)) << row << "\n" << page.Body;
  }
  EXPECT_FALSE(Holds(page, "<b>PLAYER"));
  EXPECT_FALSE(Holds(page, "{\"")) << page.Body;
  EXPECT_FALSE(Holds(page, "{&#34;")) << page.Body;
  EXPECT_FALSE(Holds(page, "<pre"));
  EXPECT_FALSE(Holds(page, "proof-token-of-the-player"));
}

TEST_F(RecordPages, ProofPageKeepsTheCategoryAsGiven) {
  auto page = Get("/e/d/proof/" + GDM() + "/Daily%20Check_%C3%A9", TI);
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_TRUE(Holds(page, "<h1>System informations</h1>")) << page.Body;
  EXPECT_TRUE(Holds(page, "data-category=\"Daily Check_é\""));
  EXPECT_TRUE(Holds(page, "data-did=\"" + D + "\""));
  EXPECT_FALSE(Holds(page, "proof-token-of-the-player"));
  // The member's own page is open to it too.
  EXPECT_EQ(Get("/e/d/proof/" + GDM() + "/support", T).Status, 200);
}

}  // namespace
}  // namespace zelvoh::testing
