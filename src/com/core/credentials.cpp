/*
 * Builds sealed records and opens them again. A new record takes its deadline from the clock
 * passed in, is written as JSON and leaves as hexadecimal text sealed under a key set. On the way
 * back the text is decoded, opened and parsed first; the deadline, and for payloads the member,
 * can be checked only after that. Credentials may open under either of two process key sets,
 * payloads under the durable one alone, so both sets must be loaded before these calls.
 */
#include "com/core/credentials.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "com/core/encoding.h"
#include "com/core/random.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/times.h"

namespace zelvoh::com {

const Error ErrPayloadNotForMember("payload is not for this member");

namespace {

int64_t UnixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool DeadlinePassed(int64_t deadline, const Clock& clock) { return deadline < UnixNanos(clock.Now()); }

template <typename T>
std::string SealedHexOr(const T& record, const Coder& coder) {
  auto [text, err] = coder.EncryptJsonHexString(record);
  // The return type has no room for an error, so a failed sealing travels as this marker text; a
  // caller that must notice it compares with EncryptErrorText.
  return err ? EncryptErrorText : text;
}

// Each digit equally likely, from the secure source: draws of the top, uneven slice of
// the range are drawn again.
std::string RandomDigits(int count) {
  // Powers of ten up to 10^19 fit in 64 bits, so count must stay at 19 or below.
  uint64_t modulus = 1;
  for (int i = 0; i < count; ++i) modulus *= 10;
  // The largest multiple of modulus within reach: for four digits it ends in 0000, and a draw
  // ending in 0042 gives "0042", the zeros being kept by the padded format.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % modulus;
  uint64_t drawn = SecureRandUint64();
  while (drawn >= limit) drawn = SecureRandUint64();
  return fmt::format("{:0{}d}", drawn % modulus, count);
}

}  // namespace

std::string Credentials::CipheredHexString() const { return SealedHexOr(*this, DurableCoder); }

std::string Credentials::CipheredHexStringWith(const Coder& coder) const { return SealedHexOr(*this, coder); }

bool Credentials::expired(const Clock& clock) const { return DeadlinePassed(Deadline, clock); }

Credentials NewCredentials(const com::Gid& gid, const com::Mid& mid, const std::string& key, Nanoseconds duration,
                           const Clock& clock) {
  Credentials c;
  c.ActivationCode = RandomDigits(4);
  c.Deadline = SaturatedSum(UnixNanos(clock.Now()), duration.count());
  c.Gid = gid;
  c.Mid = mid;
  c.Key = key;
  return c;
}

Result<Credentials> CredentialsFrom(const std::string& s, const Clock& clock) {
  Credentials c;
  // Both attempts fill the same record. A text that does not open returns before a field is
  // written, so an expired record read by the first attempt is still in c after the second fails.
  auto attempt = [&](const Coder& coder) -> Error {
    if (Error err = coder.DecryptJsonHexString(s, c)) return err;
    if (!Params.PersistentAutoConnection && c.expired(clock)) return ErrStTooLate;
    return Error();
  };
  Error first = attempt(DurableCoder);
  // An Error tests true when it holds a failure, so this is the success path.
  if (!first) return {c, first};
  Error second = attempt(SharedDurableCoder);
  // Genuine credentials past their deadline stay "too late" even though the shared
  // key set does not open them.
  if (second && first == ErrStTooLate && second != ErrStTooLate) return {c, ErrStTooLate};
  return {c, second};
}

std::string Activation::Base64String() const {
  auto [json, err] = CompactJson(*this);
  if (err) return "Json encoding error: " + err.Text();
  return Base64Encode(json);
}

uint32_t GidMidCheckSum(const com::Gid& gid, const com::Mid& mid) { return ChecksumIEEE(gid + mid); }

std::string EphemeralPayload::String() const { return SealedHexOr(*this, DurableCoder); }

bool EphemeralPayload::expired(const Clock& clock) const { return DeadlinePassed(Deadline, clock); }

bool EphemeralPayload::IsFor(const com::Gid& gid, const com::Mid& mid) const {
  // The com:: prefix is required: inside the struct the plain name means the field, not the
  // function.
  return GidMidCheckSum == com::GidMidCheckSum(gid, mid);
}

EphemeralPayload NewEphemeralPayload(const com::Gid& gid, const com::Mid& mid, Nanoseconds duration,
                                     const std::string& payload, const Clock& clock) {
  EphemeralPayload p;
  p.GidMidCheckSum = GidMidCheckSum(gid, mid);
  p.Deadline = SaturatedSum(UnixNanos(clock.Now()), duration.count());
  p.Payload = payload;
  return p;
}

Result<EphemeralPayload> EphemeralPayloadFrom(const std::string& s, const Clock& clock) {
  EphemeralPayload p;
  if (Error err = DurableCoder.DecryptJsonHexString(s, p)) return {p, err};
  if (p.expired(clock)) return {p, ErrStTooLate};
  return {p, Error()};
}

Result<EphemeralPayload> EphemeralPayloadFor(const std::string& s, const com::Gid& gid, const com::Mid& mid,
                                             const Clock& clock) {
  auto [p, err] = EphemeralPayloadFrom(s, clock);
  if (err) return {p, err};
  // The mismatch answer carries an empty record, so another member's payload does not reach the
  // caller.
  if (!p.IsFor(gid, mid)) return {EphemeralPayload(), ErrPayloadNotForMember};
  return {p, Error()};
}

void JsonFields(JsonIo& io, Credentials& v) {
  io("g", v.Gid);
  io("m", v.Mid);
  io("k", v.Key);
  io("d", v.Deadline);
  io("a", v.ActivationCode);
}

void JsonFields(JsonIo& io, Activation& v) {
  io("gid", v.Gid);
  io("did", v.Did);
  io("mid", v.Mid);
  io.OmitEmpty("eid", v.Eid);
  io("activation", v.Sealed);
  io("locale", v.Locale);
}

void JsonFields(JsonIo& io, EphemeralPayload& v) {
  io("c", v.GidMidCheckSum);
  io("d", v.Deadline);
  io("p", v.Payload);
}

}  // namespace zelvoh::com
