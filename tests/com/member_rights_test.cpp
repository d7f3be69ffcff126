/*
 * Checks what a member may do with the records of an account: the level it gets on a device, the
 * edit rules for groups, ensembles, devices, accounts and other members, and a few smaller rules.
 * The fixture stores one small account whose members hold different roles. Tests read members back
 * as copies, alter the copies to build variants, and question the rules on them. The rules also
 * consult the shared account storage, so a test that changes a device, a group or another member
 * stores it before asking.
 */
#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "com/lists/universe.h"

namespace zelvoh::com {
namespace {

// One account: a group, one site "0.e1" administered by "0.siteAdmin" with device
// "0.d1" used by "0.user" and remote-controlled by "0.remote" and "0.siteAdmin".
class MemberRights : public AccountsFixture {
 protected:
  // The fields filled here reach the rules only through Store(), so it stays last. A test that
  // adds to them later calls Store() again.
  void SetUp() override {
    AccountsFixture::SetUp();
    accountAdmins = {"0.accAdmin"};
    group.AdminIds = {"0.groupAdmin"};
    Ensemble site = MakeEnsemble("0.e1");
    site.AdminIds = {"0.siteAdmin"};
    site.DevicesIds = {"0.d1"};
    ensembles = {site};
    Device d = NewDevice("0.e1", gid, "0.d1", "0.user");
    // "0.siteAdmin" is both ensemble administrator and remote controller. The level table expects
    // the stronger role to win, and the test that purges the ensemble expects the weaker one to
    // remain.
    d.RemoteControllers = {"0.remote", "0.siteAdmin"};
    devices = {d};
    for (const char* mid : {"0.accAdmin", "0.groupAdmin", "0.siteAdmin", "0.user", "0.remote", "0.public"})
      members.push_back(MakeMember(mid));
    Store();
  }
  // Returns a copy and drops the error half of the lookup. Changing the result alters no stored
  // member.
  Member M(const Mid& mid) const { return SharedAccountStorage().GetMember({gid, mid}).first; }
};

TEST_F(MemberRights, LevelTable) {
  struct Case {
    Mid mid;
    Did did;
    int64_t level;
  };
  const Case cases[] = {
      {"0.accAdmin", "0.d1", LevelAccountAdmin},  {"0.groupAdmin", "0.d1", LevelGroupAdmin},
      {"0.siteAdmin", "0.d1", LevelEnsembleAdmin}, {"0.user", "0.d1", LevelDidUser},
      {"0.remote", "0.d1", LevelDidRemoteController}, {"0.public", "0.d1", LevelPublic},
      {"0.user", "0.missing", ErrorLevel},           {"0.groupAdmin", "0.missing", LevelGroupAdmin},
  };
  // The two rows for "0.missing" differ because an ordinary user needs the device record to get a
  // level, while a group administrator keeps LevelGroupAdmin even without one.
  for (const auto& c : cases) EXPECT_EQ(M(c.mid).GetLevel(c.did), c.level) << c.mid << " " << c.did;

  // This member is never stored. Its level comes from the permission alone, even though its Gid
  // leads nowhere.
  Member virtualUser = MakeMember("0.virtual");
  virtualUser.Gid = "9.none.g";  // no such account
  virtualUser.Permissions = {"canUseVirtualInstances"};
  EXPECT_EQ(virtualUser.GetLevel("0.any"), LevelProgramUser);

  Member lost = M("0.groupAdmin");
  // The same unknown Gid without that permission gives ErrorLevel: the Mid of a group
  // administrator earns nothing outside its own group.
  lost.Gid = "9.none.g";
  EXPECT_EQ(lost.GetLevel("0.d1"), ErrorLevel);
}

TEST_F(MemberRights, RecordsOfOtherGroupsAndAccountsNameNoneOfTheMember) {
  // A device of another group of the account lists the member: it is not the member's.
  Group second;
  // The Gid begins with the id of the same account, so only the group differs from the member's
  // own.
  second.Gid = accTid + ".g2";
  second.AccTid = accTid;
  otherGroups = {second};
  Device elsewhere = NewDevice("0.e2", second.Gid, "0.d2", "0.user");
  elsewhere.RemoteControllers = {"0.remote"};
  devices.push_back(elsewhere);
  Store();
  // Both members are named in the device record, yet the answer equals the one for a device that
  // does not exist.
  EXPECT_EQ(M("0.user").GetLevel("0.d2"), ErrorLevel);
  EXPECT_EQ(M("0.remote").GetLevel("0.d2"), ErrorLevel);
  EXPECT_EQ(M("0.groupAdmin").GetLevel("0.d2"), LevelGroupAdmin);

  // Members of another account that reuse the ids of this one's administrators and users.
  const Account account = SharedAccountStorage().GetAccount(accTid).first;
  const Ensemble site = SharedAccountStorage().GetEnsemble(gid, "0.e1").first;
  for (const char* mid : {"0.accAdmin", "0.groupAdmin", "0.siteAdmin", "0.user"}) {
    Member twin = M(mid);
    // Keeps the Mid and changes the account part of the Gid. With an accTid of "0.abc", substr(2)
    // gives "abc" and the twin's Gid becomes "0.twinabc.g1".
    twin.Gid = "0.twin" + accTid.substr(2) + ".g1";
    EXPECT_FALSE(twin.CanEditAccount(account)) << mid;
    EXPECT_FALSE(twin.CanEditGroup(group)) << mid;
    EXPECT_FALSE(twin.CanEditEnsemble(site)) << mid;
    EXPECT_FALSE(twin.CanEditDevice(devices[0])) << mid;
    // The one-element list matches the real member and not its twin, so a match on Mid has to be
    // backed by the account.
    EXPECT_TRUE(M(mid).IsNamedIn(JsonList<Mid>{mid}, accTid)) << mid;
    EXPECT_FALSE(twin.IsNamedIn(JsonList<Mid>{mid}, accTid)) << mid;
  }
}

TEST_F(MemberRights, EnsembleAdminWithoutItsEnsembleFallsBackToRemoteControl) {
  // Only the ensemble record goes. The device still names "0.siteAdmin" among its remote
  // controllers, which gives the lower level expected next.
  ASSERT_FALSE(SharedAccountStorage().purgeEnsemble(gid, "0.e1"));
  EXPECT_EQ(M("0.siteAdmin").GetLevel("0.d1"), LevelDidRemoteController);
}

// The two roles do not include each other: an account administrator is not thereby a group
// administrator, nor the reverse.
TEST_F(MemberRights, AdministratorTests) {
  EXPECT_TRUE(M("0.accAdmin").IsAccountAdmin());
  EXPECT_FALSE(M("0.groupAdmin").IsAccountAdmin());
  EXPECT_TRUE(M("0.groupAdmin").IsGroupAdmin());
  EXPECT_FALSE(M("0.accAdmin").IsGroupAdmin());
  Member elsewhere = M("0.accAdmin");
  elsewhere.Gid = "9.none.g";
  EXPECT_FALSE(elsewhere.IsAccountAdmin());
  EXPECT_FALSE(elsewhere.IsGroupAdmin());
}

TEST_F(MemberRights, EditRuleTables) {
  // The universe holds just this group and is found through its path, so it has to be committed
  // before a member's UniverseRelativePath can lead to it.
  Universe universe{"U", "/u/one.json", {gid}};
  ASSERT_FALSE(SharedUniversesStorage().Commit(universe));
  Member multi = M("0.public");
  multi.Permissions = {"multiAccountAdmin"};
  multi.UniverseRelativePath = "/u/one.json";
  Member multiElsewhere = multi;
  // No universe is committed under this path here, so the permission alone must open nothing.
  multiElsewhere.UniverseRelativePath = "/u/none.json";
  Member internal = M("0.public");
  internal.IsInternal = true;

  const Device device = devices[0];
  const Ensemble site = SharedAccountStorage().GetEnsemble(gid, "0.e1").first;
  struct Case {
    const char* name;
    Member member;
    bool group, ensemble, device, account;
  };
  // Edit rights do not add up the way levels rank. The group administrator may edit the group but
  // not its site or device, and the account administrator only the account. The four flags follow
  // the order group, ensemble, device, account.
  const Case cases[] = {
      {"internal", internal, true, true, true, true},
      {"group admin", M("0.groupAdmin"), true, false, false, false},
      {"site admin", M("0.siteAdmin"), false, true, false, false},
      {"authorised user", M("0.user"), false, false, true, false},
      {"remote controller only", M("0.remote"), false, false, false, false},
      {"account admin", M("0.accAdmin"), false, false, false, true},
      {"multi admin of the universe", multi, true, true, true, false},
      {"multi admin of another universe", multiElsewhere, false, false, false, false},
  };
  Account account = SharedAccountStorage().GetAccount(accTid).first;
  for (const auto& c : cases) {
    EXPECT_EQ(c.member.CanEditGroup(group), c.group) << c.name;
    EXPECT_EQ(c.member.CanEditEnsemble(site), c.ensemble) << c.name;
    EXPECT_EQ(c.member.CanEditDevice(device), c.device) << c.name;
    EXPECT_EQ(c.member.CanEditAccount(account), c.account) << c.name;
  }
}

TEST_F(MemberRights, EditingOtherMembers) {
  Member deactivated = M("0.public");
  deactivated.Deactivated = true;
  // Editor and target are the same member, so neither the missing role nor the deactivation stands
  // in the way.
  EXPECT_TRUE(deactivated.CanEditAdministeredMember({gid, "0.public"}));

  Member internalOther = MakeMember("0.staff");
  internalOther.IsInternal = true;
  Member multiA = MakeMember("0.multiA");
  multiA.Permissions = {"multiAccountAdmin"};
  multiA.UniverseRelativePath = "/u/a.json";
  // multiB keeps the permission and the universe path of multiA, while multiC gets another path.
  // That difference decides the two rows comparing multi-account administrators.
  Member multiB = multiA;
  multiB.Mid = "0.multiB";
  multiB.Email = Email{"0.multiB@shop.example"};
  Member multiC = multiA;
  multiC.Mid = "0.multiC";
  multiC.Email = Email{"0.multiC@shop.example"};
  multiC.UniverseRelativePath = "/u/c.json";
  // The rule receives only the ids of the other member and reads its record, so all four have to
  // be stored first.
  for (const auto& m : {internalOther, multiA, multiB, multiC}) ASSERT_FALSE(SharedAccountStorage().CommitMember(m, DurableCoder));
  Member internal = M("0.public");
  internal.IsInternal = true;

  struct Case {
    const char* name;
    Member editor;
    Mid other;
    bool allowed;
  };
  // The target's standing counts as much as the editor's. An internal target refuses even an
  // account administrator, and an account administrator may edit a group administrator but not the
  // other way round.
  const Case cases[] = {
      {"internal other, ordinary editor", M("0.accAdmin"), "0.staff", false},
      {"internal other, internal editor", internal, "0.staff", true},
      {"missing other", M("0.accAdmin"), "0.ghost", false},
      {"multi admins, same universe", multiA, "0.multiB", true},
      {"multi admins, other universe", multiA, "0.multiC", false},
      {"multi admin other, group admin editor", M("0.groupAdmin"), "0.multiA", false},
      {"group admin", M("0.groupAdmin"), "0.user", true},
      {"account admin of its group, group admin editor", M("0.groupAdmin"), "0.accAdmin", false},
      {"group admin, account admin editor", M("0.accAdmin"), "0.groupAdmin", true},
      {"account admin", M("0.accAdmin"), "0.user", true},
      {"multi admin, ordinary member of any account", multiC, "0.user", true},
      {"plain member", M("0.user"), "0.remote", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.editor.CanEditAdministeredMember({gid, c.other}), c.allowed) << c.name;
}

TEST_F(MemberRights, SmallRules) {
  Member m = M("0.user");
  m.Permissions = {"canUpload", "multiAccountAdmin"};
  // Each permission is followed by a space, hence the trailing one; an empty list gives an empty
  // string.
  EXPECT_EQ(m.SpaceSeparatedPermissions(), "canUpload multiAccountAdmin ");
  EXPECT_EQ(M("0.user").SpaceSeparatedPermissions(), "");
  EXPECT_TRUE(m.HasPermission("canUpload"));
  EXPECT_FALSE(m.HasPermission("CanUpload"));

  // The shorter cookie takes more than the flag: m, which holds permissions, drops to OneDay once
  // it is set, while plain, which holds none, stays at OneYear.
  EXPECT_EQ(m.AuthCookieDuration(), OneYear);
  m.DontResetTheKeyAutomatically = true;
  EXPECT_EQ(m.AuthCookieDuration(), OneDay);
  Member plain = M("0.user");
  plain.DontResetTheKeyAutomatically = true;
  EXPECT_EQ(plain.AuthCookieDuration(), OneYear);

  Member styled = MakeMember("0.x");
  // The style is the text after the last dot, so "a.b.c" gives "c", and a Gid without dots is
  // returned whole.
  styled.Gid = "a.b.c";
  EXPECT_EQ(styled.GroupStyle(), "c");
  styled.Gid = "nodots";
  EXPECT_EQ(styled.GroupStyle(), "nodots");
  styled.IsInternal = true;
  EXPECT_EQ(styled.GroupStyle(), "");
  // Switched back off so that the empty style expected below can only come from the super
  // administrator setting.
  styled.IsInternal = false;
  ::setenv("ZELVOH_SUPER_ADMIN_MID", "0.x", 1);
  ResetDeploymentSettings();
  EXPECT_TRUE(styled.IsSuperAdmin());
  EXPECT_EQ(styled.GroupStyle(), "");
  ::unsetenv("ZELVOH_SUPER_ADMIN_MID");
  // The variable belongs to the whole process, so it is unset and the settings are reset again,
  // which also shows that the status follows the setting rather than the member.
  ResetDeploymentSettings();
  EXPECT_FALSE(styled.IsSuperAdmin());

  EXPECT_TRUE(M("0.public").MustUseAnAppliance());  // no device, no flag
  EXPECT_FALSE(M("0.user").MustUseAnAppliance());
  Member associated = M("0.user");
  // This flag prevails over having a device: the same member without it was not obliged.
  associated.CanBeAssociated = true;
  EXPECT_TRUE(associated.MustUseAnAppliance());

  EXPECT_FALSE(M("0.user").MayValidateContent());
  // The permission to validate comes from the stored device, so the same user is refused before
  // this commit and accepted after it, as is the remote controller.
  Device validating = devices[0];
  validating.UsedToValidateContent = true;
  ASSERT_FALSE(SharedAccountStorage().CommitDevice(validating, DurableCoder));
  EXPECT_TRUE(M("0.user").MayValidateContent());
  EXPECT_TRUE(M("0.remote").MayValidateContent());
}

}  // namespace
}  // namespace zelvoh::com
