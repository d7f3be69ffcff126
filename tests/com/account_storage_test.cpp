// The account folder tree, its loading and the account registry, on a fixture
// repository in a temporary folder.
#include <gtest/gtest.h>

#include "com/core/safe_path.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/hash_storage.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/time_text.h"
#include "support/held_writes.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

// Writers of different records report to it at the same time.
class FakeHashIndex : public RecordHashSink {
 public:
  // Filled in the order in which commits report. Tests compare its size and first entry, so one
  // report too many, for instance from a load, makes them fail.
  std::vector<std::pair<std::string, std::string>> added;  // absolute path, plain JSON
  // Paths from the repository root with a leading slash, such as
  // "/authorities/accounts/0.shop/devices/0.d1.json". The purge test compares the whole vector, so
  // the order of the reports counts too.
  std::vector<std::string> removed;
  // The JSON arrives as a view and is copied into a string, so the entry stays readable after the
  // caller's buffer is gone.
  void AddFileHashFromBytes(std::string_view plainJson, const std::string& absolutePath) override {
    std::lock_guard lock(mu);
    added.emplace_back(absolutePath, std::string(plainJson));
  }
  void RemoveFileHashAt(const std::string& relativePath) override {
    std::lock_guard lock(mu);
    removed.push_back(relativePath);
  }

 private:
  // Guards both vectors while calls come in. The tests read the vectors without it, so a test with
  // writers of its own must join them before looking.
  std::mutex mu;
};

// Gives each test a ciphered repository of two accounts. 0.shop has two groups, three members, one
// site and two devices; 0.bill has one group and one member. Tests count on the sums (three
// groups, four members, two devices), so a record added here changes the numbers they expect.
class AccountStorageTest : public ::testing::Test {
 protected:
  // Also called by hand from AccountFolderFailures, which deletes the accounts folder between its
  // cases. It must therefore be able to run again on the same fixture object and write the whole
  // tree anew.
  void SetUp() override {
    // Committed records report their hash to the process's sink for files below the
    // repository: the fixture's repository is the process's one for the test.
    SetRepositoryPaths(tmp.Path());
    SetSharedRecordHashSink(&index);
    // A new random coder on each call. Records sealed with an earlier one can't be expected to
    // open with this one, which is why the records are written after this line.
    coder = NewRandomCoder().first;
    accounts = tmp / "authorities/accounts";
    BuildShop();
    BuildBill();
    fs::create_directories(accounts + "/.trash/groups");  // hidden: not an account
    std::ofstream(accounts + "/filter.json") << "{}";       // a plain file: not an account
  }

  // The sink is a plain pointer to a member of the fixture and the repository path names its
  // temporary folder. Both are process-wide, so they are cleared here, before the fixture is
  // destroyed and the next test starts.
  void TearDown() override {
    SetSharedRecordHashSink(nullptr);
    SetRepositoryPaths("");
  }

  // Seals a record with the fixture's coder and puts it on disk without going through the storage
  // under test. The assertion can only leave this helper: a caller goes on after a failure,
  // although the test is marked as failed.
  template <typename T>
  void Write(const std::string& path, const T& record) {
    // The first record written to a folder creates that folder. A folder that gets no record has
    // to be made by hand, as WriteAccount does for ensembles and devices.
    fs::create_directories(fs::path(path).parent_path());
    auto [sealed, err] = coder.EncryptJson(record);
    ASSERT_FALSE(err) << err.Text();
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before a storage reads it.
    std::ofstream(path, std::ios::binary) << sealed;
  }

  // Opens a file directly from disk, so a test can tell what was written from what the registry
  // holds in memory. It returns a value, so it can't use the ASSERT macros: after a failed
  // decryption the test continues with whatever the record then holds.
  template <typename T>
  T Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as the
    // declaration of a function.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    T record;
    auto err = coder.DecryptJson(bytes, record);
    EXPECT_FALSE(err) << err.Text();
    return record;
  }

  // The external id is derived from the member id: "0.m2" gets "ext-0.m2". Searches by external id
  // in the tests rely on that form. An empty e-mail or phone stands for no contact.
  static Member MakeMember(const std::string& gid, const std::string& mid, const std::string& email,
                           const std::string& phone) {
    Member m;
    m.Gid = gid;
    m.Mid = mid;
    m.ExternalId = "ext-" + mid;
    m.Email = Email{email};
    m.Phone = Phone{phone};
    m.Permissions = Permissions::Empty();
    return m;
  }

  // The main account. Its details are chosen for single tests: letter case, group lists and the
  // invoicing link below each have an assertion that depends on them.
  void BuildShop() {
    std::string root = accounts + "/0.shop";
    Account a;
    a.Name = "Shop";
    a.AccTid = "0.shop";
    Write(root + "/account.json", a);
    for (const char* gid : {"0.shop.g1", "0.shop.g2"}) {
      Group g;
      g.Gid = gid;
      g.AccTid = "0.shop";
      // Both groups list m1 and m2 but not m3, while the records of all three members carry the
      // Gid 0.shop.g1. This difference shows whether an answer comes from the group's list or from
      // the members' own Gid.
      g.MembersIds = {"0.m1", "0.m2"};
      Write(root + "/groups/" + g.Gid + ".json", g);
    }
    // A hidden file and, on the next line, a subfolder among the records. The load has to pass
    // over both without an error, whereas a visible stray file such as notes.txt makes the account
    // fail, as AccountFolderFailures shows.
    std::ofstream(root + "/groups/.DS_Store") << "not a record";
    fs::create_directories(root + "/groups/sub");
    Ensemble e;
    e.Eid = "0.e1";
    e.Gid = "0.shop.g1";
    // In capitals, so that the search for "site-a" only succeeds if letter case is ignored.
    e.ExternalId = "SITE-A";
    e.AdminIds = {"0.m1"};
    Write(root + "/ensembles/0.e1.json", e);
    auto m1 = MakeMember("0.shop.g1", "0.m1", "ann@shop.example", "01 23 45");
    // m1 administers the site 0.e1 and names 0.bill as invoicing account. This is the link through
    // which the invoicing test expects 0.e1 among the sites invoiced to 0.bill.
    m1.InvoicingAccountId = "0.bill";
    Write(root + "/members/0.m1.json", m1);
    Write(root + "/members/0.m2.json", MakeMember("0.shop.g1", "0.m2", "", ""));
    Write(root + "/members/0.m3.json", MakeMember("0.shop.g1", "0.m3", "", ""));
    // The last argument is the member the device is for: d1 goes to m1 and d2 to m2, so a search
    // for the devices of either member finds exactly one.
    Device d1 = NewDevice("0.e1", "0.shop.g1", "0.d1", "0.m1");
    Device d2 = NewDevice("0.e1", "0.shop.g1", "0.d2", "0.m2");
    Write(root + "/devices/0.d1.json", d1);
    Write(root + "/devices/0.d2.json", d2);
  }

  // An account's records as a repository holds them: the account, its one group
  // "<AccTid>.g1", the members given, and folders of ensembles and devices left empty.
  void WriteAccount(const std::string& accTid, const std::string& name, const std::vector<Member>& members) {
    const std::string root = accounts + "/" + accTid;
    Account a;
    a.Name = name;
    a.AccTid = accTid;
    Write(root + "/account.json", a);
    Group g;
    // One group is the minimum: an account whose groups folder holds no record is refused at
    // loading.
    g.Gid = accTid + ".g1";
    g.AccTid = accTid;
    Write(root + "/groups/" + g.Gid + ".json", g);
    // The members folder only comes into being through these writes. With an empty list it would
    // be missing, and a missing record folder fails the load, so callers pass at least one member.
    for (const Member& m : members) Write(root + "/members/" + m.Mid + ".json", m);
    // Created although empty, because the load opens the record folders and reports an error for
    // one that isn't there.
    fs::create_directories(root + "/ensembles");
    fs::create_directories(root + "/devices");
  }

  void BuildBill() {
    // The same address as in the other account is fine.
    WriteAccount("0.bill", "Bill", {MakeMember("0.bill.g1", "0.mb", "ann@shop.example", "")});
  }

  // Repository root, coder and hash sink. The last two are pointers into the fixture, so a storage
  // built from this must not outlive the test body.
  AccountsDataStorageOptions Options() { return {tmp.Path(), &coder, &index}; }

  testing::TempDir tmp;
  // Absolute path of the accounts folder, set in SetUp and without a final slash, so callers
  // append "/0.shop" and the like.
  std::string accounts;
  Coder coder;
  FakeHashIndex index;
};

TEST_F(AccountStorageTest, LoadsTheRepositoryAndAnswersLookups) {
  AccountsDataStorage storage(Options());
  testing::LogCapture log;
  ASSERT_FALSE(storage.LoadAllTheAccounts(true));
  int loadedLines = 0;
  // rfind with start position 0 can only match at the beginning of the line, so it serves as a
  // "starts with" test. The comparison yields 0 or 1, which is added up; the two blanks belong to
  // the logged text.
  for (const auto& line : log.Lines()) loadedLines += line.rfind("Account data for  0.", 0) == 0;
  EXPECT_EQ(loadedLines, 2);
  auto ids = storage.AccTidS();
  EXPECT_EQ(ids, (AccTidS{"0.bill", "0.shop"}));

  struct Miss {
    Error err;
    std::string text;
  };
  const Miss misses[] = {
      {storage.GetGroup("0.shop").second, "unexisting account 0.shop"},
      {storage.GetGroup("0.none.g1").second, "unexisting account 0.none.g1"},
      {storage.GetGroup("0.shop.gX").second, "unexisting group 0.shop.gX"},
      {storage.GetAccount("0.none").second, "unexisting account"},
      {storage.GetGroupsInAccount("0.none").second, "unexisting account"},
      {storage.GetEnsemble("0.none.g1", "0.e1").second, "unexisting account"},
      {storage.GetEnsemble("0.shop.g1", "0.eX").second, "unexisting ensemble"},
      {storage.GetMember({"0.zz.g1", "0.m1"}).second, "unexisting account (AccTid: 0.zz)"},
      {storage.GetMember({"0.shop.g1", "0.mX"}).second, "unexisting member (GidMid: 0.shop.g1-0.mX)"},
      {storage.GetMemberFromEmail("0.zz.g1", Email{"a@b.c"}).second, "unexisting account (AccTid:0.zz)"},
      {storage.GetMemberFromEmail("0.shop.g1", Email{"Ann@shop.example"}).second,
       "member with email Ann@shop.example not found"},
      {storage.GetMemberFromPhone("0.shop.g1", Phone{"012345"}).second, "member with phone 012345 not found"},
      {storage.GetMembersInGroup("0.shop.gX").second, "unexisting group"},
      {storage.GetDevice({"0.zz.g1", "0.d1"}).second, "unexisting account"},
      {storage.GetDevice({"0.shop.g1", "0.dX"}).second, "unexisting device (GidDid: {0.shop.g1 0.dX})"},
      {storage.SearchEnsembleWith("site-a", "0.shop.g2").second, "Ensemble with external id site-anot found"},
      {storage.SearchEnsembleWithEid("0.e1", "0.shop.g2").second, "Ensemble with eid 0.e1not found"},
      {storage.SearchMemberWith("nobody", "0.shop.g1").second, "Member with external id nobodynot found"},
      {storage.SearchMemberByAllPrimaryKeys("", "", Email{}, Phone{}, "0.shop.g1").second,
       "No member found with Mid:or ExternalId:or Email:or Phone:in Gid:0.shop.g1"},
  };
  for (const auto& m : misses) EXPECT_EQ(m.err.Text(), m.text);
  // Along with the error a group still comes back, with a placeholder name. A caller that needs to
  // know whether the group exists has to look at the error, not at the record.
  EXPECT_EQ(storage.GetGroup("0.shop").first.Name, "No Name");

  EXPECT_EQ(storage.GetGroup("0.shop.g1").first.MembersIds.size(), 2u);
  // A member is found through another group of its account.
  EXPECT_EQ(storage.GetMember({"0.shop.g2", "0.m1"}).first.Mid, "0.m1");
  EXPECT_EQ(storage.GetMemberFromEmail("0.shop.g1", Email{"ann@shop.example"}).first.Mid, "0.m1");
  EXPECT_EQ(storage.GetMemberFromPhone("0.shop.g2", Phone{"01 23 45"}).first.Mid, "0.m1");
  // m2 and m3 both have an empty address, yet an empty address finds nobody.
  EXPECT_EQ(storage.MidFromEmailInGid(Email{""}, "0.shop.g1"), NoMid);
  // The same address belongs to m1 in 0.shop and to mb in 0.bill; the group id decides in which
  // account the lookup takes place.
  EXPECT_EQ(storage.MidFromEmailInGid(Email{"ann@shop.example"}, "0.bill.g1"), "0.mb");
  // Two and not three: m3 carries this Gid in its record but isn't in the group's MembersIds.
  EXPECT_EQ(storage.GetMembersInGroup("0.shop.g1").first.size(), 2u);
  EXPECT_EQ(storage.SearchEnsembleWith("site-a", "0.shop.g1").first.Eid, "0.e1");
  EXPECT_EQ(storage.SearchMemberWith("EXT-0.M2", "0.shop.g1").first.Mid, "0.m2");
  EXPECT_EQ(storage.SearchMemberByAllPrimaryKeys("0.m2", "", Email{}, Phone{}, "0.shop.g1").first.Mid, "0.m2");
  // This search is looser than GetMemberFromEmail: the blank inside "ann @shop.example" doesn't
  // prevent the match. The keys left empty must not match the members whose own contacts are
  // empty.
  EXPECT_EQ(storage.SearchMemberByAllPrimaryKeys("", "", Email{"ann @shop.example"}, Phone{}, "0.shop.g1").first.Mid,
            "0.m1");
  EXPECT_EQ(storage.SearchEnsemblesAdministratedBy(storage.GetMember({"0.shop.g1", "0.m1"}).first).size(), 1u);
  EXPECT_EQ(storage.SearchDevices({"0.shop.g1", "0.m2"}).size(), 1u);
  EXPECT_EQ(storage.GetAllGroups().size(), 3u);
  EXPECT_EQ(storage.GetAllGroups().front().Gid, "0.bill.g1");
  EXPECT_EQ(storage.GetAllMembers().size(), 4u);

  // "*" alone isn't a regular expression but is accepted as "every device". Other patterns are
  // searched for in the text "<Gid>-<Did>", so "d2$" finds 0.shop.g1-0.d2.
  EXPECT_EQ(storage.GetDevices("*").size(), 2u);
  EXPECT_EQ(storage.GetDevices("d2$").size(), 1u);
  EXPECT_EQ(storage.GetGidDidStrings("0\\.shop\\.g1-0\\.d1"), (GidDidStrings{"0.shop.g1-0.d1"}));
  // An invalid pattern is refused, never widened to every device.
  EXPECT_TRUE(storage.GetDevices("[").empty());
  // A list is refused as a whole when one of its parts is invalid: the valid "d1" before the comma
  // would match a device but brings none either.
  EXPECT_TRUE(storage.GetDevices("d1,[").empty());
  EXPECT_TRUE(storage.GetTargetedDevices("[").empty());
  EXPECT_TRUE(storage.GetGidDidStrings("(").empty());
}

// Nothing is loaded here and no folder 0.mem exists: the account lives in memory only. Storing it
// has to enter its devices among the target texts, and storing it again has to replace the earlier
// entries instead of adding to them.
TEST_F(AccountStorageTest, DevicesOfStoredAccountDataAreTargets) {
  AccountsDataStorage storage(Options());
  AccountData data;
  data.Account.AccTid = "0.mem";
  data.Devices["0.d1"] = NewDevice("0.e1", "0.mem.g1", "0.d1", "0.m1");
  data.Devices["0.d2"] = NewDevice("0.e1", "0.mem.g1", "0.d2", "0.m1");
  storage.StoreAccountData(data);
  EXPECT_EQ(storage.GetGidDidStrings("^0\\.mem\\.g1-"), (GidDidStrings{"0.mem.g1-0.d1", "0.mem.g1-0.d2"}));
  // Stored again without one device: that one is no target any more.
  data.Devices.erase("0.d1");
  storage.StoreAccountData(data);
  EXPECT_EQ(storage.GetGidDidStrings("^0\\.mem\\.g1-"), (GidDidStrings{"0.mem.g1-0.d2"}));
}

// The site 0.e1 belongs to 0.shop but is invoiced to 0.bill. It has to be reachable through
// GetInvoicedEnsembles only, and not mixed into the sites that 0.bill owns.
TEST_F(AccountStorageTest, InvoicingPassKeepsOtherAccountsSitesApart) {
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  auto invoiced = storage.GetInvoicedEnsembles("0.bill");
  ASSERT_EQ(invoiced.size(), 1u);
  EXPECT_EQ(invoiced[0].Eid, "0.e1");
  EXPECT_TRUE(storage.GetAllEnsembleInAccount("0.bill").empty());
  // True means an error here: asked through a group of 0.bill, the site is unknown.
  EXPECT_TRUE(storage.GetEnsemble("0.bill.g1", "0.e1").second);
  // Rewriting the invoicing account does not carry the other account's site.
  ASSERT_FALSE(storage.SerializeAllAccountData("0.bill", true, coder));
  // Had the site been merged into the data of 0.bill, the rewrite would have put a file for it in
  // this folder, and later loads would take it for the account's own.
  EXPECT_FALSE(fs::exists(accounts + "/0.bill/ensembles/0.e1.json"));
  EXPECT_TRUE(fs::exists(accounts + "/0.bill/members/0.mb.json"));
}

TEST_F(AccountStorageTest, DuplicateContactsFailTheirAccountOnly) {
  Account a;
  a.Name = "Dup";
  a.AccTid = "0.dup";
  auto m1 = MakeMember("0.dup.g1", "0.m1", "a@b.c", "");
  auto m2 = MakeMember("0.dup.g1", "0.m2", "a@b.c", "");
  // Only the fourth argument, the members, is filled. The build stops at the clash and hands back
  // data without members, so nothing half built can be used by mistake.
  auto [data, err] = NewAccountDataFrom(a, {}, {}, {m1, m2}, {});
  EXPECT_EQ(err.Text(),
            "Error in account \"Dup\" AccTid=0.dup, duplicated member  with email: a@b.c. Concerned Members: "
            "(0.m1,0.m2)");
  EXPECT_TRUE(data.Members.empty());
  // With the addresses no longer equal, the shared phone is the only clash left and the message
  // has to name it.
  m2.Email = Email{};
  m1.Phone = m2.Phone = Phone{"0600"};
  EXPECT_EQ(NewAccountDataFrom(a, {}, {}, {m1, m2}, {}).second.Text(),
            "Error in account \"Dup\" AccTid=0.dup, duplicated member  with phone number: 0600. Concerned Members: "
            "(0.m1,0.m2)");

  // Loading: the bad account is reported, the others load.
  WriteAccount("0.dup", "Dup",
               {MakeMember("0.dup.g1", "0.m1", "a@b.c", ""), MakeMember("0.dup.g1", "0.m2", "a@b.c", "")});
  AccountsDataStorage storage(Options());
  testing::LogCapture log;
  // One bad account doesn't turn into an error of the whole load. It is left out of the registry
  // and only the log tells about it, hence the capture above.
  EXPECT_FALSE(storage.LoadAllTheAccounts(false));
  EXPECT_EQ(storage.AccTidS(), (AccTidS{"0.bill", "0.shop"}));
  bool reported = false;
  // The text searched for stops at "(0.m", so the check holds whichever of the two members is
  // named first.
  for (const auto& line : log.Lines())
    reported |= line.find("accountData 0.dup unavailable. Err: Error in account \"Dup\" AccTid=0.dup, duplicated "
                          "member  with email: a@b.c. Concerned Members: (0.m") != std::string::npos;
  EXPECT_TRUE(reported);
}

// A contact that names nothing (a phone without a digit, an address of blanks, "?" and
// "!") is no contact: the load holds it empty and compares it with nothing, so an account
// stored with two of them loads, as does one with addresses that differ only in case.
TEST_F(AccountStorageTest, ContactsThatNameNothingNeverFailTheLoad) {
  struct Row {
    const char* name;
    std::string firstEmail, secondEmail, firstPhone, secondPhone;
    std::string heldEmail, heldPhone;  // as the first member is held
  };
  // Both members of a row hold contacts that would clash if compared as they stand or, in the last
  // row, without regard to case and blanks. That last row is the opposite case: these contacts are
  // real, so they are kept as written and can be looked up.
  const std::vector<Row> rows = {
      {"two blank phones", "", "", " ", " ", "", ""},
      {"two dashes", "", "", "-", "-", "", ""},
      {"signs and brackets", "", "", "+ ()", "+ ()", "", ""},
      {"a phone of letters", "", "", "n/a", "n/a", "", ""},
      {"two blank addresses", " ", " ", "", "", "", ""},
      {"addresses of question and exclamation marks", "?!", "?!", "", "", "", ""},
      {"addresses that differ only in case", "pair@old.example", "PAIR@old.example", "01 23", "0123",
       "pair@old.example", "01 23"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the records of the previous row, so that each row is judged on its own two members.
    fs::remove_all(accounts + "/0.old");
    WriteAccount("0.old", "Old",
                 {MakeMember("0.old.g1", "0.p", row.firstEmail, row.firstPhone),
                  MakeMember("0.old.g1", "0.q", row.secondEmail, row.secondPhone)});

    // A new storage for each row: an account already in a registry is answered from memory and its
    // folder isn't read again.
    AccountsDataStorage storage(Options());
    ASSERT_FALSE(storage.LoadAllTheAccounts(false));
    ASSERT_EQ(storage.AccTidS(), (AccTidS{"0.bill", "0.old", "0.shop"}));
    auto [held, err] = storage.GetMember({"0.old.g1", "0.p"});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(held.Email.String(), row.heldEmail);
    EXPECT_EQ(held.Phone.String(), row.heldPhone);
    EXPECT_FALSE(storage.GetMember({"0.old.g1", "0.q"}).second);
    // Nothing that names no contact is looked up.
    EXPECT_EQ(storage.MidFromPhoneInGid(Phone{row.firstPhone}, "0.old.g1"), row.heldPhone.empty() ? NoMid : "0.p");
    EXPECT_EQ(storage.MidFromEmailInGid(Email{row.firstEmail}, "0.old.g1"), row.heldEmail.empty() ? NoMid : "0.p");
  }
}

// What a commit stores of a contact that names nothing is no contact, whoever else holds
// the same text: every member keeps its record, and the account loads again.
TEST_F(AccountStorageTest, CommitsStoreContactsThatNameNothingAsNone) {
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  const std::string member2 = accounts + "/0.shop/members/0.m2.json";
  const std::string member3 = accounts + "/0.shop/members/0.m3.json";
  // None of these texts has a digit. m2 and m3 are given the same one in each round, so if it
  // counted as a contact, the second of the two writes would be refused as a clash.
  for (const char* nothing : {" ", "-", "+ ()", "(.)", "n/a"}) {
    SCOPED_TRACE(nothing);
    // Committed whole, then changed in place: both ways store it as none.
    Member m2 = storage.GetMember({"0.shop.g1", "0.m2"}).first;
    m2.Phone = Phone{nothing};
    m2.Email = Email{" ?! "};
    // Checked before the commit as well: the question whether a contact clashes must treat these
    // texts as none, just as the commit does.
    ASSERT_FALSE(storage.MemberContactClash(m2));
    ASSERT_FALSE(storage.CommitMember(m2, coder));
    ASSERT_FALSE(storage.UpdateMember(
        {"0.shop.g1", "0.m3"},
        [&](Member& m) {
          m.Phone = Phone{nothing};
          m.Email = Email{"  "};
        },
        coder));
    // Read from disk and not from the registry, to see that the emptied contact is what was sealed
    // and not just what memory shows.
    for (const std::string& path : {member2, member3}) {
      const Member onDisk = Read<Member>(path);
      EXPECT_EQ(onDisk.Phone.String(), "");
      EXPECT_EQ(onDisk.Email.String(), "");
    }
    EXPECT_EQ(storage.GetMember({"0.shop.g1", "0.m2"}).first.Phone.String(), "");
    EXPECT_EQ(storage.MidFromPhoneInGid(Phone{nothing}, "0.shop.g1"), NoMid);
    EXPECT_EQ(storage.MidFromPhoneInGid(Phone{""}, "0.shop.g1"), NoMid);
  }
  // A phone with digits is kept as written.
  ASSERT_FALSE(storage.UpdateMember({"0.shop.g1", "0.m3"}, [](Member& m) { m.Phone = Phone{"+33 (0)6 00"}; }, coder));
  // Digits make it a phone, and then sign, brackets and blanks all stay: clashes are judged by
  // digits, but the stored text isn't rewritten.
  EXPECT_EQ(Read<Member>(member3).Phone.String(), "+33 (0)6 00");

  AccountsDataStorage reloaded(Options());
  ASSERT_FALSE(reloaded.LoadAllTheAccounts(false));
  EXPECT_EQ(reloaded.AccTidS(), (AccTidS{"0.bill", "0.shop"}));
  EXPECT_FALSE(reloaded.GetMember({"0.shop.g1", "0.m2"}).second);
}

TEST_F(AccountStorageTest, AccountFolderFailures) {
  // spoil damages a sound account folder and receives its path; errorPart is a piece of the
  // expected text, since the rest can contain messages of the operating system.
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> spoil;
    std::string errorPart;
  };
  const std::vector<Case> cases = {
      {"no groups", [](const std::string& r) { fs::remove_all(r + "/groups"), fs::create_directories(r + "/groups"); },
       "accountData 0.shop has no groups."},
      {"missing folder", [](const std::string& r) { fs::remove_all(r + "/devices"); },
       "accountData 0.shop unavailable. Err: opening folder did fail - error: "},
      {"stray file", [](const std::string& r) { std::ofstream(r + "/members/notes.txt") << "x"; },
       "accountData 0.shop unavailable. Err: FileIteratorFunc did fail at index "},
      {"hostile inner id",
       [this](const std::string& r) {
         // Written with the fixture's coder under the harmless name 0.d9.json, so the file is
         // found and decrypted. Only the id inside the record is bad, which shows that the load
         // checks ids and not just file names.
         Device d = NewDevice("0.e1", "0.shop.g1", "../../../escape", "0.m1");
         Write(r + "/devices/0.d9.json", d);
       },
       "refused record id \"../../../escape\""},
  };
  for (const auto& c : cases) {
    fs::remove_all(accounts);
    // Must come after the removal and before spoil: the damage of the last case is gone and the
    // tree is sealed with the new coder that the storage below receives.
    SetUp();  // fresh fixture files
    c.spoil(accounts + "/0.shop");
    AccountsDataStorage storage(Options());
    // No load has taken place, so this call reads the folder itself and its error is the one of
    // this account, where LoadAllTheAccounts would only log it.
    auto [data, err] = storage.GetAccountData("0.shop");
    EXPECT_NE(err.Text().find(c.errorPart), std::string::npos) << c.name << ": " << err.Text();
    // An account that failed to load isn't registered, not even partly.
    EXPECT_TRUE(storage.AccTidS().empty()) << c.name;
  }
}

TEST_F(AccountStorageTest, AccountsFolderStates) {
  {
    testing::TempDir empty;
    // A repository without an accounts folder counts as a new one and not as a failure. Compare
    // the case below, where something is there but can't be listed: that is returned as an error
    // of the whole load.
    AccountsDataStorage storage({empty.Path(), &coder, &index});
    EXPECT_FALSE(storage.LoadAllTheAccounts(false));  // no accounts folder yet: nothing to load
  }
  testing::TempDir odd;
  fs::create_directories(odd / "authorities");
  std::ofstream(odd / "authorities/accounts") << "not a folder";
  AccountsDataStorage storage({odd.Path(), &coder, &index});
  EXPECT_NE(storage.LoadAllTheAccounts(false).Text().find(" did fail - error: "), std::string::npos);
}

// Counts the account records opened, to see how often an account folder is read.
class CountingFileSystem : public FileSystem {
 public:
  // Atomic because several threads open files through this object at once.
  std::atomic<int> accountOpens{0};
  Result<File> Open(const std::string& name) override {
    // 12 is the length of "account.json". The size test comes first, since for a shorter name the
    // unsigned subtraction would wrap around. The open itself is left to the base class, so the
    // account is really read.
    if (name.size() >= 12 && name.compare(name.size() - 12, 12, "account.json") == 0) accountOpens++;
    return FileSystem::Open(name);
  }
};

// Eight threads ask for an account that isn't in memory yet. One of them has to read the folder
// while the others wait for its result; without that, account.json would be opened several times.
TEST_F(AccountStorageTest, ConcurrentMissesReadTheFolderOnce) {
  CountingFileSystem counting;
  // The file system is set for the whole process. It is put back with nullptr once the threads
  // have ended and before the counting object goes out of scope.
  SetFS(&counting);
  AccountsDataStorage storage(Options());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&] { failures += storage.GetAccountData("0.shop").second ? 1 : 0; });
  for (auto& t : threads) t.join();
  SetFS(nullptr);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(counting.accountOpens, 1);
  // Two devices and not a multiple of two: the account's devices were entered in the target texts
  // once.
  EXPECT_EQ(storage.GetGidDidStrings("*").size(), 2u);
}

// The record claims another AccTid than its folder. The folder name wins: later lookups and writes
// build their paths from the id, so an account registered as 0.elsewhere would point to a folder
// that doesn't exist.
TEST_F(AccountStorageTest, AccountIsRegisteredUnderItsFolder) {
  Account a = Read<Account>(accounts + "/0.shop/account.json");
  a.AccTid = "0.elsewhere";
  Write(accounts + "/0.shop/account.json", a);
  AccountsDataStorage storage(Options());
  testing::LogCapture log;
  ASSERT_FALSE(storage.GetAccountData("0.shop").second);
  // Asked a second time on purpose. The answer comes from memory, so the warning about the
  // differing id is logged once and not per call.
  ASSERT_FALSE(storage.GetAccountData("0.shop").second);
  EXPECT_EQ(storage.AccTidS(), (AccTidS{"0.shop"}));
  EXPECT_EQ(storage.GetGidDidStrings("*").size(), 2u);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("\"0.elsewhere\""), std::string::npos);
}

// Goes through the commit of each record type. A commit has three effects to check: the sealed
// file, the report to the hash sink and the lookups in memory.
TEST_F(AccountStorageTest, CommitsWriteTheCipheredFileAndTheHashIndex) {
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  auto [member, err] = storage.GetMember({"0.shop.g1", "0.m1"});
  ASSERT_FALSE(err);
  member.Email = Email{"new@shop.example"};
  member.Phone = Phone{};
  member.Pseudo = "changed";
  ASSERT_FALSE(storage.CommitMember(member, coder));

  std::string path = accounts + "/0.shop/members/0.m1.json";
  EXPECT_EQ(Read<Member>(path).Pseudo, "changed");
  // A single entry after a load and one commit: loading reports nothing, only writing does.
  ASSERT_EQ(index.added.size(), 1u);
  EXPECT_EQ(index.added[0].first, path);
  // The sink receives the plain JSON and not the sealed bytes of the file.
  EXPECT_EQ(index.added[0].second, OJson(member).dump());
  EXPECT_EQ(storage.GetMemberFromEmail("0.shop.g1", Email{"new@shop.example"}).first.Pseudo, "changed");
  // The old address and phone must be gone from the lookups. If a commit only added the new
  // contact, the former one would still lead to this member.
  EXPECT_EQ(storage.GetMemberFromEmail("0.shop.g1", Email{"ann@shop.example"}).second.Text(),
            "member with email ann@shop.example not found");
  EXPECT_EQ(storage.GetMemberFromPhone("0.shop.g1", Phone{"01 23 45"}).second.Text(),
            "member with phone 01 23 45 not found");

  // A new device lands in its folder and among the device texts.
  Device d = NewDevice("0.e1", "0.shop.g2", "0.d3", "0.m2");
  // The device belongs to the second group, but its file goes to the account's one devices folder:
  // the group is kept in the record, not in the path.
  ASSERT_FALSE(storage.CommitDevice(d, coder));
  EXPECT_EQ(Read<Device>(accounts + "/0.shop/devices/0.d3.json").Gid, "0.shop.g2");
  EXPECT_EQ(storage.GetGidDidStrings("g2").size(), 1u);

  Group g = storage.GetGroup("0.shop.g2").first;
  g.Name = "renamed";
  ASSERT_FALSE(storage.CommitGroup(g, coder));
  EXPECT_EQ(Read<Group>(accounts + "/0.shop/groups/0.shop.g2.json").Name, "renamed");

  Ensemble e = storage.GetEnsemble("0.shop.g1", "0.e1").first;
  e.Notes = "n";
  ASSERT_FALSE(storage.CommitEnsemble(e, coder));
  EXPECT_EQ(Read<Ensemble>(accounts + "/0.shop/ensembles/0.e1.json").Notes, "n");

  Account a = storage.GetAccount("0.shop").first;
  a.Brand = "b";
  ASSERT_FALSE(storage.CommitAccount(a, coder));
  EXPECT_EQ(Read<Account>(accounts + "/0.shop/account.json").Brand, "b");
  // Committing the account record replaces that record alone; the groups loaded with the account
  // remain.
  EXPECT_EQ(storage.GetAccountData("0.shop").first.Groups.size(), 2u);

  Account stranger;
  stranger.AccTid = "0.stranger";
  // A commit can't create an account. It needs one already registered, and the refusal comes
  // before a folder is made.
  EXPECT_EQ(storage.CommitAccount(stranger, coder).Text(), "unexisting AccountData");
  EXPECT_FALSE(fs::exists(accounts + "/0.stranger"));
  Member lost = MakeMember("0.stranger.g1", "0.x", "", "");
  EXPECT_EQ(storage.CommitMember(lost, coder).Text(), "unexisting account");

  // What was committed loads again in a fresh registry.
  AccountsDataStorage reloaded(Options());
  ASSERT_FALSE(reloaded.LoadAllTheAccounts(false));
  EXPECT_EQ(reloaded.GetMember({"0.shop.g1", "0.m1"}).first.Email.String(), "new@shop.example");
  EXPECT_EQ(reloaded.GetDevice({"0.shop.g2", "0.d3"}).first.Did, "0.d3");
}

// Uses the real index instead of the fake one, to follow one device from its commit to its purge.
TEST_F(AccountStorageTest, CommitsAndPurgesKeepTheRepositoryIndexCurrent) {
  HashMap empty;
  empty.RootPath = tmp.Path();
  auto hashes = std::make_shared<HashMapStorage>("server", std::move(empty));
  SetSharedHashMapStorage(hashes);
  SetSharedRecordHashSink(hashes.get());
  // Without a sink in its options the storage reports to the process's shared one, set just above.
  AccountsDataStorage storage({tmp.Path(), &coder, nullptr});  // the process's index
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  const std::string rel = "/authorities/accounts/0.shop/devices/0.d1.json";
  Device d = storage.GetDevice({"0.shop.g1", "0.d1"}).first;
  d.Label = "counter";
  ASSERT_FALSE(storage.CommitDevice(d, coder));
  EXPECT_NE(hashes->ChecksumForPath(rel), 0u);
  ASSERT_FALSE(storage.purgeDevice({"0.shop.g1", "0.d1"}));
  // Zero is the answer for a path without an entry, so the purge has removed what the commit
  // added.
  EXPECT_EQ(hashes->ChecksumForPath(rel), 0u);
  // The sink is a raw pointer taken from hashes, so it is cleared while hashes still holds the
  // object.
  SetSharedRecordHashSink(nullptr);
  SetSharedHashMapStorage(nullptr);
}

// A commit has to write first and change memory only when the write succeeded. In the other order
// the registry would show an address that the next load can't find.
TEST_F(AccountStorageTest, FailedWriteLeavesMemoryUnchanged) {
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  std::string path = accounts + "/0.shop/members/0.m2.json";
  // The file has to go first: a folder can't be created under a name that a file already has.
  fs::remove(path);
  fs::create_directories(path);  // a folder where the file should go: the write fails
  Member m = storage.GetMember({"0.shop.g1", "0.m2"}).first;
  m.Email = Email{"m2@shop.example"};
  EXPECT_TRUE(storage.CommitMember(m, coder));
  EXPECT_EQ(storage.GetMember({"0.shop.g1", "0.m2"}).first.Email.String(), "");
  EXPECT_EQ(storage.MidFromEmailInGid(Email{"m2@shop.example"}, "0.shop.g1"), NoMid);
  EXPECT_TRUE(index.added.empty());
}

TEST_F(AccountStorageTest, UpdatesOfOneRecordFromSeveralThreadsAllSurvive) {
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  const GidMid m1{"0.shop.g1", "0.m1"};
  const GidDid d1{"0.shop.g1", "0.d1"};
  constexpr int rounds = 40;
  // Both writers change the same two records but different fields. If an update read the record,
  // changed it and wrote it back without excluding the other writer, it would restore an old value
  // of the other's field.
  auto writer = [&](int which) {
    for (int i = 0; i < rounds; ++i) {
      const std::string value = std::to_string(which) + "-" + std::to_string(i);
      if (which == 0) {
        EXPECT_FALSE(storage.UpdateMember(m1, [&](Member& m) { m.FirstName = value; }, coder));
        EXPECT_FALSE(storage.UpdateDevice(d1, [&](Device& d) { d.Label = value; }, coder));
      } else {
        EXPECT_FALSE(storage.UpdateMember(m1, [&](Member& m) { m.LastName = value; }, coder));
        EXPECT_FALSE(storage.UpdateDevice(d1, [&](Device& d) { d.Hardware = value; }, coder));
      }
    }
  };
  std::thread first(writer, 0), second(writer, 1);
  first.join();
  second.join();
  // With 40 rounds this is "-39", so the final values are "0-39" and "1-39". Each writer's last
  // update must be visible, whatever the interleaving was.
  const std::string last = "-" + std::to_string(rounds - 1);
  // The same checks on the record in memory and on the one on disk, which must not drift apart.
  for (const Member& m : {storage.GetMember(m1).first, Read<Member>(accounts + "/0.shop/members/0.m1.json")}) {
    EXPECT_EQ(m.FirstName, "0" + last);
    EXPECT_EQ(m.LastName, "1" + last);
    EXPECT_EQ(m.Email.String(), "ann@shop.example");
  }
  for (const Device& d : {storage.GetDevice(d1).first, Read<Device>(accounts + "/0.shop/devices/0.d1.json")}) {
    EXPECT_EQ(d.Label, "0" + last);
    EXPECT_EQ(d.Hardware, "1" + last);
  }
  // A change never moves the record: its ids are kept.
  EXPECT_FALSE(storage.UpdateMember(m1, [](Member& m) { m.Mid = "0.elsewhere"; }, coder));
  EXPECT_EQ(storage.GetMember(m1).first.FirstName, "0" + last);
  // The update above succeeded although it set another Mid: the new id was dropped, so no record
  // appears under it.
  EXPECT_TRUE(storage.GetMember({"0.shop.g1", "0.elsewhere"}).second);
}

// Lets held writes through when a test leaves early, so that its threads end.
struct ReleaseHeldOnExit {
  zelvoh::testing::HeldFileSystem& held;
  // The futures come from std::async, whose destructors wait for their threads. If an assertion
  // left the test while a write was still held, that wait would never end; this object dies first
  // and lets the write through.
  ~ReleaseHeldOnExit() { held.Release(); }
};

// Two writers of one record go one after the other, and both changes survive.
TEST_F(AccountStorageTest, WritersOfOneRecordTakeTurns) {
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  zelvoh::testing::HeldFileSystem held("/members/0.m1.json");
  SetFS(&held);
  const GidMid m1{"0.shop.g1", "0.m1"};
  // Declared outside the inner block, so that leaving the block releases the held write before the
  // results are asked for.
  std::future<Error> first, second;
  {
    ReleaseHeldOnExit release{held};
    first = std::async(std::launch::async, [&] {
      return storage.UpdateMember(m1, [](Member& m) { m.FirstName = "first"; }, coder);
    });
    // Only once the first writer is stopped in the middle of its write does the second one start.
    // Otherwise they might simply run one after the other and prove nothing.
    ASSERT_TRUE(held.WaitHeld(1));
    second = std::async(std::launch::async, [&] {
      return storage.UpdateMember(m1, [](Member& m) { m.LastName = "second"; }, coder);
    });
  }
  // Waits for the writer to end. Both futures are read before SetFS(nullptr), since the threads
  // use the held file system until then.
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  SetFS(nullptr);
  for (const Member& m : {storage.GetMember(m1).first, Read<Member>(accounts + "/0.shop/members/0.m1.json")}) {
    EXPECT_EQ(m.FirstName, "first");
    EXPECT_EQ(m.LastName, "second");
  }
}

// A write caught in the middle when its account is purged and its folder removed (what
// the dustbin does) leaves nothing behind: the folder does not come back.
TEST_F(AccountStorageTest, AWriteMeetingAPurgedAccountLeavesNoFolderBehind) {
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  // m9 isn't in the fixture, so this write creates a new file, the case in which a late write
  // could bring a removed folder back.
  zelvoh::testing::HeldFileSystem held("/members/0.m9.json");
  SetFS(&held);
  std::future<Error> commit;
  std::future<void> purge;
  {
    ReleaseHeldOnExit release{held};
    commit = std::async(std::launch::async,
                        [&] { return storage.CommitMember(MakeMember("0.shop.g1", "0.m9", "", ""), coder); });
    ASSERT_TRUE(held.WaitHeld(1));
    // Purging forgets the account in memory but leaves its files, so removing the folder is a step
    // of its own, done right after on the same thread.
    purge = std::async(std::launch::async, [&] {
      EXPECT_FALSE(storage.purgeAccount("0.shop"));
      fs::remove_all(accounts + "/0.shop");
    });
    // The purge either waits for the write or runs first; give it the chance to run first.
    purge.wait_for(std::chrono::milliseconds(100));
  }
  purge.get();
  Error err = commit.get();
  SetFS(nullptr);
  // The commit may answer with or without an error, depending on who came first, so its answer is
  // only printed. What has to hold in both orders is that the folder is gone.
  EXPECT_FALSE(fs::exists(accounts + "/0.shop")) << "commit answered: " << (err ? err.Text() : "ok");
  EXPECT_TRUE(storage.GetAccountData("0.shop").second);
}

// Writers of one record and a purge of it take turns: the purged record stays purged.
TEST_F(AccountStorageTest, APurgeTakesItsTurnAmongTheRecordsWriters) {
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  const GidDid d1{"0.shop.g1", "0.d1"};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        Error err = storage.UpdateDevice(d1, [&](Device& d) { d.Label = std::to_string(w * 100 + i); }, coder);
        // Both outcomes are correct: an update before the purge succeeds, one after it finds no
        // device. A different error would mean that an update saw the purge halfway.
        if (err) {
          EXPECT_EQ(err.Text(), "unexisting device (GidDid: {0.shop.g1 0.d1})");
        }
      }
    });
  }
  ASSERT_FALSE(storage.purgeDevice(d1));
  for (auto& t : writers) t.join();
  // An update that had read the device before the purge and stored it afterwards would make it
  // reappear here.
  EXPECT_TRUE(storage.GetDevice(d1).second) << "an update put the purged device back";
}

TEST_F(AccountStorageTest, MembersAreFoundByTheBeginningOfTheirGroupId) {
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  auto any = [](const Member&) { return true; };
  // Builds a condition for one external id. The inner function captures id by value, because the
  // parameter is gone once the outer one has returned.
  auto externalId = [](std::string id) { return [id](const Member& m) { return m.ExternalId == id; }; };
  struct Row {
    const char* prefix;
    std::function<bool(const Member&)> wanted;
    const char* gidMid;  // "" when none is found
  };
  // A prefix may be shorter than an account id ("0.sho") or longer ("0.shop.g1"), so accounts have
  // to be considered in both directions. "0.shop.g2" finds nobody although that group lists m1 and
  // m2: the member's own Gid counts. "0.bilk" shares its first letters with 0.bill, but neither
  // begins the other.
  const std::vector<Row> rows = {
      {"0.sho", any, "0.shop.g1-0.m1"},                   // accounts whose id begins with it
      {"0.shop.g1", externalId("ext-0.m3"), "0.shop.g1-0.m3"},  // an account whose id begins it
      {"0.", externalId("ext-0.mb"), "0.bill.g1-0.mb"},
      {"0.shop.", externalId("ext-0.m2"), "0.shop.g1-0.m2"},
      {"0.shop.g2", any, ""},
      {"0.bilk", any, ""},
      {"0.shop", externalId("nobody"), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.prefix);
    auto [member, err] = storage.SearchMemberInGroupsWithPrefix(row.prefix, row.wanted);
    EXPECT_EQ(err ? "" : member.GidMid().String(), row.gidMid);
  }
}

TEST_F(AccountStorageTest, HostileIdsAreRefused) {
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  // These ids would become part of a path. "../0.shop" has to be refused for its form, before it
  // is joined to the accounts folder.
  EXPECT_TRUE(storage.GetAccountData("../0.shop").second);
  EXPECT_TRUE(storage.GetAccountData("..").second);
  EXPECT_TRUE(storage.CreateFilesTree("../../x", false));

  // From accounts/0.shop/devices the four steps up lead to the repository root, so an unchecked
  // write would create escape.json there. That is the file looked for below.
  Device d = NewDevice("0.e1", "0.shop.g1", "../../../../escape", "0.m1");
  EXPECT_NE(storage.CommitDevice(d, coder).Text().find("refused record id"), std::string::npos);
  Member m = MakeMember("0.shop.g1", "a/b", "", "");
  EXPECT_TRUE(storage.CommitMember(m, coder));
  Group g;
  g.Gid = "0.shop.g9";
  g.AccTid = "0.shop";
  g.Gid = "..";
  EXPECT_TRUE(storage.CommitGroup(g, coder));
  // The refused device hasn't entered the registry either; the fixture's two are still the only
  // ones.
  EXPECT_EQ(storage.GetAllDevices().size(), 2u);
  EXPECT_TRUE(storage.GetGidDidStrings(".*escape").empty());
  EXPECT_FALSE(fs::exists(tmp / "escape.json"));
  EXPECT_TRUE(index.added.empty());
}

// A record whose id begins with "." would be written under a hidden name that the next
// load passes over: it is refused with a clear error and nothing is written.
TEST_F(AccountStorageTest, IdsBeginningWithADotAreRefused) {
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  Group g = storage.GetGroup("0.shop.g1").first;
  // A copy of a stored group in which only the id is changed, so the dot at its beginning is the
  // one possible reason for the refusal.
  g.Gid = ".0.shop.g9";
  Error err = storage.CommitGroup(g, coder);
  EXPECT_NE(err.Text().find("invalid id: \".0.shop.g9\" begins with \".\""), std::string::npos) << err.Text();
  Member m = MakeMember("0.shop.g1", ".m9", "", "");
  EXPECT_TRUE(storage.CommitMember(m, coder));
  EXPECT_TRUE(storage.CreateFilesTree(".hidden", false));
  EXPECT_FALSE(fs::exists(accounts + "/0.shop/groups/.0.shop.g9.json"));
  EXPECT_FALSE(fs::exists(accounts + "/0.shop/members/.m9.json"));
  EXPECT_FALSE(fs::exists(accounts + "/.hidden"));
  EXPECT_TRUE(index.added.empty());
  // Only a dot in first place is refused. Dots inside an id are normal, as they separate its
  // parts.
  EXPECT_FALSE(CheckIdName("0.shop.g1"));
  EXPECT_FALSE(CheckIdName("g.1"));
}

TEST_F(AccountStorageTest, PurgesForgetRecordsAndIndexEntries) {
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  EXPECT_FALSE(storage.purgeDevice({"0.shop.g1", "0.d1"}));
  // A purge isn't silent about a record that is already gone: repeated, it returns an error, and
  // it reports nothing to the index a second time.
  EXPECT_EQ(storage.purgeDevice({"0.shop.g1", "0.d1"}).Text(), "unexisting device");
  EXPECT_EQ(storage.GetGidDidStrings("*"), (GidDidStrings{"0.shop.g1-0.d2"}));
  EXPECT_EQ(storage.purgeDevice({"0.shop.gX", "0.d1"}).Text(), "unexisting group 0.shop.gX");
  // Committed again (twice), the purged device comes back once, after the others.
  for (int i = 0; i < 2; i++) ASSERT_FALSE(storage.CommitDevice(NewDevice("0.e1", "0.shop.g1", "0.d1", "0.m1"), coder));
  // The purged device has lost its old place before d2 and is appended. The second commit replaces
  // the entry instead of adding another one.
  EXPECT_EQ(storage.GetGidDidStrings("*"), (GidDidStrings{"0.shop.g1-0.d2", "0.shop.g1-0.d1"}));

  EXPECT_FALSE(storage.purgeMember({"0.shop.g1", "0.m1"}));
  // Purging a member also clears its contacts from the lookups; a leftover entry would lead to a
  // member that no longer exists.
  EXPECT_EQ(storage.MidFromEmailInGid(Email{"ann@shop.example"}, "0.shop.g1"), NoMid);
  EXPECT_EQ(storage.purgeMember({"0.shop.g1", "0.m1"}).Text(), "unexisting member");
  EXPECT_FALSE(storage.purgeEnsemble("0.shop.g1", "0.e1"));
  EXPECT_EQ(storage.purgeEnsemble("0.shop.g1", "0.e1").Text(), "unexisting ensemble");
  EXPECT_FALSE(storage.purgeGroup("0.shop.g2"));
  EXPECT_EQ(storage.purgeGroup("0.shop.g2").Text(), "unexisting group");
  EXPECT_FALSE(storage.purgeAccount("0.bill"));
  EXPECT_EQ(storage.purgeAccount("0.bill").Text(), "unexisting account");

  // In the order of the successful purges, one entry for each; the repeated and refused ones added
  // none. For an account only its own record is reported, not those of its groups and members.
  EXPECT_EQ(index.removed, (std::vector<std::string>{
                               "/authorities/accounts/0.shop/devices/0.d1.json",
                               "/authorities/accounts/0.shop/members/0.m1.json",
                               "/authorities/accounts/0.shop/ensembles/0.e1.json",
                               "/authorities/accounts/0.shop/groups/0.shop.g2.json",
                               "/authorities/accounts/0.bill/account.json",
                           }));
  // Files are the callers' to move.
  EXPECT_TRUE(fs::exists(accounts + "/0.shop/devices/0.d1.json"));
}

// What the start-up load refuses, no member commit stores: another member of the account,
// in any group, holding the e-mail (letters in any case) or the phone (the same digits).
TEST_F(AccountStorageTest, MemberCommitsRefuseAContactAnotherMemberOfTheAccountHolds) {
  // An account of an older repository whose two members' addresses differ only in case.
  WriteAccount("0.old", "",
               {MakeMember("0.old.g1", "0.p", "pair@old.example", ""),
                MakeMember("0.old.g1", "0.q", "PAIR@old.example", "")});
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  ASSERT_EQ(storage.AccTidS(), (AccTidS{"0.bill", "0.old", "0.shop"}));

  // Takes the stored member where there is one, so that only the contacts differ, and otherwise
  // makes a new one. The rows call it while the table is built, before the first commit, so they
  // start from the state after the load.
  auto withContacts = [&](const GidMid& ids, const std::string& email, const std::string& phone) {
    auto [m, err] = storage.GetMember(ids);
    if (err) m = MakeMember(ids.Gid, ids.Mid, "", "");
    m.Email = Email{email};
    m.Phone = Phone{phone};
    return m;
  };
  struct Row {
    const char* name;
    Member member;
    std::string refusal;  // empty: stored
  };
  // The rows run in this order on one storage, and those with an empty refusal change it.
  // "+01.23-45" is refused because its digits, 012345, are those of m1's "01 23 45". The stored
  // pair in 0.old shows the limit of the rule: a member may keep a contact it already holds, but
  // not change it to another spelling that its twin also matches.
  const std::vector<Row> rows = {
      {"a new member of another group, the address in capitals",
       withContacts({"0.shop.g2", "0.n1"}, "ANN@Shop.Example", ""),
       "The e-mail address \"ANN@Shop.Example\" already belongs to another member of the account 0.shop"},
      {"a new member, the phone written otherwise", withContacts({"0.shop.g2", "0.n2"}, "", "+01.23-45"),
       "The phone number \"+01.23-45\" already belongs to another member of the account 0.shop"},
      {"a stored member takes another's phone", withContacts({"0.shop.g1", "0.m2"}, "", "012345"),
       "The phone number \"012345\" already belongs to another member of the account 0.shop"},
      {"one of a stored pair takes its twin's case", withContacts({"0.old.g1", "0.q"}, "pair@OLD.example", ""),
       "The e-mail address \"pair@OLD.example\" already belongs to another member of the account 0.old"},
      {"a member changes the case of its own address", withContacts({"0.shop.g1", "0.m1"}, "Ann@shop.example", "012345"),
       ""},
      {"one of a stored pair keeps its address and changes the rest", withContacts({"0.old.g1", "0.p"}, "pair@old.example", "7"),
       ""},
      {"another account's address and phone", withContacts({"0.bill.g1", "0.n3"}, "m2@shop.example", "012345"), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = accounts + "/" + AccTidOf(row.member.Gid) + "/members/" + row.member.Mid + ".json";
    // Noted before the commit, since a refusal may neither create the file of a new member nor
    // remove that of a stored one.
    const bool existed = fs::exists(path);
    const Member before = storage.GetMember(row.member.GidMid()).first;
    EXPECT_EQ(storage.MemberContactClash(row.member).Text(), row.refusal);
    Error committed = storage.CommitMember(row.member, coder);
    EXPECT_EQ(committed.Text(), row.refusal);
    // The kind of the error has to survive being wrapped in another one, so callers can recognise
    // a clash without comparing texts. Wrapping an empty error must not produce one.
    EXPECT_EQ(IsMemberContactClash(ErrorWithError("wrapped ", committed)), !row.refusal.empty());
    if (!row.refusal.empty()) {
      EXPECT_EQ(fs::exists(path), existed);
      EXPECT_EQ(storage.GetMember(row.member.GidMid()).first.Email.String(), before.Email.String());
      // An update refuses the same change with the same error.
      if (existed) {
        EXPECT_EQ(storage.UpdateMember(
                             row.member.GidMid(),
                             [&](Member& m) {
                               m.Email = row.member.Email;
                               m.Phone = row.member.Phone;
                             },
                             coder)
                      .Text(),
                  row.refusal);
      }
    }
  }
  EXPECT_FALSE(IsMemberContactClash(Error("unexisting account")));
  EXPECT_FALSE(IsMemberContactClash(Error()));
  // A purged member's contacts are free again.
  ASSERT_FALSE(storage.purgeMember({"0.shop.g1", "0.m1"}));
  // The same digits and the same address in another case as the purged m1: a contact left behind
  // by the purge would refuse this commit.
  EXPECT_FALSE(storage.CommitMember(withContacts({"0.shop.g2", "0.n4"}, "ann@SHOP.example", "01 23 45"), coder));

  // Whatever was stored loads again.
  AccountsDataStorage reloaded(Options());
  ASSERT_FALSE(reloaded.LoadAllTheAccounts(false));
  EXPECT_EQ(reloaded.AccTidS(), (AccTidS{"0.bill", "0.old", "0.shop"}));
  EXPECT_EQ(reloaded.GetMember({"0.old.g1", "0.p"}).first.Phone.String(), "7");
  EXPECT_EQ(reloaded.GetMember({"0.shop.g2", "0.n4"}).first.Email.String(), "ann@SHOP.example");
}

// A group whose last member or site leaves (removed or moved) has no index entry left.
TEST_F(AccountStorageTest, GroupIndexesHoldNoEmptyEntries) {
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  // Fetches the account data anew on each call, so the checks see the indexes as they are at that
  // moment and not a copy from before the change.
  auto indexes = [&] { return storage.GetAccountData("0.shop").first; };
  ASSERT_EQ(indexes().MidsByGid.count("0.shop.g1"), 1u);
  // Moved one by one to g2, g1's members leave an empty set behind with the last one.
  for (const char* mid : {"0.m1", "0.m2"}) {
    Member moved = storage.GetMember({"0.shop.g1", mid}).first;
    // Committing a member with another Gid is how it moves: the index has to drop the id from the
    // old group as well as add it to the new one.
    moved.Gid = "0.shop.g2";
    ASSERT_FALSE(storage.CommitMember(moved, coder));
  }
  ASSERT_FALSE(storage.purgeMember({"0.shop.g1", "0.m3"}));
  // After m1 and m2 moved away, m3 was the last of g1. The key itself has to go, since an empty
  // set would still count as an entry.
  EXPECT_EQ(indexes().MidsByGid.count("0.shop.g1"), 0u);
  EXPECT_EQ(indexes().MidsByGid.at("0.shop.g2"), (std::set<Mid>{"0.m1", "0.m2"}));
  for (const char* mid : {"0.m1", "0.m2"}) ASSERT_FALSE(storage.purgeMember({"0.shop.g2", mid}));
  EXPECT_TRUE(indexes().MidsByGid.empty());

  Ensemble e = storage.GetEnsemble("0.shop.g1", "0.e1").first;
  // The same for sites: 0.e1 is the only one, so its move must remove the entry of g1 and its
  // purge the one of g2.
  e.Gid = "0.shop.g2";
  ASSERT_FALSE(storage.CommitEnsemble(e, coder));
  EXPECT_EQ(indexes().EidsByGid.count("0.shop.g1"), 0u);
  ASSERT_FALSE(storage.purgeEnsemble("0.shop.g2", "0.e1"));
  EXPECT_TRUE(indexes().EidsByGid.empty());
}

TEST_F(AccountStorageTest, FilesTreeAndWholeAccountRewrite) {
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  // An existing account is refused and, as the next line checks, its files are left alone.
  EXPECT_EQ(storage.CreateFilesTree("0.shop", false).Text(), "0.shop already exists");
  EXPECT_TRUE(fs::exists(accounts + "/0.shop/account.json"));
  ASSERT_FALSE(storage.CreateFilesTree("0.fresh", false));
  for (const char* sub : {"groups", "ensembles", "devices", "members"})
    EXPECT_TRUE(fs::is_directory(accounts + "/0.fresh/" + sub)) << sub;

  EXPECT_EQ(storage.SerializeAllAccountData("0.none", true, coder).Text(), "0.none does not exist");
  // Not a record of the account, and its content couldn't be decrypted. If the rewrite only wrote
  // over known files, it would stay and break the next load.
  std::ofstream(accounts + "/0.shop/members/stale.json") << "x";
  ASSERT_FALSE(storage.SerializeAllAccountData("0.shop", true, coder));
  EXPECT_FALSE(fs::exists(accounts + "/0.shop/members/stale.json"));
  // A fresh registry reads the rewritten folder, which shows that the rewrite lost none of the
  // three members and two devices.
  AccountsDataStorage reloaded(Options());
  auto [data, err] = reloaded.GetAccountData("0.shop");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(data.Members.size(), 3u);
  EXPECT_EQ(data.Devices.size(), 2u);
}

// The devices a member may use, as the registry lends them to pages: SearchDevices' in
// numeric id order, with their JSON forms, and a new list after every kind of change.
TEST_F(AccountStorageTest, LentDevicesFollowEveryChange) {
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  const GidMid m1{"0.shop.g1", "0.m1"};
  // Compares the lent list with a search made at the same moment and returns it, so that a caller
  // can keep it. The search doesn't promise the numeric order, so its result is sorted first.
  auto expectAsSearched = [&](const std::string& after) {
    Devices searched = storage.SearchDevices(m1);
    std::stable_sort(searched.begin(), searched.end(),
                     [](const Device& a, const Device& b) { return DidLess(a.Did, b.Did); });
    RecordList<Device> lent = storage.SharedDevicesOf(m1);
    nlohmann::ordered_json json = nlohmann::ordered_json::array();
    std::vector<std::string> lentIds, searchedIds;
    for (const auto& d : searched) {
      // Id and label together, so a list with the right devices but an outdated label is noticed
      // too.
      searchedIds.push_back(d.Did + "/" + d.Label);
      json.push_back(nlohmann::ordered_json(d));
    }
    for (const auto& d : lent) lentIds.push_back(d.Did + "/" + d.Label);
    EXPECT_EQ(lentIds, searchedIds) << after;
    EXPECT_EQ(lent.Json().dump(), json.dump()) << after;
    return lent;
  };
  RecordList<Device> first = expectAsSearched("load");
  ASSERT_EQ(first.size(), 1u);
  // "9" reads as 7 and "2E" as 12: the numeric order is not the text's.
  struct Change {
    const char* what;
    // The changes build on each other and run in this order: 0.9 has to be committed before its
    // right can be taken, and 0.2E before it is dropped from the stored account.
    std::function<Error()> make;
  } changes[] = {
      {"device updated", [&] { return storage.UpdateDevice({"0.shop.g1", "0.d1"}, [](Device& d) { d.Label = "new"; }, coder); }},
      {"device committed", [&] { return storage.CommitDevice(NewDevice("0.e1", "0.shop.g1", "0.2E", "0.m1"), coder); }},
      {"another committed", [&] { return storage.CommitDevice(NewDevice("0.e1", "0.shop.g1", "0.9", "0.m1"), coder); }},
      {"right given", [&] {
         return storage.UpdateDevice({"0.shop.g1", "0.d2"}, [](Device& d) { d.RemoteControllers.push_back("0.m1"); }, coder);
       }},
      {"right taken", [&] { return storage.UpdateDevice({"0.shop.g1", "0.9"}, [](Device& d) { d.Authorized = {}; }, coder); }},
      {"device purged", [&] { return storage.purgeDevice({"0.shop.g1", "0.d1"}); }},
      {"account stored", [&] {
         auto [data, err] = storage.GetAccountData("0.shop");
         data.Devices.erase("0.2E");
         storage.StoreAccountData(data);
         return err;
       }},
      {"account purged", [&] { return storage.purgeAccount("0.shop"); }},
  };
  for (const auto& change : changes) {
    ASSERT_FALSE(change.make()) << change.what;
    expectAsSearched(change.what);
  }
  EXPECT_TRUE(storage.SharedDevicesOf(m1).empty());
  // A list lent before the changes is left as it was.
  ASSERT_EQ(first.size(), 1u);
  // d1 has since been renamed and purged, yet the list lent after the load still shows it with its
  // empty label, in the records and in the JSON. A page can therefore go on using a list while the
  // registry changes.
  EXPECT_EQ(first[0].Label, "");
  EXPECT_EQ(first.Json()[0]["label"], "");
}

// Pages read the lent list while writers change its devices: every list read is one
// state of the registry (its JSON the same as its records), and the last write shows.
TEST_F(AccountStorageTest, LentDevicesStayWholeUnderWriters) {
  AccountsDataStorage storage(Options());
  ASSERT_FALSE(storage.LoadAllTheAccounts(false));
  const GidMid m1{"0.shop.g1", "0.m1"};
  constexpr int rounds = 30;
  std::atomic<bool> writing{true};
  // Each writer has a device of its own and counts its label up from 0 to 29, which lets readers
  // recognise an older state by a smaller number.
  auto writer = [&](const std::string& did) {
    for (int i = 0; i < rounds; ++i) {
      EXPECT_FALSE(storage.UpdateDevice({"0.shop.g1", did}, [&](Device& d) {
        d.Label = std::to_string(i);
        // At the start m1 may only use d1. This gives it d2 as well, so the length of the lent
        // list changes while the readers are at work.
        d.Authorized = {"0.m1"};
      }, coder));
    }
  };
  auto reader = [&] {
    // Local to the reader: each thread remembers the highest label it has seen for each device,
    // without sharing it.
    std::map<std::string, int> seen;
    while (writing.load()) {
      RecordList<Device> lent = storage.SharedDevicesOf(m1);
      // A reference into lent, which lives until the end of this turn. Records and JSON come from
      // the same list, so a difference between them would mean that the list mixes two states.
      const nlohmann::ordered_json& json = lent.Json();
      ASSERT_EQ(json.size(), lent.size());
      for (size_t i = 0; i < lent.size(); ++i) {
        EXPECT_EQ(json[i]["label"], lent[i].Label);
        // Until its first update a device has an empty label, which std::stoi would answer with an
        // exception.
        if (lent[i].Label.empty()) continue;
        // A device's label never goes back.
        int label = std::stoi(lent[i].Label);
        EXPECT_GE(label, seen[lent[i].Did]);
        seen[lent[i].Did] = label;
      }
    }
  };
  std::thread readers[] = {std::thread(reader), std::thread(reader)};
  std::thread writers[] = {std::thread(writer, "0.d1"), std::thread(writer, "0.d2")};
  for (auto& t : writers) t.join();
  // Only after both writers are joined: the readers keep reading during the whole time of writing
  // and are then told to stop, before they are joined themselves.
  writing = false;
  for (auto& t : readers) t.join();
  RecordList<Device> last = storage.SharedDevicesOf(m1);
  ASSERT_EQ(last.size(), 2u);
  // The list asked for after the last write has to show "29" for both devices; a list kept from
  // before that write would not.
  for (const auto& d : last) EXPECT_EQ(d.Label, std::to_string(rounds - 1)) << d.Did;
}

}  // namespace
}  // namespace zelvoh::com
