// The member page model: what getValuesUserTpl fills in and what its methods give
// templates.
#include <algorithm>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "channel/synthesis.h"
#include "com/accounts/account_storage.h"
#include "com/core/times.h"
#include "com/lists/tracks_storage.h"
#include "com/core/encoding.h"
#include "com/lists/list.h"
#include "com/web/sec_context.h"
#include "com/web/templates.h"
#include "http/response_recorder.h"
#include "pages/values_user_tpl.h"
#include "support/service_fixture.h"

namespace zelvoh::testing {
namespace {

using pages::ValuesUserTpl;

// The plain tests call the list, reading and contact-data functions directly, while the fixture
// tests pass a hand-made request through token extraction and getValuesUserTpl, without a router.
// Build gives either a model or the page message shown in its place, Model unwraps the first, and
// Render runs a template over it. The account must be stored before Build, since members and
// devices are looked up there. Request and recorder belong to the fixture because a model goes on
// reading the request after Build returns.
class PageModel : public ServiceFixture {
 protected:
  // The model of a request made with the token, about the route's member when named.
  std::variant<ValuesUserTpl, com::PageMessage> Build(const std::string& target, const com::Token& token,
                                                      const std::string& gidMid = "", bool required = true) {
    request_ = http::Request::New("GET", target);
    request_.Host = "shop.example:8972";
    if (!token.empty()) request_.Header.Set("Authorization", token);
    http::Params params;
    // No routing runs here, so the path in the target is not split into parameters. The member a
    // page is about has to be given a second time, under the name the route would use.
    if (!gidMid.empty()) params.Add("Gid-Mid", gidMid);
    auto [sec, err] = com::ExtractAllSecWithoutControl(request_, params);
    return pages::getValuesUserTpl(recorder_, request_, params, "n", required, sec);
  }
  ValuesUserTpl Model(const std::string& target, const com::Token& token, const std::string& gidMid = "") {
    auto built = Build(target, token, gidMid);
    EXPECT_TRUE(std::holds_alternative<ValuesUserTpl>(built));
    // EXPECT_TRUE does not end the test, so an empty model is returned for a page message;
    // std::get on the wrong alternative would throw and hide the recorded failure.
    return std::holds_alternative<ValuesUserTpl>(built) ? std::get<ValuesUserTpl>(built) : ValuesUserTpl();
  }
  // Renders a one-line text template over the model.
  std::pair<std::string, Error> Render(const ValuesUserTpl& model, const std::string& text) {
    tmpl::Template set = com::TextTemplate();
    EXPECT_FALSE(set.Parse("t", text));
    std::string out;
    // The text is returned along with the error, so a caller can see how much was written before a
    // failing step.
    Error err = set.ExecuteTemplate(out, "t", pages::TemplateModel(model));
    return {out, err};
  }

  http::Request request_;
  http::ResponseRecorder recorder_;
};

TEST(PageModelLists, ListEntriesAreClassedAndSortedByName) {
  com::Lists lists;
  // Sorted by id these would read Jazz, Next week, Newsletter, RENEWAL, and the input order
  // differs again, so the expected rows fit a sort by name alone.
  for (const auto& [lid, name] : std::vector<std::pair<std::string, std::string>>{
           {"l3", "Newsletter"}, {"l1", "Jazz"}, {"l2", "Next week"}, {"l4", "RENEWAL"}}) {
    com::List list;
    list.Lid = lid;
    list.Name = name;
    lists.push_back(list);
  }
  com::UrlEntries entries = pages::ListPlayerEntries(lists, "n");
  ASSERT_EQ(entries.size(), 4u);
  struct Expected {
    const char* name;
    const char* url;
    const char* cls;
  };
  // The highlighted names have the letters "ne" in either case, at the start or, as in RENEWAL,
  // further in; Jazz has none. The variant in each address is the second argument of
  // ListPlayerEntries.
  const Expected expected[] = {{"Jazz", "/e/l/edit/l1?showId=false&variant=n", "normalItem"},
                               {"Newsletter", "/e/l/edit/l3?showId=false&variant=n", "highlightedItem"},
                               {"Next week", "/e/l/edit/l2?showId=false&variant=n", "highlightedItem"},
                               {"RENEWAL", "/e/l/edit/l4?showId=false&variant=n", "highlightedItem"}};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].Name, expected[i].name);
    EXPECT_EQ(entries[i].Url, expected[i].url);
    EXPECT_EQ(entries[i].Class, expected[i].cls);
  }
}

// Readings are grouped by ISO week, newest first: the days of one Monday-to-Sunday span
// share a week across a year's end, and the next Monday starts another.
TEST(PageModelReadings, ReadingsAreGroupedByIsoWeekNewestFirst) {
  com::TracksStorage tracks;
  com::Track tune;
  // The readings below refer to this track as "tune", which is the file name without its folders
  // and extension; no id is set on the track itself.
  tune.Access = "/cat/o/tune.mp3";
  tune.Line1 = "Tune";
  tune.Line2 = "Band";
  tracks.AddTrack(tune);
  channel::Synthesis synthesis = channel::NewSynthesis(100, com::GidDid{"g", "d"});
  // Readings are applied oldest first, so the newest-first result is not the order of the calls.
  // The last two times straddle the week's limit: Sunday noon still belongs to the old week,
  // Monday at midnight opens the new one.
  for (const char* when : {"2026-12-28 08:00:00", "2026-12-31 23:59:59", "2027-01-03 12:00:00",
                           "2027-01-04 00:00:00"}) {
    auto [at, err] = com::ParseDateTimeText(when);
    ASSERT_FALSE(err);
    synthesis.Apply("played", "tune", at, tracks);
  }
  synthesis.Apply("played", "gone", com::ParseDateTimeText("2027-01-04 09:00:00").first, tracks);
  const auto weeks = pages::ReadingWeeksOf(synthesis, tracks);
  ASSERT_EQ(weeks.size(), 2u) << weeks.dump();
  EXPECT_EQ(weeks[0]["Week"], "2027-W01");
  EXPECT_EQ(weeks[0]["Monday"], "2027-01-04");
  // The two are the midnight reading of "tune" and the later one of "gone".
  EXPECT_EQ(weeks[0]["Count"], 2);
  EXPECT_EQ(weeks[0]["Readings"][0]["Time"], "2027-01-04 09:00:00");
  EXPECT_EQ(weeks[0]["Readings"][0]["Title"], "gone");  // a track the registry lacks shows its id
  // An ISO week belongs to the year of its Thursday. Here that is 31 December 2026, so even the
  // reading of 3 January 2027 counts in week 53 of 2026.
  EXPECT_EQ(weeks[1]["Week"], "2026-W53");
  EXPECT_EQ(weeks[1]["Monday"], "2026-12-28");
  EXPECT_EQ(weeks[1]["Count"], 3);
  EXPECT_EQ(weeks[1]["Readings"][0]["Title"], "Tune");
  EXPECT_EQ(weeks[1]["Readings"][0]["Artist"], "Band");
  EXPECT_TRUE(pages::ReadingWeeksOf(channel::NewSynthesis(100, com::GidDid{"g", "d"}), tracks).empty());
}

TEST(PageModelInfos, OwnContactDataMustBeComplete) {
  com::Member self;
  self.Mid = "M";
  self.FirstName = "Ann";
  self.LastName = "Lee";
  self.Phone.value = "0102";
  self.Email.value = "ann@shop.example";
  com::Member admin;
  admin.Mid = "A";
  // The changes are lambdas without captures, which convert to plain function pointers. The flag
  // own is the verdict when members look at their own data, other when an administrator looks at
  // it.
  struct Case {
    const char* what;
    void (*change)(com::Member&);
    bool own, other;
  } cases[] = {
      {"complete", [](com::Member&) {}, true, true},
      {"one-character phone", [](com::Member& m) { m.Phone.value = "1"; }, false, true},
      {"short first name", [](com::Member& m) { m.FirstName = "A"; }, false, true},
      {"short last name", [](com::Member& m) { m.LastName = ""; }, false, true},
      {"service's own address", [](com::Member& m) { m.Email.value = "x@mail.velmora.example"; }, false, true},
      // Names and phone are counted in characters, not bytes.
      {"one accented first name letter", [](com::Member& m) { m.FirstName = "\u00c9"; }, false, true},
      {"one accented last name letter", [](com::Member& m) { m.LastName = "\u00dc"; }, false, true},
      {"one wide phone character", [](com::Member& m) { m.Phone.value = "\u260e"; }, false, true},
      {"two accented letters", [](com::Member& m) { m.FirstName = m.LastName = "\u00c9\u00dc"; }, true, true},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh copy of the complete member, so one change cannot carry over
    // into the next case.
    com::Member m = self;
    c.change(m);
    // With the same member on both sides the data is judged: "A" is too short as a first name,
    // while two accented letters pass.
    EXPECT_EQ(pages::InfosAreUpToDate(m, m, "mail.velmora.example"), c.own) << c.what;
    // The viewer is somebody else here, so incomplete data is not held against the page and the
    // answer stays true in every case.
    EXPECT_EQ(pages::InfosAreUpToDate(admin, m, "mail.velmora.example"), c.other) << c.what;
  }
}

TEST_F(PageModel, ValuesComeFromTheModelThenTheQueryThenTheContextCookie) {
  StoreAccount();
  com::TplInternalCxtCookie context{true, false, true, "group-7"};
  nlohmann::ordered_json json;
  to_json(json, context);
  // The query carries its own "token" to show that the model's value wins over it.
  ValuesUserTpl model = Model("/e/u?token=forged&q=12&flag=YES&bad=1x", T);
  // The cookie is added once the model exists, as JSON written in hex. The lookups below still
  // find it, which shows that the model reads the request at each call rather than copying its
  // values.
  request_.Header.Set("Cookie", "zelvo-tpl-cxt=" + com::HexEncode(json.dump()));

  EXPECT_EQ(model.ValueFor("token"), T);
  EXPECT_EQ(model.ValueFor("q"), "12");
  EXPECT_EQ(model.ValueFor("hp"), "true");
  EXPECT_EQ(model.ValueFor("sb"), "false");
  EXPECT_EQ(model.ValueFor("target"), "group-7");
  EXPECT_EQ(model.ValueFor("ss"), "");
  EXPECT_EQ(model.ValueFor("missing"), "");
  // "YES" reads as true whatever its case, but a number such as "12" does not.
  EXPECT_TRUE(model.BoolValueFor("flag"));
  EXPECT_FALSE(model.BoolValueFor("q"));
  EXPECT_EQ(model.IntValueFor("q"), (Result<int64_t>{12, Error()}));
  // The whole text must be a number: "1x" gives -1 with an error instead of 1, and a missing value
  // is an error too.
  EXPECT_EQ(model.IntValueFor("bad").first, -1);
  EXPECT_TRUE(model.IntValueFor("bad").second);
  EXPECT_TRUE(model.IntValueFor("missing").second);

  // Templates see the member under its JSON names, hence the lower-case "mid".
  auto [text, err] = Render(model, "{{.ValueFor \"hp\"}} {{.IntValueFor \"q\"}} {{.Member.mid}}");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(text, "true 12 M");
  // A value that does not read stops the page.
  auto [partial, stopped] = Render(model, "before {{.IntValueFor \"missing\"}} after");
  EXPECT_TRUE(stopped);
  EXPECT_EQ(partial.find("after"), std::string::npos);
}

TEST_F(PageModel, DevicesAreInNumericIdOrder) {
  // "9" decodes to 7 and "2E" to 12: the text order is the other way round.
  std::string seven = accTid + ".9", twelve = accTid + ".2E";
  // The larger id is stored and listed first, so keeping the stored order would fail as well.
  devices.push_back(MakeDevice(twelve, E));
  devices.push_back(MakeDevice(seven, E));
  ensembles[0].DevicesIds.push_back(twelve);
  ensembles[0].DevicesIds.push_back(seven);
  StoreAccount();
  ValuesUserTpl model = Model("/e/u", T);
  std::vector<std::string> dids;
  for (const auto& d : model.Devices) dids.push_back(d.Did);
  ASSERT_EQ(dids.size(), 3u);
  // Gives the position of an id in the model, or the size of the list when it is absent.
  auto at = [&dids](const std::string& did) { return std::find(dids.begin(), dids.end(), did) - dids.begin(); };
  EXPECT_LT(at(seven), at(twelve));
  // The strict comparison of neighbours also rules out a device listed twice.
  for (size_t i = 1; i < dids.size(); ++i) EXPECT_LT(com::Uint64(dids[i - 1]), com::Uint64(dids[i]));
}

TEST_F(PageModel, OnlyTheMembersOwnPageCarriesItsKey) {
  StoreAccount();
  ValuesUserTpl own = Model("/e/u", T);
  EXPECT_EQ(own.Member.Mid, "M");
  EXPECT_EQ(own.Member.Key, "0123456789");
  // Only the start is compared, up to the member's ids; the sealed part that follows is left out.
  EXPECT_EQ(own.KeyUrl.rfind("http://shop.example:8972/e/k/" + G + "-M/", 0), 0u) << own.KeyUrl;
  EXPECT_EQ(own.KeysValues.at("token"), T);
  EXPECT_TRUE(own.PageMessage.Connected);

  // Member is the one named by the route, PayloadMember the one the token was issued to. Even
  // internal staff get neither key nor key link for another member.
  ValuesUserTpl other = Model("/e/u/edit/" + G + "-M", TI, G + "-M");
  EXPECT_EQ(other.Member.Mid, "M");
  EXPECT_EQ(other.PayloadMember.Mid, "I");
  EXPECT_EQ(other.KeyUrl, "");
  EXPECT_EQ(other.Member.Key, "");
  auto [text, err] = Render(other, "[{{.KeyUrl}}][{{.Member.key}}]");
  EXPECT_FALSE(err);
  EXPECT_EQ(text, "[][]");
}

TEST_F(PageModel, MissingMembersGiveAPageMessage) {
  StoreAccount();
  auto unknown = Build("/e/u/edit/" + G + "-Z", TI, G + "-Z");
  ASSERT_TRUE(std::holds_alternative<com::PageMessage>(unknown));
  EXPECT_EQ(std::get<com::PageMessage>(unknown).Title, "Member not found!");
  EXPECT_EQ(std::get<com::PageMessage>(unknown).Subtitle, "The member " + G + "-Z is not available");

  // When the member is not required, a missing one still gives a model, with the group filled in
  // from the route.
  auto optional = Build("/e/u/edit/" + G + "-Z", TI, G + "-Z", false);
  ASSERT_TRUE(std::holds_alternative<ValuesUserTpl>(optional));
  EXPECT_EQ(std::get<ValuesUserTpl>(optional).Member.Gid, G);

  // A token whose member has gone: the cookie is cleared.
  auto gone = Build("/e/u", TokenFor("Gone"));
  ASSERT_TRUE(std::holds_alternative<com::PageMessage>(gone));
  EXPECT_EQ(std::get<com::PageMessage>(gone).Title, "Payload Member not found!");
  // The semicolon right after the equals sign means that the cookie is sent with an empty value.
  EXPECT_EQ(recorder_.Header().Get("Set-Cookie").rfind("zelvo-token=;", 0), 0u);
}

}  // namespace
}  // namespace zelvoh::testing
