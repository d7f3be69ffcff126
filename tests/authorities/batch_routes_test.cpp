// Batch provisioning through its two routes, over a real server: uploads kept sealed
// inside the batches folder, runs that create and then update estates, the text report,
// the annotated rewrite and the journal.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "authorities/batch_routes.h"
#include "com/accounts/account_storage.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/lists/transactions_storage.h"
#include "com/web/access_gates.h"
#include "http/router.h"
#include "support/service_fixture.h"

namespace zelvoh::authorities {
namespace {

using com::SplitString;

const std::vector<std::string> kBatchHeaderCells = {
    "Country*", "Invoiced*", "External ID*", "Program*", "Description", "Brand*", "Account Label*",
    "Account ID*", "Group_Suffix*", "Nb A", "Nb V", "Locale*", "Action*", "Options*", "Status", "Logs",
    "Mid", "Eid", "Gid", "Dids", "Email", "Phone Number", "Zip Code", "Time Offset", "Parent"};
const std::vector<std::string> kBatchKeys = {
    "country", "invoiced", "externalid", "program", "description", "brand", "accountlabel", "accountid",
    "groupsuffix", "nba", "nbv", "locale", "action", "options", "status", "logs", "mid", "eid", "gid",
    "dids", "email", "phonenumber", "zipcode", "timeoffset", "parent"};

size_t KeyIndex(const std::string& key) {
  for (size_t i = 0; i < kBatchKeys.size(); ++i) {
    if (kBatchKeys[i] == key) return i;
  }
  ADD_FAILURE() << key;
  return 0;
}

class BatchRoutesTest : public zelvoh::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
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
    acc_ = "0.bt" + accTid.substr(4);
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    unsetenv("ZELVOH_MAIL_DOMAIN");
    com::ResetDeploymentSettings();
  }

  std::string Header() const { return com::JoinStrings(kBatchHeaderCells, ";") + "\n"; }
  std::string Row(const std::map<std::string, std::string>& values) const {
    std::map<std::string, std::string> cells = {
        {"country", "France"}, {"invoiced", "yes"},   {"externalid", "SHOP1"}, {"program", "/shops/main.prg"},
        {"description", "Main shop"}, {"brand", "Brand"}, {"accountlabel", "Label"}, {"accountid", acc_},
        {"groupsuffix", "paris"}, {"nba", "2"},      {"nbv", "1"},            {"locale", "fr_FR"},
        {"action", "create"},  {"timeoffset", "2"}};
    for (const auto& [key, value] : values) cells[key] = value;
    std::vector<std::string> row;
    for (const auto& key : kBatchKeys) row.push_back(cells[key]);
    return com::JoinStrings(row, ";") + "\n";
  }

  http::Response UploadBatch(const std::string& name, const std::string& content, const com::Token& token) {
    return Upload("/authorities/upload/batch/csv/" + name, token, "uploadFile", "batch.csv", content);
  }
  http::Response RunBatch(const std::string& name) { return Call("PUT", "/authorities/batch/csv/" + name, TI); }
  std::string StoredPlain(const std::string& name) {
    auto [file, err] = com::DecryptFileToBytes(Full("/authorities/batches/" + name), durable);
    EXPECT_FALSE(err) << err.Text();
    return file.Plain;
  }
  // Uploads and runs a file, expecting the status.
  http::Response UploadAndRun(const std::string& content, int status, const std::string& name = "t.csv") {
    EXPECT_EQ(UploadBatch(name, content, TI).Status, 201);
    http::Response response = RunBatch(name);
    EXPECT_EQ(response.Status, status) << response.Body;
    return response;
  }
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
  EXPECT_EQ(member.Email.String(), "shop1@mail.example");
  EXPECT_EQ(member.Creator, "I");
  EXPECT_EQ(group.MembersIds, com::JsonList<com::Mid>({member.Mid}));
  auto [ensemble, ensembleErr] = registry.SearchEnsembleWith("SHOP1", gid);
  ASSERT_FALSE(ensembleErr) << ensembleErr.Text();
  EXPECT_EQ(ensemble.TimeOffset, std::chrono::hours(2));
  ASSERT_EQ(ensemble.DidByActor.size(), 3u);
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
  ASSERT_EQ(lines.size(), 9u) << program;
  EXPECT_EQ(lines[0], "// This file has been generated");
  EXPECT_EQ(lines[1].size(), 22u) << lines[1];
  EXPECT_EQ(lines[2], "// /shops/main.prg");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"", "#actors:", "a1 = music", "a2 = music", "v1 = video", ""}));
  struct stat st {};
  ASSERT_EQ(::stat(programPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto rewrite = SplitString(StoredPlain("t.csv"), "\n");
  ASSERT_EQ(rewrite.size(), 3u);
  EXPECT_EQ(rewrite[0], com::JoinStrings(kBatchKeys, ";"));
  auto cells = SplitString(rewrite[1], ";");
  ASSERT_EQ(cells.size(), kBatchKeys.size());
  EXPECT_EQ(cells[KeyIndex("action")], "update");
  EXPECT_EQ(cells[KeyIndex("gid")], gid);
  EXPECT_EQ(cells[KeyIndex("mid")], member.Mid);
  EXPECT_EQ(cells[KeyIndex("eid")], ensemble.Eid);
  EXPECT_EQ(cells[KeyIndex("dids")], com::JoinStrings(dids, ","));
  EXPECT_EQ(cells[KeyIndex("status")], "");
  EXPECT_EQ(Journalled(com::TransactionsNatures.DidCreateBatchEntry, "entry.summary", gid), 1);
  EXPECT_EQ(Journalled(com::TransactionsNatures.DidConcludeBatches, "report", acc_), 1);

  http::Response second = RunBatch("t.csv");
  EXPECT_EQ(second.Status, 200) << second.Body;
  EXPECT_EQ(registry.GetGroup(gid).first.MembersIds.size(), 1u);
  EXPECT_EQ(registry.SearchEnsembleWith("SHOP1", gid).first.DevicesIds.size(), 3u);
  EXPECT_EQ(Journalled(com::TransactionsNatures.DidCreateBatchEntry, "entry.summary", gid), 1);
  EXPECT_EQ(Journalled(com::TransactionsNatures.DidConcludeBatches, "report", acc_), 2);
  EXPECT_EQ(SplitString(StoredPlain("t.csv"), "\n")[1], rewrite[1]);
}

TEST_F(BatchRoutesTest, AnUpdateKeepsAPhoneAnotherMemberHoldsAndTakesTheAddressCells) {
  UploadAndRun(Header() + Row({{"phonenumber", "0600000001"}}) +
                   Row({{"externalid", "SHOP2"}, {"phonenumber", "0600000002"}, {"nba", "1"}, {"nbv", "0"}}),
               200);
  const std::string gid = acc_ + ".paris";
  auto lines = SplitString(StoredPlain("t.csv"), "\n");
  auto cells = SplitString(lines[1], ";");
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

TEST_F(BatchRoutesTest, ARefusedCreationStaysOnOneRowOfTheRewrite) {
  http::Response response = UploadAndRun(Header() + Row({}) + Row({{"nba", "1"}}), 417);
  EXPECT_NE(response.Body.find("\u274C 00002# "), std::string::npos) << response.Body;
  EXPECT_NE(response.Body.find("is not possible  memberExists: true, ensembleExists: true allDevicesAreExisting: false."
                               " A member is existent if"),
            std::string::npos)
      << response.Body;
  auto lines = SplitString(StoredPlain("t.csv"), "\n");
  ASSERT_EQ(lines.size(), 4u);
  auto cells = SplitString(lines[2], ";");
  ASSERT_EQ(cells.size(), kBatchKeys.size());
  EXPECT_EQ(cells[KeyIndex("status")], "\uFE0F\u274C");
  EXPECT_TRUE(com::HasSuffix(cells[KeyIndex("logs")], "(we ignore void item marked by *) ")) << lines[2];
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
  ASSERT_EQ(UploadBatch("long.csv", Header() + Row({}) + Row({{"description", std::string(70000, 'd')}}), TI).Status,
            201);
  auto [before, beforeErr] = com::FS().ReadFile(Full("/authorities/batches/long.csv"));
  ASSERT_FALSE(beforeErr);
  http::Response response = RunBatch("long.csv");
  EXPECT_EQ(response.Status, 412);
  EXPECT_NE(response.Body.find("\n\U0001F525\U0001F4A5 GlobalError: "), std::string::npos) << response.Body;
  EXPECT_EQ(com::FS().ReadFile(Full("/authorities/batches/long.csv")).first, before);
  EXPECT_TRUE(com::SharedAccountStorage().GetAccount(acc_).second);
}

TEST_F(BatchRoutesTest, AFailedCommitStopsThatEntryOnly) {
  // The fixture's account gets a file where its groups folder was: no group can be written.
  std::filesystem::remove_all(Full(AccountFile("groups")));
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
  EXPECT_TRUE(registry.SearchMemberWith("SHOPB", accTid + ".broken").second);
  EXPECT_FALSE(registry.SearchMemberWith("SHOP2", acc_ + ".lyon").second);
  EXPECT_FALSE(com::FS().Exists(Full("/stocks/programs/shops/main.prg"), false));
  EXPECT_TRUE(com::FS().Exists(Full("/stocks/programs/shops/lyon.prg"), false));
}

TEST_F(BatchRoutesTest, TheConclusionAppliesTheAdminOptionAndLinksTheParentOnce) {
  const std::string content = Header() + Row({{"options", "admin=all"}, {"parent", accTid}}) +
                              Row({{"groupsuffix", "lyon"}, {"externalid", "SHOP2"}, {"parent", accTid}});
  UploadAndRun(content, 200);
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
  EXPECT_TRUE(registry.GetGroup(acc_ + ".lyon").first.AdminIds.Contains(admin.Mid));
  EXPECT_FALSE(registry.SearchMemberWith("SHOP2", acc_ + ".lyon").first.Permissions.Contains("multiAccountAdmin"));
  EXPECT_EQ(registry.GetAccount(accTid).first.Children, com::JsonList<com::AccTid>({acc_}));
}

TEST_F(BatchRoutesTest, ActionsOtherThanCreateTouchNothingNew) {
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
  EXPECT_NE(com::FS().ReadFile(Full("/authorities/batches/t.csv")).first, "a;b\n");

  http::Response climbing = UploadBatch("%2E%2E/x.csv", "a;b\n", TI);
  EXPECT_EQ(climbing.Status, 406) << climbing.Body;
  EXPECT_NE(climbing.Body.find("is not acceptable"), std::string::npos) << climbing.Body;
  EXPECT_FALSE(std::filesystem::exists(Full("/authorities/x.csv")));

  EXPECT_EQ(Upload("/authorities/upload/batch/csv/u.csv", TI, "other", "u.csv", "a").Status, 412);
  EXPECT_EQ(UploadBatch("v.csv", "a;b\n", T).Status, 403);
  EXPECT_FALSE(std::filesystem::exists(Full("/authorities/batches/v.csv")));

  EXPECT_EQ(Call("PUT", "/authorities/batch/csv/%2E%2E/x.csv", TI).Status, 406);
  http::Response missing = RunBatch("missing.csv");
  EXPECT_EQ(missing.Status, 412);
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
    setenv("ZELVOH_MAIL_DOMAIN", "mail.example", 1);
    com::ResetDeploymentSettings();
    Start();
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    unsetenv("ZELVOH_MAIL_DOMAIN");
    com::ResetDeploymentSettings();
  }
};

TEST_F(BatchThroughTheService, AnUploadedFileRunsAndCreatesItsEstate) {
  const std::string account = "0.bs" + accTid.substr(4);
  const std::string content = "Country;Invoiced;External ID;Account ID;Group Suffix;Nb A;Action\nFrance;yes;SHOPS;" +
                              account + ";nice;1;create\n";
  EXPECT_EQ(Upload("/authorities/upload/batch/csv/s.csv", TI, "uploadFile", "s.csv", content).Status, 201);
  http::Response run = Call("PUT", "/authorities/batch/csv/s.csv", TI);
  EXPECT_EQ(run.Status, 200) << run.Body;
  EXPECT_TRUE(com::HasSuffix(run.Body, "\n\u274C\t0 errors\nNo global error!")) << run.Body;
  EXPECT_FALSE(com::SharedAccountStorage().SearchMemberWith("SHOPS", account + ".nice").second);
  EXPECT_EQ(Call("PUT", "/authorities/batch/csv/s.csv", T).Status, 403);
}

}  // namespace
}  // namespace zelvoh::authorities
