#pragma once
// The stored form of one object of the service as readable text, for staff pages.
#include <string>

#include "com/accounts/member.h"
#include "com/core/error.h"

namespace zelvoh::com {

// The listing of the object of the type ("List", "Group", "Track", "Device", "Member",
// "Account", "Program", "Ensemble", "LastProof", "Transaction") named by objectUID and
// options, as JSON indented by tabs (a program as its own text). Every problem is told
// in the returned text: a requester who is not internal, a format other than "json" or
// "grid", a failed lookup (the error's JSON), an unknown type. Member keys, proof tokens
// and the member tokens of transactions are hidden from everyone but the
// super-administrator (the SUPER_ADMIN_MID setting). A device without a proof in the
// category gives "void proof". The error is set only for a kind whose data this build
// does not hold yet (none today).
std::pair<std::string, Error> CodeFor(const Member& payloadMember, const std::string& lang, const std::string& typeOfObject,
                                      const std::string& objectUID, const std::string& options);

}  // namespace zelvoh::com
