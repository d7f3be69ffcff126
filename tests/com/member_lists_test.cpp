/*
 * Checks which lists a member may edit, whom it targets, which record files it depends on, and how
 * a validation device is made on demand. The fixture puts three lists in the process's lists store
 * and installs GroupLists as the shared dependencies manager, which tells the lists of a group.
 * Members, sites and devices come from the account registry. List results pass through Mine()
 * before their contents are compared, because other tests use the same lists store.
 */
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "com/lists/dependencies_manager.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/lists/universe.h"

namespace zelvoh::com {
namespace {

// Access is the path that decides ownership. Both the path and the name can be matched by the
// filter.
List MakeList(const Lid& lid, const std::string& access, const std::string& name) {
  List l;
  l.Lid = lid;
  l.Access = access;
  l.Name = name;
  return l;
}

// Answers from a plain map. A group outside it gives an error, and EditableLists expects that text
// in the log.
class GroupLists : public DependenciesManager {
 public:
  std::map<Gid, Lists> byGid;
  Result<Lists> ListsForGid(const Gid& gid) override {
    auto it = byGid.find(gid);
    if (it == byGid.end()) return {Lists{}, Error("unexisting group " + gid)};
    return {it->second, Error()};
  }
};

class MemberLists : public AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
    lidA = "0.la" + accTid;
    lidB = "0.lb" + accTid;
    lidC = "0.lc" + accTid;
    SharedListsStorage().StoreList(MakeList(lidA, "/@0.owner/mine.json", "Mine " + accTid));
    SharedListsStorage().StoreList(MakeList(lidB, "/shop/b.json", "Shop B " + accTid));
    SharedListsStorage().StoreList(MakeList(lidC, "/top.json", "Top " + accTid));
    manager_.byGid[gid] = Lists{MakeList(lidB, "/shop/b.json", "Shop B " + accTid)};
    // The shared pointer refers to a member of this fixture, so TearDown clears it before the
    // object is gone.
    SetSharedDependenciesManager(&manager_);
    members = {MakeMember("0.owner"), MakeMember("0.plain"), MakeMember("0.staff")};
    members[2].IsInternal = true;
    Ensemble site = MakeEnsemble("0.e1");
    site.AdminIds = {"0.owner"};
    site.DevicesIds = {"0.d1"};
    ensembles = {site};
    Group other;
    other.Gid = accTid + ".g2";
    other.AccTid = accTid;
    otherGroups = {other};
    Device d = NewDevice("0.e1", gid, "0.d1", "0.owner");
    // The period runs from 2000 to 2200, so the schedule is in force whenever the test runs.
    d.Scheduled = ScheduledGid{other.Gid, "2000-01-01 00:00:00", "2200-01-01 00:00:00"};
    devices = {d};
    Store();
  }
  void TearDown() override {
    SetSharedDependenciesManager(nullptr);
    for (const auto& lid : {lidA, lidB, lidC}) SharedListsStorage().RemoveList(lid);
    AccountsFixture::TearDown();
  }
  Member M(const Mid& mid) const { return SharedAccountStorage().GetMember({gid, mid}).first; }
  // Only this test's lists: the process's lists store is shared by every test.
  LidS Mine(const LidS& lids) const {
    // Keeps the incoming order, so the comparisons also check the order of the result.
    LidS out;
    for (const auto& lid : lids)
      if (lid == lidA || lid == lidB || lid == lidC) out.push_back(lid);
    return out;
  }
  GroupLists manager_;
  Lid lidA, lidB, lidC;
};

TEST_F(MemberLists, RecordsAroundTheMember) {
  Member owner = M("0.owner");
  EXPECT_EQ(owner.Account().AccTid, accTid);
  EXPECT_EQ(owner.Group().Gid, gid);
  auto groups = owner.Groups();
  // The member's own group comes first, followed by the one its device is scheduled for.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Gid, gid);
  EXPECT_EQ(groups[1].Gid, accTid + ".g2");
  EXPECT_EQ(owner.OneDevice().Did, "0.d1");
  EXPECT_TRUE(M("0.plain").OneDevice().IsNoDevice());
  EXPECT_EQ(owner.Ensembles().size(), 1u);

  // A group id that leads nowhere gives the placeholder records.
  Member lost = MakeMember("0.lost");
  lost.Gid = "9.none.g";
  EXPECT_EQ(lost.Group().Gid, NoGroup().Gid);
  EXPECT_EQ(lost.Account().AccTid, NoAccount().AccTid);
}

TEST_F(MemberLists, TargetAll) {
  EXPECT_EQ(M("0.plain").TargetAll(), gid);
  // An internal member is not limited to its group, and its target is empty.
  EXPECT_EQ(M("0.staff").TargetAll(), "");
  ASSERT_FALSE(SharedUniversesStorage().Commit(Universe{"U", "/u/" + accTid + ".json", {"x.y.z", gid}}));
  Member m = M("0.plain");
  m.UniverseRelativePath = "/u/" + accTid + ".json";
  EXPECT_EQ(m.TargetAll(), "x.y.z," + gid);
  // This universe lacks the group id, yet the result is the same as before: the id is added when
  // absent and not doubled when present.
  ASSERT_FALSE(SharedUniversesStorage().Commit(Universe{"U", "/u/" + accTid + ".json", {"x.y.z"}}));
  EXPECT_EQ(m.TargetAll(), "x.y.z," + gid);
}

TEST_F(MemberLists, EditableLists) {
  EXPECT_TRUE(Mine(M("0.plain").EditableLidS()).empty());
  EXPECT_EQ(Mine(M("0.owner").EditableLidS()), (LidS{lidA}));
  // Ownership needs the member's folder at the start of the path, and subfolders count too.
  EXPECT_TRUE(M("0.owner").Owns(MakeList("x", "/@0.owner/sub/x.json", "x")));
  EXPECT_FALSE(M("0.owner").Owns(MakeList("x", "/@0.owner.json", "x")));  // no folder part

  auto [staffLids, staffLists] = M("0.staff").EditableLists();
  EXPECT_EQ(Mine(staffLids), (LidS{lidA, lidB, lidC}));
  // Equal sizes of set and list show that no id comes twice, although lidB is in both the lists
  // store and the group's lists.
  EXPECT_EQ(std::set<Lid>(staffLids.begin(), staffLids.end()).size(), staffLids.size());
  EXPECT_EQ(staffLids.size(), staffLists.size());

  Member uploader = M("0.owner");
  // The right to upload adds the group's lists to the member's own: lidB joins lidA, while lidC
  // stays out.
  uploader.Permissions = {"canUpload"};
  EXPECT_EQ(Mine(uploader.EditableLidS()), (LidS{lidA, lidB}));

  // Has to exist before the call, since it collects the lines logged from here on.
  testing::LogCapture logs;
  Member elsewhere = M("0.plain");
  // The fake manager does not know g9. Its error ends up as one log line, and the result is empty.
  elsewhere.Gid = accTid + ".g9";
  elsewhere.Permissions = {"canUpload"};
  EXPECT_TRUE(Mine(elsewhere.EditableLidS()).empty());
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0], "EditableLidS Error  " + accTid + ".g9 is missing:  unexisting group " + accTid + ".g9");

  Member staff = M("0.staff");
  auto names = [&](const Lists& lists) {
    LidS lids;
    for (const auto& l : lists) lids.push_back(l.Lid);
    return Mine(lids);
  };
  // A star and an empty text both mean no filter. Otherwise the pattern may match the path, as
  // "^/shop/" does for lidB, or the name, as "^Top" does for lidC.
  EXPECT_EQ(names(staff.EditableListsFilteredBy("*")).size(), 3u);
  EXPECT_EQ(names(staff.EditableListsFilteredBy("")).size(), 3u);
  EXPECT_EQ(names(staff.EditableListsFilteredBy("^/shop/")), (LidS{lidB}));
  EXPECT_EQ(names(staff.EditableListsFilteredBy("^Top " + accTid)), (LidS{lidC}));
}

TEST_F(MemberLists, DependentFiles) {
  const std::string base = RepositoryPath + "/authorities/accounts/" + accTid;
  auto plain = M("0.plain").DependentFiles();
  EXPECT_EQ(plain, (std::vector<std::string>{base + "/account.json", base + "/groups/" + gid + ".json",
                                             base + "/members/0.plain.json"}));
  auto owner = M("0.owner").DependentFiles();
  // The three files of a plain member come first, then one for the device and one for the site.
  ASSERT_EQ(owner.size(), 5u);
  EXPECT_EQ(owner[3], base + "/devices/0.d1.json");
  EXPECT_EQ(owner[4], base + "/ensembles/0.e1.json");

  Member hostile = M("0.plain");
  // An id with path separators gets no member file, which leaves the account and group files.
  hostile.Mid = "../../../etc/x";
  EXPECT_EQ(hostile.DependentFiles().size(), 2u);
}

TEST_F(MemberLists, ValidationDevice) {
  // Only being internal sets 0.staff apart from this member, and without it no validation device
  // is made.
  EXPECT_EQ(M("0.plain").ValidationDeviceDid(), NoDid);
  EXPECT_EQ(M("0.plain").CreateAValidationDevice(), NoDid);

  Member staff = M("0.staff");
  // Taken before the first call, to compare with once the new site exists.
  const auto sitesOfTheGroup = SharedAccountStorage().GetGroup(gid).first.EnsemblesIds;
  const Did did = staff.ValidationDeviceDid();
  ASSERT_NE(did, NoDid);
  // The second call finds the device made by the first and returns its id.
  EXPECT_EQ(staff.ValidationDeviceDid(), did);
  Device device = SharedAccountStorage().GetDevice({gid, did}).first;
  EXPECT_TRUE(device.UsedToValidateContent);
  Ensemble site = SharedAccountStorage().GetEnsemble(gid, device.Eid).first;
  EXPECT_EQ(site.MainDid, did);
  EXPECT_EQ(site.DidByActor.at("a1"), did);
  EXPECT_EQ(site.Locale, "fr_FR");
  EXPECT_TRUE(site.AdminIds.Contains("0.staff"));
  // The group's sites are left as they were.
  EXPECT_EQ(SharedAccountStorage().GetGroup(gid).first.EnsemblesIds, sitesOfTheGroup);
}

TEST_F(MemberLists, ConcurrentValidationDevicesMakeOne) {
  const Member staff = M("0.staff");
  const auto sitesOfTheGroup = SharedAccountStorage().GetGroup(gid).first.EnsemblesIds;
  std::vector<Did> dids(6);
  std::vector<std::thread> threads;
  // The vector has its full size beforehand and each thread writes its own slot, so no lock is
  // needed. The index is captured by value because the loop goes on changing it.
  for (size_t i = 0; i < dids.size(); i++) threads.emplace_back([&, i] { dids[i] = staff.CreateAValidationDevice(); });
  for (auto& t : threads) t.join();
  for (const auto& did : dids) EXPECT_EQ(did, dids[0]);
  int validating = 0;
  for (const auto& d : staff.Devices()) validating += d.UsedToValidateContent ? 1 : 0;
  // Equal ids alone would not rule out spare devices, so those flagged for validation are counted
  // too.
  EXPECT_EQ(validating, 1);
  EXPECT_EQ(SharedAccountStorage().GetGroup(gid).first.EnsemblesIds, sitesOfTheGroup);
}

}  // namespace
}  // namespace zelvoh::com
