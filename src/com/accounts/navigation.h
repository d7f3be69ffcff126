#pragma once
// Shortcuts from ids, id pairs and member tokens to the records they name, and from
// accounts and groups to the records above and below them. Each reads the registry
// (the process's unless one is given) and hands out copies; a miss gives the
// placeholder of its kind (NoGroup, NoDevice, NoAccount, NoBody) or an empty list.
#include <string>

#include "com/accounts/account.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/token.h"

namespace zelvoh::com {

// The group, or NoGroup.
Group GroupOf(const Gid& gid, const AccountsDataStorage& registry = SharedAccountStorage());
// The registry holds the group, and the id is neither blank nor "NoUID".
bool GidExists(const Gid& gid, const AccountsDataStorage& registry = SharedAccountStorage());
// The device, or NoDevice with the registry's error.
Result<Device> DeviceOf(const GidDid& gidDid, const AccountsDataStorage& registry = SharedAccountStorage());
// The devices of the device's ensemble, itself included.
Result<DidS> BrothersIds(const GidDid& gidDid, const AccountsDataStorage& registry = SharedAccountStorage());
// The member, or NoBody.
Member MemberOf(const GidMid& gidMid, const AccountsDataStorage& registry = SharedAccountStorage());
Member MemberOfGidMidString(const GidMidString& gidMid,
                            const AccountsDataStorage& registry = SharedAccountStorage());
// The member's pseudo; empty for NoBody.
std::string PseudoOf(const GidMidString& gidMid, const AccountsDataStorage& registry = SharedAccountStorage());

// The member a token payload names, or NoBody.
Member MemberOf(const TokenPayload& payload, const AccountsDataStorage& registry = SharedAccountStorage());
// The member of a token: NoBody with the opening or the registry's error on a miss.
Result<Member> MemberOfToken(const Token& token, const AccountsDataStorage& registry = SharedAccountStorage());
// "gid-mid (code)- e-mail" of the token's member, or the error's text.
std::string TokenDescription(const Token& token, const AccountsDataStorage& registry = SharedAccountStorage());

// The account's groups in the registry's order; empty (and logged) when it fails.
Groups GroupsOf(const Account& account, const AccountsDataStorage& registry = SharedAccountStorage());
Devices DevicesOf(const Account& account, const AccountsDataStorage& registry = SharedAccountStorage());
Ensembles EnsemblesOf(const Account& account, const AccountsDataStorage& registry = SharedAccountStorage());

// The account of the group's Gid (not of its AccTid field), or NoAccount.
Account AccountOf(const Group& group, const AccountsDataStorage& registry = SharedAccountStorage());
// One record per entry of MembersIds, an empty record for an unknown member, in the
// members' order.
Members MembersOf(const Group& group, const AccountsDataStorage& registry = SharedAccountStorage());

}  // namespace zelvoh::com
