// A new member made from a model: same group, rights and flags, and fresh copies of the
// sites it administers with their devices; one journal transaction for the whole.
#include <string>
#include <vector>

#include "com/accounts/account_storage.h"
#include "com/accounts/member.h"
#include "com/accounts/member_keys.h"
#include "com/accounts/navigation.h"
#include "com/accounts/record_files.h"
#include "com/core/coder.h"
#include "com/core/ids.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/core/utils.h"
#include "com/lists/transactions_storage.h"

namespace zelvoh::com {

namespace {

std::string FirstPart(std::string_view id) { return SplitString(id, ".").front(); }

}  // namespace

Device Device::clone(const com::Eid& eid, const Member& member) const {
  Device copy = NewDevice(eid, member.Gid, NewUID(FirstPart(AccTidOf(member.Gid))), member.Mid);
  static_cast<Billable&>(copy) = static_cast<const Billable&>(*this);
  copy.StocksHost = StocksHost;
  copy.MainHost = MainHost;
  copy.UsedToValidateContent = UsedToValidateContent;
  copy.Scheduled = Scheduled;
  copy.CurrentProof = VoidProof();
  return copy;
}

Result<com::Ensemble> Ensemble::clone(const Member& member, const com::ExternalId& externalId,
                                      bool administered) const {
  AccountsDataStorage& registry = SharedAccountStorage();
  com::Ensemble copy = NewEnsemble(FirstPart(AccTidOf(member.Gid)), member.Gid);
  copy.ExternalId = externalId;
  copy.Virtual = Virtual;
  copy.TimeOffset = TimeOffset;
  copy.ApplianceTimezone = ApplianceTimezone;
  copy.Locale = Locale;
  if (administered) copy.AdminIds = JsonList<com::Mid>{member.Mid};
  for (const auto& device : Devices(&registry)) {
    Device deviceCopy = device.clone(copy.Eid, member);
    if (device.Did == MainDid) copy.MainDid = deviceCopy.Did;
    for (const auto& [actor, did] : DidByActor)
      if (did == device.Did) copy.DidByActor[actor] = deviceCopy.Did;
    copy.DevicesIds.push_back(deviceCopy.Did);
    registry.CommitDevice(deviceCopy, DurableCoder);
  }
  if (copy.MainDid.empty()) copy.MainDid = NoDid;
  Error err = registry.CommitEnsemble(copy, DurableCoder);
  return {copy, err};
}

Result<Member> Member::Clone(const Sec& sec) const {
  AccountsDataStorage& registry = SharedAccountStorage();
  TransactionScope transaction(SharedTransactionStorage(), TransactionsNatures.DidCloneMember, sec);
  const Member requester = MemberOf(sec.Payload, registry);
  const com::Account account = Account();
  const com::Group group = GroupOf(Gid, registry);
  const com::Ensembles administered = registry.SearchEnsemblesAdministratedBy(*this);
  const int64_t index = static_cast<int64_t>(group.MembersIds.size());
  const std::string prefix = sec.ReqAccPrefix();

  // The e-mail's domain is the model's; a model address without one takes the
  // service's mail domain, as generated addresses do.
  const std::string email = Email.String();
  const size_t at = email.find('@');
  std::string domain;
  if (at != std::string::npos) {
    domain = email.substr(at + 1);
    domain = domain.substr(0, domain.find('@'));
  }
  auto [m, err] = domain.empty() ? NewMember(group.Gid, index, "", prefix, requester.Mid)
                                 : NewMember(group.Gid, index, NewUID(prefix) + "@" + domain, prefix, requester.Mid);
  if (err) {
    transaction->AddDetail("cloning.error", err.Text());
    return {Member(), ErrorWithError("the member could not be cloned ", err)};
  }
  if (domain.empty()) {
    const std::string generated = m.Email.String();
    domain = generated.substr(generated.find('@') + 1);
  }
  transaction->DefineObject(m);
  transaction->AddIdDetail("cloning.member", Mid);
  m.Email = com::Email{m.Mid + "@" + domain};
  m.Permissions = Permissions;
  m.UniverseRelativePath = UniverseRelativePath;
  m.DontResetTheKeyAutomatically = DontResetTheKeyAutomatically;
  m.CanBeAssociated = CanBeAssociated;
  m.ExternalId = ExternalId + "_" + std::to_string(index);
  const auto superAdmin = DeploymentSetting(settings::SuperAdminMid);
  const bool mayCreateInternals = requester.Permissions.Contains(rights::CanCreateInternals) ||
                                  (superAdmin && !superAdmin->empty() && requester.Mid == *superAdmin);
  m.IsInternal = mayCreateInternals ? IsInternal : false;
  m.AllowAutoReplication = false;
  m.HasBeenAutoReplicated = AllowAutoReplication;

  // What was written is undone when the member itself cannot be stored: no list names
  // a member that does not exist, and no copied site or device is left without it. The
  // account and group are changed on their stored records, so that what others changed
  // meanwhile stays, and the undo takes back only this member.
  auto addClone = [&mid = m.Mid](JsonList<com::Mid>& ids) {
    if (!ids.Contains(mid)) ids.push_back(mid);
  };
  auto dropClone = [&mid = m.Mid](JsonList<com::Mid>& ids) { std::erase(ids, mid); };
  bool accountChanged = false;
  if (IsAccountAdmin(&registry)) {
    accountChanged = !registry.UpdateAccount(
        account.AccTid, [&](com::Account& stored) { addClone(stored.AdminIds); }, DurableCoder);
    transaction->AddDetail(account.AccTid, "added as account admin");
  }
  const bool groupAdmin = IsGroupAdmin(&registry);
  if (groupAdmin) transaction->AddDetail(group.Gid, "added as group admin");
  const bool groupChanged = !registry.UpdateGroup(
      group.Gid,
      [&](com::Group& stored) {
        if (groupAdmin) addClone(stored.AdminIds);
        addClone(stored.MembersIds);
      },
      DurableCoder);

  com::Ensembles copies;
  for (size_t i = 0; i < administered.size(); ++i) {
    const auto& model = administered[i];
    auto [copy, cerr] = model.clone(m, m.ExternalId, model.AdminIds.Contains(Mid));
    transaction->AddDetail("created.ensemble." + std::to_string(i), JSON(copy));
    copies.push_back(copy);
  }
  transaction->AddDetail("created.member", JSON(m));
  // The record is handed back in any case; a member that could not be stored is told.
  if (Error cerr = registry.CommitMember(m, DurableCoder)) {
    for (const auto& copy : copies) {
      for (const auto& did : copy.DevicesIds) {
        registry.purgeDevice({copy.Gid, did});
        RemoveAccountRecordFile(AccTidOf(copy.Gid), "devices", did);
      }
      registry.purgeEnsemble(copy.Gid, copy.Eid);
      RemoveAccountRecordFile(AccTidOf(copy.Gid), "ensembles", copy.Eid);
    }
    if (groupChanged) {
      (void)registry.UpdateGroup(
          group.Gid,
          [&](com::Group& stored) {
            dropClone(stored.AdminIds);
            dropClone(stored.MembersIds);
          },
          DurableCoder);
    }
    if (accountChanged) {
      (void)registry.UpdateAccount(
          account.AccTid, [&](com::Account& stored) { dropClone(stored.AdminIds); }, DurableCoder);
    }
    transaction->AddDetail("cloning.error", cerr.Text());
    return {m, ErrorWithError("the clone was not stored ", cerr)};
  }
  return {m, Error()};
}

}  // namespace zelvoh::com
