// Moving a member, with the players it uses and the sites it administers, to another
// group. Every record, and the id lists of both groups and accounts, is first written
// where it goes; only when all are written are the old ones removed, so a move that fails
// half-way leaves the member where it was.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "com/accounts/account_storage.h"
#include "com/accounts/dispatcher_monitor.h"
#include "com/accounts/member.h"
#include "com/accounts/navigation.h"
#include "com/accounts/record_files.h"
#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/lists/transactions_storage.h"

namespace zelvoh::com {

namespace {

// The folders of a device that follow it to another group: its proofs of every
// category, its play histories and its archived events.
std::vector<std::pair<std::string, std::string>> DeviceFolders(const Device& d, const Gid& to) {
  std::vector<std::pair<std::string, std::string>> moves;
  auto add = [&](std::string_view root, std::initializer_list<std::string_view> before,
                 std::initializer_list<std::string_view> after) {
    auto [from, ferr] = JoinPartsUnder(root, before);
    auto [dest, derr] = JoinPartsUnder(root, after);
    if (!ferr && !derr) moves.emplace_back(from, dest);
  };
  const std::string root = RepositoryPath;
  for (const auto& category : ProofsCommonCategories())
    add(root + "/proofs", {category, d.Gid, d.Did}, {category, to, d.Did});
  add(root + "/histories", {d.Gid, d.Did}, {to, d.Did});
  add(root + "/fleets/events", {d.Gid, d.Did}, {to, d.Did});
  return moves;
}

}  // namespace

Error Member::MoveTo(const com::Group& destination, const Sec& sec) const {
  AccountsDataStorage& registry = SharedAccountStorage();
  Member m = *this;
  const com::Gid to = destination.Gid;
  if (to == m.Gid) return Error();

  auto [duplicate, dupErr] = registry.SearchMemberByAllPrimaryKeys(m.Mid, m.ExternalId, m.Email, m.Phone, to);
  if (!dupErr)
    return Errorf("A member with same primary identification ({}, {}) already exists in the destination group {}",
                  m.Mid, m.Email.String(), to);
  // Where it goes, the member must also pass the rule of every member commit, over the
  // whole destination account: the commit below would refuse it only after its devices
  // and sites were written.
  Member arriving = m;
  arriving.Gid = to;
  if (Error clash = registry.MemberContactClash(arriving)) return clash;

  // Placeholders are never stored: every record the move changes must be loaded.
  auto [previous, perr] = registry.GetGroup(m.Gid);
  if (perr) return ErrorWithError("the member's group " + m.Gid + " is not loaded ", perr);
  auto [previousAccount, paerr] = registry.GetAccount(AccTidOf(previous.Gid));
  if (paerr) return ErrorWithError("the account of group " + previous.Gid + " is not loaded ", paerr);
  auto [target, derr] = registry.GetGroup(to);
  if (derr) return ErrorWithError("the destination group " + to + " is not loaded ", derr);
  auto [targetAccount, daerr] = registry.GetAccount(AccTidOf(to));
  if (daerr) return ErrorWithError("the account of group " + to + " is not loaded ", daerr);
  const AccTid fromAcc = previousAccount.AccTid, toAcc = targetAccount.AccTid;
  const bool sameAccount = fromAcc == toAcc;

  const com::Devices devices = registry.SearchDevices(m.GidMid());
  const com::Ensembles ensembles = registry.SearchEnsemblesAdministratedBy(m);
  const bool groupAdmin = m.IsGroupAdmin(&registry);
  const bool accountAdmin = m.IsAccountAdmin(&registry);

  TransactionScope transaction(SharedTransactionStorage(), TransactionsNatures.DidMoveMember, sec);
  transaction->DefineObject(m);
  transaction->AddDetail("move.from", m.Gid);
  transaction->AddDetail("move.to", to);

  // 1. Every record written in its new place; the first failure undoes what was written.
  std::vector<std::function<void()>> undo;
  auto rollback = [&](const Error& err) {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    transaction->AddDetail("move.error", err.Text());
    Log("[Member.MoveTo] move of", m.GidMidString(), "to", to, "undone:", err.Text());
    return ErrorWithError("the member could not be moved ", err);
  };
  std::vector<std::string> moved;
  for (const auto& d : devices) {
    Device copy = d;
    copy.Gid = to;
    if (auto err = registry.CommitDevice(copy, DurableCoder)) return rollback(err);
    undo.push_back([&registry, d, copy, sameAccount] {
      if (sameAccount) {
        registry.CommitDevice(d, DurableCoder);
      } else {
        registry.purgeDevice(copy.GidDid());
        RemoveAccountRecordFile(AccTidOf(copy.Gid), "devices", copy.Did);
      }
    });
    moved.push_back(d.Did);
  }
  for (const auto& e : ensembles) {
    Ensemble copy = e;
    copy.Gid = to;
    if (auto err = registry.CommitEnsemble(copy, DurableCoder)) return rollback(err);
    undo.push_back([&registry, e, copy, sameAccount] {
      if (sameAccount) {
        registry.CommitEnsemble(e, DurableCoder);
      } else {
        registry.purgeEnsemble(copy.Gid, copy.Eid);
        RemoveAccountRecordFile(AccTidOf(copy.Gid), "ensembles", copy.Eid);
      }
    });
  }
  Member movedMember = m;
  movedMember.Gid = to;
  movedMember.InvoicingAccountId = destination.AccTid.empty() ? toAcc : destination.AccTid;
  if (auto err = registry.CommitMember(movedMember, DurableCoder)) return rollback(err);
  undo.push_back([&registry, m, movedMember, sameAccount] {
    if (sameAccount) {
      registry.CommitMember(m, DurableCoder);
    } else {
      registry.purgeMember(movedMember.GidMid());
      RemoveAccountRecordFile(AccTidOf(movedMember.Gid), "members", movedMember.Mid);
    }
  });

  // 2. The id lists of the groups and accounts, undone like the records: a member no
  // group lists is lost to every page. Each record is read just before its commit, so
  // within one account the second commit builds on the first.
  auto commitAccount = [&](const com::Account& changed) {
    const com::Account before = registry.GetAccount(changed.AccTid).first;
    if (auto err = registry.CommitAccount(changed, DurableCoder)) return err;
    undo.push_back([&registry, before] { registry.CommitAccount(before, DurableCoder); });
    return Error();
  };
  auto commitGroup = [&](const com::Group& changed) {
    const com::Group before = registry.GetGroup(changed.Gid).first;
    if (auto err = registry.CommitGroup(changed, DurableCoder)) return err;
    undo.push_back([&registry, before] { registry.CommitGroup(before, DurableCoder); });
    return Error();
  };
  previousAccount = registry.GetAccount(fromAcc).first;
  previous = registry.GetGroup(m.Gid).first;
  previous.MembersIds = Exclude(previous.MembersIds, m.Mid);
  if (groupAdmin) previous.AdminIds = Exclude(previous.AdminIds, m.Mid);
  if (accountAdmin) previousAccount.AdminIds = Exclude(previousAccount.AdminIds, m.Mid);
  if (auto err = commitAccount(previousAccount)) return rollback(err);
  if (auto err = commitGroup(previous)) return rollback(err);
  target = registry.GetGroup(to).first;
  if (!target.MembersIds.Contains(m.Mid)) target.MembersIds.push_back(m.Mid);
  if (accountAdmin) {
    com::Account account = registry.GetAccount(toAcc).first;
    if (!account.AdminIds.Contains(m.Mid)) account.AdminIds.push_back(m.Mid);
    if (auto err = commitAccount(account)) return rollback(err);
  }
  if (groupAdmin && !target.AdminIds.Contains(m.Mid)) target.AdminIds.push_back(m.Mid);
  if (auto err = commitGroup(target)) return rollback(err);

  // 3. The old records go (in another account only: within one account the records were
  // rewritten in place), and the players' folders follow them.
  if (!sameAccount) {
    for (const auto& d : devices) {
      if (auto err = registry.purgeDevice(d.GidDid())) Log("[Member.MoveTo] purgeDevice", err.Text());
      RemoveAccountRecordFile(fromAcc, "devices", d.Did);
    }
    for (const auto& e : ensembles) {
      if (auto err = registry.purgeEnsemble(e.Gid, e.Eid)) Log("[Member.MoveTo] purgeEnsemble", err.Text());
      RemoveAccountRecordFile(fromAcc, "ensembles", e.Eid);
    }
    if (auto err = registry.purgeMember(m.GidMid())) Log("[Member.MoveTo] purgeMember", err.Text());
    RemoveAccountRecordFile(fromAcc, "members", m.Mid);
  }
  for (const auto& d : devices) {
    for (const auto& [from, dest] : DeviceFolders(d, to)) {
      if (!DirExists(from)) continue;
      FS().MkdirAll(ParentOf(dest), 0777);
      if (auto err = FS().Rename(from, dest)) Log("[Member.MoveTo] error when moving", err.Text());
    }
  }
  for (const auto& e : ensembles) SharedDispatcherMonitor().DeactivateInstance(e.Eid);

  transaction->AddDetail("move.devices", moved);
  return Error();
}

}  // namespace zelvoh::com
