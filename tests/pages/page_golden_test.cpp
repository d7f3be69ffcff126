// The member pages rendered from the shipped templates, compared byte for byte with
// golden files (tests/fixtures/pages/; ZELVOH_UPDATE_GOLDEN=1 rewrites them), and every
// field of the page model as templates read it through the model handle compared with the
// model's own JSON fields.
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "com/accounts/account_storage.h"
#include "com/core/strings.h"
#include "com/lists/dependencies_manager.h"
#include "com/web/sec_context.h"
#include "com/web/templates.h"
#include "http/response_recorder.h"
#include "pages/handler.h"
#include "pages/values_user_tpl.h"
#include "support/service_fixture.h"

namespace zelvoh::testing {
namespace {

// The lists every group's program uses, names that escape and sort.
class GoldenLists final : public com::DependenciesManager {
 public:
  // The order l2, l1, l3 follows neither the ids nor the names, so a page that stopped sorting
  // would differ from its golden file.
  Result<com::Lists> ListsForGid(const com::Gid&) override {
    com::Lists lists;
    for (const auto& [lid, name] : std::vector<std::pair<std::string, std::string>>{
             {"l2", "Next <week> & \"more\""}, {"l1", "Jazz"}, {"l3", "zen"}}) {
      com::List list;
      list.Lid = lid;
      list.Name = name;
      lists.push_back(list);
    }
    return {lists, Error()};
  }
};

// Runs the page handler in the test process: requests are built by hand and answered into a
// recorder, without Start(). SetUp must finish the records and store them before a test renders
// anything. Text then goes through Constant, which removes what varies between runs, and on to
// ExpectGolden.
class PageGolden : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    CopySeedTemplates();
    com::SetSharedDependenciesManager(&lists_);
    members[0].FirstName = "Ann & <Bo>";
    members[0].LastName = "L\u00e9a";
    members[0].Phone.value = "0102";
    devices[0].Label = "Front \"till\" <1>";
    devices[0].UsedToValidateContent = true;
    // Numeric id order differs from the text order.
    for (const char* did : {".2E", ".9", ".a10"}) {
      devices.push_back(MakeDevice(accTid + did, E));
      devices.back().Label = std::string("Label ") + did;
      ensembles[0].DevicesIds.push_back(accTid + did);
    }
    devices.push_back(MakeDevice(accTid + ".other", E, {"N"}));  // not M's
    // Comes after the last change to members, devices and ensembles, so that what is stored holds
    // them all.
    StoreAccount();
    handler_ = pages::NewHandler();
  }
  void TearDown() override {
    handler_.reset();
    com::SetSharedDependenciesManager(nullptr);
    ServiceFixture::TearDown();
  }

  // Host and locale are fixed because both can show in a page, in absolute links and in the
  // language of its texts.
  http::Request NewRequest(const std::string& target, const com::Token& token) {
    http::Request r = http::Request::New("GET", target);
    r.Host = "shop.example:8972";
    r.Header.Set("Cookie", "zelvo-token=" + token + "; locale=en_US");
    return r;
  }
  // The page's body with the account's ids, the token and the version made constant.
  std::string Page(const std::string& target, const com::Token& token, int status = 200) {
    http::Request r = NewRequest(target, token);
    http::ResponseRecorder w;
    handler_->ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), status) << target << "\n" << w.Body();
    return Constant(w.Body(), token);
  }
  std::string Constant(std::string text, const com::Token& token) const {
    // The token goes first and whole: if the account id occurred inside it, replacing that id
    // first would leave a token that no longer matches.
    text = com::ReplaceAll(text, token, "{token}");
    text = com::ReplaceAll(text, accTid, "{account}");
    std::string version;
    // The version is read by rendering {{Version}} with the same template functions, so the text
    // replaced is the one templates print.
    tmpl::Template set = com::TextTemplate();
    EXPECT_FALSE(set.Parse("v", "{{Version}}"));
    EXPECT_FALSE(set.ExecuteTemplate(version, "v", tmpl::Value()));
    return com::ReplaceAll(text, version, "{version}");
  }
  void ExpectGolden(const std::string& name, const std::string& text) {
    const std::string path = std::string(ZELVOH_FIXTURES) + "/pages/" + name;
    // In update mode the file is written and then read back below, so the comparison passes. The
    // temporary stream is closed at the end of this statement, before the read. Without the
    // variable, a missing file reads as empty text and fails the test for a page that is not
    // empty.
    if (std::getenv("ZELVOH_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << text;
    std::ifstream in(path, std::ios::binary);
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(text, golden.str()) << name;
  }

  GoldenLists lists_;
  std::shared_ptr<pages::Handler> handler_;
};

TEST_F(PageGolden, MemberPagesRenderAsTheGoldenFiles) {
  struct Case {
    const char* golden;
    std::string target;
    com::Token token;
  } cases[] = {
      {"home.html", "/e/u", T},
      {"home_internal.html", "/e/u", TI},
      {"installation.html", "/installation/windows", T},
      {"histories.html", "/e/u/histories/" + G + "-" + D + "-M", T},
  };
  for (const auto& c : cases) ExpectGolden(c.golden, Page(c.target, c.token));
}

TEST_F(PageGolden, EveryModelFieldReadsAsTheModelsJson) {
  for (const auto& [target, token, gidMid] : std::vector<std::tuple<std::string, com::Token, std::string>>{
           {"/e/u?q=1", T, ""}, {"/e/u", TI, ""}, {"/e/u/edit/" + G + "-M", TI, G + "-M"}}) {
    http::Request r = NewRequest(target, token);
    http::ResponseRecorder w;
    http::Params params;
    // Only the edit page names a member in its path; for the home page the parameter stays absent.
    if (!gidMid.empty()) params.Add("Gid-Mid", gidMid);
    auto [sec, err] = com::ExtractAllSecWithoutControl(r, params);
    ASSERT_FALSE(err) << err.Text();
    auto built = pages::getValuesUserTpl(w, r, params, "n", true, sec);
    ASSERT_TRUE(std::holds_alternative<pages::ValuesUserTpl>(built)) << target;
    pages::ValuesUserTpl& model = std::get<pages::ValuesUserTpl>(built);
    // Gives the notes a value with characters that need escaping. It has to come before Fields()
    // and TemplateModel(), so that both sides of the comparison contain it.
    model.PageMessage.FooterNotes.push_back("a <note>");
    const nlohmann::ordered_json fields = model.Fields();
    const tmpl::Value handle = pages::TemplateModel(model);
    std::string all;
    for (const auto& [key, value] : fields.items()) {
      tmpl::Template set = com::TextTemplate();
      // Reads each field in three ways: its JSON, whether it counts as true, and the length of its
      // printed form. A field holding "Ann" gives "Ann" in quotes, then yes, then 3. A handle that
      // returned the right value but the wrong kind of emptiness would fail on the middle part.
      ASSERT_FALSE(set.Parse("t", "{{JSON ." + key + "}}|{{if ." + key + "}}yes{{end}}|{{len (print ." + key + ")}}"));
      std::string viaHandle, viaJson;
      EXPECT_FALSE(set.ExecuteTemplate(viaHandle, "t", handle)) << key;
      EXPECT_FALSE(set.ExecuteTemplate(viaJson, "t", tmpl::Value::Ref(fields))) << key;
      EXPECT_EQ(viaHandle, viaJson) << target << " " << key;
      all += key + "=" + value.dump() + "\n";
    }
    if (target == "/e/u?q=1") {
      // The key link and the token's times differ from run to run.
      nlohmann::ordered_json stable = fields;
      // The value is replaced by whether it is non-empty, so the golden file records true or false
      // and still notices a link that has gone missing.
      stable["KeyUrl"] = !fields["KeyUrl"].get<std::string>().empty();
      stable["CookieCreationDate"] = !fields["CookieCreationDate"].get<std::string>().empty();
      std::string text;
      for (const auto& [key, value] : stable.items()) text += key + "=" + value.dump() + "\n";
      ExpectGolden("home_model.txt", Constant(text, token));
    }
  }
}

}  // namespace
}  // namespace zelvoh::testing
