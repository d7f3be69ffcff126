// A member's rights, levels, administrator tests and edit rules.
#include <algorithm>

#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/accounts/device_states.h"
#include "com/accounts/member.h"
#include "com/core/random.h"
#include "com/core/settings.h"
#include "com/lists/universe.h"

namespace zelvoh::com {

namespace {

// A null registry stands for the process's shared storage. The result is a reference, not a copy,
// so it must not outlive the registry passed in.
const AccountsDataStorage& ReaderOr(const AccountsDataStorage* registry) {
  return registry ? *registry : SharedAccountStorage();
}

const UniversesStorage& UniversesOr(const UniversesStorage* universes) {
  return universes ? *universes : SharedUniversesStorage();
}

// The record's own list names the member, or the member is internal, or it administers
// several accounts and the record's group lies in its universe.
bool MayEdit(const Member& m, const JsonList<Mid>& ownList, const Gid& gid, const UniversesStorage* universes) {
  // IsNamedIn receives the account of the record's group, so a bare Mid in the list counts only
  // for a member of that same account. The universe is looked up last, once the other tests have
  // failed.
  if (m.IsInternal || m.IsNamedIn(ownList, AccTidOf(gid))) return true;
  if (!m.HasPermission(rights::MultiAccountAdmin)) return false;
  return UniversesOr(universes).UniverseFor(m.UniverseRelativePath).Groups.Contains(gid);
}

}  // namespace

bool Member::HasPermission(const std::string& name) const { return Permissions.Contains(name); }

// The lists hold bare Mids, which say nothing of the account, so the member's own account must
// equal accTid before the list counts. An empty or NoUID account is refused first; otherwise a
// member and a record that both lack a real account could match.
bool Member::IsNamedIn(const JsonList<com::Mid>& ids, std::string_view accTid) const {
  return !accTid.empty() && !IsNoUID(accTid) && AccTidOf(Gid) == accTid && ids.Contains(Mid);
}

// Each permission is followed by a space, the last one too: "a" and "b" give "a b ", and no
// permission gives an empty text.
std::string Member::SpaceSeparatedPermissions() const {
  std::string text;
  for (const auto& p : Permissions) text += p + " ";
  return text;
}

// The first match wins, from account down to device, so the order of the tests is the ranking. An
// account administrator is answered before the group or device is looked up, even for an unknown
// did, where a plain member gets ErrorLevel.
int64_t Member::GetLevel(const com::Did& did, const AccountsDataStorage* registry) const {
  if (HasPermission(rights::CanUseVirtualInstances)) return LevelProgramUser;
  const AccountsDataStorage& reg = ReaderOr(registry);
  auto [account, accountErr] = reg.GetAccount(AccTidOf(Gid));
  if (accountErr) return ErrorLevel;
  if (account.AdminIds.Contains(Mid)) return LevelAccountAdmin;
  auto [group, groupErr] = reg.GetGroup(Gid);
  if (groupErr) return ErrorLevel;
  if (group.AdminIds.Contains(Mid)) return LevelGroupAdmin;
  auto [device, deviceErr] = reg.GetDeviceOfGroup({Gid, did});
  if (deviceErr) return ErrorLevel;
  // A failed ensemble lookup, unlike that of the account, group or device, is no error: the
  // device's own lists still decide.
  if (auto [ensemble, ensembleErr] = reg.GetEnsemble(Gid, device.Eid); !ensembleErr && ensemble.AdminIds.Contains(Mid))
    return LevelEnsembleAdmin;
  if (device.Authorized.Contains(Mid)) return LevelDidUser;
  if (device.RemoteControllers.Contains(Mid)) return LevelDidRemoteController;
  return LevelPublic;
}

bool Member::IsSuperAdmin() const {
  auto superAdmin = DeploymentSetting(settings::SuperAdminMid);
  // Without the setting nobody is the super-administrator.
  return superAdmin && !superAdmin->empty() && Mid == *superAdmin;
}

// A group that cannot be read counts as "not an administrator"; the error itself is dropped.
bool Member::IsGroupAdmin(const AccountsDataStorage* registry) const {
  auto [group, err] = ReaderOr(registry).GetGroup(Gid);
  return !err && group.AdminIds.Contains(Mid);
}

bool Member::IsAccountAdmin(const AccountsDataStorage* registry) const {
  auto [account, err] = ReaderOr(registry).GetAccount(AccTidOf(Gid));
  return !err && account.AdminIds.Contains(Mid);
}

// No universe is consulted: MultiAccountAdmin alone does not open the account record, though it
// can open groups inside it.
bool Member::CanEditAccount(const com::Account& account) const {
  return IsInternal || IsNamedIn(account.AdminIds, account.AccTid);
}

bool Member::CanEditGroup(const com::Group& group, const UniversesStorage* universes) const {
  return MayEdit(*this, group.AdminIds, group.Gid, universes);
}

bool Member::CanEditEnsemble(const com::Ensemble& ensemble, const UniversesStorage* universes) const {
  return MayEdit(*this, ensemble.AdminIds, ensemble.Gid, universes);
}

bool Member::CanEditDevice(const com::Device& device, const UniversesStorage* universes) const {
  return MayEdit(*this, device.Authorized, device.Gid, universes);
}

bool Member::CanEditAdministeredMember(const com::GidMid& other, const AccountsDataStorage* registry) const {
  if (IsInternal) return true;
  // Tested before the lookup, so a member may edit itself even when the registry does not return
  // its record.
  if (other.Mid == Mid && other.Gid == Gid) return true;
  auto [otherMember, err] = ReaderOr(registry).GetMember(other);
  if (err || otherMember.IsInternal) return false;
  const bool multi = HasPermission(rights::MultiAccountAdmin);
  // This must come before the administrator tests below: a holder of this permission is editable
  // only by another holder with the same universe path, not by the administrators of its group or
  // account.
  if (otherMember.HasPermission(rights::MultiAccountAdmin))
    return multi && otherMember.UniverseRelativePath == UniverseRelativePath;
  // A group's administrator is below its account's administrators.
  if (otherMember.Gid == Gid && IsGroupAdmin(registry) && !otherMember.IsAccountAdmin(registry)) return true;
  if (AccTidOf(otherMember.Gid) == AccTidOf(Gid) && IsAccountAdmin(registry)) return true;
  return multi;
}

bool Member::MayValidateContent(const AccountsDataStorage* registry) const {
  // The lent list: asked at every member page, it copies no device.
  auto devices = ReaderOr(registry).SharedDevicesOf(GidMid());
  // A member without devices gets false, as any_of does on an empty range.
  return std::any_of(devices.begin(), devices.end(), [](const com::Device& d) { return d.UsedToValidateContent; });
}

Nanoseconds Member::AuthCookieDuration() const {
  if (DontResetTheKeyAutomatically && HasPermission(rights::MultiAccountAdmin)) return OneDay;
  return OneYear;
}

bool Member::MustUseAnAppliance(const AccountsDataStorage* registry) const {
  if (HasBeenAssociated || CanBeAssociated) return true;
  return ShouldBeAnAppliance(ReaderOr(registry).SearchDevices(GidMid()));
}

// Keeps what follows the last dot: "a.b.c" gives "c", and a Gid without a dot is returned whole.
std::string Member::GroupStyle() const {
  if (IsInternal || IsSuperAdmin()) return "";
  auto dot = Gid.rfind('.');
  return dot == std::string::npos ? Gid : Gid.substr(dot + 1);
}

const Member& SysAdmin() {
  // Built once, at the first call: the key then stays the same for the life of the process, and a
  // later change of the setting is not seen here.
  static const Member admin = [] {
    Member m;
    m.Gid = "0.super.admin";
    m.Mid = DeploymentSettingOr(settings::SuperAdminMid, "");
    m.Key = RandomKey("0.super");
    return m;
  }();
  return admin;
}

}  // namespace zelvoh::com
