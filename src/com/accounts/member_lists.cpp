// What belongs to a member: account, groups, devices, sites, universe, the lists it may
// edit, its validation device and the record files its players depend on.
#include <mutex>

#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/accounts/member.h"
#include "com/accounts/navigation.h"
#include "com/accounts/record_files.h"
#include "com/core/coder.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/utils.h"
#include "com/lists/dependencies_manager.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/lists/universe.h"

namespace zelvoh::com {

com::Account Member::Account() const {
  // A failed lookup yields NoAccount() and drops the error; a caller that needs the reason has to
  // ask the registry itself.
  auto [account, err] = SharedAccountStorage().GetAccount(AccTidOf(Gid));
  return err ? NoAccount() : account;
}

com::Group Member::Group() const { return GroupOf(Gid); }

// The member's own group comes first, then the grid group of each device, once each. With own
// group g1 and devices whose grids are g1, g2 and g2, the result is g1, g2. GridGid is given the
// clock, so pass a fixed one for a repeatable answer.
std::vector<com::Group> Member::Groups(const Clock& clock) const {
  std::vector<com::Group> groups{Group()};
  GidS seen{Gid};
  for (const auto& device : Devices()) {
    const com::Gid gid = device.GridGid(clock);
    if (Contains(seen, gid)) continue;
    seen.push_back(gid);
    auto [group, err] = SharedAccountStorage().GetGroup(gid);
    // A group that cannot be read still takes a place, as a default Group, so the result has one
    // entry for each gid in seen.
    groups.push_back(err ? com::Group() : group);
  }
  return groups;
}

std::vector<com::Device> Member::Devices() const { return SharedAccountStorage().SearchDevices(GidMid()); }

com::Device Member::OneDevice() const {
  // The first device in the order the registry returns them; no preference is applied here.
  auto devices = Devices();
  return devices.empty() ? NoDevice() : devices.front();
}

std::vector<com::Ensemble> Member::Ensembles() const {
  return SharedAccountStorage().SearchEnsemblesAdministratedBy(*this);
}

com::Universe Member::Universe() const { return SharedUniversesStorage().UniverseFor(UniverseRelativePath); }

// An internal member gets an empty target. Others get their universe's groups, with their own
// added last if absent: a universe of g2 and g3 and own group g1 gives g2, g3, g1.
std::string Member::TargetAll() const {
  if (IsInternal) return "";
  const auto universeGroups = Universe().Groups;
  GidS gids(universeGroups.begin(), universeGroups.end());
  if (!Contains(gids, Gid)) gids.push_back(Gid);
  return CommaSeparated(gids);
}

// Joins two sources: lists that are the member's own (every list for an internal member), then the
// lists of its groups. The add step drops a Lid already seen, so a list reachable both ways
// appears once, at its first position, and the two results stay parallel: lids[i] is the id of
// lists[i].
std::pair<LidS, com::Lists> Member::EditableLists() const {
  LidS lids;
  com::Lists lists;
  auto add = [&](const com::List& list) {
    if (Contains(lids, list.Lid)) return;
    lids.push_back(list.Lid);
    lists.push_back(list);
  };
  const std::vector<com::List> all = SharedListsStorage().AllLists(NoVariantIdStringList);
  const auto universeGroups = Universe().Groups;
  GidS gids(universeGroups.begin(), universeGroups.end());
  // The universe's groups count without further condition, but the member's own group is added
  // only with the upload right or when it may validate content.
  if ((HasPermission(rights::CanUpload) || MayValidateContent()) && !Contains(gids, Gid)) gids.push_back(Gid);
  for (const auto& list : all)
    if (IsInternal || Owns(list)) add(list);
  for (const auto& gid : gids) {
    auto [groupLists, err] = SharedDependenciesManager().ListsForGid(gid);
    if (err) {
      Log("EditableLidS Error ", gid, "is missing: ", err.Text());
      // One group that fails is logged and skipped, so the lists of the others are still returned.
      continue;
    }
    for (const auto& list : groupLists) add(list);
  }
  return {lids, lists};
}

LidS Member::EditableLidS() const { return EditableLists().first; }

com::Lists Member::EditableListsFilteredBy(const std::string& target) const {
  auto [regexps, ignored] = CommaSeparatedTargetToRegexes(target);
  com::Lists kept;
  // A match on either the access or the name is enough. The filter works on EditableLists, so a
  // target can narrow what the member may edit but not widen it.
  for (const auto& list : EditableLists().second)
    if (regexps.MatchString(list.Access) || regexps.MatchString(list.Name)) kept.push_back(list);
  kept.Sort();
  return kept;
}

// Ownership rests on the folder name alone and needs an exact match: member m7 owns the lists
// whose folder is "@m7".
bool Member::Owns(const com::List& list) const { return list.Folder() == "@" + Mid; }

namespace {

Did FirstValidationDevice(const std::vector<Device>& devices) {
  for (const auto& d : devices)
    if (d.UsedToValidateContent) return d.Did;
  return NoDid;
}

// Validation devices are made one at a time, so that two requests of one member that
// find none make one device between them.
std::mutex validationDeviceMu;

}  // namespace

com::Did Member::ValidationDeviceDid() const {
  // Quick path without the lock. For an internal member with no such device this getter goes on to
  // create one, so calling it can write to the registry.
  if (Did did = FirstValidationDevice(Devices()); !IsNoUID(did)) return did;
  if (IsInternal) return CreateAValidationDevice();
  return NoDid;
}

com::Did Member::CreateAValidationDevice() const {
  // Checked here as well because this method can be called without going through
  // ValidationDeviceDid.
  if (!IsInternal) return NoDid;
  std::lock_guard lock(validationDeviceMu);
  // Looked up again under the lock: another thread may have made the device between the caller's
  // first look and this point, and its did is then returned.
  if (Did did = FirstValidationDevice(Devices()); !IsNoUID(did)) return did;
  Log("Creating automatically a validation device for internal user", Mid);
  const std::string prefix = AccTidPrefix(AccTidOf(Gid));
  com::Ensemble ensemble = NewEnsemble(prefix, Gid);
  ensemble.ExternalId = NewUID("");
  ensemble.Virtual = false;
  ensemble.TimeOffset = Nanoseconds(0);
  ensemble.Locale = "fr_FR";
  ensemble.AdminIds.push_back(Mid);
  const com::Did did = NewUID(prefix);
  // Device and site refer to each other, so both ids are generated before either record is stored.
  com::Device device = NewDevice(ensemble.Eid, Gid, did, Mid);
  device.UsedToValidateContent = true;
  // The same did goes into the main device, the actor map and the device list; these must agree
  // for the site to be consistent.
  ensemble.MainDid = did;
  ensemble.DidByActor["a1"] = did;
  ensemble.DevicesIds.push_back(did);
  AccountsDataStorage& registry = SharedAccountStorage();
  (void)registry.CommitDevice(device, DurableCoder);
  (void)registry.CommitEnsemble(ensemble, DurableCoder);
  // The group's list of sites stays as it is: the site is found through its device.
  return did;
}

std::vector<std::string> Member::DependentFiles() const {
  std::vector<std::string> paths;
  const AccTid accTid = AccTidOf(Gid);
  // Paths for the group, the member and the sites are appended in that order, without removing
  // repeats. Those added through this helper all lie under the account of the member's own group;
  // each site reports its own files.
  auto add = [&](std::string_view sub, const std::string& id) { AppendAccountRecordFilePath(paths, accTid, sub, id); };
  add("", "");
  add("groups", Gid);
  add("members", Mid);
  for (const auto& ensemble : Ensembles()) {
    auto files = ensemble.DependentFiles();
    paths.insert(paths.end(), files.begin(), files.end());
  }
  return paths;
}

}  // namespace zelvoh::com
