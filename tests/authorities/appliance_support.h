#pragma once
// The test account made ready for appliances: site E of member M (who administers it)
// maps the actor "a1" to device D, its external id is M's; group G runs a program whose
// configuration folder holds the player document and, when a test writes one, the
// group's network script. Member A administers several accounts through a universe
// that holds G. Archives are read back with GNU tar and Python's tarfile.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/core/encoding.h"
#include "com/lists/universe.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "authorities/session_support.h"

namespace zelvoh::authorities::testing {

// One entry of an archive as Python's tarfile reads it.
struct ArchiveEntry {
  std::string name;
  std::string content;
  int mode = 0;
};

class ApplianceFixture : public SessionsFixture {
 protected:
  void SetUp() override {
    SessionsFixture::SetUp();
    programId = "/shop/week.grid";
    siteId = "SHOP " + accTid;
    ensembles[0].ExternalId = siteId;
    ensembles[0].DidByActor = com::JsonMap<com::Did>{{"a1", D}};
    ensembles[0].AdminIds = com::JsonList<com::Mid>({"M"});
    members[0].ExternalId = siteId;
    com::Member admin = MakeMember("A");
    admin.Permissions.push_back(com::rights::MultiAccountAdmin);
    admin.UniverseRelativePath = "/shops/" + accTid + ".json";
    members.push_back(admin);
    com::Universe universe;
    universe.Name = "Shops " + accTid;
    universe.RelativePath = admin.UniverseRelativePath;
    universe.Groups = com::JsonList<com::Gid>({G});
    ASSERT_FALSE(com::SharedUniversesStorage().Commit(universe));

    Write("/fleets/configurations/shop/week/p/default.json", R"({"title": "Shop {{.Did}}"})");
    Write("/fleets/configurations/shop/week/lang.json", R"({"fr_FR": {"play": "Jouer"}})");
    ASSERT_FALSE(com::WriteBytesAndCreateFileTree(R"(["Europe/Paris", "America/New_York"])",
                                                   conf_.Path() + "/timezones.json"));
    ASSERT_FALSE(com::WriteBytesAndCreateFileTree(R"({"fr_FR": "Français", "en_US": "English"})",
                                                   conf_.Path() + "/locales.json"));
  }

  // The group's network script, printing `output` (or failing when `exitStatus` is not 0).
  void WriteNetworkScript(const std::string& output, int exitStatus = 0) {
    const std::string path = "/fleets/configurations/shop/week/scripts/network_config.sh";
    Write(path, "#!/bin/sh\nprintf '%s\\n' \"$1|$2\" > \"$(dirname \"$0\")/arguments\"\ncat <<'NET'\n" + output +
                    "\nNET\necho 'script says no' >&2\nexit " + std::to_string(exitStatus) + "\n");
    ASSERT_EQ(::chmod(Full(path).c_str(), 0755), 0);
  }
  std::string ScriptArguments() {
    auto [text, err] = com::FS().ReadFile(Full("/fleets/configurations/shop/week/scripts/arguments"));
    return err ? "" : text;
  }

  std::string ArchivePath(const std::string& network = "with-network", const std::string& timezone = "Europe/Paris",
                          const std::string& gdm = "", const std::string& locale = "fr_FR") {
    return "/authorities/appliance/autoconfig/" + (gdm.empty() ? GDM() : gdm) + "/" + locale + "/" + network + "/" +
           timezone;
  }

  // The entries of an archive, in order, read by Python's tarfile.
  std::vector<ArchiveEntry> ReadArchive(const std::string& bytes) {
    const std::string path = scratch_.Path() + "/conf-files.tar";
    EXPECT_FALSE(com::WriteBytesAndCreateFileTree(bytes, path));
    const std::string script =
        "import base64, json, sys, tarfile\n"
        "with tarfile.open(sys.argv[1]) as t:\n"
        "    print(json.dumps([{'name': m.name, 'mode': m.mode,\n"
        "        'content': base64.b64encode(t.extractfile(m).read()).decode()} for m in t.getmembers()]))\n";
    zelvoh::testing::ProgramRun run = zelvoh::testing::RunProgram({"/usr/bin/python3", "-c", script, path});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<ArchiveEntry> entries;
    if (run.status != 0) return entries;
    for (const auto& item : nlohmann::json::parse(run.out)) {
      auto [content, err] = com::Base64Decode(item["content"].get<std::string>());
      EXPECT_FALSE(err);
      entries.push_back({item["name"], content, item["mode"]});
    }
    return entries;
  }
  // The names GNU tar lists, in order.
  std::vector<std::string> TarNames(const std::string& bytes) {
    const std::string path = scratch_.Path() + "/listed.tar";
    EXPECT_FALSE(com::WriteBytesAndCreateFileTree(bytes, path));
    zelvoh::testing::ProgramRun run = zelvoh::testing::RunProgram({"/usr/bin/tar", "-tvf", path});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> names;
    for (const auto& line : com::SplitString(run.out, "\n")) {
      if (line.empty()) continue;
      names.push_back(line.substr(line.rfind(' ') + 1));
    }
    return names;
  }

  // The folders left below the repository's staging folder once the requests under way
  // have ended (the folder goes just after the answer is written).
  size_t StagedFolders() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t n = CountStagedFolders();
    while (n != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      n = CountStagedFolders();
    }
    return n;
  }
  size_t CountStagedFolders() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(Full("/tmp/auto"), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }

  std::string siteId;

 private:
  zelvoh::testing::TempDir scratch_;
};

}  // namespace zelvoh::authorities::testing
