#pragma once
// Making members, and the random codes of the program.
#include <cstdint>
#include <string>
#include <string_view>

#include "com/accounts/member.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/random.h"  // RandomKey

namespace zelvoh::com {

// A new member of the group with a fresh id and key; nothing is stored. An empty e-mail
// is replaced by a fresh id at the service's mail domain (a deployment setting, whose
// absence is then the error).
Result<Member> NewMember(const Gid& gid, int64_t index, const std::string& email,
                         std::string_view idPrefix, const Mid& creator,
                         const Clock& clock = RealClock());

}  // namespace zelvoh::com
