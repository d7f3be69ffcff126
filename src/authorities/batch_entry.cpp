// The entry steps of a batch run: preparing an entry against what exists, creating or
// updating its estate, and concluding the run.
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "authorities/batch_parser.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/member_keys.h"
#include "com/accounts/record_files.h"
#include "com/core/file_system.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/core/utf8.h"
#include "com/core/utils.h"
#include "com/lists/transactions_storage.h"

namespace zelvoh::authorities {

using namespace zelvoh::com;

namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

constexpr std::string_view kMemberRule =
    " A member is existent if there is a member in the same group with the same Mid, Email*, Phone* or "
    "ExternalId* (we ignore void item marked by *)\n";

// The "timeoffset" cell in decimal hours as nanoseconds; 0 when it is not a number or
// lies beyond a day either way.
Nanoseconds ClockOffsetFromHours(const std::string& cell) {
  if (cell.empty()) return Nanoseconds(0);
  auto [hours, err] = ParseFloatText(cell);
  if (err || !std::isfinite(hours) || std::fabs(hours) > 24) return Nanoseconds(0);
  return Nanoseconds(static_cast<int64_t>(std::llround(hours * 3600e9)));
}

// Players one line may make of each kind: the program names them "a1" to "a9" and "v1"
// to "v9", its actor ids being two characters long. The bound also keeps one line's
// creation, which holds the journal, short.
constexpr int64_t kMaxPlayersPerKind = 9;

template <typename T>
void AddOnce(JsonList<T>& list, const T& item) {
  if (!list.Contains(item)) list.push_back(item);
}

}  // namespace

Error BatchParser::_prepare(BatchEntry& e, BatchReport& report) {
  Error pending;
  if (!e.HasField("action")) {
    e.Fields["action"] = "create";
    report.AddIssue(e.LineNb, false, "Action is undefined. Using \"create\"");
  }

  std::string gid = e.Field("gid");
  if (gid.size() < 2 && e.Field("accountid").size() > 1 && e.Field("groupsuffix").size() > 1) {
    gid = e.Field("accountid") + "." + e.Field("groupsuffix");
  }
  auto parts = SplitString(gid, ".");
  // The ids name the account's folder and the group's file: they must be plain names.
  if (parts.size() >= 2 && !CheckIdName(parts[0] + "." + parts[1]) && !CheckIdName(gid)) {
    e.AccTid = parts[0] + "." + parts[1];
    e.Gid = gid;
  } else {
    pending = Error(fmt::format("Gid is not correct. Expecting \"0.xx.yy\" found \"{}\"", gid));
    report.AddIssue(e.LineNb, true, pending.Text());
  }

  // Ids given by the file's own columns.
  for (const auto& [index, key] : fieldPerIdx) {
    if (key == "mid") e.Mid = e.Field("mid");
    if (key == "eid") e.Eid = e.Field("eid");
    if (key == "dids") e.Dids = SplitString(e.Field("dids"), ",");
  }

  BatchExistences exists = returnExistences(e);

  const std::string action = e.Field("action");
  if (action == "create") {
    // Ids made from the cells are joined by "-" in routes ("gid-did-mid").
    if (!pending && (CheckNewIdName(e.AccTid) || CheckNewIdName(e.Gid))) {
      pending = Error(fmt::format("Gid is not correct: \"{}\" holds \"-\"", e.Gid));
      report.AddIssue(e.LineNb, true, pending.Text());
    }
    if (e.Nba < 0 || e.Nbv < 0 || e.Nba > kMaxPlayersPerKind || e.Nbv > kMaxPlayersPerKind) {
      std::string text = fmt::format("Nba and Nbv must each lie between 0 and {}: found {} and {}",
                                     kMaxPlayersPerKind, e.Nba, e.Nbv);
      report.AddIssue(e.LineNb, true, text);
      return Error(text);
    }
    if (exists.member || exists.ensemble || exists.allDevices) {
      std::string externalId = exists.member ? e.Member->ExternalId : exists.ensemble ? e.Ensemble->ExternalId : "";
      std::string text = fmt::format(
          "Creation of \"{}\" is not possible  memberExists: {}, ensembleExists: {} allDevicesAreExisting: {}.",
          externalId, Bool(exists.member), Bool(exists.ensemble), Bool(exists.allDevices));
      if (exists.member) text += kMemberRule;
      report.AddIssue(e.LineNb, true, text);
      return Error(text);
    }
    return pending;
  }
  if (action == "update") {
    if (pending) return pending;
    if (exists.account && exists.member) return Error();
    std::string text = fmt::format("Update is not possible accountExists: {} memberExists: {}", Bool(exists.account),
                                   Bool(exists.member));
    report.AddIssue(e.LineNb, true, text);
    return Error(text);
  }
  if (action == "ignore") return pending;
  std::string text = fmt::format("Unsupported action \"{}\"", action);
  report.AddIssue(e.LineNb, false, text);
  return Error(text);
}

BatchExistences BatchParser::returnExistences(BatchEntry& e) {
  auto& registry = SharedAccountStorage();
  BatchExistences exists;
  if (auto [account, err] = registry.GetAccount(e.AccTid); !err) {
    e.Account = account;
    exists.account = true;
  }
  if (auto [group, err] = registry.GetGroup(e.Gid); !err) {
    e.Group = group;
    exists.group = true;
  }
  const std::string externalId = e.Field("externalid");
  if (!e.Member) {
    // One key at a time, the surest first: an update line that names its member by id or
    // external id is never taken for an older member whose phone or e-mail its cells hold.
    auto [member, err] = registry.SearchMemberByAllPrimaryKeys(e.Mid, "", Email{}, Phone{}, e.Gid);
    if (err) std::tie(member, err) = registry.SearchMemberByAllPrimaryKeys("", externalId, Email{}, Phone{}, e.Gid);
    if (err) std::tie(member, err) = registry.SearchMemberByAllPrimaryKeys("", "", e.Email, Phone{}, e.Gid);
    if (err) std::tie(member, err) = registry.SearchMemberByAllPrimaryKeys("", "", Email{}, e.Phone, e.Gid);
    if (!err) {
      e.Member = member;
      exists.member = true;
    }
  } else {
    exists.member = true;
  }
  auto [ensemble, err] = registry.GetEnsemble(e.Gid, e.Eid);
  if (err && !externalId.empty()) std::tie(ensemble, err) = registry.SearchEnsembleWith(externalId, e.Gid);
  if (!err) {
    e.Ensemble = ensemble;
    exists.ensemble = true;
  }
  if (!e.Dids.empty()) {
    exists.allDevices = true;
    for (const auto& did : e.Dids) {
      if (registry.GetDevice(GidDid{e.Gid, did}).second) {
        exists.allDevices = false;
        break;
      }
    }
  }
  return exists;
}

Error BatchParser::_proceedPrepared(BatchEntry& e, BatchReport& report, const Sec& sec) {
  if (report.LineAt(e.LineNb) == nullptr) return Error(fmt::format("no line {} in the report", e.LineNb));
  const std::string action = e.Field("action");
  if (action == "create") create(e, report, DurableCoder, sec);
  if (action == "update") update(e, report, DurableCoder);
  return Error();
}

void BatchParser::create(BatchEntry& e, BatchReport& report, const Coder& coder, const Sec& sec) {
  auto& registry = SharedAccountStorage();
  TransactionScope t(SharedTransactionStorage(), TransactionsNatures.DidCreateBatchEntry, sec);
  t->DefineObject(e);
  const std::string prefix = sec.ReqAccPrefix();
  const Mid requester = sec.Payload.Mid;
  auto issue = [&](bool critical, std::string text) { report.AddIssue(e.LineNb, critical, std::move(text)); };

  const std::string options = e.Field("options");
  const bool admin = options.find("admin=") != std::string::npos && ReplaceAll(options, "admin=", "") == "all";
  std::string program = "// This file has been generated\n// " + InLocal(std::chrono::system_clock::now()).DateTimeString();

  // The member's fallback address needs the mail domain: without it the line stops
  // before anything is made.
  std::string mailDomain;
  const bool ownAddress = !e.Member && !e.Email.Empty() && e.Email.IsValid();
  if (!e.Member && !ownAddress) {
    auto [domain, err] = RequiredDeploymentSetting(settings::MailDomain);
    if (err) {
      report.AddFailure(e.LineNb, true, "NewMember", err);
      return;
    }
    mailDomain = domain;
  }

  // The member is made before anything else: a line whose member's e-mail or phone
  // another member of the account holds, in any group, makes nothing.
  std::optional<Member> newMember;
  if (!e.Member) {
    std::string shopCode = e.Field("externalid");
    if (!e.HasField("externalid")) {
      shopCode = NewUID(prefix);
      issue(false, "Unexisting shop externalId");
    }
    const std::string email = ownAddress ? e.Email.String() : ToLowerUnicode(shopCode) + "@" + mailDomain;
    auto [member, err] = NewMember(e.Gid, e.LineNb, email, prefix, requester);
    if (err) {
      report.AddFailure(e.LineNb, true, "NewMember", err);
      return;
    }
    member.ExternalId = shopCode;
    member.Notes = e.Field("notes");
    if (admin) member.Permissions.push_back("multiAccountAdmin");
    member.Phone = e.Phone;
    if (Error clash = registry.MemberContactClash(member)) {
      issue(true, clash.Text());
      return;
    }
    newMember = std::move(member);
  }

  bool accountMade = false;
  if (!e.Account) {
    Account account;
    account.Brand = e.Field("brand");
    account.AccTid = e.AccTid;
    account.CreationTime = NowUTC().Instant;
    account.Creator = requester;
    account.Name = e.Field("accountlabel");
    account.Country = e.Field("country");
    // The tree is made first (it refuses a folder already there), then the account is
    // registered and its record written at once: a stop at any later step leaves an
    // account that loads.
    if (Error err = registry.CreateFilesTree(account.AccTid, false)) {
      report.AddFailure(e.LineNb, true, "CreateFilesTree", err);
      return;
    }
    AccountData data;
    data.Account = account;
    registry.StoreAccountData(data);
    if (Error err = registry.CommitAccount(account, coder)) {
      (void)registry.purgeAccount(account.AccTid);
      (void)FS().RemoveAll(AccountFoldersPathsFrom(account.AccTid).Folder);
      report.AddFailure(e.LineNb, true, "CommitAccount", err);
      return;
    }
    e.Account = account;
    accountMade = true;
  }
  // An account this line made and that lists no group when the line stops (a failed
  // commit of its group or member) is one the next start refuses: it goes again, with
  // whatever of it reached the disk, and the line is rewritten as it came, to be created
  // by a later run.
  struct UndoUnlistedAccount {
    AccountsDataStorage& registry;
    const AccTid accTid;
    const bool armed;
    decltype(e.Fields)& fields;
    const decltype(e.Fields) given;
    ~UndoUnlistedAccount() {
      if (!armed || !registry.GetAccount(accTid).first.GroupsIds.empty()) return;
      (void)registry.purgeAccount(accTid);
      (void)FS().RemoveAll(AccountFoldersPathsFrom(accTid).Folder);
      fields = given;
    }
  } undoUnlistedAccount{registry, e.Account->AccTid, accountMade, e.Fields, e.Fields};
  Account& account = *e.Account;
  if (std::find(report.AccTidS.begin(), report.AccTidS.end(), account.AccTid) == report.AccTidS.end())
    report.AccTidS.push_back(account.AccTid);

  bool groupChanged = false;
  const bool groupMade = !e.Group;
  if (!e.Group) {
    Group group;
    group.Name = e.Field("groupsuffix");
    group.Gid = e.Gid;
    group.AccTid = account.AccTid;
    group.ProgramId = e.Field("program");
    program += "\n// " + group.ProgramId + "\n\n";
    AddOnce(account.GroupsIds, group.Gid);
    groupChanged = true;
    e.Group = group;
  }
  Group& group = *e.Group;
  e.Fields["gid"] = group.Gid;
  if (!account.GroupsIds.Contains(e.Gid)) {
    account.GroupsIds.push_back(e.Gid);
    groupChanged = true;
  }

  const bool memberMade = newMember.has_value();
  if (memberMade) {
    group.MembersIds.push_back(newMember->Mid);
    groupChanged = true;
    ++report.Created;
    e.Member = std::move(*newMember);
  }
  Member& member = *e.Member;
  e.Mid = member.Mid;
  e.Fields["mid"] = member.Mid;

  bool ensembleChanged = false;
  const bool ensembleMade = !e.Ensemble;
  if (!e.Ensemble) {
    Ensemble ensemble;
    ensemble.Eid = NewUID(prefix);
    ensemble.Locale = e.Locale;
    ensemble.Gid = group.Gid;
    ensemble.MainDid = NoUID;
    ensemble.AdminIds = JsonList<Mid>{member.Mid};
    ensemble.ExternalId = member.ExternalId;
    ensemble.Name = e.Field("description");
    ensemble.Country = e.Field("country");
    ensemble.ZipCode = e.Field("zipcode");
    ensemble.City = e.Field("city");
    ensemble.AddressLine1 = e.Field("addressline1");
    ensemble.AddressLine2 = e.Field("addressline2");
    ensemble.CustomField1 = e.Field("customfield1");
    ensemble.CustomField2 = e.Field("customfield2");
    ensemble.ApplianceTimezone = e.Field("appliancetimezone");
    ensemble.TimeOffset = ClockOffsetFromHours(e.Field("timeoffset"));
    ensembleChanged = true;
    e.Ensemble = ensemble;
  }
  Ensemble& ensemble = *e.Ensemble;
  e.Eid = ensemble.Eid;
  e.Fields["eid"] = ensemble.Eid;

  const int64_t wanted = e.Nba + e.Nbv;
  if (static_cast<int64_t>(e.Devices.size()) < wanted) {
    program += "#actors:\n";
    for (int64_t i = 0; i < wanted; ++i) {
      const bool music = i < e.Nba;
      const std::string actor = music ? fmt::format("a{}", i + 1) : fmt::format("v{}", i - e.Nba + 1);
      program += actor + (music ? " = audio\n" : " = video\n");
      Device device = NewDevice(ensemble.Eid, e.Gid, NewUID(prefix), member.Mid);
      device.BillingPeriod = e.Period;
      device.BillingValuePerPeriod = e.Billing;
      device.StartOfBilling = "2020-01-01";
      device.FirstBillingDeadline = "2020-01-01";
      device.Hardware = e.Field("hardware");
      if (IsNoUID(ensemble.MainDid)) ensemble.MainDid = device.Did;
      ensemble.DevicesIds.push_back(device.Did);
      ensemble.DidByActor[actor] = device.Did;
      e.Devices.push_back(device);
    }
    e.Dids.clear();
    for (const auto& device : e.Devices) e.Dids.push_back(device.Did);
    e.Fields["dids"] = JoinStrings(e.Dids, ",");
    ensembleChanged = true;
  }
  if (!group.EnsemblesIds.Contains(ensemble.Eid)) {
    group.EnsemblesIds.push_back(ensemble.Eid);
    groupChanged = true;
  }

  e.Fields["action"] = "update";
  e.Options = options;
  t->DefineObject(e);

  // A failed commit ends the creation: what follows would point at a record not stored.
  if (groupChanged) {
    if (Error err = registry.CommitGroup(group, coder)) return report.AddFailure(e.LineNb, true, "CommitGroup", err);
  }
  if (memberMade) {
    if (Error err = registry.CommitMember(member, coder)) {
      // Refused after the check above (another request took the contact meanwhile) or not
      // written: the group written just before must not list a member or site not stored.
      if (groupChanged) {
        if (groupMade) {
          (void)registry.purgeGroup(group.Gid);
          (void)RemoveAccountRecordFile(account.AccTid, "groups", group.Gid);
        } else {
          (void)registry.UpdateGroup(
              group.Gid,
              [&](Group& stored) {
                std::erase(stored.MembersIds, member.Mid);
                if (ensembleMade) std::erase(stored.EnsemblesIds, ensemble.Eid);
              },
              coder);
        }
      }
      return report.AddFailure(e.LineNb, true, "CommitMember", err);
    }
  }
  if (ensembleChanged) {
    if (Error err = registry.CommitEnsemble(ensemble, coder)) {
      return report.AddFailure(e.LineNb, true, "CommitEnsemble", err);
    }
    for (const auto& device : e.Devices) {
      if (Error err = registry.CommitDevice(device, coder)) {
        return report.AddFailure(e.LineNb, true, "CommitDevice", err);
      }
    }
  }

  const std::string programs = RepositoryPath + "/stocks/programs";
  auto [programPath, pathErr] = JoinUnder(programs, group.ProgramId);
  // An empty program cell names the programs folder itself: no file goes in its place.
  if (!pathErr && programPath == CleanPath(programs)) pathErr = Error("no program file named");
  if (pathErr) {
    report.AddFailure(e.LineNb, false, "shouldCreateTheProgramFile", pathErr);
  } else if (!FS().Exists(programPath, false) && !FS().Exists(programPath, true)) {
    Error err = FS().MkdirAll(programPath.substr(0, programPath.rfind('/')), 0755);
    if (!err) err = WriteFileAtomically(programPath, program, 0600);
    if (err) report.AddFailure(e.LineNb, false, "shouldCreateTheProgramFile", err);
  }

  t->AddDetail("entry.summary", e.Summary());

  // The commits above keep the loaded account up to date (records and contact indexes),
  // so only the account record itself is left to write, at every line whose group it does
  // not list yet: a run broken off midway must not leave groups on disk that their account
  // does not list. The group joins the list as stored now, never a copy read earlier:
  // another run on the account may have added its own groups meanwhile.
  if (!registry.GetAccount(account.AccTid).first.GroupsIds.Contains(group.Gid)) {
    auto listed = [&](Account& stored) { AddOnce(stored.GroupsIds, group.Gid); };
    if (Error err = registry.UpdateAccount(account.AccTid, listed, coder)) {
      return report.AddFailure(e.LineNb, true, "CommitAccount", err);
    }
  }
}

void BatchParser::update(BatchEntry& e, BatchReport& report, const Coder& coder) {
  auto& registry = SharedAccountStorage();
  auto issue = [&](bool critical, std::string text) { report.AddIssue(e.LineNb, critical, std::move(text)); };
  if (!e.Account) return issue(true, "BatchEntry update unexisting account");
  if (!e.Group) return issue(true, "BatchEntry update unexisting group");
  if (!e.Member) return issue(true, "BatchEntry update unexisting member");
  if (!e.Ensemble) return issue(true, "BatchEntry update unexisting ensemble");
  Member& member = *e.Member;
  // The member and the site are found apart: a line whose cells name one shop's member
  // and another's site would write the one's contacts onto the other.
  if (!e.Ensemble->AdminIds.Contains(member.Mid)) {
    return issue(true, fmt::format("BatchEntry update member {} does not administer the site {}", member.Mid,
                                   e.Ensemble->Eid));
  }

  // An empty contact cell leaves the stored contact alone: the rewrite of a creation keeps
  // the cell as it was, and its rerun must not wipe the address the creation made.
  // A contact another member of the account holds, in any group, stays as it was: the
  // member commit would refuse it.
  bool phoneChanged = false;
  Phone phone = PhoneFromString(e.Field("phonenumber"));
  if (!phone.Empty() && !(phone == member.Phone)) {
    Member withPhone = member;
    withPhone.Phone = phone;
    if (!registry.MemberContactClash(withPhone)) {
      member.Phone = phone;
      phoneChanged = true;
    } else {
      issue(false, "BatchEntry did not update the member's phone because it is not primary");
    }
  }
  bool emailChanged = false;
  Email email = EmailFromString(e.Field("email"));
  if (!email.Empty() && !(email == member.Email)) {
    Member withEmail = member;
    withEmail.Email = email;
    if (!registry.MemberContactClash(withEmail)) {
      member.Email = email;
      emailChanged = true;
    } else {
      issue(false, "BatchEntry did not update the member's email because it is not primary");
    }
  }
  // Only the cells the line changes are written over the stored records: the other
  // contact may have been edited since the line's copy was read.
  if (phoneChanged || emailChanged) {
    auto contact = [&](Member& stored) {
      if (phoneChanged) stored.Phone = member.Phone;
      if (emailChanged) stored.Email = member.Email;
    };
    if (Error err = registry.UpdateMember(member.GidMid(), contact, coder)) {
      report.AddFailure(e.LineNb, true, "CommitMember", err);
    }
  }

  Ensemble& ensemble = *e.Ensemble;
  bool ensembleChanged = false;
  auto take = [&](std::string& target, const char* key) {
    std::string value = e.Field(key);
    if (target != value) {
      target = std::move(value);
      ensembleChanged = true;
    }
  };
  take(ensemble.ExternalId, "externalid");
  take(ensemble.Name, "description");
  take(ensemble.Country, "country");
  take(ensemble.City, "city");
  take(ensemble.ZipCode, "zipcode");
  take(ensemble.AddressLine1, "addressline1");
  take(ensemble.AddressLine2, "addressline2");
  take(ensemble.CustomField1, "customfield1");
  take(ensemble.CustomField2, "customfield2");
  take(ensemble.ApplianceTimezone, "appliancetimezone");
  if (ensembleChanged) {
    auto cells = [&](Ensemble& stored) {
      stored.ExternalId = ensemble.ExternalId;
      stored.Name = ensemble.Name;
      stored.Country = ensemble.Country;
      stored.City = ensemble.City;
      stored.ZipCode = ensemble.ZipCode;
      stored.AddressLine1 = ensemble.AddressLine1;
      stored.AddressLine2 = ensemble.AddressLine2;
      stored.CustomField1 = ensemble.CustomField1;
      stored.CustomField2 = ensemble.CustomField2;
      stored.ApplianceTimezone = ensemble.ApplianceTimezone;
    };
    if (Error err = registry.UpdateEnsemble(ensemble.Gid, ensemble.Eid, cells, coder))
      report.AddFailure(e.LineNb, true, "CommitEnsemble", err);
  }
  ++report.Updated;
}

void BatchParser::applyOptions(BatchEntry& e, const std::string& options, BatchReport& report) {
  auto& registry = SharedAccountStorage();
  if (options.find("admin=") == std::string::npos) {
    report.AddIssue(e.LineNb, false, "Unsupported option" + options);
    return;
  }
  const std::string value = ReplaceAll(options, "admin=", "");
  if (value != "all") {
    report.AddIssue(e.LineNb, false, "Unsupported admin option" + value);
    return;
  }
  // The stored records, not the entry's copies: later entries of the run, or other
  // requests, may have changed them. Each is written only when it lacks the member.
  const Mid mid = e.Member->Mid;
  auto [member, memberErr] = registry.GetMember(e.Member->GidMid());
  if (memberErr) member = *e.Member;
  if (!member.Permissions.Contains("multiAccountAdmin")) {
    (void)registry.UpdateMember(
        member.GidMid(), [](Member& stored) { AddOnce(stored.Permissions, std::string("multiAccountAdmin")); },
        DurableCoder);
  }
  for (const auto& accTid : report.AccTidS) {
    auto [account, err] = registry.GetAccount(accTid);
    if (err) {
      report.AddIssue(e.LineNb, true, "applyOptions unexisting accTid " + accTid + err.Text());
      continue;
    }
    if (!account.AdminIds.Contains(mid)) {
      (void)registry.UpdateAccount(accTid, [&](Account& stored) { AddOnce(stored.AdminIds, mid); }, DurableCoder);
    }
    for (const auto& gid : account.GroupsIds) {
      auto [group, groupErr] = registry.GetGroup(gid);
      if (groupErr) {
        report.AddIssue(e.LineNb, true, "applyOptions unexisting gid " + gid + groupErr.Text());
        continue;
      }
      if (!group.AdminIds.Contains(mid)) {
        (void)registry.UpdateGroup(gid, [&](Group& stored) { AddOnce(stored.AdminIds, mid); }, DurableCoder);
      }
    }
  }
}

void BatchParser::conclude(BatchReport& report, const Sec& sec) {
  auto& registry = SharedAccountStorage();
  TransactionScope t(SharedTransactionStorage(), TransactionsNatures.DidConcludeBatches, sec);
  t->DefineObject(report);
  for (auto& e : entries) {
    const std::string options = e.Field("options");
    if (options.size() > 4 && HasPrefix(options, "admin") && e.Member) applyOptions(e, options, report);
    const std::string parentId = e.Field("parent");
    if (parentId.size() > 1 && e.Account) {
      auto [parent, err] = registry.GetAccount(parentId);
      if (err) {
        report.AddFailure(e.LineNb, false, "BatchParser conclude ", err);
        continue;
      }
      // Both records are changed as stored: the entry's copy predates the later entries of the run.
      const AccTid child = e.Account->AccTid;
      if (!parent.Children.Contains(child)) {
        (void)registry.UpdateAccount(parent.AccTid, [&](Account& stored) { AddOnce(stored.Children, child); },
                                     DurableCoder);
      }
      auto [account, accountErr] = registry.GetAccount(child);
      if (!accountErr && account.Parent != parent.AccTid) {
        (void)registry.UpdateAccount(child, [&](Account& stored) { stored.Parent = parent.AccTid; }, DurableCoder);
      }
    }
  }
  nlohmann::ordered_json json = report;
  std::string text;
  try {
    text = json.dump();
  } catch (const nlohmann::json::exception&) {
    text = "{}";
  }
  t->AddDetail("report", text);
}

}  // namespace zelvoh::authorities
