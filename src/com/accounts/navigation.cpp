/*
 * Resolves ids, id pairs and tokens into records through the registry passed in, and walks between
 * accounts, groups, ensembles and members. The member shortcuts build on one another: strings and
 * token payloads are turned into a GidMid and end in the same registry lookup. Functions returning
 * a Result keep the error beside the placeholder, while those returning a bare record drop it, so
 * their callers must recognise the placeholder. No state is kept here.
 */
#include "com/accounts/navigation.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "com/core/log.h"

namespace zelvoh::com {

Group GroupOf(const Gid& gid, const AccountsDataStorage& registry) {
  auto [group, err] = registry.GetGroup(gid);
  if (err) return NoGroup();
  return group;
}

bool GidExists(const Gid& gid, const AccountsDataStorage& registry) {
  // An empty id counts as blank too, since all_of is true on an empty range. Only the space
  // character is tested, so an id made of tabs goes on to the registry.
  const bool blank = std::all_of(gid.begin(), gid.end(), [](unsigned char c) { return c == ' '; });
  if (blank || gid == NoUID) return false;
  return !registry.GetGroup(gid).second;
}

Result<Device> DeviceOf(const GidDid& gidDid, const AccountsDataStorage& registry) {
  auto [device, err] = registry.GetDevice(gidDid);
  if (err) return {NoDevice(), err};
  return {device, Error()};
}

Result<DidS> BrothersIds(const GidDid& gidDid, const AccountsDataStorage& registry) {
  auto [device, err] = registry.GetDevice(gidDid);
  if (err) return {DidS(), err};
  // The ensemble is searched under the Gid stored in the device, not the one the caller gave. An
  // error at either step gives an empty list with that step's error.
  auto [ensemble, ensembleErr] = registry.GetEnsemble(device.Gid, device.Eid);
  if (ensembleErr) return {DidS(), ensembleErr};
  return {DidS(ensemble.DevicesIds.begin(), ensemble.DevicesIds.end()), Error()};
}

Member MemberOf(const GidMid& gidMid, const AccountsDataStorage& registry) {
  auto [member, err] = registry.GetMember(gidMid);
  if (err) return NoBody();
  return member;
}

Member MemberOfGidMidString(const GidMidString& gidMid, const AccountsDataStorage& registry) {
  return MemberOf(NewGidMidFromString(gidMid), registry);
}

std::string PseudoOf(const GidMidString& gidMid, const AccountsDataStorage& registry) {
  return MemberOfGidMidString(gidMid, registry).Pseudo;
}

Member MemberOf(const TokenPayload& payload, const AccountsDataStorage& registry) {
  return MemberOf(GidMid{payload.Gid, payload.Mid}, registry);
}

// Unlike MemberOf on a payload, this keeps the error, so a token that does not open can be told
// from a member the registry does not return.
Result<Member> MemberOfToken(const Token& token, const AccountsDataStorage& registry) {
  auto [payload, err] = TokenPayloadOf(token);
  if (err) return {NoBody(), err};
  auto [member, lookupErr] = registry.GetMember(GidMid{payload.Gid, payload.Mid});
  if (lookupErr) return {NoBody(), lookupErr};
  return {member, Error()};
}

std::string TokenDescription(const Token& token, const AccountsDataStorage& registry) {
  auto [member, err] = MemberOfToken(token, registry);
  if (err) return err.Text();
  return fmt::format("{} ({})- {}", member.GidMidString(), member.Code(), member.Email.String());
}

Groups GroupsOf(const Account& account, const AccountsDataStorage& registry) {
  auto [groups, err] = registry.GetGroupsInAccount(account.AccTid);
  if (err) {
    Log("Account.Groups()", err.Text());
    return {};
  }
  return groups;
}

Devices DevicesOf(const Account& account, const AccountsDataStorage& registry) {
  return registry.GetAllDevicesInAccount(account.AccTid);
}

Ensembles EnsemblesOf(const Account& account, const AccountsDataStorage& registry) {
  return registry.GetAllEnsembleInAccount(account.AccTid);
}

Account AccountOf(const Group& group, const AccountsDataStorage& registry) {
  auto [account, err] = registry.GetAccount(AccTidOf(group.Gid));
  if (err) return NoAccount();
  return account;
}

Members MembersOf(const Group& group, const AccountsDataStorage& registry) {
  Members members;
  members.reserve(group.MembersIds.size());
  for (const auto& mid : group.MembersIds) {
    auto [member, err] = registry.GetMember(GidMid{group.Gid, mid});
    // An unknown id still takes a place, so the result is as long as MembersIds. After the sort,
    // however, positions no longer match that list.
    members.push_back(err ? Member{} : member);
  }
  SortMembers(members);
  return members;
}

}  // namespace zelvoh::com
