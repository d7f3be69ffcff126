/*
 * Checks how an ensemble describes itself, finds its devices and files, and reports clock changes,
 * and how time zones and locales are read from the configuration folder. The tests fill the
 * fixture's lists and call Store before asking an ensemble for anything that the registry must
 * resolve, such as its devices or administrators. Texts are limited in bytes, so several cases use
 * accented letters to show where a cut may fall.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "com/core/utf8.h"

namespace zelvoh::com {
namespace {

class EnsembleRules : public AccountsFixture {
 protected:
  // Opening the stream empties an existing file, so a second call with the same name replaces the
  // configuration.
  void WriteConf(const std::string& name, const std::string& text) { std::ofstream(ConfPath + "/" + name) << text; }
};

TEST_F(EnsembleRules, NewEnsembleJson) {
  Ensemble e = NewEnsemble("0", gid);
  // A search backwards from position 0 can only match at the start, so this tests the prefix.
  EXPECT_EQ(e.Eid.rfind("0.", 0), 0u);
  OJson j = e;
  EXPECT_EQ(j["locale"], "fr_FR");
  EXPECT_EQ(j["applianceTimezone"], "Europe/Paris");
  EXPECT_EQ(j["adminIds"], OJson::array());
  EXPECT_EQ(j["didByActor"], OJson::object());
  EXPECT_TRUE(j["devicesIds"].is_null());
  EXPECT_EQ(j["gid"], gid);
  EXPECT_FALSE(j.contains("timeOffsetChangeSinceUptime"));
  EXPECT_FALSE(j.contains("TimeOffsetChangeSinceUptime"));
  EXPECT_FALSE(e.IsNoEnsemble());
  EXPECT_TRUE(NoEnsemble().IsNoEnsemble());
  Ensemble blank;
  EXPECT_TRUE(blank.IsNoEnsemble());
}

TEST_F(EnsembleRules, BillDescriptionTable) {
  struct Case {
    const char* name;
    const char* externalId;
    size_t max;
    const char* want;
  };
  // The first row drops the leading number and the external id whatever its case, and keeps the
  // spaces around them. In the third, the limit of 10 includes the three dots, leaving 7 bytes of
  // the name.
  const Case cases[] = {
      {"#12 PARIS NORD", "nord", 60, " Paris "},
      {"##007", "x", 60, ""},
      {"Boutique du centre", "", 10, "Boutiqu..."},
      // A pattern-like external id is matched literally.
      {"Shop (a+) Lyon", "(a+)", 60, "Shop  Lyon"},
      {"Shop aaa Lyon", "a+", 60, "Shop Aaa Lyon"},
      // Never splits a character: "é" takes two bytes.
      {"Caféterie", "", 7, "Caf..."},
  };
  for (const auto& c : cases) {
    Ensemble e = MakeEnsemble("0.e");
    e.Name = c.name;
    e.ExternalId = c.externalId;
    EXPECT_EQ(e.BillDescription(c.max), c.want) << c.name;
  }
  Ensemble long_ = MakeEnsemble("0.e");
  long_.ExternalId = "";
  long_.Name = "abcdefghijklmnopqrstuvwxyz";
  EXPECT_EQ(long_.BillDescription(10).size(), 10u);
}

TEST(Ellipsize, NeverSplitsACharacter) {
  const std::string text = "ééééé";  // ten bytes
  // Three is the smallest limit that can hold the dots. At 6, three bytes remain, so one two-byte
  // letter is kept and the result is 5 bytes long.
  for (size_t max = 3; max < 10; max++) {
    std::string cut = EllipsizeBytes(text, max);
    EXPECT_LE(cut.size(), max);
    // A letter cut in half would decode to the replacement character and encode to different
    // bytes.
    EXPECT_EQ(EncodeRunes(DecodeRunes(cut)), cut) << max;
    EXPECT_EQ(cut.find(EncodeRunes({ReplacementRune})), std::string::npos);
  }
  EXPECT_EQ(EllipsizeBytes(text, 10), text);
}

TEST_F(EnsembleRules, ContextualIdentification) {
  members = {MakeMember("0.admin", "boss@shop.example")};
  Store();
  Ensemble e = MakeEnsemble("0.e");
  e.ExternalId = "E7";
  EXPECT_EQ(e.ContextualIdentification("fr_FR", 100), "E7 ?");
  // An administrator who cannot be found gives the same text as having none.
  e.AdminIds = {"0.ghost"};
  EXPECT_EQ(e.ContextualIdentification("fr_FR", 100), "E7 ?");
  e.AdminIds = {"0.admin"};
  EXPECT_EQ(e.ContextualIdentification("fr_FR", 100), "X-0.admin boss@shop.example");
  // Once the ensemble has a name, it takes the place of the administrator's identity.
  e.Name = "GRAND MAGASIN";
  EXPECT_EQ(e.ContextualIdentification("xx_XX", 100), "E7:Grand Magasin");
  // The limit applies to the name and not to the prefix: "Grand..." is the 8 bytes allowed, and
  // "E7:" comes on top.
  EXPECT_EQ(e.ContextualIdentification("xx_XX", 8), "E7:Grand...");
}

TEST_F(EnsembleRules, DevicesAndDependentFiles) {
  Ensemble e = MakeEnsemble("0.e");
  e.DevicesIds = {"0.d9", "0.missing", "0.d2"};
  e.MainDid = "0.d2";
  ensembles = {e};
  devices = {NewDevice("0.e", gid, "0.d2", "0.m"), NewDevice("0.e", gid, "0.d9", "0.m")};
  // One device with this flag is enough for the ensemble to report it.
  devices[0].UsedToValidateContent = true;
  Store();
  testing::LogCapture logs;
  auto found = e.Devices();
  ASSERT_EQ(found.size(), 2u);
  // The unknown device is skipped with a single log line, and the other two are still returned.
  EXPECT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("[Ensemble.Devices()] did: 0.missing  eid: 0.e externalId: E-0.e error:"),
            std::string::npos)
      << logs.Lines()[0];
  EXPECT_TRUE(e.UsedToValidateContent());

  auto files = e.DependentFiles();
  const std::string base = RepositoryPath + "/authorities/accounts/" + accTid;
  // Two devices and the ensemble's own record, which comes last; the unknown device adds no path.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2], base + "/ensembles/0.e.json");
  EXPECT_EQ(files[0].rfind(base + "/devices/", 0), 0u);

  auto [main, err] = e.MainDevice();
  EXPECT_FALSE(err);
  EXPECT_EQ(main.Did, "0.d2");
  e.MainDid = "0.gone";
  auto [none, missing] = e.MainDevice();
  EXPECT_TRUE(missing);
  EXPECT_TRUE(none.IsNoDevice());

  // An id that would leave the account folder is not listed.
  Ensemble bad = e;
  bad.Eid = "../../x";
  bad.DevicesIds = JsonList<Did>();
  EXPECT_TRUE(bad.DependentFiles().empty());
}

TEST_F(EnsembleRules, OffsetChangeRates) {
  ManualClock clock(StartTS + std::chrono::hours(2));
  Ensemble e = MakeEnsemble("0.e");
  e.TimeOffsetChangeSinceUptime = 3;
  // Three changes over the two hours since StartTS give 1.5 per hour.
  EXPECT_DOUBLE_EQ(e.TimeOffsetChangeRatePerHour(clock), 1.5);

  e.LastTimeOffsetChangeTsRatePerHour = 4.5;
  e.TimeOffsetChangeTs = clock.Now() - std::chrono::minutes(10);
  // The last change is 10 minutes old, so it counts within 11 minutes but not within 10: the bound
  // is exclusive.
  EXPECT_DOUBLE_EQ(e.TimeOffsetChangeRatePerHourSince(std::chrono::minutes(11), clock), 4.5);
  EXPECT_DOUBLE_EQ(e.TimeOffsetChangeRatePerHourSince(std::chrono::minutes(10), clock), 0);
  e.TimeOffsetChangeTs = ZeroTime;  // never changed
  EXPECT_DOUBLE_EQ(e.TimeOffsetChangeRatePerHourSince(std::chrono::hours(24), clock), 0);
}

TEST_F(EnsembleRules, TimezonesAndLocalesFromTheConfigurationFolder) {
  EXPECT_TRUE(AvailableTimezones().empty());
  // The loading form returns the error and names the file, while the plain form turns the same
  // failure into an empty list.
  auto [none, err] = LoadAvailableTimezones();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("timezones.json"), std::string::npos) << err.Text();
  EXPECT_NE(LoadAvailableLocales().second.Text().find("locales.json"), std::string::npos);

  WriteConf("timezones.json", R"(["Europe/Paris","America/New_York"])");
  WriteConf("locales.json", R"({"fr_FR":"Français","en_US":"English"})");
  EXPECT_EQ(AvailableTimezones(), (std::vector<std::string>{"Europe/Paris", "America/New_York"}));
  auto locales = MakeEnsemble("0.e").AvailableLocales();
  // Sorted because the test does not rely on the order of the locales.
  std::sort(locales.begin(), locales.end());
  EXPECT_EQ(locales, (std::vector<std::string>{"en_US", "fr_FR"}));
  WriteConf("timezones.json", "not json");
  // The valid list read earlier is not kept once the file is broken.
  EXPECT_TRUE(AvailableTimezones().empty());
}

}  // namespace
}  // namespace zelvoh::com
