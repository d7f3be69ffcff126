// The supervision page of a multi-account administrator and its two downloads, through
// the whole service router; the archive is read back with Python's tarfile.
#include <string>
#include <vector>

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/accounts/account_data.h"
#include "com/accounts/activities.h"
#include "com/core/credentials.h"
#include "com/core/strings.h"
#include "com/lists/universe.h"
#include "pages/supervision.h"
#include "support/run_program.h"
#include "support/page_fixture.h"

namespace zelvoh::testing {
namespace {

// Checks what a multi-account administrator sees and downloads about the members of its universe.
// SetUp() ties member A to a universe holding group G, a test then adjusts members and devices,
// and StartListed() starts the service and stores the account with its group. That order matters,
// because the account data is built from the members and devices as they stand at that moment.
// ReadCsv() and ReadTar() hand the downloads to Python, so the formats are judged by a reader
// independent of the service. The last test calls the archive builder directly.
class SupervisionPages : public PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    // A: the administrator of the shops of universe "/sv/<account>.json" (group G).
    members.push_back(MakeMember("A"));
    members.back().Permissions.push_back("multiAccountAdmin");
    members.back().UniverseRelativePath = "/sv/" + accTid + ".json";
    // The semicolon in this code is also the CSV separator, so the export has to quote the cell.
    members[0].ExternalId = "C1;a";  // M
    members[2].ExternalId = "C2";   // N
    com::Universe universe;
    universe.Name = "Shops " + accTid;
    universe.RelativePath = "/sv/" + accTid + ".json";
    universe.Groups.push_back(G);
    // A fatal failure in SetUp() keeps googletest from running the test body.
    ASSERT_FALSE(com::SharedUniversesStorage().Commit(universe));
  }

  // Start(), the account listing its group as stored accounts do.
  void StartListed() {
    Start();
    auto& registry = com::SharedAccountStorage();
    // This is a local copy; the added group reaches the registry through StoreAccountData() below.
    com::Account account = registry.GetAccount(accTid).first;
    account.GroupsIds.push_back(G);
    auto [data, err] = com::NewAccountDataFrom(account, {registry.GetGroup(G).first}, ensembles, members, devices);
    // ASSERT_FALSE needs a function that returns void, and on failure it leaves before the data is
    // stored.
    ASSERT_FALSE(err) << err.Text();
    registry.StoreAccountData(data);
  }


  // The archive's entries as Python's tarfile reads them.
  static nlohmann::json ReadTar(const std::string& bytes) {
    // Mode "r:" takes plain tar and rejects compressed data. For an entry without content, such as
    // a directory, extractfile() returns None, so the script fails and its exit status shows it.
    const char* script =
        "import io, json, sys, tarfile\n"
        "t = tarfile.open(fileobj=io.BytesIO(sys.stdin.buffer.read()), mode='r:')\n"
        "out = []\n"
        "for m in t.getmembers():\n"
        "    out.append({'name': m.name, 'mode': m.mode, 'file': m.isfile(), 'uname': m.uname,\n"
        "                'content': t.extractfile(m).read().decode()})\n"
        "print(json.dumps(out))\n";
    auto run = RunProgram({"/usr/bin/python3", "-c", script}, {}, bytes);
    EXPECT_EQ(run.status, 0) << run.err;
    // Without output an empty array is parsed, so a failed run is reported by the status check
    // above and not by a parse exception.
    return nlohmann::json::parse(run.out.empty() ? "[]" : run.out);
  }
  // The CSV's rows as Python's csv module reads them with ";".
  static nlohmann::json ReadCsv(const std::string& text) {
    // newline='' leaves the line ends to the csv module. A blank line comes back as an empty row,
    // so it counts in the row numbers.
    const char* script =
        "import csv, io, json, sys\n"
        "print(json.dumps(list(csv.reader(io.StringIO(sys.stdin.read(), newline=''), delimiter=';'))))\n";
    auto run = RunProgram({"/usr/bin/python3", "-c", script}, {}, text);
    EXPECT_EQ(run.status, 0) << run.err;
    return nlohmann::json::parse(run.out.empty() ? "[]" : run.out);
  }
};

TEST_F(SupervisionPages, OnlyMultiAccountAdministratorsSeeThePageAndTheirVisitIsRecorded) {
  StartListed();
  // Neither T nor TI is enough: both are redirected to "/e/u" and get no error page.
  for (const auto& token : {T, TI}) {
    auto refused = Get("/e/supervision", token);
    EXPECT_EQ(refused.Status, 303);
    EXPECT_TRUE(com::HasSuffix(refused.Header.Get("Location"), "/e/u")) << refused.Header.Get("Location");
  }
  const std::string adminToken = TokenFor("A");
  auto page = Get("/e/supervision", adminToken);
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_NE(page.Header.Get("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page.Body.find("<h1>Your page</h1>"), std::string::npos) << page.Body;
  // The links carry the viewer's own group and member id, the form the export routes ask for.
  EXPECT_NE(page.Body.find("/e/csv/supervision/" + G + "-A"), std::string::npos);
  EXPECT_NE(page.Body.find("/e/zip/supervision/" + G + "-A"), std::string::npos);
  bool recorded = false;
  for (const auto& activity : com::SharedMembersActivitiesStorage().MemberActivities("all")) {
    // The token is compared as well, so a visit of A under another token does not count.
    recorded = recorded || (activity.Mid == "A" && activity.Sec.Token == adminToken);
  }
  EXPECT_TRUE(recorded);
}

TEST_F(SupervisionPages, CsvNumbersEachMembersDevicesAndQuotesFieldsHoldingTheSeparator) {
  // d2 and d3 name no member and count for M, which makes three players with the fixture's own
  // device. d4 goes to N and d5 to A.
  devices.push_back(MakeDevice(accTid + ".d2", E));
  devices.push_back(MakeDevice(accTid + ".d3", E));
  devices.push_back(MakeDevice(accTid + ".d4", E, {"N"}));
  devices.push_back(MakeDevice(accTid + ".d5", E, {"A"}));
  StartListed();
  auto csv = Get("/e/csv/supervision/" + G + "-A", TokenFor("A"));
  ASSERT_EQ(csv.Status, 200) << csv.Body;
  EXPECT_EQ(csv.Header.Get("Content-Type"), "text/csv");
  const std::string disposition = csv.Header.Get("Content-Disposition");
  // rfind from position 0 can match at the very start alone, which makes it a prefix test.
  EXPECT_EQ(disposition.rfind("attachment; filename=A-", 0), 0u) << disposition;
  EXPECT_TRUE(com::HasSuffix(disposition, ".csv"));
  ASSERT_EQ(csv.Body.rfind("\n--;--;--;--;--;--;--;--\nCountry;Status;Last Activity;Code;Email;Group;Device;Activation\n", 0),
            0u)
      << csv.Body;

  nlohmann::json rows = ReadCsv(csv.Body);
  // The empty line, the separator line, the header, then the players.
  ASSERT_EQ(rows.size(), 3u + 4u) << csv.Body;
  EXPECT_EQ(rows[0].size(), 0u);
  // Columns 3 and 6 are the code and the device number; joined as "C1;a#2" they check order and
  // numbering in one comparison.
  std::vector<std::string> codesAndNumbers;
  for (size_t i = 3; i < rows.size(); i++) {
    ASSERT_EQ(rows[i].size(), 8u) << rows[i].dump();
    EXPECT_EQ(rows[i][5], G);
    EXPECT_FALSE(rows[i][7].get<std::string>().empty());
    codesAndNumbers.push_back(rows[i][3].get<std::string>() + "#" + rows[i][6].get<std::string>());
  }
  // M ("C1;a") and its three players, then N from 1; A holds multiAccountAdmin: no line.
  EXPECT_EQ(codesAndNumbers, (std::vector<std::string>{"C1;a#1", "C1;a#2", "C1;a#3", "C2#1"}));
  // ReadCsv() takes the quotes off, so they are looked for in the raw body.
  EXPECT_NE(csv.Body.find("\"C1;a\""), std::string::npos);
  EXPECT_EQ(rows[3][4], "M@shop.example");
}

// Member-written cells never reach the spreadsheet as formulas, whatever their first byte.
TEST_F(SupervisionPages, CsvCellsMembersWriteAreInert) {
  // Expected back with an apostrophe in front and its own quotes intact.
  members[0].ExternalId = "=HYPERLINK(\"http://evil.example\",\"x\")";  // M
  // The first byte is a tab and the "=" comes second; the apostrophe is expected before the tab.
  members[2].ExternalId = "\t=1+1";                                       // N
  // The e-mail cell follows the same rule, so a leading "+" gets the apostrophe too. M's e-mail
  // starts with a letter and stays as it is.
  members[2].Email.value = "+1@shop.example";
  devices.push_back(MakeDevice(accTid + ".d4", E, {"N"}));
  StartListed();
  auto csv = Get("/e/csv/supervision/" + G + "-A", TokenFor("A"));
  ASSERT_EQ(csv.Status, 200) << csv.Body;
  nlohmann::json rows = ReadCsv(csv.Body);
  ASSERT_EQ(rows.size(), 3u + 2u) << csv.Body;
  // The rows by their code cell: M's and N's, in either order.
  std::map<std::string, std::string> emailByCode;
  // The two codes differ, so keying the map by code loses no row.
  for (size_t i = 3; i < rows.size(); i++) emailByCode[rows[i][3]] = rows[i][4];
  EXPECT_EQ(emailByCode, (std::map<std::string, std::string>{
                             {"'=HYPERLINK(\"http://evil.example\",\"x\")", "M@shop.example"},
                             {"'\t=1+1", "'+1@shop.example"}}))
      << csv.Body;
}

TEST_F(SupervisionPages, ExportsRefuseAnotherMembersRouteAndAreEmptyForWhoAdministersNothing) {
  StartListed();
  const std::string adminToken = TokenFor("A");
  for (const char* kind : {"csv", "zip"}) {
    // The route names M while the token is A's, so both exports answer 403 although M's group is
    // in A's universe.
    EXPECT_TRUE(IsRefusalPage(Get(std::string("/e/") + kind + "/supervision/" + G + "-M", adminToken), 403)) << kind;
  }
  auto csv = Get("/e/csv/supervision/" + G + "-N", TN);
  EXPECT_EQ(csv.Status, 200);
  // N may use its own route but administers no one: the body is empty, without even the header
  // lines.
  EXPECT_EQ(csv.Body, "");
  auto tar = Get("/e/zip/supervision/" + G + "-N", TN);
  ASSERT_EQ(tar.Status, 200);
  // A tar ends with two 512-byte blocks of zeros, so an archive without entries is just those 1024
  // bytes.
  EXPECT_EQ(tar.Body, std::string(1024, '\0'));
  EXPECT_EQ(ReadTar(tar.Body).size(), 0u);
}

TEST_F(SupervisionPages, ArchiveHoldsOneShortcutPerMemberSigningItIn) {
  // Slashes and ".." would act as path parts in an entry name. "n/../x" is expected as "n_.__x":
  // both slashes and the second dot turn into underscores.
  members[2].Email = com::Email{"n/../x@shop.example"};
  // Staff, a deactivated member and a secondary one get no link: their sign-in is not the
  // supervisor's to hand out.
  members.push_back(MakeMember("X"));
  members.back().Deactivated = true;
  members.push_back(MakeMember("S"));
  members.back().Secondary = true;
  // I, X and S get a player here, so it is not for want of a device that they are missing from the
  // CSV below.
  devices.push_back(MakeDevice(accTid + ".d2", E, {"I", "X", "S"}));
  StartListed();
  auto csv = Get("/e/csv/supervision/" + G + "-A", TokenFor("A"));
  ASSERT_EQ(csv.Status, 200) << csv.Body;
  for (const char* left : {"I@shop.example", "X@shop.example", "S@shop.example"})
    EXPECT_EQ(csv.Body.find(left), std::string::npos) << left << " in " << csv.Body;
  auto tar = Get("/e/zip/supervision/" + G + "-A", TokenFor("A"));
  ASSERT_EQ(tar.Status, 200) << tar.Body;
  EXPECT_EQ(tar.Header.Get("Content-Type"), "application/x-tar");
  const std::string disposition = tar.Header.Get("Content-Disposition");
  EXPECT_EQ(disposition.rfind("attachment; filename=Auto-", 0), 0u) << disposition;
  // The time in the name changes from run to run, so the sample name serves for its length alone.
  EXPECT_EQ(disposition.size(), std::string("attachment; filename=Auto-2026-12-15-15_48_38.tar").size());

  nlohmann::json entries = ReadTar(tar.Body);
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry["name"]);
  // Sorted by code: M, then N; not A, I, X or S.
  EXPECT_EQ(names, (std::vector<std::string>{"C1;a-M@shop.example.url", "C2-n_.__x@shop.example.url"}));
  const std::vector<std::string> mids{"M", "N"};
  // The name check above does not stop the test, so the loop is bounded by both sizes to stay in
  // range.
  for (size_t i = 0; i < entries.size() && i < mids.size(); i++) {
    const auto& entry = entries[i];
    // The literal is octal; Python reports the same mode as the decimal number 511.
    EXPECT_EQ(entry["mode"], 0777);
    EXPECT_TRUE(entry["file"].get<bool>());
    EXPECT_EQ(entry["uname"], "");
    const std::string content = entry["content"];
    // The route names the SysAdmin pair, while the member to sign in is held in the sealed part
    // that follows.
    const std::string head = "[InternetShortcut]\nURL=" + Url("") + "/activate/auto-connect/" + com::SysAdmin().Gid +
                             "-" + com::SysAdmin().Mid + "/";
    // This must hold before the text is cut at head.size() below.
    ASSERT_EQ(content.rfind(head, 0), 0u) << content;
    ASSERT_TRUE(com::HasSuffix(content, "\n"));
    EXPECT_NE(content.find("&replace=true&r="), std::string::npos) << content;
    EXPECT_NE(content.find("&d1=0&d2=0&d3=0&d4=0&locale="), std::string::npos) << content;
    // The sealed credentials sign this member in, for seven days.
    const std::string sealed = content.substr(head.size(), content.find('?') - head.size());
    auto [credentials, err] = com::CredentialsFrom(sealed);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(credentials.Gid, G);
    EXPECT_EQ(credentials.Mid, mids[i]);
    EXPECT_EQ(credentials.Key, "0123456789");
    // The clock is read after the archive was made, so slightly less than seven days is left: more
    // than 167 hours and at most 168.
    const int64_t left = credentials.Deadline - std::chrono::system_clock::now().time_since_epoch().count();
    EXPECT_GT(left, std::chrono::nanoseconds(std::chrono::hours(7 * 24 - 1)).count());
    EXPECT_LE(left, std::chrono::nanoseconds(std::chrono::hours(7 * 24)).count());
  }
}

TEST_F(SupervisionPages, ArchiveWritesEveryEntryOfARepeatedName) {
  // Two accounts may each hold a member with the same code and e-mail.
  com::Member first = MakeMember("P"), second = MakeMember("Q");
  // Code and e-mail make up the entry name, so these two members, P and Q, get the same one.
  first.ExternalId = second.ExternalId = "C7";
  first.Email = second.Email = com::Email{"same@shop.example"};
  // Passing the list straight to the archive builder needs neither a running service nor stored
  // accounts.
  com::AdministeredList list{com::Administered{com::Account(), {first}}, com::Administered{com::Account(), {second}}};
  auto [archive, err] = pages::SupervisionShortcutsArchive(list, "http://h.example", "en_US");
  ASSERT_FALSE(err) << err.Text();
  nlohmann::json entries = ReadTar(archive);
  // Tar allows a name to occur twice, and getmembers() reports both entries in archive order.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["name"], "C7-same@shop.example.url");
  EXPECT_EQ(entries[1]["name"], "C7-same@shop.example.url");
  // The contents differ because each shortcut signs in its own member, so dropping one entry would
  // lose a member.
  EXPECT_NE(entries[0]["content"], entries[1]["content"]);
}

}  // namespace
}  // namespace zelvoh::testing
