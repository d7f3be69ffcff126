#pragma once
// What lets a member, or a player it uses, in without typing its key: activation
// strings, the time-limited key page link, and the identification bundle a local helper
// receives when it associates an installation with a member.
#include <string>
#include <vector>

#include "com/accounts/account.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/core/clock.h"
#include "com/core/coder.h"
#include "com/core/credentials.h"
#include "com/core/error.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {

// A device's activation for a member, with the member's credentials valid for validity
// and sealed with coder. Fails with the registry's error when the member is missing,
// rather than handing out credentials of nobody.
Result<Activation> NewActivationWithCoder(const Gid& gid, const Did& did, const Mid& mid, const Eid& eid,
                                          const Locale& locale, Nanoseconds validity, const Coder& coder,
                                          const Clock& clock = RealClock());

// A member with its account, groups, sites and players, exchanged as JSON between the
// central service and a local helper. Keys are the field names themselves.
struct MemberData {
  com::Member Member;
  com::Account Account;
  std::vector<com::Group> Groups;
  std::vector<com::Ensemble> Ensembles;
  std::vector<com::Device> Devices;
  com::Did CurrentDeviceId;

  // Replaces, in memory only, what the registry holds for the bundle's account; the
  // building error otherwise, with the registry unchanged.
  Error StoreAccountDataInMemory() const;
};

// One line describing the member, device and account of a "gid-did-mid" text.
std::string DescribeIdentification(const std::string& gidDidMid, bool shortForm);

ZELVOH_JSON_RECORD(MemberData)

}  // namespace zelvoh::com
