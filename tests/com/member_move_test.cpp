// Moving and cloning members on fixture accounts stored in their files.
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "com/accounts/dispatcher_monitor.h"
#include "com/accounts/navigation.h"
#include "com/accounts/record_files.h"
#include "com/core/coder.h"
#include "com/core/storage.h"
#include "com/lists/transactions_storage.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

// Records the virtual instances it is asked to deactivate.
class RecordingMonitor final : public DispatcherMonitor {
 public:
  // The calls without a part in these tests do nothing. The monitor reports each device as not
  // connected.
  void AskForPlayerState(const Device&) override {}
  Error AskShellCommandExecution(const Device&, const std::string&, const std::vector<std::string>&,
                                 const std::string&) override {
    return Error("not connected");
  }
  void CloseQRWindow(const Device&) override {}
  bool DeviceIsConnectedToDispatcher(const Device&) override { return false; }
  void SendDeviceDeactivationEvent(bool, const Sec&, Nanoseconds) override {}
  // Keeps order and repeats, so a site deactivated twice would show as two entries.
  void DeactivateInstance(const Eid& eid) override { deactivated.push_back(eid); }
  std::vector<Eid> deactivated;
};

// Account A (this test's): group g1 with members m1 (group and account admin) and m2,
// group g2; site e1 administered by m1 with d1 (m1's), d3 (m2's); d2 in g2 controlled
// remotely by m1. Account B: group g1 with member b1.
class MemberMove : public AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
    // Points to a member of this fixture. TearDown clears it before the object is gone.
    SetSharedDispatcherMonitor(&monitor);
    Member m1 = MakeMember("0.m1");
    Member m2 = MakeMember("0.m2");
    members = {m1, m2};
    // Makes 0.m1 an account administrator too, so a move has a role to carry at account level as
    // well as in the group.
    accountAdmins = JsonList<Mid>{"0.m1"};
    Ensemble e1 = MakeEnsemble("0.e1");
    e1.AdminIds = JsonList<Mid>{"0.m1"};
    e1.DevicesIds = {"0.d1", "0.d3"};
    e1.MainDid = "0.d1";
    ensembles = {e1};
    g2 = accTid + ".g2";
    Group other;
    other.Gid = g2;
    other.AccTid = accTid;
    other.MembersIds = JsonList<Mid>::Empty();
    otherGroups = {other};
    // 0.d2 names a site that is not among the stored ones and reaches 0.m1 only through remote
    // control. Its move therefore rests on that link alone.
    Device d2 = NewDevice("0.e9", g2, "0.d2", "0.m2");
    d2.RemoteControllers = JsonList<Mid>{"0.m1"};
    devices = {NewDevice("0.e1", gid, "0.d1", "0.m1"), d2, NewDevice("0.e1", gid, "0.d3", "0.m2")};
    Store();
    // The stored group is read back and then committed, so the change touches the administrators
    // and keeps the rest of the record.
    group = SharedAccountStorage().GetGroup(gid).first;
    group.AdminIds = JsonList<Mid>{"0.m1"};
    SharedAccountStorage().CommitGroup(group, DurableCoder);
    // Written out because the tests check the record files and load them into fresh registries.
    ASSERT_FALSE(SharedAccountStorage().SerializeAllAccountData(accTid, true, DurableCoder));

    otherAcc = accTid + "b";
    otherGid = otherAcc + ".g1";
    Account b;
    b.AccTid = otherAcc;
    b.GroupsIds = JsonList<Gid>{otherGid};
    b.AdminIds = JsonList<Mid>::Empty();
    Group bg;
    bg.Gid = otherGid;
    bg.AccTid = otherAcc;
    bg.MembersIds = JsonList<Mid>{"0.b1"};
    Member b1 = MakeMember("0.b1", "b1@shop.example");
    b1.Gid = otherGid;
    // The empty lists leave account B without sites or devices. Any found there later came with
    // the move.
    auto [data, err] = NewAccountDataFrom(b, {bg}, {}, {b1}, {});
    ASSERT_FALSE(err) << err.Text();
    SharedAccountStorage().StoreAccountData(data);
    ASSERT_FALSE(SharedAccountStorage().SerializeAllAccountData(otherAcc, true, DurableCoder));

    // Each of these trees is ordered by group and then device. One file deep inside a dated folder
    // shows whether the whole tree follows the device.
    for (const char* folder : {"proofs/daily", "proofs/kill", "histories", "fleets/events"})
      WriteFile(RepositoryPath + "/" + folder + "/" + gid + "/0.d1/2024/03/05-tue.txt");
  }
  void TearDown() override {
    SetSharedDispatcherMonitor(nullptr);
    AccountsFixture::TearDown();
  }

  static void WriteFile(const std::string& path) {
    // An output stream does not create folders, so the parents have to exist first.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }
  static std::string RecordFile(const AccTid& acc, const char* sub, const std::string& id) {
    return AccountRecordFilePath(acc, sub, id).first;
  }
  // Returns a copy and drops the error. Where a test needs to know that a member is missing, it
  // looks at the second part of the lookup itself.
  Member Get(const Gid& g, const Mid& m) const { return SharedAccountStorage().GetMember({g, m}).first; }
  Transaction LastTransaction() const { return SharedTransactionStorage().TransactionsList().front(); }

  RecordingMonitor monitor;
  Gid g2, otherGid;
  AccTid otherAcc;
};

TEST_F(MemberMove, ToAnotherAccountTakesDevicesSitesFoldersAndRoles) {
  AccountsDataStorage& registry = SharedAccountStorage();
  Member m1 = Get(gid, "0.m1");
  // MoveTo runs on a local copy, so the results are read from the registry again afterwards.
  ASSERT_FALSE(m1.MoveTo(registry.GetGroup(otherGid).first, Sec{}));

  Member moved = Get(otherGid, "0.m1");
  EXPECT_EQ(moved.Gid, otherGid);
  EXPECT_EQ(moved.InvoicingAccountId, otherAcc);
  // A lookup that returns an error means the record is not there, and the tests below use this to
  // show absence.
  EXPECT_TRUE(registry.GetMember({gid, "0.m1"}).second) << "gone from its former account";
  EXPECT_TRUE(fs::exists(RecordFile(otherAcc, "members", "0.m1")));
  EXPECT_FALSE(fs::exists(RecordFile(accTid, "members", "0.m1")));

  // Its own device and the one it controls remotely move; the other device of its site stays.
  for (const char* did : {"0.d1", "0.d2"}) {
    EXPECT_EQ(registry.GetDevice({otherGid, did}).first.Gid, otherGid) << did;
    EXPECT_TRUE(fs::exists(RecordFile(otherAcc, "devices", did))) << did;
    EXPECT_FALSE(fs::exists(RecordFile(accTid, "devices", did))) << did;
  }
  // 0.d3 belongs to 0.m2, so it keeps its group even though its site 0.e1 goes to the new one.
  EXPECT_EQ(registry.GetDevice({gid, "0.d3"}).first.Gid, gid);
  EXPECT_EQ(registry.GetEnsemble(otherGid, "0.e1").first.Gid, otherGid);
  EXPECT_TRUE(fs::exists(RecordFile(otherAcc, "ensembles", "0.e1")));
  // The site that changed groups is deactivated once, and no other site is.
  EXPECT_EQ(monitor.deactivated, std::vector<Eid>{"0.e1"});

  // The folders of its device are folders, and they follow it.
  for (const char* folder : {"proofs/daily", "proofs/kill", "histories", "fleets/events"}) {
    EXPECT_TRUE(fs::exists(RepositoryPath + "/" + folder + "/" + otherGid + "/0.d1/2024/03/05-tue.txt")) << folder;
    EXPECT_FALSE(fs::exists(RepositoryPath + "/" + folder + "/" + gid + "/0.d1")) << folder;
  }

  // Roles: removed where it was, added where it goes.
  Group previous = registry.GetGroup(gid).first;
  EXPECT_FALSE(previous.MembersIds.Contains("0.m1"));
  EXPECT_FALSE(previous.AdminIds.Contains("0.m1"));
  EXPECT_FALSE(registry.GetAccount(accTid).first.AdminIds.Contains("0.m1"));
  Group target = registry.GetGroup(otherGid).first;
  // The newcomer is appended, so 0.b1 keeps its place.
  EXPECT_EQ(target.MembersIds, (JsonList<Mid>{"0.b1", "0.m1"}));
  EXPECT_TRUE(target.AdminIds.Contains("0.m1"));
  // Account B had no administrators. 0.m1 was one in account A and takes the role along.
  EXPECT_EQ(registry.GetAccount(otherAcc).first.AdminIds, JsonList<Mid>{"0.m1"});

  // What was stored reads back the same (a fresh registry over the same files).
  AccountsDataStorage fresh;
  // This registry starts empty, so its answer has to come from the files.
  auto [data, lerr] = fresh.GetAccountData(otherAcc);
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(data.Members.at("0.m1").Gid, otherGid);
  EXPECT_EQ(data.Devices.count("0.d1"), 1u);

  Transaction t = LastTransaction();
  EXPECT_EQ(t.Nature, "DidMoveMember");
  EXPECT_EQ(t.ObjectUID, "0.m1");
  EXPECT_EQ(t.GetDetailString("move.to"), otherGid);
}

TEST_F(MemberMove, WithinTheAccountAnAccountAdministratorStaysListedOnce) {
  AccountsDataStorage& registry = SharedAccountStorage();
  // Both groups lie in one account, so removing and adding the account role act on the same list.
  // It has to end with exactly one entry for 0.m1.
  ASSERT_FALSE(Get(gid, "0.m1").MoveTo(registry.GetGroup(g2).first, Sec{}));
  EXPECT_EQ(registry.GetAccount(accTid).first.AdminIds, JsonList<Mid>{"0.m1"});
  EXPECT_EQ(Get(g2, "0.m1").Gid, g2);
  // Record files are placed by account and not by group, so the old path and the new one are the
  // same. Deleting the old file after writing the new one would lose the member.
  EXPECT_TRUE(fs::exists(RecordFile(accTid, "members", "0.m1"))) << "rewritten in place";
  EXPECT_EQ(registry.GetDevice({g2, "0.d1"}).first.Gid, g2);
  // The device file shares its path in the same way.
  EXPECT_TRUE(fs::exists(RecordFile(accTid, "devices", "0.d1")));
  EXPECT_TRUE(registry.GetGroup(g2).first.AdminIds.Contains("0.m1"));
}

TEST_F(MemberMove, DuplicatesAndTheOwnGroupChangeNothing) {
  AccountsDataStorage& registry = SharedAccountStorage();
  Member m1 = Get(gid, "0.m1");
  // Its own group: nothing to do, even with another member of the same e-mail there.
  EXPECT_FALSE(m1.MoveTo(registry.GetGroup(gid).first, Sec{}));

  // The clash comes from the e-mail of the copy, which now equals that of 0.b1. The stored 0.m1
  // keeps its own address.
  m1.Email = Email{"b1@shop.example"};
  Error err = m1.MoveTo(registry.GetGroup(otherGid).first, Sec{});
  EXPECT_EQ(err.Text(), "A member with same primary identification (0.m1, b1@shop.example) already exists in the "
                        "destination group " + otherGid);
  // The check comes before anything is moved, so member and device are still in their group.
  EXPECT_EQ(Get(gid, "0.m1").Gid, gid);
  EXPECT_EQ(registry.GetDevice({gid, "0.d1"}).first.Gid, gid);

  // Empty contacts never match.
  m1.Email = Email{};
  // With both contacts blank there is nothing left to compare, and the move that was refused above
  // goes through.
  m1.ExternalId = "";
  EXPECT_FALSE(m1.MoveTo(registry.GetGroup(otherGid).first, Sec{}));
}

TEST_F(MemberMove, AMoveThatFailsHalfWayLeavesTheMemberWhereItWas) {
  // The destination account cannot take member records: its members folder is a file.
  const std::string members = AccountFoldersPathsFrom(otherAcc).Members;
  // A plain file in place of the folder makes each write below that path fail. Unlike removed
  // access rights, this also works when the tests run as an administrator.
  fs::remove_all(members);
  std::ofstream(members) << "not a folder";

  AccountsDataStorage& registry = SharedAccountStorage();
  // Only member records are blocked. Devices, site and folders could still be written on the other
  // side, so the checks below show that nothing of them stays there.
  Error err = Get(gid, "0.m1").MoveTo(registry.GetGroup(otherGid).first, Sec{});
  ASSERT_TRUE(err);

  Member m1 = Get(gid, "0.m1");
  EXPECT_EQ(m1.Gid, gid);
  EXPECT_TRUE(fs::exists(RecordFile(accTid, "members", "0.m1")));
  for (const char* did : {"0.d1", "0.d2"}) {
    // No error here means the device is still found under its old group. The last check of the
    // loop expects the reverse for the new group.
    EXPECT_FALSE(registry.GetDevice({gid, did}).second) << did;
    EXPECT_TRUE(fs::exists(RecordFile(accTid, "devices", did))) << did;
    EXPECT_FALSE(fs::exists(RecordFile(otherAcc, "devices", did))) << did;
    EXPECT_TRUE(registry.GetDevice({otherGid, did}).second) << did;
  }
  EXPECT_FALSE(registry.GetEnsemble(gid, "0.e1").second);
  EXPECT_FALSE(fs::exists(RecordFile(otherAcc, "ensembles", "0.e1")));
  // The folders are back under the old group id, with their contents.
  EXPECT_TRUE(fs::exists(RepositoryPath + "/histories/" + gid + "/0.d1/2024/03/05-tue.txt"));
  EXPECT_TRUE(registry.GetGroup(gid).first.MembersIds.Contains("0.m1"));
  EXPECT_FALSE(registry.GetGroup(otherGid).first.MembersIds.Contains("0.m1"));
  // A move that does not hold asks for no deactivation.
  EXPECT_TRUE(monitor.deactivated.empty());
  // A fresh load of the former account still finds everything.
  AccountsDataStorage fresh;
  // The registry in memory could look right over damaged files, so the account is loaded once more
  // from them.
  auto [data, lerr] = fresh.GetAccountData(accTid);
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(data.Members.count("0.m1"), 1u);
  EXPECT_EQ(data.Devices.at("0.d1").Gid, gid);
  // The failed attempt is recorded as well, with the error among its details.
  EXPECT_NE(LastTransaction().GetDetailString("move.error"), "");
}

TEST_F(MemberMove, AFailedGroupCommitIsReturnedAndUndoesTheMove) {
  // The destination account cannot take group records: its groups folder is a file.
  const std::string groups = AccountFoldersPathsFrom(otherAcc).Groups;
  // The members folder stays usable here, so it is the group record that makes the move fail.
  fs::remove_all(groups);
  std::ofstream(groups) << "not a folder";

  AccountsDataStorage& registry = SharedAccountStorage();
  ASSERT_TRUE(Get(gid, "0.m1").MoveTo(registry.GetGroup(otherGid).first, Sec{}));

  // Still listed where it was; nothing names it in the other account.
  Group previous = registry.GetGroup(gid).first;
  // Membership, the group role and the account role are separate entries in two records, and each
  // has to survive.
  EXPECT_TRUE(previous.MembersIds.Contains("0.m1"));
  EXPECT_TRUE(previous.AdminIds.Contains("0.m1"));
  EXPECT_TRUE(registry.GetAccount(accTid).first.AdminIds.Contains("0.m1"));
  EXPECT_FALSE(registry.GetAccount(otherAcc).first.AdminIds.Contains("0.m1"));
  EXPECT_EQ(Get(gid, "0.m1").Gid, gid);
  // An error is expected here: the other account must not know the member.
  EXPECT_TRUE(registry.GetMember({otherGid, "0.m1"}).second);
  // The same in the files (a fresh registry over them).
  AccountsDataStorage fresh;
  auto [data, lerr] = fresh.GetAccountData(accTid);
  ASSERT_FALSE(lerr) << lerr.Text();
  // The files are checked as well as the memory, since undoing the move in only one of them would
  // bring back a different state on the next load.
  EXPECT_TRUE(data.Groups.at(gid).MembersIds.Contains("0.m1"));
  EXPECT_TRUE(data.Account.AdminIds.Contains("0.m1"));
  EXPECT_EQ(data.Members.at("0.m1").Gid, gid);
  EXPECT_TRUE(fs::exists(RecordFile(accTid, "members", "0.m1")));
  // A member file left here would give the same member to two accounts.
  EXPECT_FALSE(fs::exists(RecordFile(otherAcc, "members", "0.m1")));
  EXPECT_TRUE(fs::exists(RepositoryPath + "/histories/" + gid + "/0.d1/2024/03/05-tue.txt"));
  EXPECT_TRUE(monitor.deactivated.empty());
}

}  // namespace
}  // namespace zelvoh::com

namespace zelvoh::com {
namespace {

// A model member of a group of four, administering two sites of three devices each.
class MemberClone : public AccountsFixture {
 protected:
  // The settings are reset after the environment is changed, so that the mail domain and the
  // super-administrator are taken from the new values.
  void SetUp() override {
    AccountsFixture::SetUp();
    ::setenv("ZELVOH_MAIL_DOMAIN", "mail.example", 1);
    ::setenv("ZELVOH_SUPER_ADMIN_MID", "0.d", 1);
    ResetDeploymentSettings();
    Member model = MakeMember("0.model", "model@shops.example");
    model.Permissions = Permissions{"canUpload"};
    model.IsInternal = true;
    model.AllowAutoReplication = true;
    model.UniverseRelativePath = "/u/one";
    Member boss = MakeMember("0.boss");
    // 0.boss may create internal members and is the usual requester. 0.c has no such right.
    boss.Permissions = Permissions{"canCreateInternals"};
    members = {model, boss, MakeMember("0.c"), MakeMember("0.d")};
    accountAdmins = JsonList<Mid>{"0.model"};
    for (const char* eid : {"0.e1", "0.e2"}) {
      Ensemble e = MakeEnsemble(eid);
      // Sites are found through their administrator, so naming the model here is what makes them
      // part of its clone.
      e.AdminIds = JsonList<Mid>{"0.model"};
      e.Locale = "de_DE";
      e.ApplianceTimezone = "Europe/Berlin";
      e.TimeOffset = std::chrono::minutes(3);
      e.Virtual = true;
      for (int i = 1; i <= 3; ++i) {
        // Gives ids such as "0.e1d1" to "0.e1d3" for the first site and "0.e2d1" to "0.e2d3" for
        // the second.
        Device d = NewDevice(eid, gid, std::string(eid) + "d" + std::to_string(i), "0.model");
        d.BillingValuePerPeriod = 12;
        d.BillingPeriod = "Yearly";
        d.StocksHost = "https://cdn.example";
        d.UsedToValidateContent = true;
        // A second authorized member, to show that the copies do not take over this list.
        d.Authorized.push_back("0.c");
        e.DevicesIds.push_back(d.Did);
        devices.push_back(d);
      }
      // The main device is the second one, "0.e1d2" for the first site. A copy that simply took
      // its first device as the main one would be noticed.
      e.MainDid = e.DevicesIds[1];
      e.DidByActor = JsonMap<Did>{{"screen", e.DevicesIds[1]}};
      ensembles.push_back(e);
    }
    Store();
    // The files have to exist, because the tests count them and read them directly.
    ASSERT_FALSE(SharedAccountStorage().SerializeAllAccountData(accTid, true, DurableCoder));
  }
  void TearDown() override {
    ::unsetenv("ZELVOH_MAIL_DOMAIN");
    ::unsetenv("ZELVOH_SUPER_ADMIN_MID");
    ResetDeploymentSettings();
    AccountsFixture::TearDown();
  }
  // Builds a request in the name of one member of the group. Clone takes the creator from it, and
  // also the right to make an internal member.
  Sec By(const Mid& requester) const {
    Sec sec;
    sec.Payload.Gid = gid;
    sec.Payload.Mid = requester;
    sec.ReqAcctId = accTid;
    return sec;
  }
};

TEST_F(MemberClone, CopiesTheModelAndItsSites) {
  AccountsDataStorage& registry = SharedAccountStorage();
  Member model = registry.GetMember({gid, "0.model"}).first;
  auto [clone, err] = model.Clone(By("0.boss"));
  ASSERT_FALSE(err) << err.Text();

  // The group holds four members, so the next index is 4, and the same number ends the external
  // id.
  EXPECT_EQ(clone.Index, 4);
  EXPECT_EQ(clone.ExternalId, "X-0.model_4");
  // The new address joins the clone's own id to the domain of the model.
  EXPECT_EQ(clone.Email.String(), clone.Mid + "@shops.example");
  EXPECT_EQ(clone.Creator, "0.boss");
  EXPECT_TRUE(clone.IsInternal) << "the requester may create internal members";
  EXPECT_EQ(clone.Permissions, model.Permissions);
  EXPECT_EQ(clone.UniverseRelativePath, "/u/one");
  // These two flags are not copied from the model, which has the first one set: the clone has it
  // off and the second one on.
  EXPECT_FALSE(clone.AllowAutoReplication);
  EXPECT_TRUE(clone.HasBeenAutoReplicated);
  EXPECT_NE(clone.Key, "");
  Group group = registry.GetGroup(gid).first;
  ASSERT_EQ(group.MembersIds.size(), 5u);
  // The new id goes to the end of the list, after the four that were there.
  EXPECT_EQ(group.MembersIds[4], clone.Mid);
  EXPECT_TRUE(registry.GetAccount(accTid).first.AdminIds.Contains(clone.Mid));
  EXPECT_EQ(registry.GetMember({gid, clone.Mid}).first.Mid, clone.Mid);

  // Two new sites, six new devices, each for the new member only.
  Ensembles copies = registry.SearchEnsemblesAdministratedBy(clone);
  ASSERT_EQ(copies.size(), 2u);
  for (const auto& copy : copies) {
    EXPECT_NE(copy.Eid, "0.e1");
    EXPECT_NE(copy.Eid, "0.e2");
    // The sites take the external id of the clone, while the name is left blank.
    EXPECT_EQ(copy.ExternalId, clone.ExternalId);
    EXPECT_EQ(copy.Locale, "de_DE");
    EXPECT_EQ(copy.ApplianceTimezone, "Europe/Berlin");
    EXPECT_EQ(copy.TimeOffset, std::chrono::minutes(3));
    EXPECT_TRUE(copy.Virtual);
    EXPECT_EQ(copy.Name, "");
    ASSERT_EQ(copy.DevicesIds.size(), 3u);
    // The device ids are new, so the main device and the actor's device have to be carried over by
    // position: index 1 in the model is index 1 in the copy.
    EXPECT_EQ(copy.MainDid, copy.DevicesIds[1]);
    EXPECT_EQ(copy.DidByActor.at("screen"), copy.DevicesIds[1]);
    for (const auto& did : copy.DevicesIds) {
      auto [d, derr] = registry.GetDevice({gid, did});
      ASSERT_FALSE(derr) << did;
      // The model's devices also authorized 0.c. The copies name only the new member, both for
      // access and for remote control.
      EXPECT_EQ(d.Authorized, JsonList<Mid>{clone.Mid});
      EXPECT_EQ(d.RemoteControllers, JsonList<Mid>{clone.Mid});
      EXPECT_EQ(d.Eid, copy.Eid);
      EXPECT_EQ(d.BillingPeriod, "Yearly");
      EXPECT_DOUBLE_EQ(d.BillingValuePerPeriod, 12);
      EXPECT_EQ(d.StocksHost, "https://cdn.example");
      EXPECT_TRUE(d.UsedToValidateContent);
      // The settings of a device are copied, but a copy starts without a current proof.
      EXPECT_TRUE(d.CurrentProof.IsVoid());
    }
  }
  Transaction t = SharedTransactionStorage().TransactionsList().front();
  EXPECT_EQ(t.Nature, "DidCloneMember");
  EXPECT_EQ(t.ObjectUID, clone.Mid);
  // The detail is stored as JSON text, so the quotes are part of the value.
  EXPECT_EQ(t.GetDetailString("cloning.member"), "\"0.model\"");
  EXPECT_NE(t.GetDetailString("created.ensemble.0"), "");
  EXPECT_NE(t.GetDetailString("created.ensemble.1"), "");
  // Each copied site has a numbered detail. With two sites the numbers end at 1, and an absent
  // detail reads as empty text.
  EXPECT_EQ(t.GetDetailString("created.ensemble.2"), "");
  EXPECT_EQ(t.GetDetailString(accTid), "added as account admin");
  EXPECT_NE(t.GetDetailString("created.member").find(clone.Mid), std::string::npos);
}

TEST_F(MemberClone, AMemberThatCannotBeStoredLeavesNothingBehind) {
  // The account cannot take member records: its members folder is a file.
  const AccountFoldersPaths paths = AccountFoldersPathsFrom(accTid);
  std::filesystem::remove_all(paths.Members);
  std::ofstream(paths.Members) << "not a folder";
  // Counts the entries directly inside a folder by walking from its first entry to the end
  // iterator.
  auto count = [](const std::string& folder) {
    return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
  };
  // Taken before the attempt. New devices and sites get ids the test cannot foresee, so it
  // compares numbers of files and not names.
  const auto devicesBefore = count(paths.Devices), ensemblesBefore = count(paths.Ensembles);

  AccountsDataStorage& registry = SharedAccountStorage();
  Member model = registry.GetMember({gid, "0.model"}).first;
  // The member returned along with the error is still used below, for its ids.
  auto [clone, err] = model.Clone(By("0.boss"));
  ASSERT_TRUE(err);

  EXPECT_EQ(registry.GetGroup(gid).first.MembersIds.size(), 4u);
  EXPECT_FALSE(registry.GetAccount(accTid).first.AdminIds.Contains(clone.Mid));
  EXPECT_EQ(registry.GetAllEnsembleInAccount(accTid).size(), 2u);
  EXPECT_EQ(registry.SearchDevices(clone.GidMid()).size(), 0u);
  EXPECT_EQ(count(paths.Devices), devicesBefore);
  EXPECT_EQ(count(paths.Ensembles), ensemblesBefore);
  // The record files say the same.
  Group storedGroup;
  Account storedAccount;
  // Reads the record files directly, past the registry, since an addition undone only in memory
  // would stay in them.
  ASSERT_FALSE(LoadFromCipheredJsonFile(storedGroup, AccountRecordFilePath(accTid, "groups", gid).first, DurableCoder));
  ASSERT_FALSE(LoadFromCipheredJsonFile(storedAccount, AccountRecordFilePath(accTid).first, DurableCoder));
  EXPECT_EQ(storedGroup.MembersIds.size(), 4u);
  EXPECT_FALSE(storedAccount.AdminIds.Contains(clone.Mid));
}

// Clones made at once each add themselves to the stored group and account: none undoes
// another's addition.
TEST_F(MemberClone, ConcurrentClonesAreAllListed) {
  AccountsDataStorage& registry = SharedAccountStorage();
  const Member model = registry.GetMember({gid, "0.model"}).first;
  // The vector has its full size before the threads start, so its elements do not move. Each
  // thread writes only to the element its loop reference names.
  std::vector<Member> clones(8);
  std::vector<std::thread> cloners;
  for (auto& clone : clones) {
    cloners.emplace_back([&] {
      auto [made, err] = model.Clone(By("0.boss"));
      EXPECT_FALSE(err) << err.Text();
      clone = made;
    });
  }
  // Joining comes before the reads, so each clone has been stored and assigned by then.
  for (auto& cloner : cloners) cloner.join();
  const Group group = registry.GetGroup(gid).first;
  const Account account = registry.GetAccount(accTid).first;
  // Four members and eight clones make twelve. If two threads wrote back the same earlier state,
  // one addition would be lost and the number would be smaller.
  EXPECT_EQ(group.MembersIds.size(), 4u + clones.size());
  for (const auto& clone : clones) {
    EXPECT_TRUE(group.MembersIds.Contains(clone.Mid)) << clone.Mid;
    EXPECT_TRUE(account.AdminIds.Contains(clone.Mid)) << clone.Mid;
  }
  Group stored;
  ASSERT_FALSE(LoadFromCipheredJsonFile(stored, AccountRecordFilePath(accTid, "groups", gid).first, DurableCoder));
  // Compares the order too: the last write to the file must match what is in memory.
  EXPECT_EQ(stored.MembersIds, group.MembersIds);
}

TEST_F(MemberClone, InternalOnlyForThoseAllowedAndTheServiceDomainWithoutOne) {
  AccountsDataStorage& registry = SharedAccountStorage();
  Member model = registry.GetMember({gid, "0.model"}).first;
  // Without a domain in the model's address, the clone gets the configured mail domain.
  model.Email = Email{"no-domain"};
  auto [clone, err] = model.Clone(By("0.c"));
  ASSERT_FALSE(err) << err.Text();
  // The model is internal, but 0.c may not create such members. Cloning still succeeds and only
  // the flag is dropped.
  EXPECT_FALSE(clone.IsInternal);
  EXPECT_EQ(clone.Email.String(), clone.Mid + "@mail.example");

  Sec super = By("0.d");  // the super-administrator
  auto [byTheSuperAdmin, serr] = model.Clone(super);
  ASSERT_FALSE(serr);
  // 0.d has no permissions of its own. Being named in the settings as super-administrator is
  // enough.
  EXPECT_TRUE(byTheSuperAdmin.IsInternal);
}

}  // namespace
}  // namespace zelvoh::com
