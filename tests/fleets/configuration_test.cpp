// Client configuration documents: the record's JSON form, the configuration folder of
// a program and the template lookup.
#include <gtest/gtest.h>

#include <string>

#include "com/core/settings.h"
#include "com/core/storage.h"
#include "fleets/configuration.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets {
namespace {

using testing::FleetsFixture;

// The null buttons are written out, while the unset sync, localization, settingsButtons and others
// are left out entirely.
TEST(ConfigurationRecord, DefaultDocumentWritesOnlyItsSixKeys) {
  EXPECT_EQ(nlohmann::ordered_json(DefaultConfiguration()).dump(),
            R"({"autoUpdate":false,"title":"Orvanta","subTitle":"Invalid configuration","buttons":null,)"
            R"("defaultArtwork":"/default/o/default_artwork.jpg","volume":{"enabled":true,"min":0,"max":100}})");
}

// Because the ordered JSON type writes keys in insertion order, the final comparison holds only if
// the record writes its keys in exactly the order of this text. The settings button shows both
// treatments of unset values: an empty cssClass is written, an absent triggerPayload is not.
TEST(ConfigurationRecord, FullDocumentReadsAndWritesBackInItsOrder) {
  const std::string text =
      R"({"autoUpdate":true,"title":"Shop","subTitle":"Main","buttons":{"a":[{"htmlID":"b1","cssClass":"c",)"
      R"("label":"L","subTitle":"S","iconPath":"/i.png","triggerURL":"http://x","triggerMethod":"POST",)"
      R"("triggerPayload":{"k":[1,2]},"triggerContentType":"application/json"}]},"buttonsGroupOrder":{"a":1},)"
      R"("defaultArtwork":"/img/shop.jpg","volume":{"enabled":false,"min":10,"max":80},)"
      R"("sync":{"defaultMode":"every-night-at","time":"03:00:00","promptEnabled":false,"runOnInstall":true,)"
      R"("showStats":true,"freeSpaceAlertThreshold":2.5},"localization":{"fr_FR":{"hello":"bonjour"}},)"
      R"("settingsButtons":{"network/dhcp.sh":{"htmlID":"d","cssClass":"","label":"DHCP","subTitle":"",)"
      R"("iconPath":"","triggerURL":"","triggerMethod":""}},"locale":"fr_FR"})";
  auto conf = nlohmann::ordered_json::parse(text).get<Configuration>();
  ASSERT_TRUE(conf.Sync.has_value());
  EXPECT_FLOAT_EQ(conf.Sync->FreeSpaceAlertThreshold, 2.5f);
  EXPECT_EQ(conf.SettingsButtons.at("network/dhcp.sh").Label, "DHCP");
  EXPECT_EQ(nlohmann::ordered_json(conf).dump(), text);
}

TEST(ConfigurationRecord, ThresholdIsWrittenInItsShortestFormAndLeftOutAtZero) {
  SyncConf sync{"on-start", "22:00:00", true, true, false, 3.0f};
  EXPECT_EQ(nlohmann::ordered_json(sync).dump(),
            R"({"defaultMode":"on-start","time":"22:00:00","promptEnabled":true,"runOnInstall":true,)"
            R"("showStats":false,"freeSpaceAlertThreshold":3})");
  // Widened to double, 0.1f would print as 0.10000000149011612, so the writer has to shorten it as
  // a float. In the same way 3.0f is written as 3, without a fraction.
  sync.FreeSpaceAlertThreshold = 0.1f;
  EXPECT_NE(nlohmann::ordered_json(sync).dump().find(R"("freeSpaceAlertThreshold":0.1})"), std::string::npos);
  sync.FreeSpaceAlertThreshold = 0;
  EXPECT_EQ(nlohmann::ordered_json(sync).dump().find("freeSpace"), std::string::npos);
}

// Works on the stored account and the files alone; no server is started.
class ConfigurationPathTest : public FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    programId = "/shop/week.grid";
    StoreAccount();
    folder = com::RepositoryPath + "/fleets/configurations/shop/week";
  }
  // The content is a bare object because the lookup returns a path; these tests check which file
  // is chosen, not what it holds.
  void Put(const std::string& relative) {
    ASSERT_FALSE(com::WriteBytesAndCreateFileTree("{}", folder + "/" + relative));
  }
  std::string folder;
};

TEST_F(ConfigurationPathTest, FolderIsTheProgramIdWithoutGridBelowTheConfigurations) {
  const std::string root = com::RepositoryPath + "/fleets/configurations";
  struct Case {
    std::string pid;
    std::string folder;  // empty: refused
  };
  // The .grid ending goes from every element, not just the last: /a.grid/b.grid becomes a/b.
  // /x/../.. steps into x, back to the root and then one above it, so it is refused like
  // /../../etc.
  for (const Case& c : {Case{"/shop/week.grid", root + "/shop/week"}, Case{"/a.grid/b.grid", root + "/a/b"},
                        Case{"/plain", root + "/plain"}, Case{"/../../etc", ""}, Case{"/x/../..", ""}}) {
    SCOPED_TRACE(c.pid);
    auto [path, err] = ConfigurationFolderFor(c.pid);
    if (c.folder.empty()) {
      EXPECT_TRUE(err);
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(path, c.folder);
    }
  }
}

TEST_F(ConfigurationPathTest, NamedTemplateThenTheClassDefault) {
  Put("p/shop.json");
  Put("p/_default.json");
  auto [named, err] = ConfigurationPath(G, "p", "shop");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(named, folder + "/p/shop.json");

  // No p/other.json exists, so the lookup falls back within the same class folder.
  auto [fallback, fallbackErr] = ConfigurationPath(G, "p", "other");
  EXPECT_FALSE(fallbackErr) << fallbackErr.Text();
  EXPECT_EQ(fallback, folder + "/p/_default.json");
  // The preflight asks without a name.
  EXPECT_EQ(ConfigurationPath(G, "p", "").first, folder + "/p/_default.json");
}

// Two kinds of failure: a well-formed request that finds nothing, and a class or name that is not
// a single path element.
TEST_F(ConfigurationPathTest, NoTemplateNoGroupOrABadElementIsAnError) {
  Put("p/shop.json");
  // A folder of that name is not a template.
  ASSERT_FALSE(com::WriteBytesAndCreateFileTree("{}", folder + "/r/x.json/inner"));
  EXPECT_EQ(ConfigurationPath(G, "r", "x").second.Text(), "unexisting configuration");
  EXPECT_EQ(ConfigurationPath(G, "v", "shop").second.Text(), "unexisting configuration");
  EXPECT_TRUE(ConfigurationPath(accTid + ".nogroup", "p", "shop").second);
  // The list type is spelled out because nested braces give a range-for nothing to deduce from.
  // With p/shop.json in place, "p/../p" and "../p/shop" would both lead to a real file if they
  // were simply joined, so the refusal must come from the elements themselves.
  for (const auto& [cl, name] : std::initializer_list<std::pair<std::string, std::string>>{
           {"..", "shop"}, {".", "shop"}, {"p/../p", "shop"}, {"p", "../p/shop"}, {"", "shop"}}) {
    SCOPED_TRACE(cl + " " + name);
    auto [path, err] = ConfigurationPath(G, cl, name);
    EXPECT_TRUE(err);
    // An error comes with an empty path, so no half-built one is handed out.
    EXPECT_EQ(path, "");
  }
}

}  // namespace
}  // namespace zelvoh::fleets
