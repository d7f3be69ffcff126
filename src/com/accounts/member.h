#pragma once
// A member: a user of a group's players with a key, rights and preferences.
#include <cstdint>
#include <string>
#include <vector>

#include "com/accounts/account.h"
#include "com/accounts/contact.h"
#include "com/accounts/preferences.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {

class AccountsDataStorage;

struct Member : Contactable {
  std::string Pseudo;
  com::Mid Creator;  // left out when empty
  TimePoint CreationTime = ZeroTime;
  com::ExternalId ExternalId;
  std::string UniverseRelativePath;
  int64_t Index = 0;
  com::AccTid InvoicingAccountId;  // left out when empty
  com::Gid Gid;
  com::Mid Mid;
  std::string Key;
  com::Permissions Permissions;  // written "Permissions"
  bool Deactivated = false;
  bool HasBeenIdentified = false;
  bool IsInternal = false;
  bool DontResetTheKeyAutomatically = false;
  bool AllowAutoReplication = false;
  bool HasBeenAutoReplicated = false;
  bool CanBeAssociated = false;
  bool HasBeenAssociated = false;
  bool Secondary = false;
  com::Preferences Preferences;

  // Keys, checksums and codes (member_keys.cpp).
  // Draws a new key: ten decimal digits.
  void ResetKey();
  // CRC-32 of Gid, "-" and Mid.
  uint32_t UIDCrc32() const;
  // The first four digits of UIDCrc32 (zero-padded to four when it is below 1000).
  std::string PinCode() const;
  com::GidMid GidMid() const { return {Gid, Mid}; }
  com::GidMidString GidMidString() const { return Gid + "-" + Mid; }
  // What the journal records of a member: its id and "Member".
  std::string UIDString() const { return Mid; }
  std::string TypeString() const { return "Member"; }
  // "-" for a multi-account administrator or an internal member, else ExternalId.
  std::string Code() const;
  // Ids equal to the placeholder's; nothing else is compared.
  bool IsNoBody() const;
  // Sets ExternalId; the ensemble of the group that carried the old external id (compared
  // without regard to case) takes the new one too. Both are committed with the durable
  // key set; the first commit error is returned.
  Error ChangeExternalId(const com::ExternalId& newExternalId);
  Error ChangeExternalId(const com::ExternalId& newExternalId, AccountsDataStorage& registry);

  // InvoicingAccountId when it has at least two characters, else the account of Gid.
  com::AccTid GetInvoicingAccountId() const;
  // The billed account is not the member's own.
  bool HasAnInvoicingAccountId() const;
};

// The placeholder member "nobody ghost": ids "NoUID", Index -1, no right, no key.
const Member& NoBody();

// Ascending by Index.
using Members = std::vector<Member>;
bool MembersLess(const Member& a, const Member& b);
void SortMembers(Members& members);

ZELVOH_JSON_RECORD(Member)

}  // namespace zelvoh::com
