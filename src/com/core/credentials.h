#pragma once
// Sealed texts that hand a member's sign-in rights to a device or a browser without a
// password prompt:
// - Credentials: group, member, key, deadline and a four-digit activation code, sealed
//   as hexadecimal text (auto-connection links, sign-in from ciphered credentials);
// - Activation: a device's activation record carrying sealed credentials, written as
//   base64 of its JSON (pages, configuration files, device packages);
// - EphemeralPayload: any text bound to a member and a deadline, sealed as hexadecimal
//   text (the link to a member's key page carries the key this way).
// A record is expired when its deadline is before now; a deadline equal to now is not.
#include <cstdint>
#include <string>

#include "com/core/clock.h"
#include "com/core/coder.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/locale.h"

namespace zelvoh::com {

// Returned for expired records (sealed texts, short links); callers compare with it.
inline const Error ErrStTooLate{"too late"};
// Refusal of a payload presented for another member than the one it was made for.
extern const Error ErrPayloadNotForMember;

inline const std::string EncryptErrorText = "ENCRYPT_ERROR";

struct Credentials {
  com::Gid Gid;
  com::Mid Mid;
  std::string Key;
  int64_t Deadline = 0;  // nanoseconds since the Unix epoch
  std::string ActivationCode;

  // Sealed with the durable key set; "ENCRYPT_ERROR" when sealing fails.
  std::string CipheredHexString() const;
  std::string CipheredHexStringWith(const Coder& coder) const;
  bool expired(const Clock& clock = RealClock()) const;
};

// Valid for duration from now, with a fresh four-digit activation code.
Credentials NewCredentials(const com::Gid& gid, const com::Mid& mid, const std::string& key, Nanoseconds duration,
                           const Clock& clock = RealClock());
// Opens with the durable key set, then (on any failure) with the shared one. Expiry
// counts only when auto-connection links are not persistent.
Result<Credentials> CredentialsFrom(const std::string& s, const Clock& clock = RealClock());

struct Activation {
  com::Gid Gid;
  com::Did Did;
  com::Mid Mid;
  com::Eid Eid;             // left out when empty
  std::string Sealed;       // written "activation": the sealed credentials
  com::Locale Locale;

  // Standard base64 of the JSON.
  std::string Base64String() const;
};

struct EphemeralPayload {
  uint32_t GidMidCheckSum = 0;  // CRC-32 of gid followed by mid
  int64_t Deadline = 0;
  std::string Payload;

  // Sealed with the durable key set; "ENCRYPT_ERROR" when sealing fails.
  std::string String() const;
  bool expired(const Clock& clock = RealClock()) const;
  // The payload was made for this member.
  bool IsFor(const com::Gid& gid, const com::Mid& mid) const;
};

uint32_t GidMidCheckSum(const com::Gid& gid, const com::Mid& mid);

EphemeralPayload NewEphemeralPayload(const com::Gid& gid, const com::Mid& mid, Nanoseconds duration,
                                     const std::string& payload, const Clock& clock = RealClock());
// Opens with the durable key set; ErrStTooLate past the deadline. The member binding is
// not checked: see EphemeralPayloadFor.
Result<EphemeralPayload> EphemeralPayloadFrom(const std::string& s, const Clock& clock = RealClock());
// EphemeralPayloadFrom, refused with ErrPayloadNotForMember unless the payload was made
// for gid and mid (those of the route that presents it).
Result<EphemeralPayload> EphemeralPayloadFor(const std::string& s, const com::Gid& gid, const com::Mid& mid,
                                             const Clock& clock = RealClock());

ZELVOH_JSON_RECORD(Credentials)
ZELVOH_JSON_RECORD(Activation)
ZELVOH_JSON_RECORD(EphemeralPayload)

}  // namespace zelvoh::com
