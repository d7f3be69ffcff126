/*
 * Turns one account folder into maps in memory. loadAccountData reads the account record and then
 * the four record folders through one shared folder walk, and hands the lists to
 * NewAccountDataFrom, which cleans member contacts, refuses contacts used twice and fills the
 * maps. The group and contact indexes are derived from those maps: IndexByGroup rebuilds them
 * whole, while the Index and Unindex pairs adjust them for one record, the old form being taken
 * out before a new one goes in.
 */
#include "com/accounts/account_data.h"

#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"

namespace zelvoh::com {

AccountFoldersPaths AccountFoldersPathsFrom(const AccTid& accTid, const std::string& repositoryRoot) {
  const std::string& root = repositoryRoot.empty() ? RepositoryPath : repositoryRoot;
  AccountFoldersPaths p;
  p.Folder = root + "/authorities/accounts/" + accTid;
  p.Account = p.Folder + "/account.json";
  p.Groups = p.Folder + "/groups";
  p.Ensembles = p.Folder + "/ensembles";
  p.Members = p.Folder + "/members";
  p.Devices = p.Folder + "/devices";
  return p;
}

void ClearContactsNamingNothing(Member& member) {
  if (!NamesAnAddress(member.Email)) member.Email = Email{};
  if (!NamesANumber(member.Phone)) member.Phone = Phone{};
}

Result<AccountData> NewAccountDataFrom(const com::Account& account, const std::vector<Group>& groups,
                                       const std::vector<Ensemble>& ensembles, const std::vector<Member>& members,
                                       const std::vector<Device>& devices) {
  AccountData data;
  data.Account = account;
  for (const auto& g : groups) data.Groups[g.Gid] = g;
  for (const auto& e : ensembles) data.Ensembles[e.Eid] = e;
  // Taken by value because the contacts are cleaned before they are compared: two members whose
  // phone names nothing both end up with an empty one and do not clash.
  for (Member m : members) {
    ClearContactsNamingNothing(m);
    if (!m.Email.Empty()) {
      if (auto it = data.Emails.find(m.Email); it != data.Emails.end()) {
        return {AccountData{},
                Errorf("Error in account \"{}\" AccTid={}, duplicated member  with email: {}. Concerned Members: "
                       "({},{})",
                       account.Name, account.AccTid, m.Email.String(), it->second, m.Mid)};
      }
      data.Emails[m.Email] = m.Mid;
    }
    if (!m.Phone.Empty()) {
      if (auto it = data.Phones.find(m.Phone); it != data.Phones.end()) {
        return {AccountData{},
                Errorf("Error in account \"{}\" AccTid={}, duplicated member  with phone number: {}. Concerned "
                       "Members: ({},{})",
                       account.Name, account.AccTid, m.Phone.String(), it->second, m.Mid)};
      }
      data.Phones[m.Phone] = m.Mid;
    }
    data.Members[m.Mid] = m;
  }
  for (const auto& d : devices) data.Devices[d.Did] = d;
  // Only now are Members and Ensembles complete; the indexes are built from them in one pass.
  data.IndexByGroup();
  return {std::move(data), Error()};
}

// Clearing first makes the call repeatable: ids of records that have left the maps do not survive
// in the sets.
void AccountData::IndexByGroup() {
  MidsByGid.clear();
  EidsByGid.clear();
  EmailKeys.clear();
  PhoneKeys.clear();
  for (const auto& [mid, m] : Members) IndexMember(m);
  for (const auto& [eid, e] : Ensembles) IndexEnsemble(e);
}

namespace {

// Takes an id out of an index entry; an entry left empty goes too, so that entries of
// groups or contacts no member or site has any more do not pile up.
template <typename Index>
void DropIndexed(Index& index, const std::string& key, const std::string& id) {
  // An unknown key is no error. IndexMember adds nothing under an empty contact key, so dropping a
  // member without a phone ends here.
  auto entry = index.find(key);
  if (entry == index.end()) return;
  entry->second.erase(id);
  if (entry->second.empty()) index.erase(entry);
}

}  // namespace

void AccountData::IndexMember(const Member& member) {
  MidsByGid[member.Gid].insert(member.Mid);
  // A contact with no uniqueness form gets no entry; otherwise all such members would meet under
  // the empty key and look like a clash.
  if (std::string key = EmailUniquenessKey(member.Email); !key.empty()) EmailKeys[key].insert(member.Mid);
  if (std::string key = PhoneUniquenessKey(member.Phone); !key.empty()) PhoneKeys[key].insert(member.Mid);
}

// The keys are worked out from the member passed in, so it must be the record as it was indexed;
// with contacts already changed, the old entries would stay.
void AccountData::UnindexMember(const Member& member) {
  DropIndexed(MidsByGid, member.Gid, member.Mid);
  DropIndexed(EmailKeys, EmailUniquenessKey(member.Email), member.Mid);
  DropIndexed(PhoneKeys, PhoneUniquenessKey(member.Phone), member.Mid);
}

void AccountData::IndexEnsemble(const Ensemble& ensemble) { EidsByGid[ensemble.Gid].insert(ensemble.Eid); }

void AccountData::UnindexEnsemble(const Ensemble& ensemble) { DropIndexed(EidsByGid, ensemble.Gid, ensemble.Eid); }

namespace {

// Reads each listed file into a record of type T and checks the id that idOf takes from it. An
// error returned from the callback ends the walk, and the records read before it are dropped, so
// the caller gets a full list or an empty one.
template <typename T, typename IdOf>
Result<std::vector<T>> RecordsFromFolder(const std::string& folder, const Coder& coder, IdOf idOf) {
  std::vector<T> records;
  auto err = IterateInFolder(folder, [&](int, int, const std::string& path) -> Error {
    T record;
    if (auto e = LoadFromCipheredJsonFile(record, path, coder)) return e;
    // The id names the record's file on the next commit: it must stay one plain name.
    if (auto e = CheckPathPart(idOf(record))) return ErrorWithError("refused record id " + QuoteText(idOf(record)) + " ", e);
    records.push_back(std::move(record));
    return Error();
  }, false, true);
  if (err) return {std::vector<T>{}, err};
  return {std::move(records), Error()};
}

}  // namespace

Result<std::vector<Group>> groupsFromFolder(const std::string& folder, const Coder& coder) {
  return RecordsFromFolder<Group>(folder, coder, [](const Group& g) { return g.Gid; });
}

Result<std::vector<Ensemble>> ensemblesFromFolder(const std::string& folder, const Coder& coder) {
  return RecordsFromFolder<Ensemble>(folder, coder, [](const Ensemble& e) { return e.Eid; });
}

Result<std::vector<Member>> membersFromFolder(const std::string& folder, const Coder& coder) {
  return RecordsFromFolder<Member>(folder, coder, [](const Member& m) { return m.Mid; });
}

Result<std::vector<Device>> devicesFromFolder(const std::string& folder, const Coder& coder) {
  return RecordsFromFolder<Device>(folder, coder, [](const Device& d) { return d.Did; });
}

// The first step that fails decides the error, and the data returned with it is empty, never half
// filled.
Result<AccountData> loadAccountData(const AccountFoldersPaths& paths, const Coder& coder) {
  com::Account account;
  if (auto err = LoadFromCipheredJsonFile(account, paths.Account, coder)) return {AccountData{}, err};
  auto [groups, gErr] = groupsFromFolder(paths.Groups, coder);
  if (gErr) return {AccountData{}, gErr};
  auto [ensembles, eErr] = ensemblesFromFolder(paths.Ensembles, coder);
  if (eErr) return {AccountData{}, eErr};
  auto [members, mErr] = membersFromFolder(paths.Members, coder);
  if (mErr) return {AccountData{}, mErr};
  auto [devices, dErr] = devicesFromFolder(paths.Devices, coder);
  if (dErr) return {AccountData{}, dErr};
  return NewAccountDataFrom(account, groups, ensembles, members, devices);
}

}  // namespace zelvoh::com
