#pragma once
// The association of an installed appliance with its member: what the appliance sends
// (its configuration archive's "association.json") and what it receives.
#include <string>

#include "com/core/json_fields.h"

namespace zelvoh::authorities {

// The site's code ("hash") made with a prefix of the group id and the site's external
// id, and the appliance's actor id within its site.
struct association {
  std::string HashPrefix;
  std::string ExternalId;
  std::string Hash;
  std::string Aid;
};
ZELVOH_JSON_RECORD(association)

// The device and site found for the actor, the member, and the member's new token.
struct associated {
  std::string Did, Gid, Eid, Mid, Token;
};
ZELVOH_JSON_RECORD(associated)

}  // namespace zelvoh::authorities
