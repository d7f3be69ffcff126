#include "com/accounts/member_keys.h"

#include <fmt/format.h>

#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/ids.h"
#include "com/core/random.h"
#include "com/core/settings.h"

namespace zelvoh::com {

void Member::ResetKey() { Key = fmt::format("{:010d}", ChecksumIEEE(RandomKey(""))); }

uint32_t Member::UIDCrc32() const { return ChecksumIEEE(GidMidString()); }

std::string Member::PinCode() const {
  // The ids are public: the PIN is a digest of them keyed with the durable key set (the
  // tag of their sealing, which only that key set gives), never a bare checksum.
  if (DurableCoder.IsEmpty()) return "-";  // no four digits ever match it
  auto [sealed, err] = DurableCoder.Encrypt("duplication PIN of " + GidMidString());
  if (err || sealed.size() < 8) return "-";
  uint64_t tag = 0;
  for (size_t i = sealed.size() - 8; i < sealed.size(); ++i) tag = (tag << 8) | static_cast<unsigned char>(sealed[i]);
  return fmt::format("{:04d}", tag % 10000);
}

std::string Member::Code() const {
  if (IsInternal || Permissions.Contains("multiAccountAdmin")) return "-";
  return ExternalId;
}

bool Member::IsNoBody() const { return Mid == NoBody().Mid && Gid == NoBody().Gid; }

Error Member::ChangeExternalId(const com::ExternalId& newExternalId) {
  return ChangeExternalId(newExternalId, SharedAccountStorage());
}

Error Member::ChangeExternalId(const com::ExternalId& newExternalId, AccountsDataStorage& registry) {
  const com::ExternalId previous = ExternalId;
  ExternalId = newExternalId;
  // Only the external ids change in the stored records: edits made since this copy was
  // read stay.
  Error firstErr;
  auto [ensemble, missing] = registry.SearchEnsembleWith(previous, Gid);
  if (!missing) {
    firstErr = registry.UpdateEnsemble(
        ensemble.Gid, ensemble.Eid, [&](Ensemble& stored) { stored.ExternalId = newExternalId; }, DurableCoder);
  }
  Error memberErr =
      registry.UpdateMember(GidMid(), [&](Member& stored) { stored.ExternalId = newExternalId; }, DurableCoder);
  return firstErr ? firstErr : memberErr;
}

Result<Member> NewMember(const Gid& gid, int64_t index, const std::string& email,
                         std::string_view idPrefix, const Mid& creator, const Clock& clock) {
  Member m;
  std::string address = email;
  if (address.empty()) {
    auto [domain, err] = RequiredDeploymentSetting(settings::MailDomain);
    if (err) return {Member(), err};
    address = NewUID(idPrefix) + "@" + domain;
  }
  const com::Mid mid = NewUID(idPrefix);
  m.Email = com::Email{address};
  m.Pseudo = address.substr(0, address.find('@'));
  m.Creator = creator;
  m.CreationTime = clock.Now();
  m.ExternalId = mid;
  m.Index = index;
  m.InvoicingAccountId = AccTidOf(gid);
  m.Gid = gid;
  m.Mid = mid;
  m.Permissions = com::Permissions::Empty();
  m.Preferences = NoPreferences();
  m.ResetKey();
  return {m, Error()};
}

}  // namespace zelvoh::com
