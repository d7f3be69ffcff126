/*
 * Keeps the loaded accounts in memory beside their files in the repository and answers lookups
 * with copies or shared lists. Readers share mu_; changes to the accounts go through changing(),
 * which takes it exclusively and counts them. Commits and updates run through commitRecord and
 * updateRecord: check, write the file, then place the record in memory, so a failed write leaves
 * memory as it was. The indexes of AccountData and the list of "gid-did" texts that targets are
 * matched against are adjusted under the same lock. Methods that take the lock must not be called
 * with it already held.
 */
#include "com/accounts/account_storage.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/utils.h"

namespace zelvoh::com {

namespace {

// The leading slash lets Root() be put in front as it is. Account "a1", sub "groups" and id "a1.g"
// give "/authorities/accounts/a1/groups/a1.g.json". The layout must stay that of
// AccountFoldersPathsFrom, which the load reads from, and the hash index is addressed with the
// same text.
std::string RecordRelativePath(const AccTid& accTid, std::string_view sub, const std::string& id) {
  if (sub.empty()) return "/authorities/accounts/" + accTid + "/account.json";
  return fmt::format("/authorities/accounts/{}/{}/{}.json", accTid, sub, id);
}

// What an update may never change: the ids that place a record in the registry and its file.
void KeepStoredIds(Account& changed, const Account& stored) { changed.AccTid = stored.AccTid; }
// A changed Gid would write the group to another file and leave it in the map under its old key.
void KeepStoredIds(Group& changed, const Group& stored) {
  changed.Gid = stored.Gid;
  changed.AccTid = stored.AccTid;
}
// With Eid and Gid fixed, the site's entry in EidsByGid stays right across an update, which is why
// UpdateEnsemble can replace the record without reindexing.
void KeepStoredIds(Ensemble& changed, const Ensemble& stored) {
  changed.Eid = stored.Eid;
  changed.Gid = stored.Gid;
}
void KeepStoredIds(Member& changed, const Member& stored) {
  changed.Gid = stored.Gid;
  changed.Mid = stored.Mid;
}
// The "gid-did" text is made of these two ids, so an update leaves the list of sending targets as
// it is.
void KeepStoredIds(Device& changed, const Device& stored) {
  changed.Gid = stored.Gid;
  changed.Did = stored.Did;
}

// The form in which a changed record is held and stored.
template <typename T>
void HeldForm(T&) {}
// Chosen over the template above for a member, so that what is written and held equals what a
// later load would make of the file.
void HeldForm(Member& member) { ClearContactsNamingNothing(member); }

// The name of a record's file in its folder; the account record has a fixed one.
std::string StoredRecordId(const Account&) { return ""; }
std::string StoredRecordId(const Group& group) { return group.Gid; }
std::string StoredRecordId(const Ensemble& ensemble) { return ensemble.Eid; }
std::string StoredRecordId(const Member& member) { return member.Mid; }
std::string StoredRecordId(const Device& device) { return device.Did; }

template <typename M>
auto Values(const M& map) {
  std::vector<typename M::mapped_type> out;
  out.reserve(map.size());
  for (const auto& [k, v] : map) out.push_back(v);
  return out;
}

}  // namespace

AccountsDataStorage::AccountsDataStorage(AccountsDataStorageOptions options) : options_(std::move(options)) {}

std::string AccountsDataStorage::Root() const {
  return options_.repositoryRoot.empty() ? RepositoryPath : options_.repositoryRoot;
}

const Coder& AccountsDataStorage::LoadingCoder() const {
  return options_.loadingCoder ? *options_.loadingCoder : DurableCoder;
}

template <typename T>
Error AccountsDataStorage::writeRecord(const AccTid& accTid, std::string_view sub, const std::string& id,
                                       const T& record, const Coder& coder) const {
  // Both ids become parts of a path, so they are checked before the join. With an empty sub the id
  // plays no part, the account's file having a fixed name.
  if (auto err = CheckIdName(accTid)) return ErrorWithError("refused account id " + QuoteText(accTid) + " ", err);
  if (!sub.empty())
    if (auto err = CheckIdName(id)) return ErrorWithError("refused record id " + QuoteText(id) + " ", err);
  return SaveToCipheredJsonFileAndCreateFileTree(record, Root() + RecordRelativePath(accTid, sub, id), coder);
}

// Writes a whole record into an account already in memory. The file is written before place runs,
// so an error at any step leaves memory unchanged. The callbacks run with the lock held: they work
// on the AccountData given to them and must not call methods that lock, since the mutex is not
// recursive.
template <typename T>
Error AccountsDataStorage::commitRecord(const AccTid& accTid, std::string_view sub, const std::string& id,
                                        const T& record, const Coder& coder, const std::string& missingAccount,
                                        const std::function<void(AccountData&)>& place,
                                        const std::function<Error(const AccountData&)>& check) {
  // Check, write and place are one hold of the lock: a purge or a whole-account store can
  // then never fall between them and leave a file memory does not hold.
  std::unique_lock lock = changing();
  // Looked up, never loaded: a commit to an account not yet in memory fails with missingAccount.
  auto it = accounts_.find(accTid);
  if (it == accounts_.end()) return Error(missingAccount);
  if (check)
    if (Error refused = check(it->second)) return refused;
  if (auto err = writeRecord(accTid, sub, id, record, coder)) return err;
  place(it->second);
  return Error();
}

// Changes a stored record without losing a concurrent change: find, change, write and place share
// one hold of the lock, so the copy being edited cannot go stale. find returns a pointer into the
// account maps, valid only while that lock is held. A refusal from change or check, or a failed
// write, discards the copy and leaves memory as it was. As in commitRecord, the callbacks must not
// lock.
template <typename T>
Error AccountsDataStorage::updateRecord(const AccTid& accTid, std::string_view sub,
                                        const std::function<Result<const T*>()>& find,
                                        const std::function<Error(T&)>& change, const Coder& coder,
                                        const std::function<void(T&&)>& place,
                                        const std::function<Error(const T&)>& check) {
  std::unique_lock lock = changing();
  auto [stored, missing] = find();
  if (missing) return missing;
  T changed = *stored;
  if (Error refused = change(changed)) return refused;
  // After change, so that nothing it does to the ids survives, and before check and write, so that
  // both see the final ids.
  KeepStoredIds(changed, *stored);
  // The check, the file and memory must all see the same form; a contact that names nothing is
  // emptied before it can be compared.
  HeldForm(changed);
  if (check)
    if (Error refused = check(changed)) return refused;
  if (auto err = writeRecord(accTid, sub, StoredRecordId(changed), changed, coder)) return err;
  place(std::move(changed));
  return Error();
}

// Takes the same relative path as writeRecord, built by the same function; with neither an index
// of its own nor a shared one there is nothing to do.
void AccountsDataStorage::forgetRecord(const AccTid& accTid, std::string_view sub, const std::string& id) const {
  RecordHashSink* index = options_.hashIndex ? options_.hashIndex : SharedRecordHashSink();
  if (index) index->RemoveFileHashAt(RecordRelativePath(accTid, sub, id));
}

// ---- Accounts.

com::AccTidS AccountsDataStorage::AccTidS() const {
  std::shared_lock lock(mu_);
  com::AccTidS ids;
  for (const auto& [id, data] : accounts_) ids.push_back(id);
  return ids;
}

// Loads on a miss, which GetAccount does not do. The shared lock is given up before the exclusive
// one is asked for, as a shared_mutex cannot be upgraded and the thread would wait for itself. The
// files are read under the exclusive lock, so other callers wait for them.
Result<AccountData> AccountsDataStorage::GetAccountData(const AccTid& accTid) {
  {
    std::shared_lock lock(mu_);
    if (auto it = accounts_.find(accTid); it != accounts_.end()) return {it->second, Error()};
  }
  std::unique_lock lock = changing();
  auto [data, err] = loadLocked(accTid);
  if (err) return {AccountData{}, err};
  return {*data, Error()};
}

// The caller holds the lock from changing(), and the pointer returned is good only as long as it
// does. Files are read before anything is registered, so a failed load leaves no partial account
// behind.
Result<const AccountData*> AccountsDataStorage::loadLocked(const AccTid& accTid) {
  // A task that missed at the same time may have registered it meanwhile.
  if (auto it = accounts_.find(accTid); it != accounts_.end()) return {&it->second, Error()};
  auto unavailable = [&](const Error& cause) {
    return Result<const AccountData*>{nullptr, WithPrefix("accountData " + accTid + " unavailable. Err: ", cause)};
  };
  if (auto err = CheckPathPart(accTid)) return unavailable(err);
  auto [data, err] = loadAccountData(AccountFoldersPathsFrom(accTid, Root()), LoadingCoder());
  if (err) return unavailable(err);
  // An account without groups is refused as a whole, even when its files were read without error.
  if (data.Groups.empty()) return {nullptr, Error("accountData " + accTid + " has no groups.")};
  if (data.Account.AccTid != accTid) {
    // Registered under its folder: a lookup by the folder's id must not load it again.
    Log("[AccountsDataStorage.GetAccountData] the account folder", QuoteText(accTid), "holds the account record",
        QuoteText(data.Account.AccTid) + ";", "registered under", QuoteText(accTid));
  }
  for (const auto& [did, device] : data.Devices) rememberGidDid(device.GidDid().GidDidString());
  auto [it, inserted] = accounts_.insert_or_assign(accTid, std::move(data));
  return {&it->second, Error()};
}

// Puts a whole account in memory, replacing one of the same id, and writes no file;
// SerializeAllAccountData does that.
void AccountsDataStorage::StoreAccountData(const AccountData& data) {
  std::unique_lock lock = changing();
  // The devices become targets of sendings as a loaded account's do; those the stored
  // data no longer holds stop being targets.
  if (auto it = accounts_.find(data.Account.AccTid); it != accounts_.end()) {
    // The old device map is still needed here, so this comes before the assignment below. With d1
    // and d2 held and d2 and d3 given, all in one group, d1 is forgotten and d3 added, while d2
    // keeps its place in the list.
    for (const auto& [did, device] : it->second.Devices)
      if (!data.Devices.count(did)) forgetGidDid(device.GidDid().GidDidString());
  }
  for (const auto& [did, device] : data.Devices) rememberGidDid(device.GidDid().GidDidString());
  AccountData& stored = accounts_[data.Account.AccTid] = data;
  // The group and contact indexes that came with data are not relied on: they are rebuilt from its
  // Members and Ensembles. Emails and Phones are taken as they come.
  stored.IndexByGroup();
}

Result<Account> AccountsDataStorage::GetAccount(const AccTid& accTid) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(accTid);
  if (it == accounts_.end()) return {Account{}, Error("unexisting account")};
  return {it->second.Account, Error()};
}

Error AccountsDataStorage::CommitAccount(const Account& account, const Coder& coder) {
  // The empty sub selects account.json, and only the account record is replaced: groups, sites,
  // members and devices stay.
  return commitRecord(account.AccTid, "", "", account, coder, "unexisting AccountData",
                      [&account](AccountData& data) { data.Account = account; });
}

Error AccountsDataStorage::UpdateAccount(const AccTid& accTid, const std::function<void(Account&)>& change,
                                         const Coder& coder) {
  return updateRecord<Account>(
      accTid, "",
      [&]() -> Result<const Account*> {
        auto it = accounts_.find(accTid);
        if (it == accounts_.end()) return {nullptr, Error("unexisting AccountData")};
        return {&it->second.Account, Error()};
      },
      [&change](Account& record) {
        change(record);
        return Error();
      },
      coder, [&](Account&& account) { accounts_.at(accTid).Account = std::move(account); });
}

Error AccountsDataStorage::purgeAccount(const AccTid& accTid) {
  std::unique_lock lock = changing();
  auto it = accounts_.find(accTid);
  if (it == accounts_.end()) return Error("unexisting account");
  accounts_.erase(it);
  forgetRecord(accTid, "", "");
  return Error();
}

Error AccountsDataStorage::CreateFilesTree(const AccTid& accTid, bool forced) const {
  return createFilesTree(accTid, forced);
}

// Takes no lock, so that SerializeAllAccountData can call it while holding its own. An existing
// folder is an error unless forced is set; then it is removed with all it contains, and empty
// folders take its place.
Error AccountsDataStorage::createFilesTree(const AccTid& accTid, bool forced) const {
  if (auto err = CheckIdName(accTid)) return ErrorWithError("refused account id " + QuoteText(accTid) + " ", err);
  auto paths = AccountFoldersPathsFrom(accTid, Root());
  if (FS().Exists(paths.Folder, true)) {
    if (!forced) return Error(accTid + " already exists");
    FS().RemoveAll(paths.Folder);
  }
  FS().MkdirAll(paths.Folder, 0777);
  for (const auto& folder : {paths.Groups, paths.Ensembles, paths.Devices, paths.Members}) FS().Mkdir(folder, 0777);
  return Error();
}

// Writes the account as memory holds it. The lock is held throughout, so no commit can slip in and
// be overwritten by an older record. InvoicedEnsembles are left out, being sites of other
// accounts.
Error AccountsDataStorage::SerializeAllAccountData(const AccTid& accTid, bool forced, const Coder& coder) {
  std::unique_lock lock = changing();
  auto it = accounts_.find(accTid);
  if (it == accounts_.end()) return Error(accTid + " does not exist");
  if (auto err = createFilesTree(accTid, forced)) return err;
  const AccountData& data = it->second;
  if (auto err = writeRecord(accTid, "", "", data.Account, coder)) return err;
  // The rest is best effort: one record that cannot be written does not stop the others.
  for (const auto& [id, g] : data.Groups) writeRecord(accTid, "groups", id, g, coder);
  for (const auto& [id, e] : data.Ensembles) writeRecord(accTid, "ensembles", id, e, coder);
  for (const auto& [id, m] : data.Members) writeRecord(accTid, "members", id, m, coder);
  for (const auto& [id, d] : data.Devices) writeRecord(accTid, "devices", id, d, coder);
  return Error();
}

// ---- Groups.

Result<Group> AccountsDataStorage::GetGroup(const Gid& gid) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(AccTidOf(gid));
  if (it == accounts_.end()) return {NoGroup(), Error("unexisting account " + gid)};
  auto g = it->second.Groups.find(gid);
  if (g == it->second.Groups.end()) return {NoGroup(), Error("unexisting group " + gid)};
  return {g->second, Error()};
}

Result<com::Groups> AccountsDataStorage::GetGroupsInAccount(const AccTid& accTid) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(accTid);
  if (it == accounts_.end()) return {com::Groups{}, Error("unexisting account")};
  return {Values(it->second.Groups), Error()};
}

com::Groups AccountsDataStorage::GetAllGroups() const {
  com::Groups groups;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, data] : accounts_)
      for (const auto& [gid, g] : data.Groups) groups.push_back(g);
  }
  SortGroups(groups);
  return groups;
}

Error AccountsDataStorage::CommitGroup(const Group& group, const Coder& coder) {
  return commitRecord(group.AccTid, "groups", group.Gid, group, coder, "unexisting account",
                      [&group](AccountData& data) { data.Groups[group.Gid] = group; });
}

Error AccountsDataStorage::UpdateGroup(const Gid& gid, const std::function<void(Group&)>& change,
                                       const Coder& coder) {
  const AccTid accTid = AccTidOf(gid);
  // No index is built from the group record itself, so replacing it in Groups is all there is to
  // place.
  return updateRecord<Group>(
      accTid, "groups",
      [&]() -> Result<const Group*> {
        auto it = accounts_.find(accTid);
        if (it == accounts_.end()) return {nullptr, Error("unexisting account " + gid)};
        auto stored = it->second.Groups.find(gid);
        if (stored == it->second.Groups.end()) return {nullptr, Error("unexisting group " + gid)};
        return {&stored->second, Error()};
      },
      [&change](Group& record) {
        change(record);
        return Error();
      },
      coder, [&](Group&& group) { accounts_.at(accTid).Groups.at(gid) = std::move(group); });
}

Error AccountsDataStorage::purgeGroup(const Gid& gid) {
  AccTid accTid = AccTidOf(gid);
  std::unique_lock lock = changing();
  auto it = accounts_.find(accTid);
  if (it == accounts_.end()) return Error("unexisting account");
  if (it->second.Groups.erase(gid) == 0) return Error("unexisting group");
  forgetRecord(accTid, "groups", gid);
  return Error();
}

// ---- Ensembles.

Result<Ensemble> AccountsDataStorage::GetEnsemble(const Gid& gid, const Eid& eid) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(AccTidOf(gid));
  if (it == accounts_.end()) return {Ensemble{}, Error("unexisting account")};
  auto e = it->second.Ensembles.find(eid);
  if (e == it->second.Ensembles.end()) return {Ensemble{}, Error("unexisting ensemble")};
  return {e->second, Error()};
}

com::Ensembles AccountsDataStorage::GetAllEnsembleInAccount(const AccTid& accTid) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(accTid);
  if (it == accounts_.end()) return {};
  return Values(it->second.Ensembles);
}

com::Ensembles AccountsDataStorage::GetInvoicedEnsembles(const AccTid& accTid) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(accTid);
  if (it == accounts_.end()) return {};
  return Values(it->second.InvoicedEnsembles);
}

com::Ensembles AccountsDataStorage::GetAllEnsembles() const {
  std::shared_lock lock(mu_);
  com::Ensembles out;
  for (const auto& [id, data] : accounts_)
    for (const auto& [eid, e] : data.Ensembles) out.push_back(e);
  return out;
}

com::Ensembles AccountsDataStorage::SearchEnsemblesFor(const Mid& mid, const Gid& gid) const {
  std::shared_lock lock(mu_);
  com::Ensembles out;
  auto it = accounts_.find(AccTidOf(gid));
  if (it == accounts_.end()) return out;
  for (const auto& [eid, e] : it->second.Ensembles)
    if (e.Gid == gid && e.AdminIds.Contains(mid)) out.push_back(e);
  return out;
}

com::Ensembles AccountsDataStorage::SearchEnsemblesAdministratedBy(const Member& member) const {
  return SearchEnsemblesFor(member.Mid, member.Gid);
}

Result<Ensemble> AccountsDataStorage::SearchEnsembleWith(const ExternalId& externalId, const Gid& gid) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(AccTidOf(gid));
  if (it != accounts_.end()) {
    std::string wanted = UpperString(externalId);
    // The group's own ids are walked, not the whole account, and comparison is in upper case, so
    // "ab1" finds "AB1". When several sites match, the first in id order is returned.
    if (auto eids = it->second.EidsByGid.find(gid); eids != it->second.EidsByGid.end()) {
      for (const auto& eid : eids->second) {
        // at() relies on EidsByGid naming only sites in Ensembles; placeEnsemble and purgeEnsemble
        // keep that true, and an id left behind would make it throw.
        const Ensemble& e = it->second.Ensembles.at(eid);
        if (UpperString(e.ExternalId) == wanted) return {e, Error()};
      }
    }
  }
  return {Ensemble{}, Error("Ensemble with external id " + externalId + "not found")};
}

Result<Ensemble> AccountsDataStorage::SearchEnsembleWithEid(const Eid& eid, const Gid& gid) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(AccTidOf(gid));
  if (it != accounts_.end()) {
    auto e = it->second.Ensembles.find(eid);
    // The account may hold the id under another of its groups; that counts as not found here,
    // while GetEnsemble accepts it.
    if (e != it->second.Ensembles.end() && e->second.Gid == gid) return {e->second, Error()};
  }
  return {Ensemble{}, Error("Ensemble with eid " + eid + "not found")};
}

Error AccountsDataStorage::CommitEnsemble(const Ensemble& ensemble, const Coder& coder) {
  return commitRecord(AccTidOf(ensemble.Gid), "ensembles", ensemble.Eid, ensemble, coder, "unexisting account",
                      [&ensemble](AccountData& data) { placeEnsemble(data, ensemble); });
}

// The old record is unindexed first because its Gid may differ: a site moved from group A to group
// B would otherwise stay listed under both.
void AccountsDataStorage::placeEnsemble(AccountData& data, const Ensemble& ensemble) {
  if (auto old = data.Ensembles.find(ensemble.Eid); old != data.Ensembles.end()) {
    data.UnindexEnsemble(old->second);
  }
  data.Ensembles[ensemble.Eid] = ensemble;
  data.IndexEnsemble(ensemble);
}

Error AccountsDataStorage::UpdateEnsemble(const Gid& gid, const Eid& eid,
                                          const std::function<void(Ensemble&)>& change, const Coder& coder) {
  const AccTid accTid = AccTidOf(gid);
  return updateRecord<Ensemble>(
      accTid, "ensembles",
      [&]() -> Result<const Ensemble*> {
        auto it = accounts_.find(accTid);
        if (it == accounts_.end()) return {nullptr, Error("unexisting account")};
        auto stored = it->second.Ensembles.find(eid);
        if (stored == it->second.Ensembles.end()) return {nullptr, Error("unexisting ensemble")};
        return {&stored->second, Error()};
      },
      [&change](Ensemble& record) {
        change(record);
        return Error();
      },
      coder, [&](Ensemble&& ensemble) { accounts_.at(accTid).Ensembles.at(eid) = std::move(ensemble); });
}

Error AccountsDataStorage::purgeEnsemble(const Gid& gid, const Eid& eid) {
  // GetGroup takes the shared lock itself and must return before changing() takes the exclusive
  // one. The account is looked up again afterwards, since it may have been purged in between.
  auto [group, groupErr] = GetGroup(gid);
  if (groupErr) return groupErr;
  std::unique_lock lock = changing();
  auto it = accounts_.find(group.AccTid);
  if (it == accounts_.end()) return Error("unexisting account");
  auto e = it->second.Ensembles.find(eid);
  if (e == it->second.Ensembles.end()) return Error("unexisting ensemble");
  // Reads the stored record to find its index entry, so it comes before the erase.
  it->second.UnindexEnsemble(e->second);
  it->second.Ensembles.erase(e);
  forgetRecord(group.AccTid, "ensembles", eid);
  return Error();
}

// ---- Members.

namespace {

// IsMemberContactClash recognises a clash by this text alone, so both messages below must contain
// it unchanged.
constexpr std::string_view kContactClash = "already belongs to another member of the account";

// The rule of MemberContactClash over the account's loaded data; the caller holds the lock.
Error ContactClashIn(const AccountData& data, const Member& member) {
  auto stored = data.Members.find(member.Mid);
  const Member* before = stored == data.Members.end() ? nullptr : &stored->second;
  // An entry naming this member alone is no clash. For the set {m1}, m1 passes and m2 is refused;
  // for {m1, m2}, left from before the rule, even m1 is refused.
  auto heldByAnother = [&](const std::map<std::string, std::set<Mid>>& index, const std::string& key) {
    if (key.empty()) return false;
    auto entry = index.find(key);
    return entry != index.end() && (entry->second.size() > 1 || entry->second.count(member.Mid) == 0);
  };
  // A contact left as it was is not checked, so a member who already shares one can still have
  // other fields changed; the same holds for the phone below.
  if (!(before && before->Email.String() == member.Email.String()) &&
      heldByAnother(data.EmailKeys, EmailUniquenessKey(member.Email))) {
    return Errorf("The e-mail address \"{}\" {} {}", member.Email.String(), kContactClash, data.Account.AccTid);
  }
  if (!(before && before->Phone.String() == member.Phone.String()) &&
      heldByAnother(data.PhoneKeys, PhoneUniquenessKey(member.Phone))) {
    return Errorf("The phone number \"{}\" {} {}", member.Phone.String(), kContactClash, data.Account.AccTid);
  }
  return Error();
}

Result<Member> MemberIn(const AccountData& data, const Gid& gid, const Mid& mid) {
  auto m = data.Members.find(mid);
  if (m == data.Members.end()) return {Member{}, Error("unexisting member (GidMid: " + gid + "-" + mid + ")")};
  return {m->second, Error()};
}
}  // namespace

Result<Member> AccountsDataStorage::GetMember(const GidMid& gidMid) const {
  std::shared_lock lock(mu_);
  AccTid accTid = AccTidOf(gidMid.Gid);
  auto it = accounts_.find(accTid);
  if (it == accounts_.end()) return {Member{}, Error("unexisting account (AccTid: " + accTid + ")")};
  return MemberIn(it->second, gidMid.Gid, gidMid.Mid);
}

Result<Member> AccountsDataStorage::GetMemberFromEmail(const Gid& gid, const Email& email) const {
  std::shared_lock lock(mu_);
  AccTid accTid = AccTidOf(gid);
  auto it = accounts_.find(accTid);
  if (it == accounts_.end()) return {Member{}, Error("unexisting account (AccTid:" + accTid + ")")};
  // Emails is keyed by the address itself, not by its uniqueness form, and gives a Mid that
  // MemberIn then resolves in the same hold of the lock.
  auto e = it->second.Emails.find(email);
  if (e == it->second.Emails.end()) return {Member{}, Error("member with email " + email.String() + " not found")};
  return MemberIn(it->second, gid, e->second);
}

Result<Member> AccountsDataStorage::GetMemberFromPhone(const Gid& gid, const Phone& phone) const {
  std::shared_lock lock(mu_);
  AccTid accTid = AccTidOf(gid);
  auto it = accounts_.find(accTid);
  if (it == accounts_.end()) return {Member{}, Error("unexisting account (AccTid:" + accTid + ")")};
  auto p = it->second.Phones.find(phone);
  if (p == it->second.Phones.end()) return {Member{}, Error("member with phone " + phone.String() + " not found")};
  return MemberIn(it->second, gid, p->second);
}

// A miss gives NoMid rather than an error, whether the account or the address is unknown.
Mid AccountsDataStorage::MidFromEmailInGid(const Email& email, const Gid& gid) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(AccTidOf(gid));
  if (it == accounts_.end()) return NoMid;
  auto e = it->second.Emails.find(email);
  return e == it->second.Emails.end() ? NoMid : e->second;
}

Mid AccountsDataStorage::MidFromPhoneInGid(const Phone& phone, const Gid& gid) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(AccTidOf(gid));
  if (it == accounts_.end()) return NoMid;
  auto p = it->second.Phones.find(phone);
  return p == it->second.Phones.end() ? NoMid : p->second;
}

com::Members AccountsDataStorage::GetAllMembers() const {
  std::shared_lock lock(mu_);
  com::Members out;
  for (const auto& [id, data] : accounts_)
    for (const auto& [mid, m] : data.Members) out.push_back(m);
  return out;
}

Result<com::Members> AccountsDataStorage::GetMembersInGroup(const Gid& gid) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(AccTidOf(gid));
  if (it == accounts_.end()) return {com::Members{}, Error("unexisting account")};
  auto g = it->second.Groups.find(gid);
  if (g == it->second.Groups.end()) return {com::Members{}, Error("unexisting group")};
  com::Members out;
  // Membership is read from the group's MembersIds, not from each member's own Gid, and the result
  // follows the order of the account's member map.
  for (const auto& [mid, m] : it->second.Members)
    if (g->second.MembersIds.Contains(mid)) out.push_back(m);
  return {std::move(out), Error()};
}

Result<Member> AccountsDataStorage::SearchMemberWith(const ExternalId& externalId, const Gid& gid) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(AccTidOf(gid));
  if (it != accounts_.end()) {
    std::string wanted = UpperString(externalId);
    for (const auto& [mid, m] : it->second.Members)
      if (m.Gid == gid && UpperString(m.ExternalId) == wanted) return {m, Error()};
  }
  return {Member{}, Error("Member with external id " + externalId + "not found")};
}

// Returns the match with the smallest GidMid text, so the answer does not depend on the order in
// which accounts are visited. found points into the maps and is copied before the lock goes.
// wanted is called with the lock held and must not call back into the registry.
Result<Member> AccountsDataStorage::SearchMemberInGroupsWithPrefix(
    const std::string& gidPrefix, const std::function<bool(const Member&)>& wanted) const {
  std::shared_lock lock(mu_);
  const Member* found = nullptr;
  auto lookIn = [&](const AccountData& data) {
    for (const auto& [mid, m] : data.Members) {
      if (!m.Gid.starts_with(gidPrefix) || !wanted(m)) continue;
      if (found == nullptr || m.GidMid().String() < found->GidMid().String()) found = &m;
    }
  };
  // A group id is its account's id, a dot and more: the accounts whose id begins with the
  // prefix, then those whose id is the part of it before one of its dots.
  for (auto it = accounts_.lower_bound(gidPrefix); it != accounts_.end() && it->first.starts_with(gidPrefix); ++it)
    lookIn(it->second);
  // For the prefix "a.b.c" this tries the accounts "a" and "a.b". They are shorter than the
  // prefix, so the loop above has not visited them.
  for (size_t dot = gidPrefix.find('.'); dot != std::string::npos; dot = gidPrefix.find('.', dot + 1))
    if (auto it = accounts_.find(gidPrefix.substr(0, dot)); it != accounts_.end()) lookIn(it->second);
  if (found == nullptr) return {Member{}, Error("not found")};
  return {*found, Error()};
}

// One matching key is enough, and an empty key matches nothing. Members are tried in Mid order,
// not key by key: if the phone fits m1 and the Mid names m2, m1 is returned.
Result<Member> AccountsDataStorage::SearchMemberByAllPrimaryKeys(const Mid& mid, const ExternalId& externalId,
                                                                 const Email& email, const Phone& phone,
                                                                 const Gid& gid) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(AccTidOf(gid));
  if (it != accounts_.end()) {
    std::string wantedExternal = UpperString(externalId);
    static const std::set<Mid> none;
    auto mids = it->second.MidsByGid.find(gid);
    for (const auto& id : mids == it->second.MidsByGid.end() ? none : mids->second) {
      const Member& m = it->second.Members.at(id);
      if ((!mid.empty() && mid == m.Mid) || (!externalId.empty() && wantedExternal == UpperString(m.ExternalId)) ||
          (!email.Empty() && m.Email.Equals(email)) || (!phone.Empty() && m.Phone.Equals(phone)))
        return {m, Error()};
    }
  }
  return {Member{}, Error("No member found with Mid:" + mid + "or ExternalId:" + externalId + "or Email:" +
                          email.String() + "or Phone:" + phone.String() + "in Gid:" + gid)};
}

// An answer for the moment only: the lock is released on return, so CommitMember runs the same
// rule again in the hold of the lock that writes.
Error AccountsDataStorage::MemberContactClash(const Member& member) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(AccTidOf(member.Gid));
  // An account not loaded holds no member yet; its commit fails on its own.
  if (it == accounts_.end()) return Error();
  return ContactClashIn(it->second, member);
}

bool IsMemberContactClash(const Error& err) { return err && err.Text().find(kContactClash) != std::string::npos; }

// Works on a copy so that the clash check, the file and memory all get the cleaned contacts while
// the caller's record stays as it was. The callbacks hold references to that copy, which outlives
// them because commitRecord runs them before it returns.
Error AccountsDataStorage::CommitMember(const Member& given, const Coder& coder) {
  Member member = given;
  HeldForm(member);
  return commitRecord(
      AccTidOf(member.Gid), "members", member.Mid, member, coder, "unexisting account",
      [&member](AccountData& data) { placeMember(data, member); },
      [&member](const AccountData& data) { return ContactClashIn(data, member); });
}

Error AccountsDataStorage::UpdateMember(const GidMid& gidMid, const std::function<void(Member&)>& change,
                                        const Coder& coder) {
  return UpdateMemberUnlessRefused(
      gidMid,
      [&change](Member& member) {
        change(member);
        return Error();
      },
      coder);
}

// change may refuse by returning an error, which the caller gets back as it is; nothing is then
// written. It works on a copy of the member, so edits made before the refusal are lost with it.
Error AccountsDataStorage::UpdateMemberUnlessRefused(const GidMid& gidMid,
                                                     const std::function<Error(Member&)>& change,
                                                     const Coder& coder) {
  const AccTid accTid = AccTidOf(gidMid.Gid);
  return updateRecord<Member>(
      accTid, "members",
      [&]() -> Result<const Member*> {
        auto it = accounts_.find(accTid);
        if (it == accounts_.end()) return {nullptr, Error("unexisting account")};
        auto stored = it->second.Members.find(gidMid.Mid);
        // A member found in the account under another group counts as missing, so an update cannot
        // reach it through the wrong group id.
        if (stored == it->second.Members.end() || stored->second.Gid != gidMid.Gid)
          return {nullptr, Error("unexisting member")};
        return {&stored->second, Error()};
      },
      change, coder, [&](Member&& member) { placeMember(accounts_.at(accTid), member); },
      [&](const Member& member) { return ContactClashIn(accounts_.at(accTid), member); });
}

// Everything derived from the old record goes before the new one is written, because the old
// contacts are the keys to remove. A phone changed from A to B thus leaves A without an entry and
// makes B find the member.
void AccountsDataStorage::placeMember(AccountData& data, const Member& member) {
  if (auto old = data.Members.find(member.Mid); old != data.Members.end()) {
    data.Emails.erase(old->second.Email);
    data.Phones.erase(old->second.Phone);
    data.UnindexMember(old->second);
  }
  data.Members[member.Mid] = member;
  data.IndexMember(member);
  if (!member.Email.Empty()) data.Emails[member.Email] = member.Mid;
  if (!member.Phone.Empty()) data.Phones[member.Phone] = member.Mid;
}

Error AccountsDataStorage::purgeMember(const GidMid& gidMid) {
  auto [group, groupErr] = GetGroup(gidMid.Gid);
  if (groupErr) return groupErr;
  std::unique_lock lock = changing();
  auto it = accounts_.find(group.AccTid);
  if (it == accounts_.end()) return Error("unexisting account");
  AccountData& data = it->second;
  auto m = data.Members.find(gidMid.Mid);
  if (m == data.Members.end()) return Error("unexisting member");
  // Its contact entries go with it, so no lookup by e-mail or phone finds a purged member.
  if (auto e = data.Emails.find(m->second.Email); e != data.Emails.end() && e->second == gidMid.Mid)
    data.Emails.erase(e);
  if (auto p = data.Phones.find(m->second.Phone); p != data.Phones.end() && p->second == gidMid.Mid)
    data.Phones.erase(p);
  data.UnindexMember(m->second);
  data.Members.erase(m);
  forgetRecord(group.AccTid, "members", gidMid.Mid);
  return Error();
}

// ---- Devices.

Result<Device> AccountsDataStorage::GetDevice(const GidDid& gidDid) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(AccTidOf(gidDid.Gid));
  if (it == accounts_.end()) return {Device{}, Error("unexisting account")};
  auto d = it->second.Devices.find(gidDid.Did);
  if (d == it->second.Devices.end())
    return {Device{}, Error("unexisting device (GidDid: {" + gidDid.Gid + " " + gidDid.Did + "})")};
  return {d->second, Error()};
}

// GetDevice uses the group id only to find the account; here the device must also belong to that
// very group. The refusal reads the same as for an unknown device.
Result<Device> AccountsDataStorage::GetDeviceOfGroup(const GidDid& gidDid) const {
  auto [device, err] = GetDevice(gidDid);
  if (!err && device.Gid != gidDid.Gid)
    return {Device{}, Error("unexisting device (GidDid: {" + gidDid.Gid + " " + gidDid.Did + "})")};
  return {device, err};
}

com::Devices AccountsDataStorage::GetAllDevices() const {
  std::shared_lock lock(mu_);
  com::Devices out;
  for (const auto& [id, data] : accounts_)
    for (const auto& [did, d] : data.Devices) out.push_back(d);
  return out;
}

com::Devices AccountsDataStorage::GetAllDevicesInAccount(const AccTid& accTid) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(accTid);
  if (it == accounts_.end()) return {};
  return Values(it->second.Devices);
}

size_t AccountsDataStorage::DeviceCountInAccount(const AccTid& accTid) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(accTid);
  return it == accounts_.end() ? 0 : it->second.Devices.size();
}

// A method that alters accounts_ or the target list must take the lock here, not directly, or
// SharedDevicesOf could lend a list from before the change. The count rises even when the change
// is then refused; that costs a rebuild of the lists and gives no wrong answer.
std::unique_lock<std::shared_mutex> AccountsDataStorage::changing() {
  std::unique_lock lock(mu_);
  ++changes_;
  return lock;
}

// Lends one sorted device list per member and reuses it until changes_ moves. mu_, held shared,
// keeps changes_ and the devices still, while lentMu_ guards the lent map against other readers in
// the same method.
RecordList<Device> AccountsDataStorage::SharedDevicesOf(const GidMid& gidMid) const {
  // Held while the list is looked up and made: no change comes between.
  std::shared_lock lock(mu_);
  const GidMidString key = gidMid.Gid + "-" + gidMid.Mid;
  {
    std::lock_guard lent(lentMu_);
    // A list made at count 7 is useless at 8: one change anywhere empties the whole map, so no
    // entry has to be traced to the records it came from.
    if (lentAt_ != changes_) {
      lentDevices_.clear();
      lentAt_ = changes_;
    }
    if (auto it = lentDevices_.find(key); it != lentDevices_.end()) return RecordList<Device>(it->second);
  }
  // Made outside lentMu_, so a slow walk does not hold up other members' lookups. Two readers may
  // build the same list at once; emplace keeps the first, and the second reader returns its own,
  // equal one.
  com::Devices devices = devicesOfLocked(gidMid);
  std::stable_sort(devices.begin(), devices.end(),
                   [](const Device& a, const Device& b) { return DidLess(a.Did, b.Did); });
  auto shared = std::make_shared<const SharedRecords<Device>>(std::move(devices));
  std::lock_guard lent(lentMu_);
  // Members without end would keep lists without end: past a bound, lending starts over.
  if (lentDevices_.size() >= 4096) lentDevices_.clear();
  lentDevices_.emplace(key, shared);
  return RecordList<Device>(std::move(shared));
}

com::Devices AccountsDataStorage::SearchDevices(const GidMid& gidMid) const {
  std::shared_lock lock(mu_);
  return devicesOfLocked(gidMid);
}

// The caller holds mu_. All devices of the account are walked, whatever their group; one on which
// the member has both roles is listed once.
com::Devices AccountsDataStorage::devicesOfLocked(const GidMid& gidMid) const {
  com::Devices out;
  auto it = accounts_.find(AccTidOf(gidMid.Gid));
  if (it == accounts_.end()) return out;
  for (const auto& [did, d] : it->second.Devices)
    if (d.Authorized.Contains(gidMid.Mid) || d.RemoteControllers.Contains(gidMid.Mid)) out.push_back(d);
  return out;
}

namespace {
// The devices whose "gid-did" text matches; the caller holds the registry's lock.
com::Devices DevicesMatching(const std::map<AccTid, AccountData>& accounts, const Regexps& patterns) {
  com::Devices out;
  for (const auto& [id, data] : accounts)
    for (const auto& [did, d] : data.Devices)
      if (patterns.MatchString(d.GidDid().GidDidString())) out.push_back(d);
  return out;
}
}  // namespace

com::Devices AccountsDataStorage::GetDevices(const std::string& target) const {
  auto [patterns, err] = CommaSeparatedTargetToRegexes(target);
  if (err) {
    // Dropping the bad part would widen the target, up to every device: refuse it.
    Log("[AccountsDataStorage.GetDevices] refused target:", err.Text());
    return {};
  }
  std::shared_lock lock(mu_);
  return DevicesMatching(accounts_, patterns);
}

// The same match as GetDevices, but a target that does not parse gives an empty list without a log
// line.
com::Devices AccountsDataStorage::GetTargetedDevices(const std::string& target) const {
  auto [patterns, err] = CommaSeparatedTargetToRegexes(target);
  if (err) return {};
  std::shared_lock lock(mu_);
  return DevicesMatching(accounts_, patterns);
}

GidDidStrings AccountsDataStorage::GetGidDidStrings(const std::string& target) const {
  return gidDidStringsIn(target, nullptr);
}

GidDidStrings AccountsDataStorage::GetGidDidStringsAmong(const std::string& target,
                                                         const GidDidStrings& candidates) const {
  return gidDidStringsIn(target, &candidates);
}

// Matches the remembered texts instead of building one per device, in the order they were
// remembered. With candidates given, their order is kept and those not remembered are dropped; the
// set spares a scan of the list for each.
GidDidStrings AccountsDataStorage::gidDidStringsIn(const std::string& target, const GidDidStrings* candidates) const {
  auto [patterns, err] = CommaSeparatedTargetToRegexes(target);
  if (err) {
    Log("[AccountsDataStorage.GetGidDidStrings] refused target:", err.Text());
    return {};
  }
  std::shared_lock lock(mu_);
  GidDidStrings out;
  if (!candidates) {
    for (const auto& text : gidDidStrings_)
      if (patterns.MatchString(text)) out.push_back(text);
    return out;
  }
  for (const auto& text : *candidates)
    if (gidDidSet_.count(text) && patterns.MatchString(text)) out.push_back(text);
  return out;
}

Error AccountsDataStorage::CommitDevice(const Device& device, const Coder& coder) {
  return commitRecord(AccTidOf(device.Gid), "devices", device.Did, device, coder, "unexisting account",
                      [this, &device](AccountData& data) {
                        data.Devices[device.Did] = device;
                        rememberGidDid(device.GidDid().GidDidString());
                      });
}

Error AccountsDataStorage::UpdateDevice(const GidDid& gidDid, const std::function<void(Device&)>& change,
                                        const Coder& coder) {
  const AccTid accTid = AccTidOf(gidDid.Gid);
  return updateRecord<Device>(
      accTid, "devices",
      [&]() -> Result<const Device*> {
        auto it = accounts_.find(accTid);
        if (it == accounts_.end()) return {nullptr, Error("unexisting account")};
        auto stored = it->second.Devices.find(gidDid.Did);
        if (stored == it->second.Devices.end())
          return {nullptr, Error("unexisting device (GidDid: {" + gidDid.Gid + " " + gidDid.Did + "})")};
        return {&stored->second, Error()};
      },
      [&change](Device& record) {
        change(record);
        return Error();
      },
      coder, [&](Device&& device) { accounts_.at(accTid).Devices.at(gidDid.Did) = std::move(device); });
}

Error AccountsDataStorage::purgeDevice(const GidDid& gidDid) {
  auto [group, groupErr] = GetGroup(gidDid.Gid);
  if (groupErr) return groupErr;
  std::unique_lock lock = changing();
  auto it = accounts_.find(group.AccTid);
  if (it == accounts_.end()) return Error("unexisting account");
  forgetGidDid(gidDid.GidDidString());
  if (it->second.Devices.erase(gidDid.Did) == 0) return Error("unexisting device");
  forgetRecord(group.AccTid, "devices", gidDid.Did);
  return Error();
}

// The caller holds the lock from changing(). The set answers whether a text is held, the vector
// keeps the order; adding to the vector only on a first insert keeps it free of duplicates.
void AccountsDataStorage::rememberGidDid(const std::string& text) {
  if (gidDidSet_.insert(text).second) gidDidStrings_.push_back(text);
}

// A text not in the set is not in the vector either, so the scan of the whole vector is spared.
void AccountsDataStorage::forgetGidDid(const std::string& text) {
  if (gidDidSet_.erase(text) == 0) return;
  gidDidStrings_.erase(std::remove(gidDidStrings_.begin(), gidDidStrings_.end(), text), gidDidStrings_.end());
}

// ---- Start-up load.

Error AccountsDataStorage::LoadAllTheAccounts(bool verbose) {
  std::string folder = Root() + "/authorities/accounts";
  auto [dir, openErr] = FS().Open(folder);
  if (openErr) {
    // A repository without an accounts folder is a valid empty start; other failures to open or
    // list it are returned.
    if (IsNotExist(openErr)) {
      Log("[UnsafeLoadAllTheAccounts] no accounts folder", folder);
      return Error();
    }
    return ErrorWithError("opening folder did fail ", openErr);
  }
  auto [entries, listErr] = dir.ReadDir();
  if (listErr) return ErrorWithError("reading file did fail ", listErr);
  // Loaded in id order, whatever order the file system lists them in, so that a start
  // logs and resolves the same way on every machine.
  std::vector<AccTid> accTids;
  for (const auto& entry : entries) {
    if (!entry.IsDir) continue;
    AccTid accTid = FS().DeAdaptFileName(entry.Name);
    if (accTid.empty() || accTid[0] == '.') continue;
    accTids.push_back(std::move(accTid));
  }
  std::sort(accTids.begin(), accTids.end());
  for (const auto& accTid : accTids) {
    Error err;
    {
      // Locked per account, not over the whole loop, so other threads can use the registry between
      // two loads.
      std::unique_lock lock = changing();
      err = loadLocked(accTid).second;
    }
    if (err) {
      // One account that does not load is logged and left out; the start goes on with the rest.
      Log("⛔️ [UnsafeLoadAllTheAccounts]", err.Text());
      continue;
    }
    if (verbose) Log("Account data for ", accTid);
  }

  // Billed members make the sites they administer count for their invoicing account.
  std::unique_lock lock = changing();
  // Runs once all folders have been tried, since an invoicing account may sort after the one that
  // owns the site. Only InvoicedEnsembles is filled; accounts_ gains or loses no entry, so the
  // iteration stays valid.
  for (const auto& [ownId, own] : accounts_) {
    for (const auto& [mid, member] : own.Members) {
      if (!member.HasAnInvoicingAccountId()) continue;
      auto invoicing = accounts_.find(member.GetInvoicingAccountId());
      if (invoicing == accounts_.end() || invoicing->first == ownId) continue;
      for (const auto& [eid, e] : own.Ensembles) {
        if (e.Gid != member.Gid || !e.AdminIds.Contains(member.Mid)) continue;
        // emplace keeps the first copy, so a site administered by two members billed to the same
        // account is counted once. A site id the invoicing account holds itself is left out.
        if (invoicing->second.Ensembles.count(eid) == 0) invoicing->second.InvoicedEnsembles.emplace(eid, e);
      }
    }
  }
  return Error();
}

AccountsDataStorage& SharedAccountStorage() {
  // Built on the first call; C++ lets one thread build it while others wait.
  static AccountsDataStorage storage;
  return storage;
}

AccountsDataStorage& UniqueAccountsDataStorage() { return SharedAccountStorage(); }

Error UnsafeLoadAllTheAccounts(bool verbose) { return SharedAccountStorage().LoadAllTheAccounts(verbose); }

}  // namespace zelvoh::com
