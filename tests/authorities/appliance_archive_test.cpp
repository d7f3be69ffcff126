// The configuration archive of an appliance, downloaded as an administrator does and
// read back with GNU tar and Python's tarfile: its entries in order, the association
// record and the activation, the network preseed from the group's script, the member's
// records re-sealed, the device marked, the staging folder gone, and the refusals.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "authorities/appliance_support.h"
#include "com/core/credentials.h"
#include "com/core/file_system.h"
#include "com/core/ids.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "fleets/network_preseed.h"

namespace zelvoh::authorities::testing {
namespace {

constexpr const char* NetWithProxy =
    R"({"ip": "192.0.2.10", "netmask": "255.255.255.0", "gateway": "192.0.2.1", "dns": ["192.0.2.53", "2001:db8::53"], "proxy": "http://proxy.shop.example:3128"})";
const std::string PreseedSixLines =
    "d-i netcfg/disable_autoconfig boolean true\n"
    "d-i netcfg/get_ipaddress string 192.0.2.10\n"
    "d-i netcfg/get_netmask string 255.255.255.0\n"
    "d-i netcfg/get_gateway string 192.0.2.1\n"
    "d-i netcfg/get_nameservers string 192.0.2.53 2001:db8::53\n"
    "d-i netcfg/confirm_static boolean true\n";

class ApplianceArchive : public ApplianceFixture {
 protected:
  void SetUp() override {
    ApplianceFixture::SetUp();
    Start();
    TA = TokenFor("A");
  }
  std::string EntryContent(const std::vector<ArchiveEntry>& entries, const std::string& name) {
    for (const auto& e : entries) {
      if (e.name == name) return e.content;
    }
    ADD_FAILURE() << "no entry " << name;
    return "";
  }
  com::Token TA;
};

TEST_F(ApplianceArchive, HoldsTheFixedEntriesThenTheMembersRecordsResealed) {
  WriteNetworkScript(NetWithProxy);
  const std::string accounts = com::RepositoryPath + "/authorities/accounts/" + accTid;
  std::vector<std::string> records = {accounts + "/account.json", accounts + "/groups/" + G + ".json",
                                      accounts + "/members/M.json", accounts + "/devices/" + D + ".json",
                                      accounts + "/ensembles/" + E + ".json"};
  std::vector<std::string> plainRecords;
  for (const auto& record : records) {
    auto [stored, readErr] = com::DecryptFileToBytes(record, durable);
    ASSERT_FALSE(readErr) << record;
    plainRecords.push_back(stored.Plain);
  }

  auto answer = Call("GET", ArchivePath(), TA);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(answer.Header.Get("Cache-Control"), "public, max-age=1");
  EXPECT_EQ(StagedFolders(), 0u) << "the staging folder is removed";

  std::vector<std::string> expected = {"/auto-config.json", "/activation", "/association.json", "/network-config",
                                       "/is-beta",          "/language",   "/timezone"};
  for (const auto& record : records) {
    expected.push_back("repository" + com::RelativePathIn(com::HelperFS().AdaptPath(record), com::RepositoryPath));
  }
  EXPECT_EQ(TarNames(answer.Body), expected);

  const auto entries = ReadArchive(answer.Body);
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].name, expected[i]);

  auto conf = nlohmann::json::parse(EntryContent(entries, "/auto-config.json"));
  EXPECT_EQ(conf["title"], "Shop " + D);
  EXPECT_EQ(conf["locale"], "fr_FR");
  EXPECT_EQ(EntryContent(entries, "/is-beta"), "false");
  EXPECT_EQ(EntryContent(entries, "/language"), "Français");
  EXPECT_EQ(EntryContent(entries, "/timezone"), "Europe/Paris");
  EXPECT_EQ(EntryContent(entries, "/network-config"),
            PreseedSixLines + "d-i mirror/http/proxy string http://proxy.shop.example:3128\n");
  EXPECT_EQ(ScriptArguments(), siteId + "|print-only\n");

  const std::string prefix = G.substr(0, 5);
  EXPECT_EQ(EntryContent(entries, "/association.json"),
            "{\"hashPrefix\": \"" + prefix + "\", \"externalId\": \"" + siteId + "\", \"hash\": \"" +
                com::HashCRC32Alphabet32UPShort(prefix, siteId) + "\", \"aid\": \"a1\"}");

  auto [activationJson, atobErr] = com::Base64Decode(EntryContent(entries, "/activation"));
  ASSERT_FALSE(atobErr);
  auto activation = nlohmann::json::parse(activationJson);
  EXPECT_EQ(activation["gid"], G);
  EXPECT_EQ(activation["did"], D);
  EXPECT_EQ(activation["mid"], "M");
  EXPECT_EQ(activation["eid"], E);
  EXPECT_EQ(activation["locale"], "fr_FR");
  EXPECT_EQ(entries[1].mode, 0600) << "the activation carries credentials";

  // The member's records open with the shared key set, as the appliance holds it.
  for (size_t i = 7; i < entries.size(); ++i) {
    auto [plain, err] = shared.Decrypt(entries[i].content);
    ASSERT_FALSE(err) << entries[i].name;
    EXPECT_EQ(plain, plainRecords[i - 7]) << entries[i].name;
  }

  auto [device, err] = com::SharedAccountStorage().GetDevice({G, D});
  ASSERT_FALSE(err);
  EXPECT_TRUE(device.ShouldBeAnAppliance);
}

TEST_F(ApplianceArchive, WritesThePreseedOfTheScriptsRecordOrNothing) {
  struct Row {
    const char* name;
    std::string output;    // what the script prints; empty: no script
    std::string network;
    std::string preseed;
  };
  const std::vector<Row> rows = {
      {"without proxy", R"({"ip": "192.0.2.10", "netmask": "255.255.255.0", "gateway": "192.0.2.1", "dns": ["192.0.2.53", "2001:db8::53"]})",
       "with-network", PreseedSixLines},
      {"empty ip", R"({"ip": "", "netmask": "255.255.255.0"})", "with-network", ""},
      {"network not asked", NetWithProxy, "without-network", ""},
      {"proxy with credentials",
       R"({"ip": "192.0.2.10", "netmask": "255.255.255.0", "gateway": "192.0.2.1", "dns": ["192.0.2.53", "2001:db8::53"], "proxy": "http://user:pw@proxy.shop.example:3128"})",
       "with-network", PreseedSixLines + "d-i mirror/http/proxy string http://user:pw@proxy.shop.example:3128\n"},
      {"no script", "", "with-network", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(Full("/fleets/configurations/shop/week/scripts/network_config.sh"));
    if (!row.output.empty()) WriteNetworkScript(row.output);
    auto answer = Call("GET", ArchivePath(row.network), TA);
    ASSERT_EQ(answer.Status, 200) << answer.Body;
    EXPECT_EQ(EntryContent(ReadArchive(answer.Body), "/network-config"), row.preseed);
  }
}

TEST_F(ApplianceArchive, RefusesNetworkRecordsThatWouldInjectLines) {
  struct Row {
    const char* name;
    std::string output;
    int exitStatus;
    std::string messageStart;
  };
  const std::vector<Row> rows = {
      {"line break in ip", R"({"ip": "192.0.2.10\nd-i passwd/root-password string x", "netmask": "255.255.255.0"})",
       0, "stdOut:"},
      {"name server not an address", R"({"ip": "192.0.2.10", "netmask": "255.255.255.0", "dns": ["ns; reboot"]})", 0,
       "stdOut:"},
      {"proxy not http", R"({"ip": "192.0.2.10", "netmask": "255.255.255.0", "proxy": "ftp://x"})", 0, "stdOut:"},
      {"not a record", "[1, 2]", 0, "stdOut:"},
      {"failing script", NetWithProxy, 3, "stdErr:\"script says no\\n\", err:"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteNetworkScript(row.output, row.exitStatus);
    auto answer = Call("GET", ArchivePath(), TA);
    EXPECT_EQ(answer.Status, 417) << answer.Body;
    const std::string message = nlohmann::json::parse(answer.Body).at("message");
    EXPECT_EQ(message.rfind(row.messageStart, 0), 0u) << message;
    if (row.exitStatus == 0) {
      EXPECT_NE(message.find(" Unmarshal err:"), std::string::npos) << message;
    }
    EXPECT_EQ(StagedFolders(), 0u);
  }
  auto [device, err] = com::SharedAccountStorage().GetDevice({G, D});
  EXPECT_FALSE(device.ShouldBeAnAppliance) << "a refused archive leaves the device as it was";
}

TEST_F(ApplianceArchive, RefusesBeforeAndAfterItsGate) {
  members.push_back(MakeMember("Other"));
  members.back().Gid = accTid + ".g2";
  com::Group other;
  other.Gid = accTid + ".g2";
  other.AccTid = accTid;
  other.Name = "Other group";
  other.MembersIds.push_back("Other");
  otherGroups.push_back(other);
  com::Member stranger = MakeMember("S");
  stranger.Permissions.push_back(com::rights::MultiAccountAdmin);
  stranger.UniverseRelativePath = "/shops/none.json";
  members.push_back(stranger);
  StoreAccount();
  TA = TokenFor("A");

  struct Row {
    const char* name;
    std::string path;
    std::string token;
    int status;
    std::string message;
  };
  const std::string groupName = "Group";
  const std::vector<Row> rows = {
      {"NoUID part", ArchivePath("with-network", "Europe/Paris", G + "-NoUID-M"), TA, 412,
       "This Gid-Did-Mid is not valid"},
      {"NoUID before the gate", ArchivePath("with-network", "Europe/Paris", "NoUID-" + D + "-M"), "", 412,
       "This Gid-Did-Mid is not valid"},
      {"locale", ArchivePath("with-network", "Europe/Paris", "", "xyz"), TA, 412,
       "This locale is not valid. Locale can be: en_US, fr_FR, it_IT, ..."},
      {"no permission", ArchivePath(), T, 403, "member must have the permission: \"multiAccountAdmin\""},
      {"internal member named by the route", ArchivePath("with-network", "Europe/Paris", G + "-" + D + "-I"), T, 403,
       "member must have the permission: \"multiAccountAdmin\""},
      {"group outside the universe", ArchivePath(), TokenFor("S"), 412,
       "You are not allowed to download the auto-configuratioon for appliances in the group: Group (" + G + ")"},
      {"unknown time zone", ArchivePath("with-network", "Mars/Olympus"), TA, 417, "Invalid timezone Mars/Olympus"},
      {"unknown device", ArchivePath("with-network", "Europe/Paris", G + "-nodevice-M"), TA, 412,
       "Invalid configuration"},
      {"member of another group", ArchivePath("with-network", "Europe/Paris", G + "-" + D + "-Other"), TA, 412, ""},
      {"unknown member", ArchivePath("with-network", "Europe/Paris", G + "-" + D + "-Nobody"), TA, 412, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = Call("GET", row.path, row.token);
    EXPECT_EQ(answer.Status, row.status) << answer.Body;
    const std::string message = nlohmann::json::parse(answer.Body).at("message");
    if (!row.message.empty()) {
      EXPECT_EQ(message, row.message);
    } else {
      EXPECT_EQ(message.rfind("Member dependency reencryption did fail err: ", 0), 0u) << message;
    }
  }
  EXPECT_EQ(StagedFolders(), 0u);
}

TEST_F(ApplianceArchive, TakesTheSitesTimeZoneWhenTheRouteGivesNone) {
  auto answer = Call("GET", ArchivePath("without-network", ""), TI);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  auto names = TarNames(answer.Body);
  EXPECT_EQ(std::count(names.begin(), names.end(), "/timezone"), 0) << "no time zone known";

  ensembles[0].ApplianceTimezone = "America/New_York";
  StoreAccount();
  answer = Call("GET", ArchivePath("without-network", "?x=1"), TI);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  const auto entries = ReadArchive(answer.Body);
  EXPECT_EQ(EntryContent(entries, "/timezone"), "America/New_York");
}

TEST_F(ApplianceArchive, KeepsADeviceEditStoredWhileTheArchiveWasMade) {
  // The group's network script waits on a pipe: the archive is then being made, its
  // device read, until the test closes the pipe's writing end.
  const std::string scripts = "/fleets/configurations/shop/week/scripts";
  Write(scripts + "/network_config.sh", std::string("#!/bin/sh\ncat \"$(dirname \"$0\")/gate\" > /dev/null\n") +
                                            "cat <<'NET'\n" + NetWithProxy + "\nNET\n");
  ASSERT_EQ(::chmod(Full(scripts + "/network_config.sh").c_str(), 0755), 0);
  const std::string gate = Full(scripts + "/gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);

  http::Response archive;
  std::thread download([&] {
    archive = Call("GET", ArchivePath(), TA);
    // An archive that never reached the script must not leave the writer below waiting.
    const int unblock = ::open(gate.c_str(), O_RDONLY | O_NONBLOCK);
    if (unblock >= 0) ::close(unblock);
  });
  const int writer = ::open(gate.c_str(), O_WRONLY);  // returns once the script reads
  auto [device, err] = com::SharedAccountStorage().GetDevice(com::GidDid{G, D});
  device.Label = "renamed meanwhile";
  device.Scheduled = com::ScheduledGid{com::NoUID, "2026-01-01 00:00:00", "2026-02-01 00:00:00"};
  const int edited = Call("PUT", "/authorities/device/" + G + "/" + D, TI, nlohmann::ordered_json(device).dump()).Status;
  if (writer >= 0) ::close(writer);
  download.join();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_GE(writer, 0);
  EXPECT_EQ(edited, 201);
  ASSERT_EQ(archive.Status, 200) << archive.Body;
  auto [stored, storedErr] = com::SharedAccountStorage().GetDevice(com::GidDid{G, D});
  ASSERT_FALSE(storedErr) << storedErr.Text();
  EXPECT_EQ(stored.Label, "renamed meanwhile");
  EXPECT_TRUE(stored.ShouldBeAnAppliance);
}

// Writes one staged file short, as a full disk would, and says so.
class ShortStagedWrites : public com::FileSystem {
 public:
  Error WriteFile(const std::string& name, std::string_view data, uint32_t mode) override {
    if (name.size() < 15 || name.compare(name.size() - 15, 15, "/network-config") != 0) {
      return com::FileSystem::WriteFile(name, data, mode);
    }
    com::FileSystem::WriteFile(name, data.substr(0, data.size() / 2), mode);
    return com::OsError("write", name, ENOSPC);
  }
};

TEST_F(ApplianceArchive, ReportsAStagingFolderOrFileItCouldNotWrite) {
  WriteNetworkScript(NetWithProxy);
  {
    ShortStagedWrites shortWrites;
    com::SetFS(&shortWrites);
    struct Restore {
      ~Restore() { com::SetFS(nullptr); }
    } restore;
    // A disk found full on the way is answered as the room guard answers, the file that
    // could not be written left to the log.
    auto answer = Call("GET", ArchivePath(), TA);
    EXPECT_EQ(answer.Status, 507) << answer.Body;
    EXPECT_EQ(answer.Body, MessageOf("insufficient storage: the disk is full"));
    EXPECT_EQ(StagedFolders(), 0u);
  }
  // A file where the staging folders go.
  std::filesystem::remove_all(Full("/tmp/auto"));
  Write("/tmp/auto", "not a folder");
  auto answer = Call("GET", ArchivePath(), TA);
  EXPECT_EQ(answer.Status, 412) << answer.Body;
  // Named from the repository root, never by the server's folders.
  EXPECT_EQ(answer.Body, MessageOf("open /tmp/auto: " + com::ErrnoText(ENOTDIR)));
  // The refusals of the later steps still come first.
  WriteNetworkScript(NetWithProxy, 3);
  answer = Call("GET", ArchivePath(), TA);
  EXPECT_EQ(answer.Status, 417) << answer.Body;
  // The script's output is quoted as a short escaped excerpt.
  EXPECT_EQ(answer.Body, MessageOf("stdErr:\"script says no\\n\", err:exit status 3"));
  auto [device, err] = com::SharedAccountStorage().GetDevice({G, D});
  EXPECT_FALSE(device.ShouldBeAnAppliance) << "a refused archive leaves the device as it was";
}

// The local helper keeps every file of the repository under a stored name: the script
// found there is the one that runs.
TEST_F(ApplianceArchive, RunsTheNetworkScriptKeptUnderItsStoredName) {
  com::HelperFileSystem helper(Root());
  const std::string script = Full("/fleets/configurations/shop/week/scripts/network_config.sh");
  ASSERT_FALSE(helper.MkdirAll(com::ParentOf(script), 0755));
  ASSERT_FALSE(helper.WriteFile(script, std::string("#!/bin/sh\ncat <<'NET'\n") + NetWithProxy + "\nNET\n", 0755));
  ASSERT_FALSE(std::filesystem::exists(script)) << "the plain name is not where the helper keeps the file";
  com::SetFS(&helper);
  struct Restore {
    ~Restore() { com::SetFS(nullptr); }
  } restore;
  const fleets::NetworkScriptRun run = fleets::RunNetworkScript("/shop/week.grid", "EXT-1");
  EXPECT_FALSE(run.RunErr) << run.RunErr.Text() << run.Stderr;
  EXPECT_FALSE(run.RecordErr) << run.RecordErr.Text();
  ASSERT_TRUE(run.Preseed);
  EXPECT_EQ(*run.Preseed, PreseedSixLines + "d-i mirror/http/proxy string http://proxy.shop.example:3128\n");
}

TEST(NetworkPreseed, ChecksEveryValueThatBecomesALine) {
  struct Row {
    const char* name;
    fleets::Net net;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"no ip passes whatever else", {"", "garbage", "", {"x y"}, "z"}, true},
      {"plain", {"10.0.0.2", "255.0.0.0", "", {}, ""}, true},
      {"https proxy", {"10.0.0.2", "255.0.0.0", "10.0.0.1", {"10.0.0.1"}, "https://p.example"}, true},
      {"netmask missing", {"10.0.0.2", "", "", {}, ""}, false},
      {"gateway name", {"10.0.0.2", "255.0.0.0", "router", {}, ""}, false},
      {"tab in gateway", {"10.0.0.2", "255.0.0.0", "10.0.0.1\t", {}, ""}, false},
      {"proxy with a line break", {"10.0.0.2", "255.0.0.0", "", {}, "http://p.example/\nd-i x"}, false},
      {"proxy with a blank", {"10.0.0.2", "255.0.0.0", "", {}, "http://p.example/ x"}, false},
      {"proxy with credentials", {"10.0.0.2", "255.0.0.0", "", {}, "http://user:pw@p.example:3128"}, true},
      {"proxy with a user only", {"10.0.0.2", "255.0.0.0", "", {}, "https://user@p.example"}, true},
      {"credentials with a blank", {"10.0.0.2", "255.0.0.0", "", {}, "http://us er:pw@p.example"}, false},
      {"credentials with a quote", {"10.0.0.2", "255.0.0.0", "", {}, "http://user:p\"w@p.example"}, false},
      {"credentials with a line break", {"10.0.0.2", "255.0.0.0", "", {}, "http://user:p\nw@p.example"}, false},
      {"credentials on another scheme", {"10.0.0.2", "255.0.0.0", "", {}, "socks5://user:pw@p.example"}, false},
      {"credentials without a host", {"10.0.0.2", "255.0.0.0", "", {}, "http://user:pw@"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(!fleets::CheckNet(row.net), row.valid);
  }
  EXPECT_EQ(fleets::NetworkPreseed({"", "255.0.0.0", "", {}, "http://p"}), "");
}

}  // namespace
}  // namespace zelvoh::authorities::testing
