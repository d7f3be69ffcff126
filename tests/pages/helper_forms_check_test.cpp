// Every form and action button of the pages the helper serves off-line, used in headless
// Chromium as a member would: the helper binary runs on a free loopback port over a
// repository holding the shipped templates and one account (staff, account and group
// administrators, plain and secondary members, a device, a list); tests/pages/form_check.py
// signs each of them in, opens the pages, fills and submits each form, presses each
// button, and reads every stored change back through the API. Run by
// tests/pages/browser_check.sh, which skips when Chromium is not installed; the test
// shards skip it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/locale.h"
#include "com/core/strings.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "http/client.h"
#include "support/helper_process.h"
#include "support/run_program.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"
#include "support/zelvoh_binary.h"

namespace zelvoh::testing {
namespace {

class HelperFormsCheck : public ServiceFixture {
 protected:
  void SetUp() override {
    const char* chromium = std::getenv("ZELVOH_CHROMIUM");
    if (chromium == nullptr || *chromium == '\0') GTEST_SKIP() << "run by tests/pages/browser_check.sh";
    chromium_ = chromium;
    // The helper keeps its configuration beside the repository and writes there.
    nestedRepository = true;
    ServiceFixture::SetUp();
    // The records go in under the names the helper stores them with.
    com::SetFS(&com::HelperFS());
    fsReplaced_ = true;
  }
  void TearDown() override {
    StopHelper();
    if (fsReplaced_) com::SetFS(nullptr);
    ServiceFixture::TearDown();
  }

  // The account the pages are used on: staff I, account administrator A, group
  // administrator GA, plain members M (who uses and remote-controls D) and N, secondary
  // member S, activities monitor MO; one list of three tracks.
  void WriteFixture() {
    members.push_back(MakeMember("A"));
    accountAdmins.push_back("A");
    members.push_back(MakeMember("GA"));
    groupAdmins.push_back("GA");
    members.push_back(MakeMember("S"));
    members.back().Secondary = true;
    members.push_back(MakeMember("MO"));  // watches the members' activities, not staff
    members.back().Permissions.push_back("canMonitorMembersActivities");
    for (auto& m : members) {
      m.FirstName = "First" + m.Mid;
      m.LastName = "Last" + m.Mid;
      if (m.Mid == "N") m.Phone = com::Phone{NPhone};
    }
    for (auto& d : devices) d.Scheduled = com::NoScheduledGid();
    // The player's last proof, which the device's proof pages show field by field.
    com::Proof& proof = devices[0].CurrentProof;
    proof.Gid = G, proof.Did = D, proof.Mid = "M";
    proof.AppLocale = "fr_FR", proof.Category = "daily", proof.Token = "proof-token-of-the-player";
    proof.Ip = "203.0.113.7", proof.HelperVersion = "7.1.2-std", proof.Date = "2026-03-20 10:00:00";
    proof.ProxyHost = "https://main.example", proof.StocksProxyHost = "https://files.example";
    proof.ScreenWidth = 1920, proof.ScreenHeight = 1080, proof.ArchBits = 64, proof.Flavour = "shop-player";
    proof.System = {"windows", "windows", "10.0.19045", "unknown", "windows", "SHOP-PLAYER-0042", 4};
    proof.Repository = {"/repository", 185, 200, 92, 96, 1234567890, "1.235 GB"};
    proof.Disk = {"SHOP-PLAYER-0042", "/repository", 250.5, 200.25, 50.25, 20};
    proof.MainProxyTrace = {"https://main.example/proofs/download/500000", 11, 12, 13, 14, 15, 16, 17, 18, 19, 1000};
    proof.StocksProxyTrace = {"https://files.example/proofs/download/500000", 21, 22, 23, 24, 25, 26, 27, 28, 29, 2500};
    proof.Errors = {"screen: <not available> & \"none\""};
    proof.MacAddresses = {"00:1a:2b:3c:4d:5e"};
    proof_ = nlohmann::ordered_json(proof);
    programId = "/forms/main.prg";
    Write("/stocks/programs/forms/main.prg", "#actors:\na1 = audio\n");
    StoreAccount();
    lid_ = accTid + ".forms-list";
    com::List list;
    list.Lid = lid_;
    list.Name = "Forms list";
    list.Access = "/CAT/o/" + lid_ + ".json";
    for (int rank = 0; rank < 3; rank++) {
      com::ListTrack track;
      track.Access = "/CAT/o/t" + std::to_string(rank) + ".mp3";
      track.Line1 = "Song " + std::to_string(rank);
      track.Lid = lid_;
      list.Tracks[rank] = track;
    }
    ASSERT_FALSE(com::ListsStorage().Save(list));
    // The shipped templates, copied as the run command copies them.
    auto seeded = RunProgram({"/bin/bash", std::string(ZELVOH_SOURCE_DIR) + "/scripts/seed-repository.sh", Root()});
    ASSERT_EQ(seeded.status, 0) << seeded.err;
    // The helper's key files hold this test's key sets, so the test's tokens open there.
    const std::string conf = repo_.Path() + "/conf";
    std::filesystem::create_directories(conf);
    std::filesystem::permissions(conf, std::filesystem::perms::owner_all);
    ASSERT_FALSE(com::SaveCoder(com::DurableCoder, conf + "/.coder.durable"));
    ASSERT_FALSE(com::SaveCoder(com::CurrentCoder, conf + "/.coder"));
    ASSERT_FALSE(com::SaveCoder(com::CurrentCoder, conf + "/.coder.previous"));
    // The time zones a batch may give its sites.
    std::ofstream(conf + "/timezones.json") << R"(["Europe/Paris", "Europe/London"])";
    std::ofstream(conf + "/locales.json") << R"({"en_US": "English", "fr_FR": "Français"})";
    // An account template with one group of one member and one device.
    nlohmann::json shops = {{"country", "FR"}, {"suffix", "forms"}, {"quantity", 1}, {"numberOfDevice", 1}};
    nlohmann::json config = {
        {"name", ""},
        {"variables",
         {{"ACCOUNT_ID", {{"value", ""}, {"type", "string"}}},
          {"SHORT_BRAND_NAME", {{"value", ""}, {"type", "string"}}},
          {"LONG_BRAND_NAME", {{"value", ""}, {"type", "string"}}}}},
        {"sets", {{"1", {{"label", "Brand"}, {"starts", 0}, {"ends", 1}}}}},
        {"groups", {{{"nature", "Shops"}, {"quantitiesPerSuffixes", {{"0", shops}}}}}}};
    Write("/authorities/templates/forms/config.json", config.dump());
    Write("/authorities/templates/forms/repository/stocks/programs/$SHORT_BRAND_NAME/main.grid",
          "// $LONG_BRAND_NAME of $ACCOUNT_ID\n");
  }

  void StartHelper() {
    port_ = FreePort();
    const std::string log = repo_.Path() + "/helper.log";
    std::vector<std::string> args{ZelvohBinary(), "-conf",  repo_.Path() + "/conf", "-repository", Root(),
                                  "-port",        std::to_string(port_), "-hosts", "127.0.0.1,localhost",
                                  "-off-line"};
    std::vector<std::string> env{"ZELVOH_SHARED_DURABLE_CODER=" + com::SharedDurableCoder.ToHexString(),
                                 "HOME=" + repo_.Path(), "PATH=/usr/bin:/bin",
                                 "ZELVOH_MAIL_DOMAIN=mail.example"};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << std::strerror(spawned) << ": " << argv[0];
    // Up to a minute for a sanitizer build to start on a loaded machine.
    for (int i = 0; i < 600; i++) {
      http::ClientRequest probe;
      probe.Url = HelperUrl("/version");
      if (auto [response, err] = http::Perform(std::move(probe)); !err && response.Status == 200) return;
      int status = 0;
      ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "the helper ended:\n" << ReadRaw(log);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the helper does not answer:\n" << ReadRaw(log);
  }
  void StopHelper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // What the pages said they stored, read from the repository the helper wrote: the
  // records as a fresh start loads them, and the copies of the mails sent.
  void ExpectStored(const std::string& storedFile) {
    auto stored = nlohmann::json::parse(ReadRaw(storedFile), nullptr, false);
    ASSERT_TRUE(stored.is_array()) << "the check wrote nothing back to read";
    com::AccountsDataStorage registry({Root(), &durable, nullptr});
    ASSERT_FALSE(registry.LoadAllTheAccounts(false));
    const std::string mails = ReadMails();
    for (const auto& change : stored) {
      const std::string where = change.value("where", "");
      nlohmann::ordered_json record;
      const std::string kind = change.value("kind", "");
      const auto ids = change.value("ids", std::vector<std::string>{});
      if (kind == "mail") {
        for (const auto& value : change["values"]) {
          EXPECT_NE(mails.find(value.get<std::string>()), std::string::npos) << where << ": no mail holds " << value;
        }
        continue;
      }
      Error err;
      if (kind == "member" && ids.size() == 2) {
        auto [member, e] = registry.GetMember(com::GidMid{ids[0], ids[1]});
        record = member, err = e;
      } else if (kind == "device" && ids.size() == 2) {
        auto [device, e] = registry.GetDevice(com::GidDid{ids[0], ids[1]});
        record = device, err = e;
      } else if (kind == "ensemble" && ids.size() == 2) {
        auto [ensemble, e] = registry.GetEnsemble(ids[0], ids[1]);
        record = ensemble, err = e;
      } else if (kind == "group" && ids.size() == 1) {
        auto [group, e] = registry.GetGroup(ids[0]);
        record = group, err = e;
      } else if (kind == "account" && ids.size() == 1) {
        auto [account, e] = registry.GetAccount(ids[0]);
        record = account, err = e;
      } else {
        ADD_FAILURE() << where << ": no way to read back " << change.dump();
        continue;
      }
      ASSERT_FALSE(err) << where << ": " << err.Text();
      for (const auto& [name, value] : change["values"].items()) {
        EXPECT_EQ(record.contains(name) ? record[name].dump() : "(none)", value.dump()) << where << ": " << name;
      }
    }
  }
  // The texts of the mails the helper kept a copy of.
  std::string ReadMails() const {
    std::string all;
    std::error_code ec;
    const std::string folder = com::HelperFS().AdaptPath(Root() + "/sites/mails");
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (com::HasSuffix(com::UnscrambleName(entry.path().filename().string()), ".txt")) {
        all += ReadRaw(entry.path().string()) + "\n";
      }
    }
    return all;
  }
  static std::string ShippedFrench(const std::string& key) {
    auto [table, err] = com::LoadStringFile(
        std::string(ZELVOH_SOURCE_DIR) + "/seed/repository/stocks/locales/main_fr_FR.strings", false);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(table.count(key)) << key;
    return table.count(key) ? table[key] : key;
  }
  std::string HelperUrl(const std::string& path) const {
    return "http://localhost:" + std::to_string(port_) + path;
  }

  static constexpr const char* NPhone = "+33 1 98 76 54 00";

  std::string chromium_;
  std::string lid_;
  nlohmann::ordered_json proof_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool fsReplaced_ = false;
};

TEST_F(HelperFormsCheck, EveryFormAndButtonOfThePagesStoresWhatItSays) {
  WriteFixture();
  if (HasFatalFailure()) return;
  StartHelper();
  if (HasFatalFailure()) return;
  const std::string gid = G, did = D, eid = E;
  auto gdm = [&](const std::string& mid) { return gid + "-" + did + "-" + mid; };
  nlohmann::ordered_json plan = {
      {"base", HelperUrl("")},
      {"chromium", chromium_},
      {"profile", repo_.Path() + "/chromium"},
      {"ids", {{"accTid", accTid}, {"gid", gid}, {"did", did}, {"eid", eid}, {"lid", lid_}}},
      {"tokens",
       {{"staff", TokenFor("I")},
        {"accountAdmin", TokenFor("A")},
        {"groupAdmin", TokenFor("GA")},
        {"member", TokenFor("M")},
        {"plainMember", TokenFor("N")},
        {"secondary", TokenFor("S")},
        {"monitor", TokenFor("MO")}}},
      // Where each caller starts; the pages' own links lead on from there.
      {"entries",
       {{"staff",
         {"/e/u", "/e/u/edit/" + gid + "-I", "/e/batch", "/e/a/create/account", "/e/device/send/to/" + gdm("I"),
          "/e/admin/transactions", "/e/admin/anomalies", "/e/admin/universes", "/e/ls/edit", "/e/l/edit/" + lid_,
          "/e/a/edit/" + accTid, "/e/g/edit/" + gid + "-I", "/e/e/edit/" + gid + "-I/" + eid, "/e/d/edit/" + gdm("I"),
          "/e/a/simulate/quote", "/e/a/tracks/30", "/e/activities/all", "/e/supervision"}},
        {"accountAdmin", {"/e/u", "/e/a/edit/" + accTid, "/e/u/edit/" + gid + "-M", "/e/supervision"}},
        {"groupAdmin", {"/e/u", "/e/g/edit/" + gid + "-GA"}},
        {"member", {"/e/u", "/e/u/edit/" + gid + "-M", "/e/d/edit/" + gdm("M"), "/i/identify/" + gdm("M"),
                    "/r/" + gdm("M") + "/en_US", "/e/suggestion/" + gdm("M")}},
        {"plainMember", {"/e/u", "/e/u/edit/" + gid + "-N"}},
        {"secondary", {"/e/u", "/e/u/edit/" + gid + "-S"}},
        {"monitor", {"/e/u", "/e/activities/all"}},
        {"visitor", {"/connect/" + gid + "/M@shop.example"}}}},
      {"keys", {{"M", "0123456789"}}},
      // What the pages, in French as nothing names another language, show of a refusal.
      {"pageTexts",
       {{"Invalid key", ShippedFrench("Invalid key")},
        {"Done", ShippedFrench("Done")},
        {"The player is not connected", ShippedFrench("The player is not connected")}}},
      // Before the player listens: its remote page, in French as nothing names another
      // language and in English as its address does, says it is not connected.
      {"notConnected",
       {{"/r/" + gdm("M") + "/fr_FR", ShippedFrench("The player is not connected")},
        {"/r/" + gdm("M") + "/en_US?locale=en_US", "The player is not connected"}}},
      // The window sizes at which the cookie notice must leave every button in sight, on
      // these pages, which must show it, and on every other page that shows it.
      {"noticeWindows", {{800, 600}, {1280, 800}}},
      {"noticePages",
       {{"accountAdmin", {"/e/a/edit/" + accTid}},
        {"staff", {"/e/g/edit/" + gid + "-I", "/e/e/edit/" + gid + "-I/" + eid}},
        {"member", {"/e/u/edit/" + gid + "-M", "/e/d/edit/" + gdm("M")}},
        {"visitor", {"/connect/" + gid + "/M@shop.example"}}}},
      // A page opened in English, without a locale cookie, shows a refused save in English:
      // M takes N's phone.
      {"localeSave",
       {{"caller", "member"},
        {"page", "/e/u/edit/" + gid + "-M?locale=en_US"},
        {"values", {{"phone", NPhone}}},
        {"message", "There is already a member with that phone"}}},
      {"proof", proof_}};
  const std::string planFile = repo_.Path() + "/plan.json";
  std::ofstream(planFile) << plan.dump(2);
  const std::string storedFile = repo_.Path() + "/stored.json";
  auto run = RunProgram({"/usr/bin/timeout", "900", "/usr/bin/python3",
                         std::string(ZELVOH_SOURCE_DIR) + "/tests/pages/form_check.py", planFile, storedFile});
  EXPECT_EQ(run.status, 0) << run.out << run.err << "\nhelper log:\n" << ReadRaw(repo_.Path() + "/helper.log");
  std::cout << run.out;
  StopHelper();
  ExpectStored(storedFile);
}

}  // namespace
}  // namespace zelvoh::testing
