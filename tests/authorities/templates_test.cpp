// Account templates through the administration API over a real server: loading a
// template's configuration, and creating an account from a template folder written by
// the test, with its dry run, generated files, uploaded pictures and records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "authorities/session_support.h"
#include "com/accounts/account_storage.h"
#include "com/core/settings.h"
#include "com/lists/public_runtime.h"
#include "com/lists/universe.h"

namespace zelvoh::authorities::testing {
namespace {

// Records the programs it is asked to parse; refuses those that still hold a "$".
class RecordingProgramRuntime : public com::PublicRuntime {
 public:
  void ListHasBeenUpdated(const com::List&) override {}
  com::PidS ListIsReferencedBy(const com::List&) override { return {}; }
  Result<com::Lists> ListsForGroup(const com::Group&) override { return {com::Lists{}, Error()}; }
  // The path is recorded before the file is read, so an empty list in a test means that no parse
  // was even asked for. A remaining "$" makes the parse fail, which stands for a program whose
  // variables were not all replaced.
  Error ParseMainProgramFile(const std::string&, const std::string& path) override {
    std::lock_guard lock(mu);
    parsed.push_back(path);
    auto [content, err] = com::FS().ReadFile(path);
    if (err) return err;
    return content.find('$') == std::string::npos ? Error() : Error("unreplaced variable");
  }
  std::mutex mu;
  std::vector<std::string> parsed;
};

// Keeps the permission bits together with the set-id and sticky bits, so an unexpected one of
// these fails the comparison too. A missing path gives -1, which equals no mode.
int ModeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Each test writes a template folder, starts the server with the recording runtime and posts a
// configuration. A is the id of the account to create and S its short brand name; the helpers read
// both at the time of the call, so a test may change them between two creations.
class AccountTemplates : public SessionsFixture {
 protected:
  void SetUp() override {
    SessionsFixture::SetUp();
    // The settings are reset after the variable is set so that they are read again with this
    // domain, which the addresses of the created members must carry.
    setenv("ZELVOH_MAIL_DOMAIN", "mail.example", 1);
    com::ResetDeploymentSettings();
    // Both names derive from the fixture's own account id without its first two characters: an id
    // of "0.x7" gives "0.tpx7" and "brandx7". Dots left in the brand name become underscores.
    A = "0.tp" + accTid.substr(2);
    S = "brand" + accTid.substr(2);
    for (char& c : S) {
      if (c == '.') c = '_';
    }
  }
  void TearDown() override {
    // The server and the handler's background work stop before what they read goes.
    SessionsFixture::TearDown();
    // The shared slot points at a member of this fixture, so it must be cleared before the fixture
    // is destroyed, and only once the server no longer uses it.
    com::SetSharedPublicRuntime(nullptr);
    // The variable goes before the reset; the other way round, the settings could be read again
    // with the test's domain and reach later tests.
    unsetenv("ZELVOH_MAIL_DOMAIN");
    com::ResetDeploymentSettings();
  }
  void StartWithRuntime() {
    Start();
    com::SetSharedPublicRuntime(&runtime);
  }

  // The "demo" template: one group nature with two suffixes of three members with two
  // devices each, and a program under the brand's folder.
  nlohmann::json DemoConfig() const {
    // Sets the totals the creation test expects: 3 members for each of 2 suffixes make 6 members
    // with 6 ensembles, and 2 devices for each make 12 devices. The country gives the ensembles
    // their locale, fr_FR.
    nlohmann::json entry = {{"country", "FR"}, {"suffix", "north"}, {"quantity", 3}, {"numberOfDevice", 2}};
    nlohmann::json second = entry;
    second["suffix"] = "south";
    return {{"name", ""},
            {"variables",
             {{"ACCOUNT_ID", {{"value", ""}, {"type", "string"}}},
              {"SHORT_BRAND_NAME", {{"value", ""}, {"type", "string"}}},
              {"LONG_BRAND_NAME", {{"value", ""}, {"type", "string"}}}}},
            {"sets", {{"1", {{"label", "Brand"}, {"starts", 0}, {"ends", 3}}}}},
            {"groups",
             {{{"nature", "Shops"},
               {"quantitiesPerSuffixes", {{"0", entry}, {"1", second}}},
               {"billable", {{"billingPeriod", "month"}, {"billingValuePerPeriod", 12.5}}},
               {"permissions", {"multiAccountAdmin"}},
               {"usedToValidateContent", true}}}}};
  }
  void WriteDemo(const nlohmann::json& config) {
    Write("/authorities/templates/demo/config.json", config.dump());
    // The variable stands in a folder name as well as in the content, so both kinds of replacement
    // are covered. $DATE is not among the configuration's variables; the server fills it in.
    Write("/authorities/templates/demo/repository/stocks/programs/$SHORT_BRAND_NAME/main.grid",
          "// $LONG_BRAND_NAME of $ACCOUNT_ID, made $DATE\n");
    // A folder whose name starts with a dot must not be copied to the account's files.
    Write("/authorities/templates/demo/repository/.hidden/skip.txt", "never copied");
  }
  // The filled configuration: the demo's with the three variables set.
  nlohmann::json Filled(nlohmann::json config) const {
    // The configuration is taken by value, so the caller's stays unfilled. A and S go in as they
    // are now: a test that changes them has to do so before this call.
    config["name"] = "demo";
    config["variables"]["ACCOUNT_ID"]["value"] = A;
    config["variables"]["SHORT_BRAND_NAME"]["value"] = S;
    config["variables"]["LONG_BRAND_NAME"]["value"] = "Brand Long";
    return config;
  }
  // Sends the form a browser would: the configuration as a plain part, then one file part per
  // picture. The part's name is the name of the image variable it belongs to, and this is how the
  // server matches them.
  http::Response Create(const nlohmann::json& configuration,
                        std::vector<std::pair<std::string, std::string>> files = {}) {
    http::ClientRequest request;
    request.Method = "POST";
    request.Url = Url("/authorities/create/account/from/template");
    request.Header.Set("Authorization", TI);
    http::MultipartPart value;
    value.Name = "configuration";
    value.Value = configuration.dump();
    request.Multipart.push_back(value);
    for (const auto& [field, content] : files) {
      http::MultipartPart file;
      file.Name = field;
      file.FileName = field + ".png";
      file.Value = content;
      request.Multipart.push_back(file);
    }
    return Send(std::move(request));
  }
  std::string ProgramPath() const { return Full("/stocks/programs/" + S + "/main.grid"); }
  // The second value is the storage's error, so an account exists when there is none.
  bool AccountExists() const { return !com::SharedAccountStorage().GetAccount(A).second; }

  std::string A, S;
  RecordingProgramRuntime runtime;
};

TEST_F(AccountTemplates, LoadAnswersTheConfigurationNamedAndStampedForBilling) {
  WriteDemo(DemoConfig());
  // Cut off in the middle of a list, so the file is found but cannot be parsed. That is expected
  // to answer 412 with the reason, unlike the 404 of a template that does not exist.
  Write("/authorities/templates/broken/config.json", "{\"groups\": [");
  StartWithRuntime();
  auto loaded = Call("GET", "/authorities/load/account/template/demo", TI);
  ASSERT_EQ(loaded.Status, 200) << loaded.Body;
  EXPECT_NE(loaded.Body.find("\n\t\"name\""), std::string::npos) << "indented with tabs";
  auto config = nlohmann::json::parse(loaded.Body);
  EXPECT_EQ(config["name"], "demo");
  ASSERT_EQ(config["groups"].size(), 1u);
  // The template on disk has no billing dates. Loading stamps them with the session's time, noon
  // UTC on 1 June 2026, here in nanoseconds since the epoch; the start of billing is the same day
  // as text.
  EXPECT_EQ(config["groups"][0]["billable"]["birthTimeStamp"].get<int64_t>(), 1780315200LL * 1000000000LL)
      << config["groups"][0]["billable"];
  EXPECT_EQ(config["groups"][0]["billable"]["startOfBilling"], "2026-06-01");
  EXPECT_EQ(config["groups"][0]["quantitiesPerSuffixes"]["1"]["suffix"], "south");

  auto missing = Call("GET", "/authorities/load/account/template/nope", TI);
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, MessageOf("configuration not found"));
  // The name of the parent folder must be answered like an unknown template and not be followed
  // out of the templates folder.
  EXPECT_EQ(Call("GET", "/authorities/load/account/template/..", TI).Status, 404);
  auto broken = Call("GET", "/authorities/load/account/template/broken", TI);
  EXPECT_EQ(broken.Status, 412);
  EXPECT_NE(broken.Body.find("error on configuration loading:"), std::string::npos) << broken.Body;
  EXPECT_EQ(Call("GET", "/authorities/load/account/template/demo", T).Status, 403) << "staff only";
}

TEST_F(AccountTemplates, CreationMakesTheGroupsMembersEnsemblesDevicesUniverseAndProgram) {
  WriteDemo(DemoConfig());
  StartWithRuntime();
  auto created = Create(Filled(DemoConfig()));
  ASSERT_EQ(created.Status, 201) << created.Body;
  EXPECT_NE(created.Body.find("\n\t\"errors\""), std::string::npos) << "indented with tabs";
  auto report = nlohmann::json::parse(created.Body);
  EXPECT_TRUE(report["errors"].empty()) << report;
  // Operations and errors are keyed by paths below the configuration folder, never by full paths;
  // the check that follows looks for the machine's own folder in the whole body.
  EXPECT_EQ(report["operations"]["/stocks/programs/" + S + "/main.grid"], "Successfully generated.") << report;
  EXPECT_EQ(created.Body.find(Root()), std::string::npos) << "no folder of the machine: " << created.Body;

  // The program, under the brand's folder, with its references replaced and parsed.
  auto [program, readErr] = com::FS().ReadFile(ProgramPath());
  ASSERT_FALSE(readErr) << readErr.Text();
  EXPECT_EQ(program, "// Brand Long of " + A + ", made 2026-06-01 12:00:00\n");
  EXPECT_EQ(runtime.parsed, std::vector<std::string>{ProgramPath()});
  EXPECT_EQ(ModeOf(ProgramPath()), 0640);
  EXPECT_EQ(ModeOf(Full("/stocks/programs/" + S)), 0750);
  EXPECT_FALSE(std::filesystem::exists(Full("/.hidden")));

  auto [data, err] = com::SharedAccountStorage().GetAccountData(A);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(data.Account.Name, "Brand Long");
  EXPECT_EQ(data.Account.Brand, S);
  EXPECT_EQ(data.Account.Creator, "I");
  // Compared as sets because the order of the two groups is not part of the contract. Each group
  // id is the account id followed by a suffix of the template.
  EXPECT_EQ(std::set<std::string>(data.Account.GroupsIds.begin(), data.Account.GroupsIds.end()),
            (std::set<std::string>{A + ".north", A + ".south"}));
  ASSERT_EQ(data.Groups.size(), 2u);
  EXPECT_EQ(data.Members.size(), 6u);
  EXPECT_EQ(data.Ensembles.size(), 6u);
  EXPECT_EQ(data.Devices.size(), 12u);
  for (const auto& [gid, group] : data.Groups) {
    EXPECT_EQ(group.Name, "Shops");
    EXPECT_EQ(group.ProgramId, "/" + S + "/main.grid");
    EXPECT_EQ(group.MembersIds.size(), 3u);
    // The template grants multiAccountAdmin to the whole nature, so all three members of a group
    // become its administrators.
    EXPECT_EQ(group.AdminIds.size(), 3u) << "multi-account administrators";
  }
  for (const auto& [eid, ensemble] : data.Ensembles) {
    ASSERT_EQ(ensemble.DidByActor.size(), 2u);
    // The first device takes the actor "a1" and is the ensemble's main one; the second takes "v2".
    // The letter changes with the number, so an actor id cannot be built from the number alone.
    EXPECT_EQ(ensemble.DidByActor.at("a1"), ensemble.MainDid);
    EXPECT_TRUE(ensemble.DidByActor.contains("v2"));
    EXPECT_EQ(ensemble.DevicesIds.size(), 2u);
    EXPECT_EQ(ensemble.Locale, "fr_FR");
    ASSERT_EQ(ensemble.AdminIds.size(), 1u);
  }
  for (const auto& [did, device] : data.Devices) {
    // rfind with position 0 matches only at the start, so this is a prefix test: each device id
    // has to begin with the prefix of the new account.
    EXPECT_EQ(did.rfind(com::AccTidPrefix(A) + ".", 0), 0u) << did;
    EXPECT_TRUE(device.UsedToValidateContent);
    EXPECT_EQ(device.BillingPeriod, "month");
    EXPECT_DOUBLE_EQ(device.BillingValuePerPeriod, 12.5);
  }
  const std::string universePath = "/" + S + "/all.json";
  for (const auto& [mid, member] : data.Members) {
    EXPECT_EQ(member.Email.String(), mid + "@mail.example");
    EXPECT_TRUE(member.HasPermission("multiAccountAdmin"));
    EXPECT_EQ(member.UniverseRelativePath, universePath);
  }
  const com::Universe universe = com::SharedUniversesStorage().UniverseFor(universePath);
  // The universe is named after the brand with its first letter in upper case: "brandx7" gives
  // "Brandx7 All".
  EXPECT_EQ(universe.Name, "B" + S.substr(1) + " All");
  EXPECT_EQ(universe.Groups.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(Full("/authorities/universes" + universePath)));
}

// A dry run that finds something wrong answers 412 with its report and writes nothing.
TEST_F(AccountTemplates, DryRunFailuresAnswer412AndWriteNothing) {
  const std::string controls = "Line breaks and control characters are not allowed";
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> prepare;
    // A function instead of a string because A and S get new values for each case after this table
    // is built. A key computed here would name the wrong account.
    std::function<std::string()> key;
    std::string message = "";  // checked when given
  } cases[] = {
      {"existing target", [this](nlohmann::json&) { Write("/stocks/programs/" + S + "/main.grid", "kept"); },
       [] { return std::string("/stocks/programs/$SHORT_BRAND_NAME/main.grid.file.pre-exists"); }},
      {"target outside the generated trees",
       [this](nlohmann::json&) { Write("/authorities/templates/demo/repository/authorities/$ACCOUNT_ID.txt", "x"); },
       [this] { return "unknown.filepath:/authorities/" + A + ".txt"; }},
      {"missing long brand name", [](nlohmann::json& c) { c["variables"].erase("LONG_BRAND_NAME"); },
       [] { return std::string("missing.LONG_BRAND_NAME"); }},
      {"existing account", [this](nlohmann::json& c) { c["variables"]["ACCOUNT_ID"]["value"] = accTid; },
       [] { return std::string("ACCOUNT_ID.pre-exists"); }},
      {"account id that is no folder name", [](nlohmann::json& c) { c["variables"]["ACCOUNT_ID"]["value"] = "../x"; },
       [] { return std::string("invalid.ACCOUNT_ID"); }},
      {"missing template repository", [](nlohmann::json& c) { c["name"] = "nope"; },
       [] { return std::string("template"); }},
      {"short brand name that climbs",
       [](nlohmann::json& c) { c["variables"]["SHORT_BRAND_NAME"]["value"] = "../../../../../../outside/pwn"; },
       [] { return std::string("invalid.SHORT_BRAND_NAME"); }},
      {"account id that a route would split",
       [this](nlohmann::json& c) { c["variables"]["ACCOUNT_ID"]["value"] = A + "-4"; },
       [] { return std::string("invalid.ACCOUNT_ID"); }},
      {"suffix that a route would split",
       [](nlohmann::json& c) { c["groups"][0]["quantitiesPerSuffixes"]["0"]["suffix"] = "s-1"; },
       [] { return std::string("invalid.suffix.s-1"); }},
      {"line breaks that add lines to the program",
       [](nlohmann::json& c) { c["variables"]["LONG_BRAND_NAME"]["value"] = "L\n$bad = ((\n#actors:\nzz = nothing"; },
       [] { return std::string("invalid.LONG_BRAND_NAME"); }, controls},
      {"carriage return in a variable of the template's own",
       [](nlohmann::json& c) { c["variables"]["CITY"] = {{"value", "Paris\r"}, {"type", "string"}}; },
       [] { return std::string("invalid.CITY"); }, controls},
      {"escape in the label of a labelled variable",
       [](nlohmann::json& c) {
         // The variable's value is harmless; only its label holds the control character. The error
         // must name SLOGAN_LABEL, the variable that a type with a label adds.
         c["variables"]["SLOGAN"] = {{"value", "ok"}, {"label", "a\x1b[2Jb"}, {"type", "string+label"}};
       },
       [] { return std::string("invalid.SLOGAN_LABEL"); }, controls},
      {"C1 line break", [](nlohmann::json& c) { c["variables"]["SHORT_BRAND_NAME"]["value"] = "br\u0085and"; },
       [] { return std::string("invalid.SHORT_BRAND_NAME"); }, controls},
      {"delete character", [](nlohmann::json& c) { c["variables"]["LONG_BRAND_NAME"]["value"] = "Brand\x7f"; },
       [] { return std::string("invalid.LONG_BRAND_NAME"); }, controls},
      {"line break in an image's path",
       [](nlohmann::json& c) {
         // A size of 0X0 means there is nothing to upload, but the path is checked all the same.
         c["variables"]["LOGO"] = {{"type", "image"},
                                   {"metadata", {{"relativePath", "/stocks/resources/a\n.png"}, {"size", "0X0"}}}};
       },
       [] { return std::string("invalid.LOGO"); }, controls},
  };
  WriteDemo(DemoConfig());
  StartWithRuntime();
  const std::string baseA = A, baseS = S;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new account and brand for each case keep what one case left on disk, such as the "kept"
    // program, from failing the next one for the wrong reason.
    A = baseA + "x" + std::to_string(++index);
    S = baseS + "x" + std::to_string(index);
    nlohmann::json config = Filled(DemoConfig());
    // Runs after the configuration is filled, since most cases overwrite one of its values, and
    // after S is renamed, since the first case writes a program below the new brand folder.
    c.prepare(config);
    auto answer = Create(config);
    ASSERT_EQ(answer.Status, 412) << answer.Body;
    auto report = nlohmann::json::parse(answer.Body);
    EXPECT_TRUE(report["errors"].contains(c.key())) << report;
    if (!c.message.empty()) {
      EXPECT_EQ(report["errors"][c.key()], c.message);
    }
    EXPECT_TRUE(report["operations"].empty());
    EXPECT_FALSE(AccountExists());
    EXPECT_EQ(com::SharedAccountStorage().GetAccount(accTid).first.Name, "Shop") << "left as it was";
    EXPECT_FALSE(std::filesystem::exists(Full("/authorities/" + A + ".txt")));
    auto [program, err] = com::FS().ReadFile(ProgramPath());
    // Either no program was written and the read fails, or it is the one the first case put there,
    // still unchanged.
    EXPECT_TRUE(err || program == "kept") << program;
    EXPECT_TRUE(runtime.parsed.empty());
    EXPECT_FALSE(std::filesystem::exists(Full("/outside")));
    // The id tried by the case with the hyphen differs from A, so the check on A above would not
    // notice if that account had been made.
    EXPECT_TRUE(com::SharedAccountStorage().GetAccount(A + "-4").second);
    // One case adds this file to the template that all cases share. Left there, it would add its
    // own error to each later case; for the others there is nothing to remove and the call just
    // returns false.
    std::filesystem::remove(Full("/authorities/templates/demo/repository/authorities/$ACCOUNT_ID.txt"));
    ExpectEveryAccountLoads();
  }
  // A JSON string is valid JSON but no configuration object, so the refusal is reported under
  // "json" and not under one of the variables.
  auto bad = Create(nlohmann::json("not a configuration"));
  EXPECT_EQ(bad.Status, 412);
  EXPECT_TRUE(nlohmann::json::parse(bad.Body)["errors"].contains("json")) << bad.Body;
}

TEST_F(AccountTemplates, ImageVariablesUploadCheckTheirPathsAndSkipAZeroSize) {
  WriteDemo(DemoConfig());
  Write("/stocks/resources/taken.png", "old");
  StartWithRuntime();
  auto withImage = [&](const std::string& path, const std::string& size) {
    nlohmann::json config = Filled(DemoConfig());
    config["variables"]["LOGO"] = {{"type", "image"}, {"metadata", {{"relativePath", path}, {"size", size}}}};
    return config;
  };
  // A picture whose destination exists, a path outside the resources, a bad size.
  struct Refusal {
    std::string path, size, key, message;
  } refusals[] = {
      {"/stocks/resources/taken.png", "10X10", "LOGO.file.pre-exists",
       "We creation of /stocks/resources/taken.png is not permitted"},
      {"/stocks/programs/logo.png", "10X10", "LOGO.relativePath",
       "Invalid relative path: /stocks/programs/logo.png must start by /stocks/resources"},
      {"/stocks/resources/../programs/x.png", "10X10", "LOGO.relativePath",
       "Invalid relative path: /stocks/resources/../programs/x.png must start by /stocks/resources"},
      {"/stocks/resources/a.png", "10x10", "LOGO.size", "Invalid size: 10x10"},
      {"/stocks/resources/a%0A.png", "10X10", "LOGO.relativePath", "Invalid relative path: /stocks/resources/a%0A.png"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.path + " " + c.size);
    auto answer = Create(withImage(c.path, c.size), {{"LOGO", "png bytes"}});
    ASSERT_EQ(answer.Status, 412) << answer.Body;
    EXPECT_EQ(nlohmann::json::parse(answer.Body)["errors"][c.key], c.message) << answer.Body;
    EXPECT_FALSE(AccountExists());
  }
  auto [kept, keptErr] = com::FS().ReadFile(Full("/stocks/resources/taken.png"));
  EXPECT_EQ(kept, "old");

  // A height of 0: nothing uploaded, nothing reported, the account made.
  auto zero = Create(withImage("/stocks/resources/$SHORT_BRAND_NAME/zero.png", "10X0"), {{"LOGO", "png"}});
  ASSERT_EQ(zero.Status, 201) << zero.Body;
  auto zeroReport = nlohmann::json::parse(zero.Body);
  EXPECT_TRUE(zeroReport["errors"].empty());
  EXPECT_FALSE(std::filesystem::exists(Full("/stocks/resources/" + S + "/zero.png")));
  // The one operation is the generated program; the skipped picture must not be listed as
  // uploaded.
  EXPECT_EQ(zeroReport["operations"].size(), 1u) << zeroReport;
}

TEST_F(AccountTemplates, AnUploadedImageIsStoredOnceTheDryRunPassed) {
  WriteDemo(DemoConfig());
  StartWithRuntime();
  nlohmann::json config = Filled(DemoConfig());
  config["variables"]["LOGO"] = {
      {"type", "image"}, {"metadata", {{"relativePath", "/stocks/resources/$SHORT_BRAND_NAME/logo.png"}, {"size", "64X32"}}}};
  // The dry run also checks that a picture came with the request. Because it writes nothing, the
  // same configuration can be sent again below with the file and succeed.
  auto missingFile = Create(config);
  ASSERT_EQ(missingFile.Status, 412);
  EXPECT_EQ(nlohmann::json::parse(missingFile.Body)["errors"]["LOGO.file"], "file is missing");

  auto created = Create(config, {{"LOGO", "png bytes"}});
  ASSERT_EQ(created.Status, 201) << created.Body;
  const std::string destination = Full("/stocks/resources/" + S + "/logo.png");
  EXPECT_EQ(nlohmann::json::parse(created.Body)["operations"]["/stocks/resources/" + S + "/logo.png"],
            "Successfully uploaded.")
      << created.Body;
  auto [content, err] = com::FS().ReadFile(destination);
  EXPECT_EQ(content, "png bytes");
  EXPECT_EQ(ModeOf(destination), 0640);
}

TEST_F(AccountTemplates, AClientConfigurationThatDoesNotDecodeIsRemovedAndReported) {
  WriteDemo(DemoConfig());
  Write("/authorities/templates/demo/repository/fleets/configurations/$ACCOUNT_ID/good.json", "{}");
  // Truncated JSON that only shows once the file is generated. The dry run passes, so the failure
  // is a 417 and not a 412, and the decodable file next to it stays.
  Write("/authorities/templates/demo/repository/fleets/configurations/$ACCOUNT_ID/bad.json", "{\"broken\": ");
  StartWithRuntime();
  auto answer = Create(Filled(DemoConfig()));
  ASSERT_EQ(answer.Status, 417) << answer.Body;
  auto report = nlohmann::json::parse(answer.Body);
  EXPECT_TRUE(report["errors"].contains("configuration.parsing:/fleets/configurations/" + A + "/bad.json")) << report;
  EXPECT_FALSE(std::filesystem::exists(Full("/fleets/configurations/" + A + "/bad.json")));
  EXPECT_TRUE(std::filesystem::exists(Full("/fleets/configurations/" + A + "/good.json")));
  EXPECT_FALSE(AccountExists()) << "no record is made after a generation error";
}

TEST_F(AccountTemplates, TwoCreationsOfOneAccountAtOnceMakeItOnce) {
  WriteDemo(DemoConfig());
  StartWithRuntime();
  const nlohmann::json config = Filled(DemoConfig());
  // Both threads share one configuration by reference. This holds because it is const and outlives
  // the two futures, whose results are taken before the test ends.
  auto create = [this, &config] { return Create(config); };
  auto first = std::async(std::launch::async, create);
  auto second = std::async(std::launch::async, create);
  std::multiset<int> statuses;
  for (http::Response answer : {first.get(), second.get()}) {
    statuses.insert(answer.Status);
    if (answer.Status != 201) {
      auto report = nlohmann::json::parse(answer.Body);
      // The loser is refused by whichever it meets first, the account record or the program file,
      // depending on how far the winner has come. Both answers are right, but one of the two must
      // be there.
      EXPECT_TRUE(report["errors"].contains("ACCOUNT_ID.pre-exists") ||
                  report["errors"].contains("/stocks/programs/$SHORT_BRAND_NAME/main.grid.file.pre-exists"))
          << answer.Body;
    }
  }
  EXPECT_EQ(statuses, (std::multiset<int>{201, 412}));
  auto [data, err] = com::SharedAccountStorage().GetAccountData(A);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(data.Groups.size(), 2u);
  EXPECT_EQ(data.Members.size(), 6u);
  // Counted on disk as well as in the storage: a second creation that wrote members under other
  // ids would leave more than 6 files here.
  size_t memberFiles = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Full("/authorities/accounts/" + A + "/members"))) {
    ++memberFiles;
  }
  EXPECT_EQ(memberFiles, 6u);
  ExpectEveryAccountLoads();
}

TEST_F(AccountTemplates, ACreationStopsAtItsFirstFailureLeavingAnAccountThatLoads) {
  WriteDemo(DemoConfig());
  // The universe's folder is taken by a file: its commit fails after the groups are made.
  Write("/authorities/universes/" + S, "not a folder");
  StartWithRuntime();
  auto answer = Create(Filled(DemoConfig()));
  ASSERT_EQ(answer.Status, 417) << answer.Body;
  auto report = nlohmann::json::parse(answer.Body);
  // Exactly one error shows that the creation stopped there; steps that went on without the
  // universe would have added theirs.
  EXPECT_EQ(report["errors"].size(), 1u) << report;
  EXPECT_TRUE(report["errors"].contains("universe./" + S + "/all.json")) << report;
  // Nothing after the failure: no member names the universe, the account record is the
  // first one written.
  for (const auto& member : com::SharedAccountStorage().GetAllMembers()) {
    if (com::AccTidOf(member.Gid) == A) {
      EXPECT_EQ(member.UniverseRelativePath, "") << member.Mid;
    }
  }
  ExpectEveryAccountLoads();
}

}  // namespace
}  // namespace zelvoh::authorities::testing
