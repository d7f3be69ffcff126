/*
 * Checks the functions that lead from an id, a token or a record to the records around it, and the
 * change of an external id that reaches from a member to its site. The fixture builds a registry
 * of its own and hands it to the lookups, while the lists of a group come from a shared manager
 * slot. A lookup that finds nothing yields a placeholder record or an empty list, in some
 * functions with an error beside it. The coders and the repository path belong to the whole
 * process, so each test replaces them and puts them back.
 */
#include "com/accounts/navigation.h"

#include <gtest/gtest.h>

#include "com/accounts/account_data.h"
#include "com/accounts/member_keys.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/token.h"
#include "com/lists/dependencies_manager.h"
#include "com/lists/transactions_storage.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

// Accepts the hash notices and drops them, so the registry has a sink to call but no index is
// kept.
class NoIndex : public RecordHashSink {
 public:
  void AddFileHashFromBytes(std::string_view, const std::string&) override {}
  void RemoveFileHashAt(const std::string&) override {}
};

Member MemberNamed(const Gid& gid, const Mid& mid, int64_t index, const std::string& email) {
  Member m;
  m.Gid = gid;
  m.Mid = mid;
  m.Index = index;
  m.Email = Email{email};
  m.Pseudo = email.substr(0, email.find('@'));
  m.ExternalId = "X-" + mid;
  return m;
}

// One account "0.shop" with one group, one site of three devices and two members.
class Navigation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process-wide values are saved before any is replaced, or TearDown would restore the
    // test's own.
    savedDurable_ = DurableCoder;
    savedShared_ = SharedDurableCoder;
    savedRepository_ = RepositoryPath;
    SetRepositoryPaths(dir_.Path());
    // New random coders for each test: a token made in the test can be opened until TearDown, and
    // text sealed otherwise cannot.
    DurableCoder = NewRandomCoder().first;
    SharedDurableCoder = NewRandomCoder().first;

    Account account;
    account.AccTid = "0.shop";
    Group group;
    group.Gid = "0.shop.g1";
    group.AccTid = "0.shop";
    // The ids are deliberately out of index order, and "0.ghost" has no record behind it, which
    // the sorted member list relies on.
    group.MembersIds = {"0.m2", "0.ghost", "0.m1"};
    Ensemble site;
    site.Eid = "0.e1";
    site.Gid = group.Gid;
    site.ExternalId = "SITE-7";
    site.DevicesIds = {"0.d1", "0.d2", "0.d3"};
    std::vector<Device> devices;
    for (const auto& did : site.DevicesIds) devices.push_back(NewDevice(site.Eid, group.Gid, did, "0.m1"));
    Member m1 = MemberNamed(group.Gid, "0.m1", 2, "ann@shop.example");
    // Differs from the site's "SITE-7" only in case. The test that changes the external id expects
    // the two to be matched all the same.
    m1.ExternalId = "site-7";
    Member m2 = MemberNamed(group.Gid, "0.m2", 1, "bob@shop.example");
    m2.Permissions = Permissions{"multiAccountAdmin"};
    auto [data, err] = NewAccountDataFrom(account, {group}, {site}, {m1, m2}, devices);
    ASSERT_FALSE(err) << err.Text();
    registry_.StoreAccountData(data);
  }
  void TearDown() override {
    DurableCoder = savedDurable_;
    SharedDurableCoder = savedShared_;
    SetRepositoryPaths(savedRepository_);
  }

  // The declaration order matters: registry_ is built from the directory and the address of
  // index_, so both come before it and are destroyed after it.
  testing::TempDir dir_;
  NoIndex index_;
  AccountsDataStorage registry_{AccountsDataStorageOptions{dir_.Path(), nullptr, &index_}};
  Coder savedDurable_, savedShared_;
  std::string savedRepository_;
};

TEST_F(Navigation, FromIds) {
  EXPECT_EQ(GroupOf("0.shop.g1", registry_).Gid, "0.shop.g1");
  EXPECT_EQ(GroupOf("0.shop.nope", registry_).Gid, NoGroup().Gid);
  EXPECT_TRUE(GidExists("0.shop.g1", registry_));
  // Besides an unknown group, the placeholder id, blanks and an empty id are refused.
  for (const char* gid : {"NoUID", "   ", "", "0.shop.nope"}) EXPECT_FALSE(GidExists(gid, registry_)) << gid;

  auto [device, err] = DeviceOf({"0.shop.g1", "0.d2"}, registry_);
  EXPECT_FALSE(err);
  EXPECT_EQ(device.Did, "0.d2");
  // A miss gives both an error and the placeholder device, so a caller that ignores the error
  // still holds a recognisable record.
  auto [none, missErr] = DeviceOf({"0.shop.g1", "0.d9"}, registry_);
  EXPECT_TRUE(missErr);
  EXPECT_EQ(none.Did, NoDevice().Did);

  auto [brothers, bErr] = BrothersIds({"0.shop.g1", "0.d2"}, registry_);
  EXPECT_FALSE(bErr);
  // The device asked about is among its own brothers: the result is the full device list of its
  // site.
  EXPECT_EQ(brothers, (DidS{"0.d1", "0.d2", "0.d3"}));
  EXPECT_TRUE(BrothersIds({"0.shop.g1", "0.d9"}, registry_).second);

  EXPECT_EQ(MemberOf(GidMid{"0.shop.g1", "0.m1"}, registry_).Pseudo, "ann");
  EXPECT_TRUE(MemberOf(GidMid{"0.shop.g1", "0.m9"}, registry_).IsNoBody());
  // The text joins group id and member id with '-'; text that does not split into such a pair
  // gives nobody.
  EXPECT_EQ(MemberOfGidMidString("0.shop.g1-0.m2", registry_).Mid, "0.m2");
  EXPECT_TRUE(MemberOfGidMidString("not a pair", registry_).IsNoBody());
  EXPECT_EQ(PseudoOf("0.shop.g1-0.m1", registry_), "ann");
  EXPECT_EQ(PseudoOf("0.shop.g1-0.m9", registry_), "");
}

TEST_F(Navigation, FromTokens) {
  EXPECT_EQ(MemberOf(TokenPayload{"0.shop.g1", "0.m1", "1"}, registry_).Mid, "0.m1");
  // The same member id under another account is not accepted, so the Gid of the payload takes part
  // in the lookup.
  EXPECT_TRUE(MemberOf(TokenPayload{"0.other.g1", "0.m1", "1"}, registry_).IsNoBody());

  const Token ann = NewToken({"0.shop.g1", "0.m1"});
  auto [member, err] = MemberOfToken(ann, registry_);
  EXPECT_FALSE(err);
  EXPECT_EQ(member.Mid, "0.m1");
  EXPECT_EQ(TokenDescription(ann, registry_), "0.shop.g1-0.m1 (site-7)- ann@shop.example");
  // Bob's record carries the external id "X-0.m2", yet the description shows "-" in that place.
  EXPECT_EQ(TokenDescription(NewToken({"0.shop.g1", "0.m2"}), registry_), "0.shop.g1-0.m2 (-)- bob@shop.example");

  // This token is well formed and opens, but its member is unknown, so the failure comes from the
  // lookup and its text becomes the description.
  const Token stranger = NewToken({"0.shop.g1", "0.m9"});
  auto [nobody, lookupErr] = MemberOfToken(stranger, registry_);
  EXPECT_TRUE(nobody.IsNoBody());
  ASSERT_TRUE(lookupErr);
  EXPECT_EQ(TokenDescription(stranger, registry_), lookupErr.Text());

  // Here the failure comes earlier: the text was not sealed with the current coders and cannot be
  // opened.
  auto [sealedElsewhere, openErr] = MemberOfToken("00ff00ff00ff00ff00ff00ff00ff00ff00ff", registry_);
  EXPECT_TRUE(sealedElsewhere.IsNoBody());
  EXPECT_TRUE(openErr);
}

TEST_F(Navigation, AccountsAndGroups) {
  Account account;
  // Only the id is filled in, so the groups, devices and ensembles must come from the registry and
  // not from this object.
  account.AccTid = "0.shop";
  auto groups = GroupsOf(account, registry_);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].Gid, "0.shop.g1");
  EXPECT_EQ(DevicesOf(account, registry_).size(), 3u);
  EXPECT_EQ(EnsemblesOf(account, registry_).size(), 1u);

  Account missing;
  missing.AccTid = "0.none";
  testing::LogCapture logs;
  EXPECT_TRUE(GroupsOf(missing, registry_).empty());
  // Counted right after GroupsOf, before the two calls below could add lines of their own.
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0].rfind("Account.Groups() ", 0), 0u);
  EXPECT_TRUE(DevicesOf(missing, registry_).empty());
  EXPECT_TRUE(EnsemblesOf(missing, registry_).empty());

  // The account comes from the Gid, whatever the AccTid field says.
  Group group = GroupOf("0.shop.g1", registry_);
  group.AccTid = "0.other";
  EXPECT_EQ(AccountOf(group, registry_).AccTid, "0.shop");
  group.Gid = "0.none.g1";
  EXPECT_EQ(AccountOf(group, registry_).AccTid, NoAccount().AccTid);

  // One slot per id; the unknown member is an empty record sorted by its index 0.
  Members members = MembersOf(GroupOf("0.shop.g1", registry_), registry_);
  // The group lists m2, ghost, m1. Sorted by index they become the empty record with 0, then
  // "0.m2" with 1 and "0.m1" with 2.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].Mid, "");
  EXPECT_EQ(members[1].Mid, "0.m2");
  EXPECT_EQ(members[2].Mid, "0.m1");
}

// The lists of a group come from the dependencies manager, sorted by folder then name;
// a failing manager, or none installed, gives no lists.
TEST_F(Navigation, ListsOfAGroupComeFromTheDependenciesManager) {
  struct Manager : DependenciesManager {
    Result<Lists> ListsForGid(const Gid& gid) override {
      if (gid != "0.shop.g1") return {Lists{}, Error("unexisting group " + gid)};
      auto list = [](const std::string& folder, const std::string& name) {
        List l;
        l.Access = "/" + folder + "/" + name + ".json";
        l.Name = name;
        return l;
      };
      // Returned out of order on purpose: sorting by folder and then name puts jazz/z first,
      // followed by rock/a and rock/b, hence the names z, a, b below.
      return {Lists{list("rock", "b"), list("jazz", "z"), list("rock", "a")}, Error()};
    }
  } manager;

  Group group = GroupOf("0.shop.g1", registry_);
  EXPECT_TRUE(ListsOf(group).empty());  // the default slot: no lists
  SetSharedDependenciesManager(&manager);
  Lists lists = ListsOf(group);
  Group other = group;
  other.Gid = "0.shop.g2";
  Lists none = ListsOf(other);
  // The manager is a local object, so the slot is cleared before the test ends. Doing it ahead of
  // the ASSERT lines keeps a failed check from leaving a dangling pointer behind.
  SetSharedDependenciesManager(nullptr);

  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].Name, "z");
  EXPECT_EQ(lists[1].Name, "a");
  EXPECT_EQ(lists[2].Name, "b");
  EXPECT_TRUE(none.empty());
  // With nullptr the slot falls back to a default manager that can still be called and gives no
  // lists.
  EXPECT_TRUE(SharedDependenciesManager().ListsForGid("0.shop.g1").first.empty());
}

TEST_F(Navigation, ChangeExternalIdMovesTheSiteAlong) {
  Member m = MemberOf(GidMid{"0.shop.g1", "0.m1"}, registry_);
  ASSERT_EQ(m.ExternalId, "site-7");
  // One call changes three places: the object itself, the stored member and the site that carried
  // the old external id.
  EXPECT_FALSE(m.ChangeExternalId("SITE-8", registry_));
  EXPECT_EQ(m.ExternalId, "SITE-8");
  EXPECT_EQ(MemberOf(GidMid{"0.shop.g1", "0.m1"}, registry_).ExternalId, "SITE-8");
  EXPECT_EQ(registry_.GetEnsemble("0.shop.g1", "0.e1").first.ExternalId, "SITE-8");

  // No site carries the other member's external id: only the member changes.
  Member bob = MemberOf(GidMid{"0.shop.g1", "0.m2"}, registry_);
  EXPECT_FALSE(bob.ChangeExternalId("B2", registry_));
  EXPECT_EQ(MemberOf(GidMid{"0.shop.g1", "0.m2"}, registry_).ExternalId, "B2");
  EXPECT_EQ(registry_.GetEnsemble("0.shop.g1", "0.e1").first.ExternalId, "SITE-8");

  // A member the registry cannot commit: the error comes back.
  Member lost = MemberNamed("0.none.g1", "0.m7", 0, "x@y");
  EXPECT_TRUE(lost.ChangeExternalId("Z", registry_));
}

TEST_F(Navigation, AllTransactionsForAMember) {
  // A manual clock, advanced one second per record, gives each transaction its own time and makes
  // the order of the result certain.
  ManualClock clock(TimePoint(std::chrono::seconds(1700000000)));
  TransactionsStorage journal(clock);
  Sec ann;
  ann.Payload = TokenPayload{"0.shop.g1", "0.m1", "1"};
  Sec bob;
  bob.Payload = TokenPayload{"0.shop.g1", "0.m2", "1"};
  // Offers just the id and the type name that the transaction needs to describe its object.
  struct Thing {
    std::string id;
    std::string UIDString() const { return id; }
    std::string TypeString() const { return "Thing"; }
  };
  auto record = [&](const Sec& sec, const std::string& object) {
    clock.Advance(std::chrono::seconds(1));
    auto t = journal.BeginTransaction(TransactionsNatures.DidUpdateMember, sec);
    t.DefineObject(Thing{object});
    EXPECT_FALSE(journal.EndTransaction(t));
    return t.UID;
  };
  const UID byAnn = record(ann, "0.x");
  const UID onAnnByHerself = record(ann, "0.m1");
  const UID onAnnByBob = record(bob, "0.m1");
  // Neither written by her nor about her directly; it counts because she is the user of "0.d2".
  const UID onHerDevice = record(bob, "0.d2");
  record(bob, "0.x");  // neither by nor about her
  auto all = AllTransactionForMember("0.shop.g1", "0.m1", registry_);
  // Newest first, and the transaction in which she is both author and object appears only once.
  EXPECT_EQ(UIDSOf(all), (UIDS{onHerDevice, onAnnByBob, onAnnByHerself, byAnn}));
  // A member the registry does not hold: no devices looked at.
  auto stranger = AllTransactionForMember("0.none.g1", "0.m1", registry_);
  // Only the device entry disappears: the others are found by the member id, without a record in
  // the registry.
  EXPECT_EQ(UIDSOf(stranger), (UIDS{onAnnByBob, onAnnByHerself, byAnn}));
}

}  // namespace
}  // namespace zelvoh::com
