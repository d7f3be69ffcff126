#include "com/accounts/dustbin.h"

#include <string>
#include <vector>

#include "com/accounts/account_storage.h"
#include "com/accounts/navigation.h"
#include "com/accounts/record_files.h"
#include "com/core/coder.h"
#include "com/core/file_in_repo.h"
#include "com/core/file_system.h"
#include "com/core/hash_storage.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/utils.h"
#include "com/lists/list.h"
#include "com/lists/list_dustbin.h"
#include "com/lists/track.h"
#include "com/lists/transactions_storage.h"

namespace zelvoh::com {

namespace {

// Moves a file or folder of the repository to the same relative path in the dustbin;
// what an earlier removal left there stays, the newcomer taking a numbered name.
Error ToDustbin(const std::string& path) {
  const std::string relative = RelativePathIn(path, RepositoryPath);
  if (relative.empty() || relative == "/") return Error("not in the repository: " + QuoteText(path));
  const std::string destination = RepositoryPath + "/dustbin" + relative;
  FS().MkdirAll(ParentOf(destination), 0777);
  return RenameToFreeName(path, destination).second;
}

// Collects the failures of one removal: each is logged with its label and returned
// together at the end.
class Failures {
 public:
  void Add(const std::string& label, const Error& err) {
    if (!err) return;
    Log(label, err.Text());
    texts_.push_back(label + " " + err.Text());
  }
  Error Result() const { return texts_.empty() ? Error() : Error(JoinStrings(texts_, "; ")); }

 private:
  std::vector<std::string> texts_;
};

// A record file of the account moved to the dustbin.
Error RecordToDustbin(const AccTid& accTid, std::string_view sub, const std::string& id) {
  auto [path, err] = AccountRecordFilePath(accTid, sub, id);
  if (err) return err;
  return ToDustbin(path);
}

}  // namespace

Error Dustbin::MoveMemberToDustbin(const Member& member, const Sec& sec) const {
  AccountsDataStorage& registry = SharedAccountStorage();
  Failures failures;
  TransactionScope transaction(SharedTransactionStorage(), TransactionsNatures.DidMoveMemberToDustbin, sec);
  transaction->AddDetail("member", JSON(member));

  Group group = GroupOf(member.Gid, registry);
  const bool realGroup = !IsNoUID(group.Gid);
  Account account = AccountOf(group, registry);
  const AccTid accTid = account.AccTid;
  if (account.AdminIds.Contains(member.Mid)) {
    transaction->AddDetail("member.isAccountAdmin", "true");
    failures.Add("Dustbin: CommitAccount",
                 registry.UpdateAccount(
                     accTid, [&](Account& stored) { stored.AdminIds = Exclude(stored.AdminIds, member.Mid); },
                     DurableCoder));
  } else {
    transaction->AddDetail("member.isAccountAdmin", "false");
  }
  transaction->AddDetail("member.isGroupAdmin", group.AdminIds.Contains(member.Mid) ? "true" : "false");
  // Only the member's ids leave the stored records: what others changed meanwhile stays.
  auto leaveGroup = [&](Group& record) {
    record.AdminIds = Exclude(record.AdminIds, member.Mid);
    record.MembersIds = Exclude(record.MembersIds, member.Mid);
  };
  leaveGroup(group);
  if (realGroup) {
    auto leaveStored = [&](Group& stored) {
      leaveGroup(stored);
      group = stored;
    };
    failures.Add("Dustbin: CommitGroup", registry.UpdateGroup(Gid(group.Gid), leaveStored, DurableCoder));
  }

  // The devices of one user go with the member: its own, and those it controls remotely
  // for one other member. A device that serves several stays, and so does its site.
  Devices devices;
  Ensembles ensembles;
  for (const auto& d : registry.SearchDevices(member.GidMid())) {
    if (d.Authorized.size() != 1) continue;
    devices.push_back(d);
    auto [ensemble, eerr] = registry.GetEnsemble(d.Gid, d.Eid);
    if (eerr) continue;
    bool known = false;
    for (const auto& e : ensembles) known = known || e.Eid == ensemble.Eid;
    if (!known) ensembles.push_back(ensemble);
  }
  const bool groupGoes = realGroup && group.MembersIds.empty();
  const bool accountGoes = groupGoes && AccountOf(group, registry).GroupsIds.size() == 1;

  failures.Add("Dustbin: purgeMember", registry.purgeMember(member.GidMid()));
  failures.Add("Dustbin: member record", RecordToDustbin(accTid, "members", member.Mid));

  auto index = SharedHashMapStorage();
  for (const auto& d : devices) {
    std::vector<std::string> folders;
    for (const auto& category : ProofsCommonCategories())
      folders.push_back(JoinPartsUnder(RepositoryPath + "/proofs", {category, d.Gid, d.Did}).first);
    folders.push_back(JoinPartsUnder(RepositoryPath + "/histories", {d.Gid, d.Did}).first);
    folders.push_back(JoinPartsUnder(RepositoryPath + "/fleets/events", {d.Gid, d.Did}).first);
    for (const auto& folder : folders) {
      if (folder.empty() || !DirExists(folder)) continue;
      Error err = ToDustbin(folder);
      failures.Add("[Member.MoveMemberToDustbin] error when moving", err);
      if (!err && index) index->RemoveFileHashesWith({RelativePathIn(folder, RepositoryPath) + "/"});
    }
    failures.Add("Dustbin: purgeDevice", registry.purgeDevice(d.GidDid()));
    failures.Add("Dustbin: device record", RecordToDustbin(accTid, "devices", d.Did));
  }
  for (const auto& e : ensembles) {
    failures.Add("Dustbin: purgeEnsemble", registry.purgeEnsemble(e.Gid, e.Eid));
    failures.Add("Dustbin: ensemble record", RecordToDustbin(accTid, "ensembles", e.Eid));
  }
  if (groupGoes) {
    failures.Add("Dustbin: purgeGroup", registry.purgeGroup(group.Gid));
    failures.Add("Dustbin: group record", RecordToDustbin(accTid, "groups", group.Gid));
    // The account goes with its only group, unless its folder still holds records of
    // others (a site nobody removed): those are never deleted with it.
    const AccountFoldersPaths paths = AccountFoldersPathsFrom(accTid);
    bool othersLeft = false;
    for (const auto& folder : {paths.Groups, paths.Ensembles, paths.Members, paths.Devices})
      othersLeft = othersLeft || FolderHoldsFiles(folder);
    if (accountGoes && othersLeft) Log("[Dustbin] shouldDeleteAccount. the account folder still holds records:", paths.Folder);
    // The folder goes only once its record is safe in the dustbin; otherwise the account
    // stays, without the group.
    bool accountBinned = false;
    if (accountGoes && !othersLeft) {
      Error err = RecordToDustbin(accTid, "", "");
      failures.Add("[Dustbin] shouldDeleteAccount. Rename Error:", err);
      accountBinned = !err;
    }
    if (accountBinned) {
      failures.Add("Dustbin: purgeAccount", registry.purgeAccount(accTid));
      failures.Add("[Dustbin] shouldDeleteAccount. RemoveAll Error:", FS().RemoveAll(paths.Folder));
    } else {
      failures.Add("Dustbin: CommitAccount",
                   registry.UpdateAccount(
                       accTid, [&](Account& stored) { stored.GroupsIds = Exclude(stored.GroupsIds, group.Gid); },
                       DurableCoder));
    }
  }
  if (index) failures.Add("Dustbin: SaveHashMapIfNecessary", index->SaveHashMapIfNecessary());
  return failures.Result();
}

Error Dustbin::MoveListToDustbin(const List& list, const Sec& sec) const { return com::MoveListToDustbin(list, sec); }

Error Dustbin::MoveTrackToDustbin(const ListTrack& track) const {
  auto [media, merr] = JoinUnder(RepositoryPath + "/stocks/catalogs", track.Access);
  if (merr) return merr;
  const std::string metadata = track.MetadataFilePath();
  std::string withoutExtension = media;
  const size_t dot = withoutExtension.rfind('.');
  const size_t slash = withoutExtension.find_last_of("/\\");
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) withoutExtension.resize(dot);
  auto [file, ferr] = FileInRepoFromLocalPath(withoutExtension);
  if (ferr) return ferr;

  // The stored files come first, the media before its metadata: when one of them cannot
  // move, the removal stops there, so the track never loses its metadata, variants or
  // artwork while its media stays in the catalogue.
  struct Part {
    std::string path;
    bool stored;
  };
  std::vector<Part> parts{{media, true}, {metadata, true}};
  for (const char* variant : {"n", "t"}) {
    auto [found, nerr] = CandidateFileExistence(file.Transform(variant, "").AbsolutePath(), ValidMediaExtensions);
    if (!nerr) parts.push_back({found, false});
  }
  FileInRepo artwork = file.Transform("x", "");
  artwork.Category = "artworks";
  auto [art, aerr] = CandidateFileExistence(artwork.AbsolutePath(), ArtworksExtensions);
  if (!aerr) parts.push_back({art, false});

  auto index = SharedHashMapStorage();
  Error stopped;
  for (const auto& part : parts) {
    Error err = ToDustbin(part.path);
    // A missing part is nothing to move.
    if (err && IsNotExist(err)) continue;
    if (err && part.stored) {
      stopped = err;
      break;
    }
    // A file that stayed keeps its index entry: it is still there.
    if (!err && index) index->RemoveFileHashAt(RelativePathIn(part.path, RepositoryPath));
  }
  if (index) index->SaveHashMapIfNecessary();
  return stopped;
}

}  // namespace zelvoh::com
