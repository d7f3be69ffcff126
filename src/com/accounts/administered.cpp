/*
 * Gathers from the shared registry what a member administers, and the dossier of one member.
 * AdministeredList walks accounts, then groups, then members, narrowing by the member's universe
 * and the target patterns, and sorts at the end. Curriculum starts from devices and attaches their
 * syntheses, tracks and proofs. Each registry call stands alone, so records may change between two
 * of them.
 */
#include "com/accounts/administered.h"

#include <algorithm>

#include "com/accounts/account_storage.h"
#include "com/accounts/navigation.h"
#include "com/core/settings.h"
#include "com/core/utils.h"
#include "com/lists/tracks_storage.h"
#include "com/lists/universe.h"

namespace zelvoh::com {

void JsonFields(JsonIo& io, Administered& v) {
  io("Account", v.Account);
  io("Members", v.Members);
}

void JsonFields(JsonIo& io, Curriculum& v) {
  io("Member", v.Member);
  io("Account", v.Account);
  io("Group", v.Group);
  io("Ensembles", v.Ensembles);
  io("Devices", v.Devices);
  io("Syntheses", v.Syntheses);
  io("Proofs", v.Proofs);
  io("Tracks", v.Tracks);
}

void SortAdministeredMembers(AdministeredMembers& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.Code() < b.Code(); });
}

void SortAdministeredList(AdministeredList& list) {
  std::stable_sort(list.begin(), list.end(), [](const Administered& a, const Administered& b) {
    if (a.Account.Country != b.Account.Country) return a.Account.Country < b.Account.Country;
    return a.Account.AccTid < b.Account.AccTid;
  });
}

Result<com::AdministeredList> Member::AdministeredList(const std::string& target) const {
  com::AdministeredList list;
  // A bad part only shortens the list of patterns.
  const Regexps patterns = CommaSeparatedTargetToRegexes(target).first;
  // Having no right to administer gives an empty list, not an error.
  if (!HasPermission(rights::MultiAccountAdmin) && !IsInternal) return {list, Error()};
  const com::Universe universe = Universe();
  const AccTidS universeAccounts = universe.AccTidS();
  AccountsDataStorage& registry = SharedAccountStorage();
  for (const auto& accTid : registry.AccTidS()) {
    if (!IsInternal && !Contains(universeAccounts, accTid)) continue;
    auto [account, err] = registry.GetAccount(accTid);
    // A failed look-up ends the walk: the caller gets the error with the accounts finished so far,
    // not yet sorted.
    if (err) return {list, err};
    Administered entry{account, {}};
    size_t counted = 0;
    for (const auto& gid : account.GroupsIds) {
      if (!patterns.MatchString(gid)) continue;
      if (!IsInternal && !universe.Groups.Contains(gid)) continue;
      auto [group, gerr] = registry.GetGroup(gid);
      if (gerr) return {list, gerr};
      for (const auto& mid : group.MembersIds) {
        auto [member, merr] = registry.GetMember({gid, mid});
        if (merr) return {list, merr};
        if (!member.Secondary) entry.Members.push_back(member);
      }
      // Secondary members count here though they are not listed: an account whose matching groups
      // hold just two secondary members has counted 2 and appears with no Members, while one whose
      // matching groups hold no member id is left out.
      counted += group.MembersIds.size();
    }
    SortAdministeredMembers(entry.Members);
    if (counted > 0) list.push_back(std::move(entry));
  }
  SortAdministeredList(list);
  return {list, Error()};
}

com::Curriculum Member::Curriculum(const std::string& nature) const {
  const bool extended = nature == "extended";
  const Nanoseconds depth = extended ? OneYear : OneWeek;
  const int64_t historySize = extended ? 500 : 200;
  AccountsDataStorage& registry = SharedAccountStorage();

  com::Curriculum c;
  for (const auto& device : registry.SearchDevices(GidMid())) c.Devices.push_back(device.WithoutSecrets());
  for (const auto& d : c.Devices) {
    com::Synthesis synthesis = SharedFactsStorage().SynthesisFor(d.Gid, d.Did, depth, historySize, false);
    // Several devices may have read the same uid; its track is fetched for the first one only.
    for (const auto& [uid, seconds] : synthesis.LastReadings)
      if (!c.Tracks.count(uid)) c.Tracks[uid] = SharedTracksStorage().TrackWith(uid);
    // Moved only now, since the loop above reads LastReadings from it.
    c.Syntheses[d.Did] = std::move(synthesis);
    for (auto& [category, proof] : d.LastProofInEachCategory()) {
      proof.Token.clear();
      c.Proofs[d.Did].push_back(std::move(proof));
    }
  }
  c.Account = Account();
  c.Group = GroupOf(Gid, registry);
  c.Ensembles = registry.SearchEnsemblesAdministratedBy(*this);
  c.Member = *this;
  // Clears the key of the copy; this member is const and keeps its own.
  c.Member.Key.clear();
  return c;
}

}  // namespace zelvoh::com
