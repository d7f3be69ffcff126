#pragma once
// The account registry: every loaded account with its groups, ensembles, members and
// devices, held in memory behind one reader-writer lock. Lookups hand out copies;
// commits write the record's ciphered file first and change memory only when the write
// succeeded; purges forget records (their files are the callers'). A commit or update
// checks, writes and places its record in one hold of the write lock. Lists that pages
// read at every request are also lent: made once, shared until the registry next changes.
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "com/accounts/account_data.h"
#include "com/accounts/shared_records.h"
#include "com/core/coder.h"
#include "com/core/error.h"
#include "com/core/ids.h"

namespace zelvoh::com {

class RecordHashSink;  // com/core/storage.h

struct AccountsDataStorageOptions {
  // Repository root; empty means RepositoryPath at the time of each operation.
  std::string repositoryRoot;
  // Key set accounts are loaded with; nullptr means the durable key set.
  const Coder* loadingCoder = nullptr;
  // Where purged records have their hash entry forgotten; nullptr means the process's
  // SharedRecordHashSink() (nothing while there is none). A committed record's hash is
  // recorded by the ciphered-file helper itself.
  RecordHashSink* hashIndex = nullptr;
};

class AccountsDataStorage {
 public:
  explicit AccountsDataStorage(AccountsDataStorageOptions options = {});

  // Accounts.
  com::AccTidS AccTidS() const;
  // The registered account, loading it from its folder on a miss.
  Result<AccountData> GetAccountData(const AccTid& accTid);
  void StoreAccountData(const AccountData& data);
  Result<Account> GetAccount(const AccTid& accTid) const;
  Error CommitAccount(const Account& account, const Coder& coder);
  // The read-change-commit steps of UpdateDevice for the other records: change never
  // alters the record's ids, and a record not stored is an error with nothing written.
  Error UpdateAccount(const AccTid& accTid, const std::function<void(Account&)>& change, const Coder& coder);
  Error purgeAccount(const AccTid& accTid);
  Error CreateFilesTree(const AccTid& accTid, bool forced) const;
  Error SerializeAllAccountData(const AccTid& accTid, bool forced, const Coder& coder);

  // Groups.
  Result<Group> GetGroup(const Gid& gid) const;
  Result<com::Groups> GetGroupsInAccount(const AccTid& accTid) const;
  com::Groups GetAllGroups() const;
  Error CommitGroup(const Group& group, const Coder& coder);
  Error UpdateGroup(const Gid& gid, const std::function<void(Group&)>& change, const Coder& coder);
  Error purgeGroup(const Gid& gid);

  // Ensembles.
  Result<Ensemble> GetEnsemble(const Gid& gid, const Eid& eid) const;
  com::Ensembles GetAllEnsembleInAccount(const AccTid& accTid) const;
  com::Ensembles GetAllEnsembles() const;
  com::Ensembles SearchEnsemblesFor(const Mid& mid, const Gid& gid) const;
  com::Ensembles SearchEnsemblesAdministratedBy(const Member& member) const;
  Result<Ensemble> SearchEnsembleWith(const ExternalId& externalId, const Gid& gid) const;
  Result<Ensemble> SearchEnsembleWithEid(const Eid& eid, const Gid& gid) const;
  Error CommitEnsemble(const Ensemble& ensemble, const Coder& coder);
  Error UpdateEnsemble(const Gid& gid, const Eid& eid, const std::function<void(Ensemble&)>& change,
                       const Coder& coder);
  Error purgeEnsemble(const Gid& gid, const Eid& eid);
  // Sites of other accounts billed to this account (see AccountData).
  com::Ensembles GetInvoicedEnsembles(const AccTid& accTid) const;

  // Members.
  Result<Member> GetMember(const GidMid& gidMid) const;
  Result<Member> GetMemberFromEmail(const Gid& gid, const Email& email) const;
  Result<Member> GetMemberFromPhone(const Gid& gid, const Phone& phone) const;
  Mid MidFromEmailInGid(const Email& email, const Gid& gid) const;
  Mid MidFromPhoneInGid(const Phone& phone, const Gid& gid) const;
  com::Members GetAllMembers() const;
  Result<com::Members> GetMembersInGroup(const Gid& gid) const;
  Result<Member> SearchMemberWith(const ExternalId& externalId, const Gid& gid) const;
  Result<Member> SearchMemberByAllPrimaryKeys(const Mid& mid, const ExternalId& externalId, const Email& email,
                                              const Phone& phone, const Gid& gid) const;
  // The member with the smallest "gid-mid" among those wanted whose group id begins with
  // gidPrefix, looked for in the accounts such a group can belong to, without copies.
  Result<Member> SearchMemberInGroupsWithPrefix(const std::string& gidPrefix,
                                                const std::function<bool(const Member&)>& wanted) const;
  // The one rule every member commit applies (CommitMember, UpdateMember and
  // UpdateMemberUnlessRefused refuse with this error and write nothing): no other member
  // of the member's account, in any group, may hold its e-mail address (the case of
  // letters aside) or its phone number (its digits compared), as the start-up load would
  // drop the whole account. A contact the stored member already has is not checked again;
  // one that names nothing (NamesAnAddress, NamesANumber) is stored empty and clashes with
  // nothing, as the load never compares it.
  // The error names the shared address or number (IsMemberContactClash tells it apart);
  // routes ask before writing the records that go with the member.
  Error MemberContactClash(const Member& member) const;
  Error CommitMember(const Member& member, const Coder& coder);
  Error UpdateMember(const GidMid& gidMid, const std::function<void(Member&)>& change, const Coder& coder);
  // The same with a change that may refuse, seeing the stored member: its error comes
  // back and nothing is written.
  Error UpdateMemberUnlessRefused(const GidMid& gidMid, const std::function<Error(Member&)>& change,
                                  const Coder& coder);
  Error purgeMember(const GidMid& gidMid);

  // Devices.
  Result<Device> GetDevice(const GidDid& gidDid) const;
  // GetDevice, a device of another group of the account counting as missing: what a
  // route that names a group and a device may act on.
  Result<Device> GetDeviceOfGroup(const GidDid& gidDid) const;
  com::Devices GetAllDevices() const;
  com::Devices GetAllDevicesInAccount(const AccTid& accTid) const;
  size_t DeviceCountInAccount(const AccTid& accTid) const;
  com::Devices SearchDevices(const GidMid& gidMid) const;
  // The devices of SearchDevices in numeric id order (DidLess), lent without a copy.
  RecordList<Device> SharedDevicesOf(const GidMid& gidMid) const;
  // Devices whose "gid-did" text matches the comma-separated patterns of target; a
  // target with an invalid pattern matches nothing.
  com::Devices GetDevices(const std::string& target) const;
  com::Devices GetTargetedDevices(const std::string& target) const;
  GidDidStrings GetGidDidStrings(const std::string& target) const;
  // The same among the candidates, in their order: those the registry knows and the
  // target selects (a sender that walks only the devices it serves).
  GidDidStrings GetGidDidStringsAmong(const std::string& target, const GidDidStrings& candidates) const;
  Error CommitDevice(const Device& device, const Coder& coder);
  // Reads the stored device, lets change alter it (never its ids) and commits it, all
  // under one hold of the lock: what another writer committed meanwhile is never reverted
  // by a record read earlier. A device not stored is an error and nothing is written.
  Error UpdateDevice(const GidDid& gidDid, const std::function<void(Device&)>& change, const Coder& coder);
  Error purgeDevice(const GidDid& gidDid);

  // Loads every account folder at start (see UnsafeLoadAllTheAccounts).
  Error LoadAllTheAccounts(bool verbose);

 private:
  std::string Root() const;
  const Coder& LoadingCoder() const;
  // Writes a record's ciphered file; sub is "" for the account record itself.
  template <typename T>
  Error writeRecord(const AccTid& accTid, std::string_view sub, const std::string& id, const T& record,
                    const Coder& coder) const;
  // The steps every Commit* shares, under the write lock: the account must be stored, the
  // file is written, then place puts the record in memory.
  // A check refuses the record, seeing the stored account, before anything is written.
  template <typename T>
  Error commitRecord(const AccTid& accTid, std::string_view sub, const std::string& id, const T& record,
                     const Coder& coder, const std::string& missingAccount,
                     const std::function<void(AccountData&)>& place,
                     const std::function<Error(const AccountData&)>& check = {});
  // The steps every Update* shares, under the write lock: copy the stored record (find
  // answers it or the error of its absence), change the copy, keep its ids, write it,
  // then place it.
  // A check refuses the changed record, its ids kept, before it is written.
  template <typename T>
  Error updateRecord(const AccTid& accTid, std::string_view sub, const std::function<Result<const T*>()>& find,
                     const std::function<Error(T&)>& change, const Coder& coder,
                     const std::function<void(T&&)>& place, const std::function<Error(const T&)>& check = {});
  // Puts a written member into the loaded data with its contact and group indexes.
  static void placeMember(AccountData& data, const Member& member);
  // Puts a written site into the loaded data with its group index.
  static void placeEnsemble(AccountData& data, const Ensemble& ensemble);
  void forgetRecord(const AccTid& accTid, std::string_view sub, const std::string& id) const;
  Error createFilesTree(const AccTid& accTid, bool forced) const;
  // The registered account, loaded from its folder when missing; under the write lock.
  Result<const AccountData*> loadLocked(const AccTid& accTid);

  // The devices a member may use or remote-control, in the account's order; the caller
  // holds the lock.
  com::Devices devicesOfLocked(const GidMid& gidMid) const;
  // The write lock, taken by every change: lent lists made before it are no longer lent.
  std::unique_lock<std::shared_mutex> changing();

  AccountsDataStorageOptions options_;
  mutable std::shared_mutex mu_;
  // Changes so far, counted under the write lock; the lent lists were made at lentAt_.
  uint64_t changes_ = 0;
  mutable std::mutex lentMu_;
  mutable uint64_t lentAt_ = 0;
  mutable std::unordered_map<GidMidString, std::shared_ptr<const SharedRecords<Device>>> lentDevices_;
  std::map<AccTid, AccountData> accounts_;
  // Every device as "gid-did", in the order they were met; the set answers membership.
  GidDidStrings gidDidStrings_;
  std::unordered_set<GidDidString> gidDidSet_;
  void rememberGidDid(const std::string& text);
  void forgetGidDid(const std::string& text);
  // The known texts the target selects, among the candidates when given.
  GidDidStrings gidDidStringsIn(const std::string& target, const GidDidStrings* candidates) const;
};

// Whether the error is the refusal of MemberContactClash, alone or wrapped in another's text.
bool IsMemberContactClash(const Error& err);

// The process-wide registry, created empty on first use.
AccountsDataStorage& SharedAccountStorage();
AccountsDataStorage& UniqueAccountsDataStorage();

// Loads every account folder of the repository into SharedAccountStorage, then adds
// to each invoicing account the sites its billed members administer (in memory only).
// Runs once at start before requests are served. An account that fails to load is
// logged and the others still load; an accounts folder that exists but cannot be read
// is an error.
Error UnsafeLoadAllTheAccounts(bool verbose);

}  // namespace zelvoh::com
