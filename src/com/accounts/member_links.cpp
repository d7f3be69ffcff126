/*
 * Makes the strings that let a member in, and gathers or describes the records around it. Both
 * activation methods choose a device and its site, then go through NewActivationWithCoder, which
 * reads the member from the shared registry and seals its credentials. The key page link is built
 * from the member object alone. MemberData travels the other way round: one method fills it from
 * the registry, another loads it into the registry's memory.
 */
#include "com/accounts/member_links.h"

#include <fmt/format.h>

#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/core/locale.h"
#include "com/core/settings.h"
#include "com/core/times.h"

namespace zelvoh::com {

namespace {

// The translation's first "%s" filled with the value (the translated texts are
// printf-style).
std::string FillFirstPlaceholder(std::string text, const std::string& value) {
  // One replacement only: "Invalid key for %s" with "g1-m1" gives "Invalid key for g1-m1". A text
  // without the placeholder comes back unchanged, and a "%s" inside the value is not filled again.
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

}  // namespace

Result<Activation> NewActivationWithCoder(const Gid& gid, const Did& did, const Mid& mid, const Eid& eid,
                                          const Locale& locale, Nanoseconds validity, const Coder& coder,
                                          const Clock& clock) {
  auto [member, err] = SharedAccountStorage().GetMember({gid, mid});
  if (err) return {Activation(), err};
  Activation a;
  a.Gid = gid;
  a.Did = did;
  a.Mid = mid;
  a.Eid = eid;
  // The key comes from the record just read, not from a caller's copy that may hold an older one.
  // The device and site ids are taken as given, with no lookup here.
  a.Sealed = NewCredentials(member.Gid, member.Mid, member.Key, validity, clock).CipheredHexStringWith(coder);
  a.Locale = locale;
  return {a, Error()};
}

std::string Member::DefaultActivation(const com::Locale& locale, int64_t validityInSec) const {
  com::Did did = NoDid;
  com::Eid eid = NoEid;
  // There is no break, so the last site that qualifies supplies both ids, which keeps them a pair
  // from the same site.
  for (const auto& ensemble : SharedAccountStorage().SearchEnsemblesAdministratedBy(*this)) {
    if (ensemble.UsedToValidateContent()) continue;
    eid = ensemble.Eid;
    did = ensemble.MainDid;
  }
  // Reached with no qualifying site, and also when the chosen site has no main device. The
  // localized message then takes the place of the activation.
  if (IsNoUID(did) || IsNoUID(eid)) return FillFirstPlaceholder(Localize("Invalid key for %s", locale), Gid + "-" + Mid);
  auto [activation, err] =
      NewActivationWithCoder(Gid, did, Mid, eid, locale, SaturatedSeconds(validityInSec), DurableCoder);
  return err ? err.Text() : activation.Base64String();
}

std::string Member::ActivationFor(const com::GidDid& gidDid, const com::Locale& locale, int64_t validityInSec) const {
  auto [device, err] = SharedAccountStorage().GetDevice(gidDid);
  if (err) return err.Text();
  // Group and site are read from the device's record, so the caller needs to know only its gid and
  // did.
  auto [activation, activationErr] = NewActivationWithCoder(device.Gid, device.Did, Mid, device.Eid, locale,
                                                            SaturatedSeconds(validityInSec), DurableCoder);
  return activationErr ? activationErr.Text() : activation.Base64String();
}

// Gid, Mid and Key are this object's own, with no registry read: a copy taken before a key reset
// yields a payload made from the old key. A slash is added after fullHost, so pass it without one
// at the end.
std::string Member::EphemeralKeyPageLink(const std::string& fullHost, Nanoseconds duration, const Clock& clock) const {
  const std::string sealed = NewEphemeralPayload(Gid, Mid, duration, Key, clock).String();
  return fmt::format("{}/e/k/{}-{}/{}", fullHost, Gid, Mid, sealed);
}

std::string Member::PageLink() const { return SharedMainHost + "/e/u/edit/" + Group().Gid + "-" + Mid; }

com::MemberData Member::MemberData(const com::Did& deviceDid) const {
  com::MemberData data;
  data.Member = *this;
  data.Account = Account();
  data.Groups = Groups();
  data.Ensembles = Ensembles();
  // Devices enter the bundle only through WithoutSecrets; keep that step for any device added
  // here.
  for (const auto& device : Devices()) data.Devices.push_back(device.WithoutSecrets());
  data.CurrentDeviceId = deviceDid;
  return data;
}

Error MemberData::StoreAccountDataInMemory() const {
  // The member list holds just the bundle's member, so the account data built here knows no other
  // member of the account.
  auto [data, err] = NewAccountDataFrom(Account, Groups, Ensembles, {Member}, Devices);
  if (err) return err;
  SharedAccountStorage().StoreAccountData(data);
  return Error();
}

// A record that is not found leaves its part out instead of failing, and the ids at the end still
// identify the text. In short form, a found member, a device labelled Hall and an account named
// Acme give the e-mail, then "Hall Acme (gidDidMid: g1-d1-m1)".
std::string DescribeIdentification(const std::string& gidDidMid, bool shortForm) {
  const GidDidMid ids = NewGidDidMidFromString(gidDidMid);
  const AccountsDataStorage& registry = SharedAccountStorage();
  std::string line;
  if (auto [member, err] = registry.GetMember(ids.GidMid()); !err) {
    line = shortForm ? member.Email.String()
                     : fmt::format("{}, {} {} ", member.Email.String(), member.FirstName, member.LastName);
  }
  if (auto [device, err] = registry.GetDevice(ids.GidDid()); !err) line += " " + device.Label;
  auto [account, accountErr] = registry.GetAccount(AccTidOf(ids.Gid));
  // g++ 12 warns -Wrestrict on the plain form here (a known false positive).
  line.append(" ").append(accountErr ? std::string() : account.Name);
  line += fmt::format(" (gidDidMid: {}-{}-{})", ids.Gid, ids.Did, ids.Mid);
  return line;
}

void JsonFields(JsonIo& io, MemberData& v) {
  // These key strings are the exchange format: renaming one here means renaming it for whoever
  // reads or writes the JSON at the other end.
  io("Member", v.Member);
  io("Account", v.Account);
  io("Groups", v.Groups);
  io("Ensembles", v.Ensembles);
  io("Devices", v.Devices);
  io("CurrentDeviceId", v.CurrentDeviceId);
}

}  // namespace zelvoh::com
