// Batch provisioning through its two routes, over a real server: uploads kept sealed
// inside the batches folder, runs that create and then update estates, the text report,
// the annotated rewrite and the journal.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "authorities/batch_parser.h"
#include "authorities/batch_routes.h"
#include "authorities/estate_creation.h"
#include "com/accounts/account_storage.h"
#include "com/core/file_system.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/lists/transactions_storage.h"
#include "com/web/access_gates.h"
#include "http/router.h"
#include "programs/parser.h"
#include "support/service_fixture.h"
#include "support/small_disk.h"

namespace zelvoh::authorities {
namespace {

using com::SplitString;

// Sends batch files through upload and run on a live server, then compares the answer with the
// account registry, the files on disk and the journal. An upload stores the file under the batches
// folder; a run parses it, applies its lines, writes program files, and replaces the stored file
// with a rewrite whose created rows now say "update". Many tests therefore run twice, or edit the
// rewrite and send it again. The first fixture registers just the two routes, while the second
// starts the whole service for concurrent runs and for calls to other routes. Tests that touch
// accounts usually end by checking that the stored accounts still load.
const std::vector<std::string> kBatchHeaderCells = {
    "Country*", "Invoiced*", "External ID*", "Program*", "Description", "Brand*", "Account Label*",
    "Account ID*", "Group_Suffix*", "Nb A", "Nb V", "Locale*", "Action*", "Options*", "Status", "Logs",
    "Mid", "Eid", "Gid", "Dids", "Email", "Phone Number", "Zip Code", "Time Offset", "Parent"};
// Same order as the header cells above: Row writes its cells in this order and KeyIndex finds them
// by it. Joined by semicolons, the keys are also the first line expected of a rewrite, so the two
// lists must change together.
const std::vector<std::string> kBatchKeys = {
    "country", "invoiced", "externalid", "program", "description", "brand", "accountlabel", "accountid",
    "groupsuffix", "nba", "nbv", "locale", "action", "options", "status", "logs", "mid", "eid", "gid",
    "dids", "email", "phonenumber", "zipcode", "timeoffset", "parent"};

// An unknown key fails the test without stopping it, and index 0 keeps the caller's access to the
// cells within range.
size_t KeyIndex(const std::string& key) {
  for (size_t i = 0; i < kBatchKeys.size(); ++i) {
    if (kBatchKeys[i] == key) return i;
  }
  ADD_FAILURE() << key;
  return 0;
}

// Runs the two batch routes behind their guard on a small router of its own. The tests reach the
// same registry and folders directly, so they can check what an answer does not say.
class BatchRoutesTest : public zelvoh::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // The domain gives an address to members whose row has no e-mail. The settings are reset after
    // the variable changes so that they are read again with the new value.
    setenv("ZELVOH_MAIL_DOMAIN", "mail.example", 1);
    com::ResetDeploymentSettings();
    ASSERT_FALSE(com::WriteBytesAndCreateFileTree(R"(["Europe/Paris"])", conf_.Path() + "/timezones.json"));
    StoreAccount();
    router_.Handle("POST", "/authorities/upload/batch/csv/*RelativePath",
                   com::GuardedRoute(com::ControlPayloadMemberIsInternal, uploadCsvBatch));
    router_.Handle("PUT", "/authorities/batch/csv/*RelativePath",
                   com::GuardedRoute(com::ControlPayloadMemberIsInternal, batchCsv));
    server_ = std::make_unique<http::testing::RunningServer>(
        [this](http::ResponseWriter& w, http::Request& r) { router_.ServeHTTP(w, r); });
    // Replaces the first four characters of the fixture's account id, which gives an id the batch
    // has to create, separate from the account that the fixture stored.
    acc_ = "0.bt" + accTid.substr(4);
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    // The environment belongs to the process, so the variable is removed and the settings reset,
    // or later tests would inherit the domain.
    unsetenv("ZELVOH_MAIL_DOMAIN");
    com::ResetDeploymentSettings();
  }

  std::string Header() const { return com::JoinStrings(kBatchHeaderCells, ";") + "\n"; }
  // Builds a full row from defaults for one shop with two music players and one video player. The
  // given values replace defaults by key, and a key that has neither, such as "eid", gives an
  // empty cell.
  std::string Row(const std::map<std::string, std::string>& values) const {
    std::map<std::string, std::string> cells = {
        {"country", "France"}, {"invoiced", "yes"},   {"externalid", "SHOP1"}, {"program", "/shops/main.prg"},
        {"description", "Main shop"}, {"brand", "Brand"}, {"accountlabel", "Label"}, {"accountid", acc_},
        {"groupsuffix", "paris"}, {"nba", "2"},      {"nbv", "1"},            {"locale", "fr_FR"},
        {"action", "create"},  {"timeoffset", "2"}};
    for (const auto& [key, value] : values) cells[key] = value;
    std::vector<std::string> row;
    // Goes through the key list because the map is sorted by name, which would put the cells under
    // the wrong columns.
    for (const auto& key : kBatchKeys) row.push_back(cells[key]);
    return com::JoinStrings(row, ";") + "\n";
  }

  // The file is stored under the name in the URL, which the caller must already have encoded; the
  // form's own file name, "batch.csv", plays no part in where it lands.
  http::Response UploadBatch(const std::string& name, const std::string& content, const com::Token& token) {
    return Upload("/authorities/upload/batch/csv/" + name, token, "uploadFile", "batch.csv", content);
  }
  http::Response RunBatch(const std::string& name) { return Call("PUT", "/authorities/batch/csv/" + name, TI); }
  // Decrypts a stored batch so that tests can read the rewrite. A failure is recorded and the text
  // returned as it is, so callers check the number of lines before indexing where that matters.
  std::string StoredPlain(const std::string& name) {
    auto [file, err] = com::DecryptFileToBytes(Full("/authorities/batches/" + name), durable);
    EXPECT_FALSE(err) << err.Text();
    return file.Plain;
  }
  // Uploads and runs a file, expecting the status.
  http::Response UploadAndRun(const std::string& content, int status, const std::string& name = "t.csv") {
    // Not fatal, so after a refused upload the run still goes ahead and its report helps to
    // explain the failure.
    EXPECT_EQ(UploadBatch(name, content, TI).Status, 201);
    http::Response response = RunBatch(name);
    EXPECT_EQ(response.Status, status) << response.Body;
    return response;
  }
  // Counts journal records of one nature whose detail holds the needle. An account or group id as
  // needle keeps records about other accounts out of the count.
  static int Journalled(const std::string& nature, const std::string& detail, const std::string& needle) {
    int count = 0;
    for (const auto& t : com::SharedTransactionStorage().TransactionsList()) {
      if (t.Nature == nature && t.GetDetailString(detail).find(needle) != std::string::npos) ++count;
    }
    return count;
  }

  http::Router router_;
  std::string acc_;
};

TEST_F(BatchRoutesTest, ASmallFileCreatesItsEstateThenASecondRunOnlyUpdates) {
  http::Response first = UploadAndRun(Header() + Row({}), 200);
  EXPECT_TRUE(com::HasSuffix(first.Body, "\n\u274C\t0 errors\nNo global error!")) << first.Body;
  EXPECT_NE(first.Body.find("\u2705 00000# " + com::JoinStrings(kBatchKeys, ";")), std::string::npos) << first.Body;
  // A prefix match, so that a charset after the media type is accepted.
  EXPECT_EQ(first.Header.Get("Content-Type").rfind("text/plain", 0), 0u);

  auto& registry = com::SharedAccountStorage();
  const std::string gid = acc_ + ".paris";
  auto [account, accountErr] = registry.GetAccount(acc_);
  ASSERT_FALSE(accountErr) << accountErr.Text();
  EXPECT_EQ(account.Name, "Label");
  EXPECT_TRUE(account.GroupsIds.Contains(gid));
  auto [group, groupErr] = registry.GetGroup(gid);
  ASSERT_FALSE(groupErr) << groupErr.Text();
  EXPECT_EQ(group.ProgramId, "/shops/main.prg");
  auto [member, memberErr] = registry.SearchMemberWith("SHOP1", gid);
  ASSERT_FALSE(memberErr) << memberErr.Text();
  // The row has no e-mail, so the address is built from the external id in lower case and the mail
  // domain.
  EXPECT_EQ(member.Email.String(), "shop1@mail.example");
  EXPECT_EQ(member.Creator, "I");
  EXPECT_EQ(group.MembersIds, com::JsonList<com::Mid>({member.Mid}));
  auto [ensemble, ensembleErr] = registry.SearchEnsembleWith("SHOP1", gid);
  ASSERT_FALSE(ensembleErr) << ensembleErr.Text();
  EXPECT_EQ(ensemble.TimeOffset, std::chrono::hours(2));
  // Two music players and one video player give the actors a1, a2 and v1, each with its own
  // device.
  ASSERT_EQ(ensemble.DidByActor.size(), 3u);
  // Listed in actor order, with a1 first as the main device. The dids cell of the rewrite is later
  // compared with this same order.
  const std::vector<std::string> dids = {ensemble.DidByActor.at("a1"), ensemble.DidByActor.at("a2"),
                                         ensemble.DidByActor.at("v1")};
  EXPECT_EQ(ensemble.MainDid, dids[0]);
  for (const auto& did : dids) {
    auto [device, deviceErr] = registry.GetDevice(com::GidDid{gid, did});
    EXPECT_FALSE(deviceErr) << did;
    EXPECT_EQ(device.Eid, ensemble.Eid);
  }

  const std::string programPath = Full("/stocks/programs/shops/main.prg");
  auto [program, programErr] = com::FS().ReadFile(programPath);
  ASSERT_FALSE(programErr) << programErr.Text();
  auto lines = SplitString(program, "\n");
  // Three comment lines, a blank, the actors heading and three actors make eight lines; the ninth
  // piece is the empty text after the final line end.
  ASSERT_EQ(lines.size(), 9u) << program;
  EXPECT_EQ(lines[0], "// This file has been generated");
  // This line is checked by its length alone.
  EXPECT_EQ(lines[1].size(), 22u) << lines[1];
  EXPECT_EQ(lines[2], "// /shops/main.prg");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"", "#actors:", "a1 = audio", "a2 = audio", "v1 = video", ""}));
  struct stat st {};
  ASSERT_EQ(::stat(programPath.c_str(), &st), 0);
  // Readable and writable by the owner, with no rights for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto rewrite = SplitString(StoredPlain("t.csv"), "\n");
  ASSERT_EQ(rewrite.size(), 3u);
  EXPECT_EQ(rewrite[0], com::JoinStrings(kBatchKeys, ";"));
  auto cells = SplitString(rewrite[1], ";");
  ASSERT_EQ(cells.size(), kBatchKeys.size());
  // The created row now asks for an update and carries the ids that were made, which is what lets
  // the same file be run again without creating anything twice.
  EXPECT_EQ(cells[KeyIndex("action")], "update");
  EXPECT_EQ(cells[KeyIndex("gid")], gid);
  EXPECT_EQ(cells[KeyIndex("mid")], member.Mid);
  EXPECT_EQ(cells[KeyIndex("eid")], ensemble.Eid);
  EXPECT_EQ(cells[KeyIndex("dids")], com::JoinStrings(dids, ","));
  EXPECT_EQ(cells[KeyIndex("status")], "");
  EXPECT_EQ(Journalled(com::TransactionsNatures.DidCreateBatchEntry, "entry.summary", gid), 1);
  EXPECT_EQ(Journalled(com::TransactionsNatures.DidConcludeBatches, "report", acc_), 1);

  // Runs the rewrite that the first run left. Member and device counts stay the same and no second
  // creation is journalled, yet the conclusion is journalled again, since it belongs to the run
  // and not to an entry.
  http::Response second = RunBatch("t.csv");
  EXPECT_EQ(second.Status, 200) << second.Body;
  EXPECT_EQ(registry.GetGroup(gid).first.MembersIds.size(), 1u);
  EXPECT_EQ(registry.SearchEnsembleWith("SHOP1", gid).first.DevicesIds.size(), 3u);
  EXPECT_EQ(Journalled(com::TransactionsNatures.DidCreateBatchEntry, "entry.summary", gid), 1);
  EXPECT_EQ(Journalled(com::TransactionsNatures.DidConcludeBatches, "report", acc_), 2);
  // An update that changes nothing must give back the same row, or the file would drift with each
  // run.
  EXPECT_EQ(SplitString(StoredPlain("t.csv"), "\n")[1], rewrite[1]);
  EXPECT_EQ(registry.SearchMemberWith("SHOP1", gid).first.Email.String(), "shop1@mail.example");
}

TEST_F(BatchRoutesTest, AnEmptyProgramCellWritesNoFileInPlaceOfTheProgramsFolder) {
  int n = 0;
  // Each of these leads to the programs folder itself instead of to a file in it.
  for (const std::string program : {"", "/", "."}) {
    SCOPED_TRACE(program);
    const std::string shop = "s" + std::to_string(++n);
    // The folder must be missing at the start. If it were there, a file could not take its place
    // and the check below would pass for the wrong reason.
    std::filesystem::remove_all(Full("/stocks"));
    http::Response run =
        UploadAndRun(Header() + Row({{"program", program}, {"externalid", shop}, {"groupsuffix", shop}}), 200);
    // The line still succeeds; the report merely mentions the program file.
    EXPECT_NE(run.Body.find("shouldCreateTheProgramFile"), std::string::npos) << run.Body;
    EXPECT_FALSE(std::filesystem::is_regular_file(Full("/stocks/programs")));
    // The next group's program still finds its folder.
    UploadAndRun(Header() + Row({{"program", "/shops/" + shop + ".prg"}, {"externalid", shop + "b"},
                                 {"groupsuffix", shop + "b"}}),
                 200);
    EXPECT_TRUE(std::filesystem::is_regular_file(Full("/stocks/programs/shops/" + shop + ".prg")));
  }
}

TEST_F(BatchRoutesTest, ARerunOfTheRewriteKeepsTheContactsItsCellsLeaveEmpty) {
  UploadAndRun(Header() + Row({{"phonenumber", "0600000001"}}), 200);
  const std::string gid = acc_ + ".paris";
  auto& registry = com::SharedAccountStorage();
  auto lines = SplitString(StoredPlain("t.csv"), "\n");
  auto cells = SplitString(lines[1], ";");
  // The address built from the shop code is not written into the rewrite, so the rerun meets an
  // empty e-mail cell for a member who has one.
  ASSERT_EQ(cells[KeyIndex("email")], "");
  // A phone cell holding a single space counts as empty, and must not erase the stored number.
  cells[KeyIndex("phonenumber")] = " ";
  lines[1] = com::JoinStrings(cells, ";");
  UploadAndRun(com::JoinStrings(lines, "\n"), 200);
  auto member = registry.SearchMemberWith("SHOP1", gid).first;
  EXPECT_EQ(member.Email.String(), "shop1@mail.example");
  EXPECT_EQ(member.Phone.String(), "0600000001");
  // Cells that hold new contacts still change them.
  cells[KeyIndex("email")] = "boss@shop.example";
  cells[KeyIndex("phonenumber")] = "0600000002";
  lines[1] = com::JoinStrings(cells, ";");
  UploadAndRun(com::JoinStrings(lines, "\n"), 200);
  member = registry.SearchMemberWith("SHOP1", gid).first;
  EXPECT_EQ(member.Email.String(), "boss@shop.example");
  EXPECT_EQ(member.Phone.String(), "0600000002");
  ExpectEveryAccountLoads();
}

TEST_F(BatchRoutesTest, AnUpdateWhoseMemberDoesNotAdministerItsSiteChangesNothing) {
  // Two shops in one group, so both the member and the site named below exist and just their
  // pairing is wrong.
  UploadAndRun(Header() + Row({{"phonenumber", "0600000001"}}) +
                   Row({{"externalid", "SHOP2"}, {"phonenumber", "0600000002"}, {"nba", "1"}, {"nbv", "0"}}),
               200);
  const std::string gid = acc_ + ".paris";
  auto lines = SplitString(StoredPlain("t.csv"), "\n");
  auto first = SplitString(lines[1], ";");
  auto second = SplitString(lines[2], ";");
  // The second shop's line, its site named by its eid, its member by the first shop's mid.
  second[KeyIndex("mid")] = first[KeyIndex("mid")];
  // The external id is cleared so that the row names its site by eid alone.
  second[KeyIndex("externalid")] = "";
  // The new phone and zip code are markers: had the line been applied in part, one of them would
  // show up on the first shop's member or on the second shop's site.
  second[KeyIndex("phonenumber")] = "0600000009";
  second[KeyIndex("zipcode")] = "99999";
  lines[2] = com::JoinStrings(second, ";");
  http::Response response = UploadAndRun(com::JoinStrings(lines, "\n"), 417);
  EXPECT_NE(response.Body.find("\u274C 00002# "), std::string::npos) << response.Body;
  EXPECT_NE(response.Body.find("\nERROR => BatchEntry update member " + first[KeyIndex("mid")] +
                               " does not administer the site " + second[KeyIndex("eid")]),
            std::string::npos)
      << response.Body;
  auto& registry = com::SharedAccountStorage();
  EXPECT_EQ(registry.SearchMemberWith("SHOP1", gid).first.Phone.String(), "0600000001");
  auto [site, siteErr] = registry.GetEnsemble(gid, second[KeyIndex("eid")]);
  ASSERT_FALSE(siteErr) << siteErr.Text();
  EXPECT_EQ(site.ExternalId, "SHOP2");
  EXPECT_EQ(site.ZipCode, "");
  ExpectEveryAccountLoads();
}

TEST_F(BatchRoutesTest, LinesThatWouldMakeUnusableIdsOrTooManyPlayersMakeNothing) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> cells;
    std::string issue;
  };
  // A group id is the account id, a dot and the suffix, so a dash in either cell or in the gid
  // cell reaches the id. The player counts are bounded one by one: 10 and 1 is refused although 9
  // and 9, which is more in total, is accepted.
  const std::vector<Case> cases = {
      {"dash in the suffix", {{"groupsuffix", "g-1"}}, "Gid is not correct: \"" + acc_ + ".g-1\" holds \"-\""},
      {"dash in the account", {{"accountid", acc_ + "-x"}}, "holds \"-\""},
      {"dash in the gid cell", {{"gid", acc_ + ".a-b"}}, "holds \"-\""},
      {"too many music players", {{"nba", "10"}}, "Nba and Nbv must each lie between 0 and 9: found 10 and 1"},
      {"a typo of a million", {{"nba", "1000000"}}, "found 1000000 and 1"},
      {"negative video players", {{"nbv", "-1"}}, "found 2 and -1"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "bad" + std::to_string(++index) + ".csv";
    http::Response response = UploadAndRun(Header() + Row(c.cells), 417, name);
    EXPECT_NE(response.Body.find("\nERROR => "), std::string::npos) << response.Body;
    EXPECT_NE(response.Body.find(c.issue), std::string::npos) << response.Body;
    // The second value of the pair is the error, so true means that the account was not found. The
    // disk is checked as well, because a folder left behind would come back at the next load.
    EXPECT_TRUE(com::SharedAccountStorage().GetAccount(acc_).second);
    EXPECT_TRUE(com::SharedAccountStorage().GetAccount(acc_ + "-x").second);
    EXPECT_FALSE(std::filesystem::exists(Full("/authorities/accounts/" + acc_)));
    EXPECT_FALSE(std::filesystem::exists(Full("/authorities/accounts/" + acc_ + "-x")));
    ExpectEveryAccountLoads();
  }
  // At the bound, every player is made.
  UploadAndRun(Header() + Row({{"nba", "9"}, {"nbv", "9"}}), 200, "full.csv");
  // Nine music and nine video players make 18 devices.
  EXPECT_EQ(com::SharedAccountStorage().SearchEnsembleWith("SHOP1", acc_ + ".paris").first.DevicesIds.size(), 18u);
}

TEST_F(BatchRoutesTest, ALineStoppedForWantOfAMailDomainLeavesNoAccount) {
  unsetenv("ZELVOH_MAIL_DOMAIN");
  com::ResetDeploymentSettings();
  // The default row has no e-mail, so the member needs an address from the domain that was just
  // removed. The line fails at the member, and the account it needed must not remain.
  http::Response response = UploadAndRun(Header() + Row({}), 417);
  EXPECT_NE(response.Body.find("\nERROR => NewMember"), std::string::npos) << response.Body;
  EXPECT_TRUE(com::SharedAccountStorage().GetAccount(acc_).second);
  EXPECT_FALSE(std::filesystem::exists(Full("/authorities/accounts/" + acc_)));
  ExpectEveryAccountLoads();
}

TEST_F(BatchRoutesTest, AFloodOfPlaceholderRowsIsRefusedWhole) {
  std::string content = Header() + Row({});
  // With the valid first row, the file holds 20001 lines after its header, one more than the 20000
  // allowed.
  for (int64_t i = 0; i < 2 * kBatchRunLimit; ++i) content += ";;;\n";
  http::Response response = UploadAndRun(content, 412);
  EXPECT_NE(response.Body.find("GlobalError: line 20001 is beyond the 20000 lines a file may hold after its header"),
            std::string::npos)
      << response.Body.substr(0, 2000);
  // The first row was valid, yet a global error stops the run before any line is applied.
  EXPECT_TRUE(com::SharedAccountStorage().GetAccount(acc_).second);
  EXPECT_EQ(StoredPlain("t.csv"), content) << "not rewritten";
  ExpectEveryAccountLoads();
}

TEST_F(BatchRoutesTest, AHeaderWithoutTheColumnsALineNeedsStopsTheRun) {
  struct Case {
    std::string name, content, issue;
  };
  // The binary case gives its length because a null byte inside it would otherwise end the string
  // early. Its content is no usable header, so the mandatory columns are missing.
  const std::vector<Case> cases = {
      {"no group suffix", "Country;Invoiced;Account ID;Nb A\nFrance;yes;" + acc_ + ";1\n",
       "Missing mandatory field groupsuffix"},
      {"empty file", "", "Missing mandatory field country"},
      {"binary garbage", std::string("\x01\x02\xff\xfe;\x00\n\x03\n", 8), "Missing mandatory field invoiced"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response response = UploadAndRun(c.content, 417, "h" + std::to_string(++index) + ".csv");
    EXPECT_NE(response.Body.find("00000# "), std::string::npos) << response.Body;
    EXPECT_NE(response.Body.find("\nERROR => " + c.issue), std::string::npos) << response.Body;
    // The sentence is 16 characters long, so its first appearance must be at the very end of the
    // answer.
    EXPECT_EQ(response.Body.find("No global error!"), response.Body.size() - 16) << response.Body;
    EXPECT_TRUE(com::SharedAccountStorage().GetAccount(acc_).second);
    ExpectEveryAccountLoads();
  }
  // A byte-order mark before the header, as spreadsheets export, is no part of its first key.
  http::Response marked = UploadAndRun("\xEF\xBB\xBF" + Header() + Row({}), 200, "bom.csv");
  EXPECT_NE(marked.Body.find("\u2705 00000# country;"), std::string::npos) << marked.Body;
  // False means no error here: the member was found, so the row under the marked header was really
  // applied.
  EXPECT_FALSE(com::SharedAccountStorage().SearchMemberWith("SHOP1", acc_ + ".paris").second);
  EXPECT_EQ(SplitString(StoredPlain("bom.csv"), "\n")[0], com::JoinStrings(kBatchKeys, ";"));
  ExpectEveryAccountLoads();
}

TEST_F(BatchRoutesTest, AnEncodedNameNamesOneFileForUploadAndRun) {
  struct Case {
    std::string name, stored, suffix;
  };
  // The name is decoded exactly once: "a%2520b.csv" is stored as "a%20b.csv", and a second
  // decoding would give "a b.csv". In "100%.csv" a second decoding would meet a percent sign with
  // no digits after it.
  const std::vector<Case> cases = {{"a%2520b.csv", "a%20b.csv", "paris"}, {"100%25.csv", "100%.csv", "lyon"}};
  int shop = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = Row({{"groupsuffix", c.suffix}, {"externalid", "SHOP" + std::to_string(++shop)}});
    http::Response upload = UploadBatch(c.name, Header() + row, TI);
    EXPECT_EQ(upload.Status, 201) << upload.Body;
    // Compared before the run, which replaces the stored text with its rewrite.
    EXPECT_EQ(StoredPlain(c.stored), Header() + row);
    http::Response run = RunBatch(c.name);
    EXPECT_EQ(run.Status, 200) << run.Body;
    EXPECT_FALSE(com::SharedAccountStorage().SearchMemberWith("SHOP" + std::to_string(shop), acc_ + "." + c.suffix).second);
  }
  // Answers name a file under the repository, never where the repository lies.
  http::Response missing = RunBatch("missing.csv");
  EXPECT_EQ(missing.Status, 412);
  // The answer may name the path below the repository root, but not the root.
  EXPECT_EQ(missing.Body.find(Root()), std::string::npos) << missing.Body;
  EXPECT_NE(missing.Body.find("authorities/batches/missing.csv"), std::string::npos) << missing.Body;
}

TEST_F(BatchRoutesTest, AnUpdateKeepsAPhoneAnotherMemberHoldsAndTakesTheAddressCells) {
  UploadAndRun(Header() + Row({{"phonenumber", "0600000001"}}) +
                   Row({{"externalid", "SHOP2"}, {"phonenumber", "0600000002"}, {"nba", "1"}, {"nbv", "0"}}),
               200);
  const std::string gid = acc_ + ".paris";
  auto lines = SplitString(StoredPlain("t.csv"), "\n");
  auto cells = SplitString(lines[1], ";");
  // This phone belongs to the second shop's member. The cell is refused with a warning while the
  // zip code of the same row is applied, so one taken contact does not block the update.
  cells[KeyIndex("phonenumber")] = "0600000002";
  cells[KeyIndex("zipcode")] = "75002";
  lines[1] = com::JoinStrings(cells, ";");
  http::Response response = UploadAndRun(com::JoinStrings(lines, "\n"), 200);
  EXPECT_NE(response.Body.find("\nWARNING => BatchEntry did not update the member's phone because it is not primary"),
            std::string::npos)
      << response.Body;
  auto& registry = com::SharedAccountStorage();
  EXPECT_EQ(registry.SearchMemberWith("SHOP1", gid).first.Phone.String(), "0600000001");
  EXPECT_EQ(registry.SearchEnsembleWith("SHOP1", gid).first.ZipCode, "75002");
  EXPECT_EQ(registry.GetGroup(gid).first.MembersIds.size(), 2u);
}

TEST_F(BatchRoutesTest, ALineWhoseContactAMemberOfAnotherGroupHoldsMakesNothing) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> first, second;
    std::string issue;
  };
  const std::vector<Case> cases = {
      {"one shop code in both groups: one fallback address", {}, {{"externalid", "shop1"}},
       "The e-mail address \"shop1@mail.example\" already belongs to another member of the account "},
      {"one phone written two ways", {{"phonenumber", "0611111111"}},
       {{"externalid", "SHOP2"}, {"phonenumber", "06 11 11 11 11"}},
       "The phone number \"0611111111\" already belongs to another member of the account "},
      {"one phone, other separators", {{"phonenumber", "06/11/11/11/11"}},
       {{"externalid", "SHOP2"}, {"phonenumber", "0611111111"}},
       "The phone number \"0611111111\" already belongs to another member of the account "},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate account for each case, since contacts are compared across an account and those of
    // an earlier case would collide.
    acc_ = "0.bd" + accTid.substr(4) + "x" + std::to_string(++index);
    auto second = c.second;
    // The second row gets its own group and program file, so anything it left behind can be told
    // from what the first row made.
    second["groupsuffix"] = "lyon";
    second["program"] = "/shops/lyon" + std::to_string(index) + ".prg";
    http::Response response =
        UploadAndRun(Header() + Row(c.first) + Row(second), 417, "dup" + std::to_string(index) + ".csv");
    EXPECT_NE(response.Body.find("\u2705 00001# "), std::string::npos) << response.Body;
    EXPECT_NE(response.Body.find("\u274C 00002# "), std::string::npos) << response.Body;
    EXPECT_NE(response.Body.find("\nERROR => " + c.issue + acc_), std::string::npos) << response.Body;
    // Nothing of the second line: no group, member, site, device or program file.
    auto& registry = com::SharedAccountStorage();
    EXPECT_EQ(registry.GetAccount(acc_).first.GroupsIds, com::JsonList<com::Gid>({acc_ + ".paris"}));
    EXPECT_TRUE(registry.GetGroup(acc_ + ".lyon").second);
    // One member, one site and three devices are what the first row alone makes.
    EXPECT_EQ(registry.GetAccountData(acc_).first.Members.size(), 1u);
    EXPECT_EQ(registry.GetAllEnsembleInAccount(acc_).size(), 1u);
    EXPECT_EQ(registry.GetAllDevicesInAccount(acc_).size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(Full("/authorities/accounts/" + acc_ + "/groups/" + acc_ + ".lyon.json")));
    EXPECT_FALSE(std::filesystem::exists(Full("/stocks/programs/shops/lyon" + std::to_string(index) + ".prg")));
    ExpectEveryAccountLoads();
  }
}

// A plain file system whose writes under one folder fail, as a full disk would.
class RefusedWritesUnder final : public com::FileSystem {
 public:
  explicit RefusedWritesUnder(std::string folder) : folder_(std::move(folder)) {}
  // Refuses a rename whose target begins with the folder and passes on the others. A record that
  // is put in place by renaming thus fails at its last step, while records elsewhere are stored as
  // usual.
  Error Rename(const std::string& oldName, const std::string& newName) override {
    if (newName.rfind(folder_, 0) == 0) return Error("rename " + newName + ": " + com::ErrnoText(ENOSPC));
    return com::FileSystem::Rename(oldName, newName);
  }

 private:
  const std::string folder_;
};

// A line that makes its account and then cannot store its group leaves no account behind:
// an account listing no group is one the next start refuses.
TEST_F(BatchRoutesTest, ANewAccountWhoseGroupCannotBeStoredIsNotLeftBehind) {
  acc_ = "0.bg" + accTid.substr(4);
  // The account's own record lies outside the groups folder and can still be written, so the line
  // fails after the account was made. The final slash keeps the match to what lies inside the
  // folder.
  RefusedWritesUnder refusing(Full("/authorities/accounts/" + acc_ + "/groups/"));
  EXPECT_EQ(UploadBatch("nogroup.csv", Header() + Row({}), TI).Status, 201);
  // Set after the upload, which has to succeed, and taken back right after the run: the file
  // system is global, and this one is a local object that ends with the test.
  com::SetFS(&refusing);
  http::Response refused = RunBatch("nogroup.csv");
  com::SetFS(nullptr);
  EXPECT_EQ(refused.Status, 417) << refused.Body;
  EXPECT_NE(refused.Body.find("CommitGroup"), std::string::npos) << refused.Body;
  auto& registry = com::SharedAccountStorage();
  EXPECT_TRUE(registry.GetAccount(acc_).second);
  EXPECT_FALSE(std::filesystem::exists(Full("/authorities/accounts/" + acc_)));
  ExpectEveryAccountLoads();

  // With the disk writable again, the same file makes the account and its group.
  http::Response made = RunBatch("nogroup.csv");
  // This works because the refused run left neither an account nor a row turned into an update, so
  // the creation can start over.
  EXPECT_EQ(made.Status, 200) << made.Body;
  EXPECT_EQ(registry.GetAccount(acc_).first.GroupsIds, com::JsonList<com::Gid>({acc_ + ".paris"}));
  ExpectEveryAccountLoads();
}

TEST_F(BatchRoutesTest, AnUpdateKeepsAContactAnotherMemberOfTheAccountHoldsAndTakesItsOtherCells) {
  UploadAndRun(Header() + Row({{"phonenumber", "0600000001"}}) +
                   Row({{"externalid", "SHOP2"}, {"phonenumber", "0600000002"}, {"nba", "1"}, {"nbv", "0"}}) +
                   Row({{"externalid", "SHOP3"}, {"groupsuffix", "lyon"}, {"phonenumber", "0600000003"},
                        {"nba", "1"}, {"nbv", "0"}}),
               200);
  // Each case edits a copy of this first rewrite and not the result of the case before, so one row
  // differs from the first run at a time.
  const auto made = SplitString(StoredPlain("t.csv"), "\n");
  struct Case {
    std::string name;
    // Index into the lines of the rewrite, where 0 is the header. It is also the line number in
    // the report, so 2 appears there as "00002#".
    size_t line;
    std::map<std::string, std::string> cells;
    std::string warning, shop, phone, email;
  };
  const std::string phoneKept = "BatchEntry did not update the member's phone because it is not primary";
  const std::string emailKept = "BatchEntry did not update the member's email because it is not primary";
  // The contact may be held in the same group or in another group of the account, and may be
  // written with other separators or in capitals; in each case the member keeps its own.
  const std::vector<Case> cases = {
      {"the phone of an older member of the group", 2, {{"phonenumber", "06 00 00 00 01"}}, phoneKept, "SHOP2",
       "0600000002", "shop2@mail.example"},
      {"the phone of a member of another group", 3, {{"phonenumber", "0600000001"}}, phoneKept, "SHOP3",
       "0600000003", "shop3@mail.example"},
      {"the address of a member of another group, in capitals", 3, {{"email", "SHOP1@MAIL.EXAMPLE"}}, emailKept,
       "SHOP3", "0600000003", "shop3@mail.example"},
  };
  auto& registry = com::SharedAccountStorage();
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new zip code for each case, from 75001 on, shows that this very run applied the rest of
    // the row.
    const std::string zip = "7500" + std::to_string(++index);
    auto lines = made;
    auto cells = SplitString(lines[c.line], ";");
    for (const auto& [key, value] : c.cells) cells[KeyIndex(key)] = value;
    cells[KeyIndex("zipcode")] = zip;
    lines[c.line] = com::JoinStrings(cells, ";");
    http::Response response = UploadAndRun(com::JoinStrings(lines, "\n"), 200);
    EXPECT_NE(response.Body.find(fmt::format("\u26A0\uFE0F {:05d}# ", c.line)), std::string::npos) << response.Body;
    EXPECT_NE(response.Body.find("\nWARNING => " + c.warning), std::string::npos) << response.Body;
    const std::string gid = acc_ + (c.shop == "SHOP3" ? ".lyon" : ".paris");
    auto member = registry.SearchMemberWith(c.shop, gid).first;
    EXPECT_EQ(member.Phone.String(), c.phone);
    EXPECT_EQ(member.Email.String(), c.email);
    EXPECT_EQ(registry.SearchEnsembleWith(c.shop, gid).first.ZipCode, zip);
    ExpectEveryAccountLoads();
  }
}

TEST_F(BatchRoutesTest, AFileWithoutAnActionColumnGetsOneInItsRewrite) {
  // "Group Suffix" with a space filters to the same key as "Group_Suffix*" does.
  const std::string header = "Country;Invoiced;External ID;Account ID;Group Suffix;Nb A\n";
  const std::string content = header + "France;yes;SHOPA;" + acc_ + ";paris;1\n" + "France;yes;SHOPB;" + acc_ + ";lyon;1\n";
  http::Response first = UploadAndRun(content, 200);
  EXPECT_NE(first.Body.find("\nWARNING => Action is undefined. Using \"create\""), std::string::npos) << first.Body;
  auto lines = SplitString(StoredPlain("t.csv"), "\n");
  ASSERT_EQ(lines.size(), 4u);
  // The action column is added at the end, because without it the rewrite could not say that its
  // rows are now updates and a rerun would try to create them again.
  EXPECT_EQ(lines[0], "country;invoiced;externalid;accountid;groupsuffix;nba;action");
  // The last cell of each row belongs to the added column.
  for (size_t i : {1u, 2u}) EXPECT_EQ(SplitString(lines[i], ";").back(), "update") << lines[i];

  // Run again, the rewrite updates what the first run made.
  http::Response second = RunBatch("t.csv");
  EXPECT_EQ(second.Status, 200) << second.Body;
  // The added column was read back: no warning about an undefined action, and no refused creation.
  EXPECT_EQ(second.Body.find("Action is undefined"), std::string::npos) << second.Body;
  EXPECT_EQ(second.Body.find("is not possible"), std::string::npos) << second.Body;
  EXPECT_EQ(SplitString(StoredPlain("t.csv"), "\n")[0], lines[0]);
  auto& registry = com::SharedAccountStorage();
  EXPECT_EQ(registry.GetGroup(acc_ + ".paris").first.MembersIds.size(), 1u);
  EXPECT_EQ(registry.GetGroup(acc_ + ".lyon").first.MembersIds.size(), 1u);
  EXPECT_EQ(registry.GetAccountData(acc_).first.Members.size(), 2u);
  ExpectEveryAccountLoads();
}

TEST_F(BatchRoutesTest, ARefusedCreationStaysOnOneRowOfTheRewrite) {
  // Both rows name the same shop in the same group but ask for different numbers of music players.
  // The member and the site exist by then and the devices do not all match, so the second creation
  // is refused.
  http::Response response = UploadAndRun(Header() + Row({}) + Row({{"nba", "1"}}), 417);
  EXPECT_NE(response.Body.find("\u274C 00002# "), std::string::npos) << response.Body;
  EXPECT_NE(response.Body.find("is not possible  memberExists: true, ensembleExists: true allDevicesAreExisting: false."
                               " A member is existent if"),
            std::string::npos)
      << response.Body;
  auto lines = SplitString(StoredPlain("t.csv"), "\n");
  // Header, two rows and the empty text after the last line end: the long refusal did not break
  // its row in two.
  ASSERT_EQ(lines.size(), 4u);
  auto cells = SplitString(lines[2], ";");
  // A semicolon left in the message would have added a cell and shifted the row.
  ASSERT_EQ(cells.size(), kBatchKeys.size());
  EXPECT_EQ(cells[KeyIndex("status")], "\uFE0F\u274C");
  EXPECT_TRUE(com::HasSuffix(cells[KeyIndex("logs")], "(we ignore void item marked by *) ")) << lines[2];
  // A refused row keeps its action, so it can be corrected and run again as a creation.
  EXPECT_EQ(cells[KeyIndex("action")], "create");
  EXPECT_EQ(com::SharedAccountStorage().GetGroup(acc_ + ".paris").first.MembersIds.size(), 1u);
}

TEST_F(BatchRoutesTest, ALineWithAWarningAndACriticalIssueCountsInBoth) {
  const std::string content = "Country;Invoiced;Account ID;Group Suffix;Gid\nFrance;yes;" + acc_ + ";paris;nodot\n";
  http::Response response = UploadAndRun(content, 417);
  EXPECT_NE(response.Body.find("\u274C 00001# France;yes;" + acc_ + ";paris;nodot\nWARNING => Action is undefined. "
                               "Using \"create\"\nERROR => Gid is not correct. Expecting \"0.xx.yy\" found \"nodot\""),
            std::string::npos)
      << response.Body;
  EXPECT_NE(response.Body.find("\n\u2705\t1 successes\n\u26A0\uFE0F\t1 warnings\n\u274C\t1 errors\n"), std::string::npos);
  EXPECT_TRUE(com::SharedAccountStorage().GetAccount(acc_).second);
}

TEST_F(BatchRoutesTest, ALineTooLongLeavesTheFileAndTheRecordsAlone) {
  // The first row is valid and the second has a 70000-character description. Since the whole file
  // is read before any line is applied, the first row makes nothing either.
  ASSERT_EQ(UploadBatch("long.csv", Header() + Row({}) + Row({{"description", std::string(70000, 'd')}}), TI).Status,
            201);
  auto [before, beforeErr] = com::FS().ReadFile(Full("/authorities/batches/long.csv"));
  ASSERT_FALSE(beforeErr);
  http::Response response = RunBatch("long.csv");
  EXPECT_EQ(response.Status, 412);
  EXPECT_NE(response.Body.find("\n\U0001F525\U0001F4A5 GlobalError: "), std::string::npos) << response.Body;
  // Compares the sealed bytes, not the decrypted text, to show that the file was left alone.
  EXPECT_EQ(com::FS().ReadFile(Full("/authorities/batches/long.csv")).first, before);
  EXPECT_TRUE(com::SharedAccountStorage().GetAccount(acc_).second);
}

TEST_F(BatchRoutesTest, AFailedCommitStopsThatEntryOnly) {
  // The fixture's account gets a file where its groups folder was: no group can be written.
  std::filesystem::remove_all(Full(AccountFile("groups")));
  // A plain file now has the folder's name, so nothing can be created below it. The first row
  // targets this account and fails, while the second has an account of its own and must go
  // through.
  Write(AccountFile("groups"), "not a folder");
  http::Response response =
      UploadAndRun(Header() + Row({{"accountid", accTid}, {"groupsuffix", "broken"}, {"externalid", "SHOPB"}}) +
                       Row({{"groupsuffix", "lyon"}, {"externalid", "SHOP2"}, {"program", "/shops/lyon.prg"}}),
                   417);
  EXPECT_NE(response.Body.find("\u274C 00001# "), std::string::npos) << response.Body;
  EXPECT_NE(response.Body.find("\nERROR => CommitGroup"), std::string::npos) << response.Body;
  EXPECT_NE(response.Body.find("\u2705 00002# "), std::string::npos) << response.Body;
  auto& registry = com::SharedAccountStorage();
  EXPECT_TRUE(registry.GetGroup(accTid + ".broken").second);
  // The entry stops at its group, so its member is not registered, and its program file, checked
  // below, is not written either.
  EXPECT_TRUE(registry.SearchMemberWith("SHOPB", accTid + ".broken").second);
  EXPECT_FALSE(registry.SearchMemberWith("SHOP2", acc_ + ".lyon").second);
  EXPECT_FALSE(com::FS().Exists(Full("/stocks/programs/shops/main.prg"), false));
  EXPECT_TRUE(com::FS().Exists(Full("/stocks/programs/shops/lyon.prg"), false));
  // With the groups folder given back, every account loads: the stopped line's account
  // record does not name the group it could not write.
  std::filesystem::remove(Full(AccountFile("groups")));
  std::filesystem::create_directories(Full(AccountFile("groups")));
  Write(AccountFile("groups/" + G + ".json"), "");
  std::filesystem::remove(Full(AccountFile("groups/" + G + ".json")));
  // Removing the folder deleted this group's record as well, but the registry still holds it, so
  // the record is sealed again from there before the accounts are loaded.
  WriteSealedJson(AccountFile("groups/" + G + ".json"), nlohmann::ordered_json(registry.GetGroup(G).first).dump());
  ExpectEveryAccountLoads();
}

// The disk that holds the batches has bytes free and no inode left once the upload is
// stored: the run's rewrite of its file finds no room and is answered 507 as every such
// write, in the room guard's words without a path; the report still tells what the run
// did, and the stored file stays as it was.
TEST_F(BatchRoutesTest, ARewriteThatFindsNoRoomAnswers507WithTheReport) {
  // A 16 MiB disk mounted over the batches folder alone, so accounts and programs are still
  // written to the usual disk.
  zelvoh::testing::SmallDisk disk(Full("/authorities/batches"), 16ull << 20);
  // Mounting depends on the machine, so the test is skipped where it is not possible, with the
  // reason given.
  if (!disk.Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << disk.WhyNot();
  ASSERT_EQ(UploadBatch("t.csv", Header() + Row({}), TI).Status, 201);
  const std::string before = com::FS().ReadFile(Full("/authorities/batches/t.csv")).first;
  // Comes after the upload, which needs an inode of its own.
  ASSERT_TRUE(disk.UseUpInodes());
  http::Response response = RunBatch("t.csv");
  EXPECT_EQ(response.Status, 507) << response.Body;
  // The rewrite error comes after the totals, and the entries themselves show no error.
  EXPECT_TRUE(com::HasSuffix(response.Body, "\n\u274C\t0 errors\nNo global error!\n\U0001F525\U0001F4A5 RewriteError: "
                                            "insufficient storage: the disk is full"))
      << response.Body;
  EXPECT_EQ(response.Body.find("t.csv"), std::string::npos) << response.Body;
  EXPECT_EQ(com::FS().ReadFile(Full("/authorities/batches/t.csv")).first, before);
  // The estate was made before the rewrite failed, and it stays.
  EXPECT_FALSE(com::SharedAccountStorage().GetAccount(acc_).second);
}

TEST_F(BatchRoutesTest, TheConclusionAppliesTheAdminOptionAndLinksTheParentOnce) {
  // Both rows name the parent, but the admin option is on the first row only.
  const std::string content = Header() + Row({{"options", "admin=all"}, {"parent", accTid}}) +
                              Row({{"groupsuffix", "lyon"}, {"externalid", "SHOP2"}, {"parent", accTid}});
  UploadAndRun(content, 200);
  // A second run, so the parent is asked for by four rows in total, yet it must list this account
  // once.
  RunBatch("t.csv");
  auto& registry = com::SharedAccountStorage();
  auto [admin, adminErr] = registry.SearchMemberWith("SHOP1", acc_ + ".paris");
  ASSERT_FALSE(adminErr) << adminErr.Text();
  EXPECT_TRUE(admin.Permissions.Contains("multiAccountAdmin"));
  auto account = registry.GetAccount(acc_).first;
  EXPECT_EQ(account.AdminIds, com::JsonList<com::Mid>({admin.Mid}));
  EXPECT_EQ(account.Parent, accTid);
  EXPECT_EQ(account.GroupsIds.size(), 2u);
  // The account's record on disk lists the groups of both lines.
  auto [stored, storedErr] = com::DecryptFileToBytes(Full("/authorities/accounts/" + acc_ + "/account.json"), durable);
  ASSERT_FALSE(storedErr) << storedErr.Text();
  EXPECT_NE(stored.Plain.find("\"" + acc_ + ".lyon\""), std::string::npos) << stored.Plain;
  EXPECT_NE(stored.Plain.find("\"" + acc_ + ".paris\""), std::string::npos) << stored.Plain;
  EXPECT_TRUE(registry.GetGroup(acc_ + ".paris").first.AdminIds.Contains(admin.Mid));
  // The admin belongs to the first row's group, but "admin=all" makes it an admin of the second
  // row's group too, so the option has to be applied once both groups exist.
  EXPECT_TRUE(registry.GetGroup(acc_ + ".lyon").first.AdminIds.Contains(admin.Mid));
  EXPECT_FALSE(registry.SearchMemberWith("SHOP2", acc_ + ".lyon").first.Permissions.Contains("multiAccountAdmin"));
  EXPECT_EQ(registry.GetAccount(accTid).first.Children, com::JsonList<com::AccTid>({acc_}));
}

TEST_F(BatchRoutesTest, ActionsOtherThanCreateTouchNothingNew) {
  // "Ignore" is accepted whatever its capitals and passes as a success, "delete" gets a warning,
  // and the update fails because its account does not exist. That last row alone brings the 417.
  const std::string content = Header() + Row({{"action", "Ignore"}}) + Row({{"action", "delete"}}) +
                              Row({{"action", "update"}, {"groupsuffix", "lyon"}});
  http::Response response = UploadAndRun(content, 417);
  EXPECT_NE(response.Body.find("\u2705 00001# "), std::string::npos) << response.Body;
  EXPECT_NE(response.Body.find("\nWARNING => Unsupported action \"delete\""), std::string::npos) << response.Body;
  EXPECT_NE(response.Body.find("\nERROR => Update is not possible accountExists: false memberExists: false"),
            std::string::npos)
      << response.Body;
  EXPECT_TRUE(com::SharedAccountStorage().GetAccount(acc_).second);
}

TEST_F(BatchRoutesTest, UploadsAreSealedInsideTheBatchesFolder) {
  http::Response stored = UploadBatch("t.csv", "a;b\n", TI);
  EXPECT_EQ(stored.Status, 201);
  EXPECT_NE(stored.Body.find("done!"), std::string::npos) << stored.Body;
  EXPECT_EQ(StoredPlain("t.csv"), "a;b\n");
  // The raw bytes differ from the uploaded text, so the file is not stored in clear.
  EXPECT_NE(com::FS().ReadFile(Full("/authorities/batches/t.csv")).first, "a;b\n");

  // The encoded dots decode to "../x.csv", which would land one folder above the batches; the
  // check below looks in that place.
  http::Response climbing = UploadBatch("%2E%2E/x.csv", "a;b\n", TI);
  EXPECT_EQ(climbing.Status, 406) << climbing.Body;
  EXPECT_NE(climbing.Body.find("is not acceptable"), std::string::npos) << climbing.Body;
  EXPECT_FALSE(std::filesystem::exists(Full("/authorities/x.csv")));

  // The content must come in the form field "uploadFile"; under another field name the upload is
  // refused.
  EXPECT_EQ(Upload("/authorities/upload/batch/csv/u.csv", TI, "other", "u.csv", "a").Status, 412);
  EXPECT_EQ(UploadBatch("v.csv", "a;b\n", T).Status, 403);
  EXPECT_FALSE(std::filesystem::exists(Full("/authorities/batches/v.csv")));

  EXPECT_EQ(Call("PUT", "/authorities/batch/csv/%2E%2E/x.csv", TI).Status, 406);
  http::Response missing = RunBatch("missing.csv");
  EXPECT_EQ(missing.Status, 412);
  // A run that finds no file must not create one by writing its rewrite.
  EXPECT_FALSE(std::filesystem::exists(Full("/authorities/batches/missing.csv")));
}

}  // namespace
}  // namespace zelvoh::authorities

namespace zelvoh::authorities {
namespace {

// The same routes as the service answers them, run on the administration API's own
// threads for batch files.
class BatchThroughTheService : public zelvoh::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // The variable is set before the service starts, so its first look at the settings already
    // finds the domain.
    setenv("ZELVOH_MAIL_DOMAIN", "mail.example", 1);
    com::ResetDeploymentSettings();
    Start();
  }
  void TearDown() override {
    // The base class finishes first, so the domain is not taken away while the fixture is still in
    // use.
    ServiceFixture::TearDown();
    unsetenv("ZELVOH_MAIL_DOMAIN");
    com::ResetDeploymentSettings();
  }
};

TEST_F(BatchThroughTheService, TwoRunsAtOnceMakeEachEstateOnce) {
  const std::string account = "0.bc" + accTid.substr(4);
  std::string content = "Country;Invoiced;External ID;Account ID;Group Suffix;Nb A;Action\n";
  // Both files hold the same 30 creations, so the two runs compete for each shop.
  for (int i = 0; i < 30; ++i) content += fmt::format("France;yes;SHOP{};{};nice;1;create\n", i, account);
  for (const char* name : {"a.csv", "b.csv"}) {
    ASSERT_EQ(Upload(std::string("/authorities/upload/batch/csv/conc/") + name, TI, "uploadFile", "s.csv", content).Status,
              201);
  }
  auto run = [this](const std::string& name) { return Call("PUT", "/authorities/batch/csv/conc/" + name, TI); };
  // The async policy puts each call on its own thread; a deferred call would not start until
  // get(), and the runs would follow one another.
  auto first = std::async(std::launch::async, run, "a.csv");
  auto second = std::async(std::launch::async, run, "b.csv");
  for (http::Response response : {first.get(), second.get()}) {
    // Either status is right: a run that comes second to a shop may find its estate already made
    // and be refused the creation.
    EXPECT_TRUE(response.Status == 200 || response.Status == 417) << response.Body;
  }
  auto& registry = com::SharedAccountStorage();
  auto [group, groupErr] = registry.GetGroup(account + ".nice");
  ASSERT_FALSE(groupErr) << groupErr.Text();
  // 30 and not 60: one of the two runs made each member and site.
  EXPECT_EQ(group.MembersIds.size(), 30u);
  EXPECT_EQ(group.EnsemblesIds.size(), 30u);
  EXPECT_EQ(registry.GetMembersInGroup(account + ".nice").first.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(registry.SearchMemberWith(fmt::format("SHOP{}", i), account + ".nice").second);
  // Counts the files on disk, because a member file written twice under different ids would not
  // show in the group's list.
  size_t memberFiles = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(Full("/authorities/accounts/" + account + "/members"))) {
    ++memberFiles;
  }
  EXPECT_EQ(memberFiles, 30u);
  ExpectEveryAccountLoads();
}

TEST_F(BatchThroughTheService, TwoRunsOnOneAccountAtOnceBothListTheirGroups) {
  const std::string account = "0.bg" + accTid.substr(4);
  std::set<std::string> gids;
  for (const std::string run : {"a", "b"}) {
    std::string content = "Country;Invoiced;External ID;Account ID;Group Suffix;Nb A;Action\n";
    for (int i = 0; i < 60; ++i) {
      // The run's letter is part of both the shop code and the group, so no row collides with
      // another and both runs must answer 200. What they share is the account record, to which
      // each adds 60 groups.
      content += fmt::format("France;yes;SHOP{}{};{};g{}{};1;create\n", run, i, account, run, i);
      gids.insert(fmt::format("{}.g{}{}", account, run, i));
    }
    ASSERT_EQ(Upload("/authorities/upload/batch/csv/two/" + run + ".csv", TI, "uploadFile", "s.csv", content).Status,
              201);
  }
  auto run = [this](const std::string& name) { return Call("PUT", "/authorities/batch/csv/two/" + name, TI); };
  auto first = std::async(std::launch::async, run, "a.csv");
  auto second = std::async(std::launch::async, run, "b.csv");
  for (http::Response response : {first.get(), second.get()}) EXPECT_EQ(response.Status, 200) << response.Body;

  // As a restart finds them: the account's record lists every group written.
  ExpectEveryAccountLoads();
  // A new storage loaded from disk, because the shared one could list a group in memory that the
  // account record has lost. That would happen if one run stored the record from a copy taken
  // before the other run's change.
  com::AccountsDataStorage restarted({Root(), &durable, nullptr});
  ASSERT_FALSE(restarted.LoadAllTheAccounts(false));
  auto [stored, err] = restarted.GetAccount(account);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(std::set<std::string>(stored.GroupsIds.begin(), stored.GroupsIds.end()), gids);
  // The set above hides duplicates; comparing the sizes shows that no group is listed twice.
  EXPECT_EQ(stored.GroupsIds.size(), gids.size());
  EXPECT_EQ(restarted.GetGroupsInAccount(account).first.size(), gids.size());
}

TEST_F(BatchThroughTheService, ASecondRunOfAFileBeingRunIsRefused) {
  const std::string account = "0.br" + accTid.substr(4);
  const std::string content =
      "Country;Invoiced;External ID;Account ID;Group Suffix;Nb A;Action\nFrance;yes;SHOPR;" + account + ";nice;1;create\n";
  ASSERT_EQ(Upload("/authorities/upload/batch/csv/r.csv", TI, "uploadFile", "r.csv", content).Status, 201);
  auto run = [this] { return Call("PUT", "/authorities/batch/csv/r.csv", TI); };
  // Holding the creation lock keeps the run that claimed the file from ending, so the two calls
  // are sure to overlap.
  std::unique_lock creating(EstateCreationLock());
  // One run claims the file and waits for the creations; the other is refused meanwhile.
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  using namespace std::chrono_literals;
  // Polls until one call has ended. With the lock held here that must be the refused one, and
  // which of the two it is depends on timing.
  while (first.wait_for(10ms) != std::future_status::ready && second.wait_for(10ms) != std::future_status::ready) {
  }
  const bool firstDone = first.wait_for(0ms) == std::future_status::ready;
  http::Response refused = (firstDone ? first : second).get();
  EXPECT_EQ(refused.Status, 409) << refused.Body;
  EXPECT_NE(refused.Body.find("authorities/batches/r.csv is already running"), std::string::npos) << refused.Body;
  EXPECT_EQ(refused.Body.find(Root()), std::string::npos) << refused.Body;
  // Released before waiting for the other call, which needs this lock to go on; the get() below
  // would otherwise wait for ever.
  creating.unlock();
  http::Response ran = (firstDone ? second : first).get();
  EXPECT_EQ(ran.Status, 200) << ran.Body;
  // The claim on the file ends with its run, and the rewrite then runs as an update, leaving a
  // single member.
  EXPECT_EQ(Call("PUT", "/authorities/batch/csv/r.csv", TI).Status, 200) << "the file is free again";
  EXPECT_EQ(com::SharedAccountStorage().GetGroup(account + ".nice").first.MembersIds.size(), 1u);
  ExpectEveryAccountLoads();
}

TEST_F(BatchThroughTheService, AProvisionedPlayerGetsItsDependencyMap) {
  const std::string account = "0.bp" + accTid.substr(4);
  const std::string gid = account + ".nice";
  const std::string content = "Country;Invoiced;External ID;Program;Account ID;Group Suffix;Nb A;Nb V;Action\n"
                              "France;yes;SHOPP;/shops/nice.grid;" + account + ";nice;2;1;create\n";
  // The program's configuration folder and the default settings, as a deployment has them.
  std::filesystem::create_directories(Full("/fleets/configurations/shops/nice"));
  std::filesystem::create_directories(Full("/fleets/configurations/_default_settings"));
  ASSERT_EQ(Upload("/authorities/upload/batch/csv/p.csv", TI, "uploadFile", "p.csv", content).Status, 201);
  http::Response run = Call("PUT", "/authorities/batch/csv/p.csv", TI);
  ASSERT_EQ(run.Status, 200) << run.Body;
  // Parses the program file that the batch wrote, to show that the generated text is valid for its
  // reader and not just present.
  programs::Parser parser(Root(), "/shops/nice.grid");
  ASSERT_FALSE(parser.ParseFromFile(Full("/stocks/programs/shops/nice.grid")));
  EXPECT_TRUE(parser.ProgramIsValid()) << parser.TextualRepresentation(true, false);
  auto& registry = com::SharedAccountStorage();
  auto [member, memberErr] = registry.SearchMemberWith("SHOPP", gid);
  ASSERT_FALSE(memberErr) << memberErr.Text();
  auto ensemble = registry.SearchEnsembleWith("SHOPP", gid).first;
  for (const auto& [actor, did] : ensemble.DidByActor) {
    SCOPED_TRACE(actor);
    // The path joins the group, device and member ids with dashes, so an id that held a dash
    // itself would make it ambiguous.
    http::Response map = Call("GET", "/stocks/player/hashmap/dependencies/" + gid + "-" + did + "-" + member.Mid,
                              com::NewToken(com::GidMid{gid, member.Mid}));
    EXPECT_EQ(map.Status, 201) << map.Body;
  }
}

TEST_F(BatchThroughTheService, AnUploadedFileRunsAndCreatesItsEstate) {
  const std::string account = "0.bs" + accTid.substr(4);
  const std::string content = "Country;Invoiced;External ID;Account ID;Group Suffix;Nb A;Action\nFrance;yes;SHOPS;" +
                              account + ";nice;1;create\n";
  EXPECT_EQ(Upload("/authorities/upload/batch/csv/s.csv", TI, "uploadFile", "s.csv", content).Status, 201);
  http::Response run = Call("PUT", "/authorities/batch/csv/s.csv", TI);
  EXPECT_EQ(run.Status, 200) << run.Body;
  EXPECT_TRUE(com::HasSuffix(run.Body, "\n\u274C\t0 errors\nNo global error!")) << run.Body;
  EXPECT_FALSE(com::SharedAccountStorage().SearchMemberWith("SHOPS", account + ".nice").second);
  // The same file has just run successfully, so the 403 comes from the token and not from the
  // file.
  EXPECT_EQ(Call("PUT", "/authorities/batch/csv/s.csv", T).Status, 403);
}

}  // namespace
}  // namespace zelvoh::authorities
