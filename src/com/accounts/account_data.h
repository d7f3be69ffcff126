#pragma once
// One account folder of the repository and its loaded, in-memory form.
//
//   {repo}/authorities/accounts/{AccTid}/account.json
//   {repo}/authorities/accounts/{AccTid}/groups/{Gid}.json      (and ensembles/, members/, devices/)
//
// Every file holds one record's JSON sealed with the durable key set.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "com/accounts/account.h"
#include "com/accounts/contact.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/core/coder.h"
#include "com/core/error.h"
#include "com/core/file_system.h"
#include "com/core/ids.h"

namespace zelvoh::com {

struct AccountFoldersPaths {
  std::string Folder;
  std::string Account;
  std::string Groups;
  std::string Ensembles;
  std::string Members;
  std::string Devices;
};

// The six paths of an account below the repository root (RepositoryPath when empty),
// by plain concatenation: callers check the id first (CheckPathPart).
AccountFoldersPaths AccountFoldersPathsFrom(const AccTid& accTid, const std::string& repositoryRoot = "");

// One loaded account: the record and its records by id.
struct AccountData {
  com::Account Account;
  std::map<com::Email, com::Mid> Emails;  // non-empty e-mail address of each member
  std::map<com::Phone, com::Mid> Phones;  // non-empty phone number of each member
  std::map<com::Gid, Group> Groups;
  std::map<com::Eid, Ensemble> Ensembles;
  std::map<com::Mid, Member> Members;
  std::map<com::Did, Device> Devices;
  // Sites of other accounts billed to this one (members whose invoicing account is this
  // one administer them). Filled in memory by the start-up load, never written: kept
  // apart from Ensembles so that lookups and rewrites of this account never see them.
  std::map<com::Eid, Ensemble> InvoicedEnsembles;
  // The member and site ids of each group, so that a search within a group never walks
  // the whole account. The registry keeps them in step with Members and Ensembles.
  std::map<com::Gid, std::set<com::Mid>> MidsByGid;
  std::map<com::Gid, std::set<com::Eid>> EidsByGid;
  // Each member's contacts in their uniqueness forms (EmailUniquenessKey,
  // PhoneUniquenessKey), for the rule of member commits. A form may name several members
  // in an account stored before that rule. The registry keeps them in step with Members.
  std::map<std::string, std::set<com::Mid>> EmailKeys;
  std::map<std::string, std::set<com::Mid>> PhoneKeys;

  // Rebuilds MidsByGid, EidsByGid, EmailKeys and PhoneKeys from Members and Ensembles.
  void IndexByGroup();
  // Adds or drops one member's entries in MidsByGid, EmailKeys and PhoneKeys, one site's
  // in EidsByGid; an entry left empty goes too.
  void IndexMember(const Member& member);
  void UnindexMember(const Member& member);
  void IndexEnsemble(const Ensemble& ensemble);
  void UnindexEnsemble(const Ensemble& ensemble);
};

// Empties the member's contacts that name nothing (NamesAnAddress, NamesANumber): the form
// in which the registry holds a member, whether loaded or committed.
void ClearContactsNamingNothing(Member& member);

// Builds the maps; a member e-mail address or phone number used twice, spelled the same,
// fails the account. Contacts that name nothing are held empty and never compared.
Result<AccountData> NewAccountDataFrom(const com::Account& account, const std::vector<Group>& groups,
                                       const std::vector<Ensemble>& ensembles, const std::vector<Member>& members,
                                       const std::vector<Device>& devices);

// The records of one record folder, in listing order; hidden entries and sub-folders
// give nothing; the first unreadable file ends the walk with its error.
Result<std::vector<Group>> groupsFromFolder(const std::string& folder, const Coder& coder);
Result<std::vector<Ensemble>> ensemblesFromFolder(const std::string& folder, const Coder& coder);
Result<std::vector<Member>> membersFromFolder(const std::string& folder, const Coder& coder);
Result<std::vector<Device>> devicesFromFolder(const std::string& folder, const Coder& coder);

// Reads a whole account folder with the given key set (the durable one in production).
Result<AccountData> loadAccountData(const AccountFoldersPaths& paths, const Coder& coder);

}  // namespace zelvoh::com
