#pragma once
// A member: a user of a group's players with a key, rights and preferences.
#include <cstdint>
#include <string>
#include <vector>

#include "com/accounts/account.h"
#include "com/accounts/contact.h"
#include "com/accounts/preferences.h"
#include "com/core/clock.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {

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
