// The configuration route of the handler on a loopback server: rendering, the player
// rules, the fallbacks and the settings buttons that run scripts on appliances.
#include <gtest/gtest.h>

#include <string>

#include "channel/shell_acknowledgement.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "../channel/captured_log.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets {
namespace {

using Json = nlohmann::ordered_json;

// Compared byte for byte with the response body, so key order and the absence of spaces count as
// much as the values. It has neither sync nor locale, so a fallback answer, even for class p,
// shows that the player additions were not applied to it.
const std::string kDefaultDocument =
    R"({"autoUpdate":false,"title":"Orvanta","subTitle":"Invalid configuration","buttons":null,)"
    R"("defaultArtwork":"/default/o/default_artwork.jpg","volume":{"enabled":true,"min":0,"max":100}})";
// Spliced in after "sync": in the expected player document; it is what a player gets when its
// template declares no sync at all.
const std::string kDefaultSync =
    R"({"defaultMode":"on-start","time":"22:00:00","promptEnabled":true,"runOnInstall":true,"showStats":false,)"
    R"("freeSpaceAlertThreshold":3})";

// Requests go through the real route for one device, while the templates are files that each test
// writes below the program's folder as class/name.json. The tests write files while the server is
// running and expect the next request to see them, so an answer kept from an earlier request would
// break them.
class ConfigurationRoute : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    programId = "/shop/week.grid";
    ensembles[0].Locale = "fr_FR";
    Start();
    // The program id without its .grid ending, below the configurations root: /shop/week.grid
    // becomes shop/week.
    folder = com::RepositoryPath + "/fleets/configurations/shop/week";
  }
  // A fatal assertion in a helper leaves only the helper: if the write fails, the test is marked
  // failed but goes on with its requests.
  void Put(const std::string& path, const std::string& text) {
    ASSERT_FALSE(com::WriteBytesAndCreateFileTree(text, path));
  }
  // The parts are joined unescaped, so query has to bring its own question mark, and a name can
  // carry one too, as in "shop?x=1".
  http::Response Ask(const std::string& cl, const std::string& name, const std::string& query = "") {
    return Call("POST", "/fleets/configuration/for/" + GDM() + "/" + cl + "/" + name + query, T);
  }
  // Parsing runs with exceptions off: a body that is not JSON gives a discarded value, and the
  // checks that follow fail instead of the test ending in a throw. The ordered type keeps the keys
  // as sent, which makes dump() comparable with literal text.
  Json Document(const std::string& cl, const std::string& name, const std::string& query = "") {
    auto response = Ask(cl, name, query);
    EXPECT_EQ(response.Status, 200) << response.Body;
    return Json::parse(response.Body, nullptr, false);
  }
  std::string folder;
};

// Each of these failures is answered with 200 and the default document, not with an error status,
// so the client still receives something it can show.
TEST_F(ConfigurationRoute, WithoutTemplateOrForAnotherClassTheDefaultDocument) {
  auto response = Ask("x", "any");
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, kDefaultDocument);
  EXPECT_EQ(Ask("p", "shop").Body, kDefaultDocument);
  // Class "x" even with a template.
  Put(folder + "/x/any.json", R"({"title":"X"})");
  // The file just written would be found by class and name, so this answer shows that the class
  // itself is what rules the template out.
  EXPECT_EQ(Ask("x", "any").Body, kDefaultDocument);
  // A template that is not a document, or does not render.
  Put(folder + "/p/broken.json", R"({"title": )");
  EXPECT_EQ(Ask("p", "broken").Body, kDefaultDocument);
  // The template calls a function that does not exist, so it fails at rendering, before there is
  // any JSON to read.
  Put(folder + "/p/bad.json", R"({"title":"{{.Nothing.Deeper | nofunction}}"})");
  EXPECT_EQ(Ask("p", "bad").Body, kDefaultDocument);
}

// The template renders well, which puts the real token into the text, and only then fails as JSON
// because of the x after the closing quote. A parser message that quotes what it last read would
// carry the token into the log.
TEST_F(ConfigurationRoute, ADocumentThatDoesNotReadKeepsTheTokenOutOfTheLog) {
  Put(folder + "/p/leaky.json", R"({"title":"{{.Token}}"x})");
  channel::CapturedLog log;
  EXPECT_EQ(Ask("p", "leaky").Body, kDefaultDocument);
  // Proves that the failure was logged at all; without it the loop below would also pass on an
  // empty log.
  EXPECT_EQ(log.Count("Configuration parsing failed:"), 1);
  for (const auto& line : log.lines) EXPECT_EQ(line.find(T), std::string::npos) << line;
}

// The template sets just title and subTitle, so all other values in the expected body come from
// the defaults, the player rules or the ensemble's locale set in SetUp.
TEST_F(ConfigurationRoute, PlayerDocumentGetsVolumeSyncAndLocale) {
  Put(folder + "/p/shop.json", R"({"title":"Shop {{.Did}}","subTitle":"{{.Mid}} {{.MainHost}}"})");
  // The query must not become part of the name: shop.json is still the template that is found.
  auto response = Ask("p", "shop?x=1");
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, R"({"autoUpdate":false,"title":"Shop )" + D + R"(","subTitle":"M )" + com::SharedMainHost +
                               R"(","buttons":null,"defaultArtwork":"/default/o/default_artwork.jpg",)"
                               R"("volume":{"enabled":true,"min":0,"max":100},"sync":)" +
                               kDefaultSync + R"(,"locale":"fr_FR"})");
  // Volume 0 to 0 is the whole range.
  Put(folder + "/p/silent.json", R"({"volume":{"enabled":false,"min":0,"max":0}})");
  // The declared enabled false is replaced as well, so a 0 to 0 range loses the whole volume
  // object and not just its limits.
  EXPECT_EQ(Document("p", "silent")["volume"].dump(), R"({"enabled":true,"min":0,"max":100})");
}

// The same text is stored for classes p and r. The player's copy is corrected, the other comes
// back as written, which ties the rules to the class and not to the template.
TEST_F(ConfigurationRoute, SyncModesAndTimesForPlayersOnly) {
  struct Case {
    std::string mode, time, wantMode, wantTime;
  };
  // In the every-night-at rows a time that is not a valid HH:MM:SS becomes 22:00:00: 25:00:00 has
  // no such hour and 3:30 lacks the seconds. With on-demand even "bad" is kept. The unknown mode
  // weekly falls back to on-start but leaves its time alone.
  for (const Case& c : {Case{"every-night-at", "25:00:00", "every-night-at", "22:00:00"},
                        Case{"every-night-at", "03:30:00", "every-night-at", "03:30:00"},
                        Case{"every-night-at", "3:30", "every-night-at", "22:00:00"},
                        Case{"weekly", "03:30:00", "on-start", "03:30:00"},
                        Case{"on-demand", "bad", "on-demand", "bad"}}) {
    SCOPED_TRACE(c.mode + " " + c.time);
    const std::string text = R"({"sync":{"defaultMode":")" + c.mode + R"(","time":")" + c.time + R"("}})";
    Put(folder + "/p/sync.json", text);
    Put(folder + "/r/sync.json", text);
    Json player = Document("p", "sync");
    EXPECT_EQ(player["sync"]["defaultMode"], c.wantMode);
    EXPECT_EQ(player["sync"]["time"], c.wantTime);
    Json remote = Document("r", "sync");
    EXPECT_EQ(remote["sync"]["defaultMode"], c.mode);
    EXPECT_EQ(remote["sync"]["time"], c.time);
    EXPECT_FALSE(remote.contains("locale"));
  }
}

TEST_F(ConfigurationRoute, ClassDefaultTemplateAndTranslations) {
  Put(folder + "/v/_default.json", R"({"title":"Viewer"})");
  // There is no v/unknown.json, so the _default.json of the class is rendered in its place.
  Json viewer = Document("v", "unknown");
  EXPECT_EQ(viewer["title"], "Viewer");
  EXPECT_FALSE(viewer.contains("localization"));
  EXPECT_FALSE(viewer.contains("sync"));
  // The translations lie in the program's folder, beside the class folders and not inside one.
  // Before the file exists the key is left out altogether, not written as null.
  Put(folder + "/lang.json", R"({"fr_FR":{"play":"Jouer"}})");
  EXPECT_EQ(Document("v", "unknown")["localization"].dump(), R"({"fr_FR":{"play":"Jouer"}})");
}

TEST_F(ConfigurationRoute, ClassAndNameAreOnePathElementEach) {
  Put(folder + "/p/shop.json", R"({"title":"Shop"})");
  // %2E is an encoded dot, so the elements decode to ".." and ".". They are refused with 412,
  // unlike a merely unknown name, which would get the default document and 200.
  for (const char* path : {"%2E%2E/shop", "%2E/shop", "p/%2E%2E"}) {
    SCOPED_TRACE(path);
    auto response = Call("POST", "/fleets/configuration/for/" + GDM() + "/" + path, T);
    EXPECT_EQ(response.Status, 412);
  }
  // A member without any right on the device.
  EXPECT_EQ(Call("POST", "/fleets/configuration/for/" + GDM() + "/p/shop", TN).Status, 403);
}

// Buttons come from two places, the program's template and the default settings_buttons.json of
// the class, and scripts likewise from the program's scripts folder and the default one. The test
// combines them so that each pairing of button and script occurs once.
TEST_F(ConfigurationRoute, SettingsButtonsRunTheirScriptThroughTheDaemon) {
  const std::string defaults = com::RepositoryPath + "/fleets/configurations/_default_settings";
  Put(defaults + "/scripts/network/dhcp.sh", "#!/bin/sh\ndhclient \"$1\"\n");
  // The member's key never reaches the arguments.
  Put(defaults + "/scripts/network/dhcp.sh.args", R"(["{{.Device.did}}","{{.Member.mid}}","{{.Member.key}}"])");
  Put(defaults + "/scripts/sys/reboot.sh", "reboot\n");
  Put(folder + "/scripts/own.sh", "echo own\n");
  Put(defaults + "/p/settings_buttons.json",
      R"({"network/dhcp.sh":{"htmlID":"d0","label":"Default DHCP"},"sys/reboot.sh":{"htmlID":"r0","label":"Reboot {{.did}}"},)"
      R"("sys/gone.sh":{"htmlID":"g0","label":"Gone"}})");
  Put(folder + "/p/shop.json",
      R"({"title":"Shop","settingsButtons":{"network/dhcp.sh":{"htmlID":"d1","cssClass":"c","label":"DHCP",)"
      R"("subTitle":"s","iconPath":"/i.png"},"own.sh":{"htmlID":"o1","label":"Own"},)"
      R"("missing.sh":{"htmlID":"m1","label":"Missing"},"../../../../etc/passwd":{"htmlID":"x1","label":"Escape"}}})");

  // Without the query value the buttons are as declared.
  Json declared = Document("p", "shop");
  EXPECT_EQ(declared["settingsButtons"].size(), 4u);
  EXPECT_FALSE(declared["settingsButtons"]["network/dhcp.sh"].contains("triggerPayload"));
  // The value is compared exactly: "TRUE" behaves as if the query were absent.
  EXPECT_EQ(Document("p", "shop", "?appliance=TRUE")["settingsButtons"], declared["settingsButtons"]);

  Json conf = Document("p", "shop", "?appliance=true");
  const Json& buttons = conf["settingsButtons"];
  ASSERT_TRUE(buttons.is_object());
  const Json& dhcp = buttons["network/dhcp.sh"];
  // The declared button wins over the default one of the same key.
  EXPECT_EQ(dhcp["htmlID"], "d1");
  EXPECT_EQ(dhcp["label"], "DHCP");
  EXPECT_EQ(dhcp["cssClass"], "c");
  EXPECT_EQ(dhcp["iconPath"], "/i.png");
  EXPECT_EQ(dhcp["triggerMethod"], "PUT");
  EXPECT_EQ(dhcp["triggerContentType"], "text/plain");
  const std::string prefix = "http://localhost:8973/execute/shell/commands/HELPER-SERVER/" + GDM() + "/" + T + "/";
  const std::string url = dhcp["triggerURL"];
  // Asserted, because the substr below cuts at the length of the prefix and would throw on a
  // shorter URL.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // The last path element is the caller's token, encrypted and written in hex; it is compared
  // after decryption.
  auto [caller, callerErr] = com::SharedDurableCoder.DecryptHexString(url.substr(prefix.size()));
  ASSERT_FALSE(callerErr) << callerErr.Text();
  EXPECT_EQ(caller, T);
  channel::CommandBody command;
  ASSERT_FALSE(com::SharedDurableCoder.DecryptJsonAtobString(dhcp["triggerPayload"].get<std::string>(), command));
  EXPECT_EQ(command.Script, "#!/bin/sh\ndhclient \"$1\"\n");
  // The key renders to an empty string and still holds its place, so the script sees three
  // arguments and the positions do not shift.
  EXPECT_EQ(command.Args, (com::JsonList<std::string>{D, "M", ""}));

  // A default button whose script exists is added, rendered over the device; one
  // without script is not; declared ones without script stay as declared.
  EXPECT_EQ(buttons["sys/reboot.sh"]["label"], "Reboot " + D);
  EXPECT_EQ(buttons["sys/reboot.sh"]["triggerMethod"], "PUT");
  EXPECT_FALSE(buttons.contains("sys/gone.sh"));
  EXPECT_EQ(buttons["own.sh"]["triggerMethod"], "PUT");
  EXPECT_EQ(buttons["missing.sh"], declared["settingsButtons"]["missing.sh"]);
  EXPECT_EQ(buttons["../../../../etc/passwd"], declared["settingsButtons"]["../../../../etc/passwd"]);
  channel::CommandBody own;
  ASSERT_FALSE(com::SharedDurableCoder.DecryptJsonAtobString(buttons["own.sh"]["triggerPayload"].get<std::string>(), own));
  EXPECT_EQ(own.Script, "echo own\n");
  // own.sh has no .args file. Its arguments are then an empty list and not null, a difference that
  // would show in the JSON form.
  EXPECT_TRUE(own.Args.empty());
  EXPECT_FALSE(own.Args.IsNull());
}

}  // namespace
}  // namespace zelvoh::fleets
