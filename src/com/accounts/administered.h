#pragma once
// What a multi-account administrator or a staff member manages, account by account,
// and the dossier of one member for staff tools.
#include <map>
#include <string>
#include <vector>

#include "com/accounts/account.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/accounts/synthesis.h"
#include "com/core/json_fields.h"
#include "com/lists/track.h"

namespace zelvoh::com {

// Sorted: internal members and multi-account administrators first (key "-"), then by
// external id, byte by byte.
using AdministeredMembers = std::vector<Member>;
void SortAdministeredMembers(AdministeredMembers& members);

// One account with the members managed there.
struct Administered {
  com::Account Account;
  AdministeredMembers Members;
};
// Sorted by the account's country, then by account id.
using AdministeredList = std::vector<Administered>;
void SortAdministeredList(AdministeredList& list);

// A member's dossier; its key and the tokens of its proofs are blanked.
struct Curriculum {
  com::Member Member;
  com::Account Account;
  com::Group Group;
  com::Ensembles Ensembles;
  com::Devices Devices;
  std::map<com::Did, com::Synthesis> Syntheses;
  std::map<com::Did, com::Proofs> Proofs;
  std::map<com::UID, com::Track> Tracks;
};

ZELVOH_JSON_RECORD(Administered)
ZELVOH_JSON_RECORD(Curriculum)

}  // namespace zelvoh::com
