#include "com/web/access_gates.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/accounts/record_files.h"
#include "com/core/file_in_repo.h"
#include "com/core/ids.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/lists/universe.h"
#include "com/web/cookies.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "com/web/sec_context.h"
#include "com/web/write_budget.h"
#include "com/web/write_room.h"
#include "http/content_type.h"

namespace zelvoh::com {

const Error ErrUnknownMember("unknown member");

namespace {

constexpr std::chrono::hours kTokenCookieRenewalAge{7 * 24};

// A token that opens but names a member the registry no longer holds (a deleted
// member's token keeps opening) speaks for nobody: it passes no gate.
Error TokenMemberIsKnown(const Member& tokenMember) {
  return tokenMember.IsNoBody() ? ErrUnknownMember : Error();
}

// What a gate bills the request it accepts to: its member, the stored device its rule
// found (a player's route; its member pays the bytes), or nobody.
struct Billing {
  bool writes = true;
  const std::optional<GidDid>* device = nullptr;
};

// The shared pattern: the context with the gate's rule, then the body or the refusal.
void Guard(http::ResponseWriter& w, http::Request& r, const http::Params& params, const SecCheck& rule, int status,
           const GuardedBody& body, Billing billing = {}) {
  auto [sec, err] = ExtractSec(r, params, rule);
  if (!err) err = TokenMemberIsKnown(sec.PayloadMember());
  if (err) {
    RespondErrorAsAMessage(w, r, err, status);
    return;
  }
  if (billing.writes) {
    const Member member = sec.PayloadMember();
    const bool refused = billing.device && *billing.device ? RefusedBeyondWriteBudget(w, r, member, **billing.device)
                                                           : RefusedBeyondWriteBudget(w, r, member);
    if (refused) return;
  }
  body(w, r, params, sec);
}

enum class DeviceList { Authorized, RemoteControllers, Either };

// Whether the member is one of the device's users, and one of its remote controllers.
struct DeviceNaming {
  bool uses = false;
  bool controls = false;
};

DeviceNaming deviceNamingOf(const Member& member, const Device& device) {
  const AccTid accTid = AccTidOf(device.Gid);
  return {member.IsNamedIn(device.Authorized, accTid), member.IsNamedIn(device.RemoteControllers, accTid)};
}

// `found`, when given, receives the ids of the stored device the route names, when the
// rule looks it up and finds it.
Error DeviceRule(const Sec& sec, DeviceList list, std::optional<GidDid>* found = nullptr) {
  const Member member = sec.PayloadMember();
  if (member.IsInternal) return Error();
  const Error missingDevice("unexisting device (GidDid:{" + sec.ReqGid + " " + sec.ReqDid + "})");
  // Ids that could not name a record file name no device; bodies build paths of them.
  if (CheckIdName(sec.ReqGid) || CheckIdName(sec.ReqDid)) return missingDevice;
  // A device of another group is not the one the route names (the registry finds
  // devices by account); a device found is of the route's group for every test below.
  AccountsDataStorage& registry = SharedAccountStorage();
  auto [device, missing] = registry.GetDeviceOfGroup(sec.ReqGidDid());
  if (missing && !registry.GetDevice(sec.ReqGidDid()).second) return missingDevice;
  if (missing && !member.HasPermission(rights::CanUseVirtualInstances)) return missingDevice;
  if (!missing && found) *found = GidDid{device.Gid, device.Did};
  if (member.HasPermission(rights::MultiAccountAdmin)) {
    if (!member.Universe().Groups.Contains(sec.ReqGid)) {
      return Error("Multi admin is not allowed to control device (GidDid:" + sec.ReqGid + "-" + sec.ReqDid + ")");
    }
    return Error();
  }
  // Only a member allowed virtual instances gets here with a device that does not
  // exist, and it may name one within its own account only.
  if (missing) return AccTidOf(sec.ReqGid) == AccTidOf(member.Gid) ? Error() : missingDevice;
  const auto [uses, controls] = deviceNamingOf(member, device);
  switch (list) {
    case DeviceList::Authorized:
      if (uses) return Error();
      return Error("member " + member.Mid + "is not allowed to use the device " + sec.ReqDid);
    case DeviceList::RemoteControllers:
      if (controls) return Error();
      return Error("member " + member.Mid + "is not allowed to remote control the device " + sec.ReqDid);
    case DeviceList::Either:
      if (uses || controls) return Error();
      return Error("member " + member.Mid + "is not allowed to remote control or use the device " + sec.ReqDid);
  }
  return Error();
}

// The editor may edit the member of that group.
bool MayEditMemberOf(const Member& editor, const Member& edited, const Group& group) {
  // A missing account only means that nobody administers it.
  auto [account, accountMissing] = SharedAccountStorage().GetAccount(group.AccTid);
  // Ids are matched with their account: another account may use the same member id.
  if (editor.IsInternal) return true;
  const bool reaches = (editor.Mid == edited.Mid && AccTidOf(editor.Gid) == AccTidOf(edited.Gid)) ||
                       (editor.IsNamedIn(group.AdminIds, group.AccTid) && editor.Gid == edited.Gid) ||
                       (!accountMissing && editor.IsNamedIn(account.AdminIds, account.AccTid)) ||
                       (editor.HasPermission(rights::MultiAccountAdmin) && editor.Universe().Groups.Contains(group.Gid));
  // Reaching the member's group is not enough: an administrator never takes over one of a
  // higher level (internal, multi-account, or its account's over a group's).
  return reaches && editor.CanEditAdministeredMember(edited.GidMid());
}

Error UploadForbidden(const std::string& relativePath) {
  return Errorf(
      "Upload to \"{}\" is forbidden. Member must have the permission: \"{}\" or be internal, or upload in its "
      "private folders",
      relativePath, rights::CanUpload);
}

Error UploadRule(const Sec& sec, const std::string& relativePath) {
  auto [file, err] = FileInRepoFromRelativePath(relativePath);
  if (err) return err;
  const Member member = sec.PayloadMember();
  if (member.HasPermission(rights::CanUpload) || member.IsInternal || file.Zone == "@" + member.Mid) return Error();
  return UploadForbidden(relativePath);
}

// The trees of the repository a member that is not internal may write: what players
// read as media, lists and pictures. Templates, programs and fleet configurations (with
// their scripts) run or render on the service and the appliances, so only internal
// members write them.
constexpr std::string_view kMemberUploadTrees[] = {"catalogs", "lists", "artworks", "resources"};

bool IsMemberUploadTree(std::string_view category) {
  return std::find(std::begin(kMemberUploadTrees), std::end(kMemberUploadTrees), category) !=
         std::end(kMemberUploadTrees);
}

// The upload rule of the repository's own write route: a member that is not internal
// writes below the member trees of "stocks" only, with "canUpload" anywhere there and
// without it only in its private zone "@<mid>" right below one of them.
Error RepositoryWriteRule(const Sec& sec, const std::string& relativePath) {
  const std::string repository = CleanPath(RepositoryPath);
  const std::string full = CleanPath(repository + "/" + relativePath);
  // The lists loader reads every ".json" of the lists tree at start-up and the upload
  // reacts to list files at their own depth only: one anywhere else would neither be
  // checked nor removed when unreadable.
  const std::string lists = repository + "/stocks/lists";
  if (ExtensionOf(full) == ".json" && IsInside(full, lists) &&
      SplitString(full.substr(lists.size() + 1), "/").size() != 3) {
    return Error("invalid list path: a list file is /stocks/lists/<zone>/<variant>/<name>.json");
  }
  const Member member = sec.PayloadMember();
  // Internal members write anywhere in the repository: a path above the media depth is
  // stored and answered as an upload of no particular kind.
  if (member.IsInternal) return FileInRepoFromWholePath(full).second;
  auto [file, err] = FileInRepoFromRelativePath(relativePath);
  if (err) return err;
  // Pages, markup and scripts would be served on the address of the member pages.
  if (http::IsActiveContentType(http::TypeByExtension(ExtensionOf(relativePath)))) {
    return UploadForbidden(relativePath);
  }
  bool inTree = false;
  for (std::string_view tree : kMemberUploadTrees) {
    const std::string root = repository + "/stocks/" + std::string(tree);
    if (full != root && IsInside(full, root)) inTree = true;
  }
  if (!inTree) return UploadForbidden(relativePath);
  if (member.HasPermission(rights::CanUpload)) return Error();
  const bool privateZone = file.Service == "stocks" && IsMemberUploadTree(file.Category) && file.Zone == "@" + member.Mid;
  return privateZone ? Error() : UploadForbidden(relativePath);
}

enum class Access { Read, Write };

// The protection of the repository's "authorities" folder, tested on the path the
// relative path resolves to. A path that resolves outside the repository is refused as
// well: nothing of the repository's gates may vouch for it. The record files there are
// written only by the routes that edit records: a file put back through the repository
// would bring back whatever an older sealed copy held (an older list of administrators).
// True when it answered.
bool RefusedAsProtected(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                        const std::string& relativePath, Access access) {
  const std::string repository = CleanPath(RepositoryPath);
  const std::string full = CleanPath(repository + "/" + relativePath);
  bool refused = !IsInside(full, repository);
  if (!refused && IsInside(full, repository + "/authorities")) {
    const auto acceptable = access == Access::Read ? AcceptableAuthoritiesPaths(r, params) : std::vector<std::string>{};
    refused = std::find(acceptable.begin(), acceptable.end(), full) == acceptable.end();
  }
  if (refused) RespondMessage(w, r, relativePath + " is protected", 403);
  return refused;
}

// The group ids of a strict target, each checked to exist.
Result<GidS> TargetGroups(const std::string& target) {
  GidS gids;
  for (const auto& sub : SplitString(target, ",")) {
    auto parts = SplitString(sub, ".");
    if (parts.size() < 3) return {GidS{}, Error("invalid sub-target: " + sub)};
    Gid gid = parts[0] + "." + parts[1] + "." + parts[2];
    if (auto [group, err] = SharedAccountStorage().GetGroup(gid); err) return {GidS{}, err};
    gids.push_back(gid);
  }
  return {gids, Error()};
}

Error CommandTargetRule(const Sec& sec, std::string target, bool strict) {
  target.erase(std::remove(target.begin(), target.end(), ' '), target.end());
  if (target.empty()) return Error("void target");
  const Member member = sec.PayloadMember();
  if (!strict) {
    if (member.IsInternal) return Error();
    return Error("external user can only send commands using strict mode");
  }
  auto [gids, err] = TargetGroups(target);
  if (err) return err;
  if (member.IsInternal) return Error();
  const auto universeGroups = member.Universe().Groups;
  for (const auto& gid : gids) {
    if (!universeGroups.Contains(gid)) return Error("user universe does not contain: " + gid);
  }
  return Error();
}

Error AccountAdminRule(const Sec& sec) {
  auto [account, err] = SharedAccountStorage().GetAccount(sec.ReqAcctId);
  if (err) return err;
  const Member member = sec.PayloadMember();
  if (member.IsInternal) return Error();
  if (member.IsNoBody()) return ErrUnknownMember;
  if (!member.IsNamedIn(account.AdminIds, account.AccTid)) {
    return Errorf("{}-{} {} is not account admin", member.Gid, member.Mid, member.Email.String());
  }
  return Error();
}

template <typename Rule>
SecCheck CheckOf(Rule rule) {
  return [rule = std::move(rule)](http::Request&, const Sec& sec) { return rule(sec); };
}

}  // namespace

Error ListEditRule(const Sec& sec, const Lid& lid, bool creationAllowed) {
  const Member member = sec.PayloadMember();
  if (member.IsInternal) return Error();
  // A creation of an id no list has yet needs no look at the member's lists.
  if (creationAllowed && !SharedListsStorage().Contains(lid)) return Error();
  const LidS editable = member.EditableLidS();
  if (std::find(editable.begin(), editable.end(), lid) != editable.end()) return Error();
  return Error("the current member is not empowered to edit the list: " + lid);
}

bool RefusedIdShape(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  for (const auto& param : params.Items()) {
    const size_t count = IdPartsOfParam(param.Key);
    // A value without "-" is the member's own shorthand where a route takes one.
    if (count == 0 || param.Value.find('-') == std::string::npos) continue;
    if (!HasExactIdParts(param.Value, count)) {
      RespondMessage(w, r, "unknown " + param.Key + ": " + param.Value, 404);
      return true;
    }
  }
  return false;
}

http::Router::HeadCheck TokenRefusedAtHead(RouteRights rights) {
  return [rights](http::ResponseWriter& w, http::Request& r, std::string_view method, std::string_view pattern,
                  const http::Params& params) {
    const RouteRight* row = RowOf(rights, method, pattern);
    if (row == nullptr || row->Who == Callers::Anyone || r.FormInBody()) return false;
    // The context is built from the head alone: a body that is no form holds no token.
    // Only a token that does not open is refused here; what a gate makes of an opened one
    // (deactivated, blocked, unknown member, cross-site cookie) is left to the gate.
    auto [sec, err] = ExtractAllSecWithoutControl(r, params);
    if (!err || !sec.Token.empty() || err.Text() == ErrCrossSiteCookie.Text()) return false;
    if (RefusedIdShape(w, r, params)) return true;
    const bool editing = row->Who == Callers::MemberEditors || row->Who == Callers::EnsembleEditors;
    RespondErrorAsAMessage(w, r, err, editing ? 401 : 403);
    return true;
  };
}

http::Handle GuardedRoute(Gate gate, GuardedBody body) {
  return [gate = std::move(gate), body = std::move(body)](http::ResponseWriter& w, http::Request& r,
                                                          const http::Params& params) {
    // The gate and the body read the route's ids alike only when they have their shape.
    if (RefusedIdShape(w, r, params)) return;
    gate(w, r, params, body);
  };
}

http::BodyRule GatedAtHead(Gate gate, http::BodyRule rule) {
  rule.Gate = [gate = std::move(gate)](http::ResponseWriter& w, http::Request& r, const http::Params& params) {
    if (RefusedIdShape(w, r, params)) return true;
    bool accepted = false;
    gate(w, r, params, [&accepted](http::ResponseWriter&, http::Request&, const http::Params&, const Sec&) {
      accepted = true;
    });
    // A gate that neither let the caller in nor answered leaves it to the route.
    return !accepted && w.Status() != 0;
  };
  return rule;
}

GuardedBody AbsentBody(std::string name) {
  return [name = std::move(name)](http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec&) {
    RespondAbsent(w, r, name);
  };
}

http::Handle RefusingCrossSite(http::Handle handle) {
  return [handle = std::move(handle)](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
    if (IsCrossSiteAction(r)) {
      RespondErrorAsAMessage(w, r, ErrCrossSiteCookie, 403);
      return;
    }
    handle(w, r, p);
  };
}

RouteText FixedText(std::string text) {
  return [text = std::move(text)](const http::Request&, const http::Params&) { return text; };
}

RouteText RouteParam(std::string name) {
  return [name = std::move(name)](const http::Request&, const http::Params& params) { return params.ByName(name); };
}

void ControlTokenPresence(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                          const GuardedBody& body) {
  Guard(w, r, params, nullptr, 403, body);
}

void TokenPresenceWritingNothing(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                 const GuardedBody& body) {
  Guard(w, r, params, nullptr, 403, body, Billing{false});
}

void MemberIsActive(http::ResponseWriter& w, http::Request& r, const http::Params& params, const GuardedBody& body) {
  ControlTokenPresence(w, r, params, body);
}

void ControlPayloadMemberIsInternal(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                    const GuardedBody& body) {
  Guard(w, r, params, CheckOf([](const Sec& sec) {
          const Member member = sec.PayloadMember();
          return member.IsInternal ? Error() : Error("member " + member.Mid + "is not internal");
        }),
        403, body);
}

void MemberHasPermission(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                         const std::string& permission, bool allowInternal, const GuardedBody& body) {
  Guard(w, r, params, CheckOf([&](const Sec& sec) {
          const Member member = sec.PayloadMember();
          if (member.HasPermission(permission) || (allowInternal && member.IsInternal)) return Error();
          return Errorf("member must have the permission: \"{}\"", permission);
        }),
        403, body);
}

Gate MemberHasPermission(std::string permission, bool allowInternal) {
  return [permission = std::move(permission), allowInternal](http::ResponseWriter& w, http::Request& r,
                                                             const http::Params& params, const GuardedBody& body) {
    MemberHasPermission(w, r, params, permission, allowInternal, body);
  };
}

void MemberCanUploadTo(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                       const std::string& relativePath, const GuardedBody& body) {
  Guard(w, r, params, CheckOf([&](const Sec& sec) { return UploadRule(sec, relativePath); }), 403, body);
}

Gate MemberCanUploadTo(RouteText relativePath) {
  return [relativePath = std::move(relativePath)](http::ResponseWriter& w, http::Request& r,
                                                  const http::Params& params, const GuardedBody& body) {
    MemberCanUploadTo(w, r, params, relativePath(r, params), body);
  };
}

void MemberCanReadRepository(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                             const std::string& relativePath, const GuardedBody& body) {
  if (RefusedAsProtected(w, r, params, relativePath, Access::Read)) return;
  MemberIsActive(w, r, params, body);
}

bool RefusedRepositoryRead(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                           const std::string& relativePath) {
  return RefusedAsProtected(w, r, params, relativePath, Access::Read);
}

Gate MemberCanReadRepository(RouteText relativePath) {
  return [relativePath = std::move(relativePath)](http::ResponseWriter& w, http::Request& r,
                                                  const http::Params& params, const GuardedBody& body) {
    MemberCanReadRepository(w, r, params, relativePath(r, params), body);
  };
}

void MemberCanWriteRepository(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                              const std::string& relativePath, const GuardedBody& body) {
  if (RefusedAsProtected(w, r, params, relativePath, Access::Write)) return;
  Guard(w, r, params, CheckOf([&](const Sec& sec) { return RepositoryWriteRule(sec, relativePath); }), 403, body);
}

Gate MemberCanWriteRepository(RouteText relativePath) {
  return [relativePath = std::move(relativePath)](http::ResponseWriter& w, http::Request& r,
                                                  const http::Params& params, const GuardedBody& body) {
    MemberCanWriteRepository(w, r, params, relativePath(r, params), body);
  };
}

// A device gate: the request counts for the stored device its rule found.
void DeviceGuard(http::ResponseWriter& w, http::Request& r, const http::Params& params, DeviceList list,
                 const GuardedBody& body) {
  std::optional<GidDid> device;
  Guard(w, r, params, CheckOf([&](const Sec& sec) { return DeviceRule(sec, list, &device); }), 403, body,
        Billing{true, &device});
}

void MemberIsAuthorizedToUseDid(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                const GuardedBody& body) {
  DeviceGuard(w, r, params, DeviceList::Authorized, body);
}

void MemberCanRemoteControlDid(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                               const GuardedBody& body) {
  DeviceGuard(w, r, params, DeviceList::RemoteControllers, body);
}

void MemberCanRemoteControlOrUseDid(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                    const GuardedBody& body) {
  DeviceGuard(w, r, params, DeviceList::Either, body);
}

void MemberCanEditEnsemble(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Gid& gid,
                           const Eid& eid, const GuardedBody& body) {
  auto [sec, err] = ExtractAllSecWithoutControl(r, params);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 401);
    return;
  }
  auto [ensemble, missing] = SharedAccountStorage().GetEnsemble(gid, eid);
  if (missing) {
    RespondErrorAsAMessage(w, r, missing, 404);
    return;
  }
  const Member editor = sec.PayloadMember();
  if (!editor.CanEditEnsemble(ensemble)) {
    RespondMessage(w, r,
                   "You must be ensemble admin, an internal crew, or a multi-account admin to be able to edit this "
                   "ensemble.",
                   403);
    return;
  }
  if (Error unknown = TokenMemberIsKnown(editor)) {
    RespondErrorAsAMessage(w, r, unknown, 401);
    return;
  }
  if (RefusedBeyondWriteBudget(w, r, editor)) return;
  body(w, r, params, sec);
}

Gate MemberCanEditEnsemble(RouteText gid, RouteText eid) {
  return [gid = std::move(gid), eid = std::move(eid)](http::ResponseWriter& w, http::Request& r,
                                                      const http::Params& params, const GuardedBody& body) {
    MemberCanEditEnsemble(w, r, params, gid(r, params), eid(r, params), body);
  };
}

GateVerdict MemberCanEditMemberWithMid(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                       const Gid& gid, const Mid& mid) {
  auto [sec, err] = ExtractAllSecWithoutControl(r, params);
  if (err) return {sec, err, 401};
  ResetCookieIfNecessary(w, r, kTokenCookieRenewalAge, sec);
  AccountsDataStorage& registry = SharedAccountStorage();
  auto [edited, memberMissing] = registry.GetMember(GidMid{gid, mid});
  if (memberMissing) return {sec, memberMissing, 404};
  auto [group, groupMissing] = registry.GetGroup(edited.Gid);
  if (groupMissing) return {sec, groupMissing, 401};
  const Member editor = sec.PayloadMember();
  if (!MayEditMemberOf(editor, edited, group)) return {sec, Error("editor can't edit this member"), 401};
  if (Error unknown = TokenMemberIsKnown(editor)) return {sec, unknown, 401};
  if (Error spent = BillWritesTo(w, r, editor)) return {sec, spent, WriteBudgetSpentStatus};
  return {sec, Error(), 200};
}

void MemberCanEditMid(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Gid& gid,
                      const Mid& mid, const GuardedBody& body) {
  auto [sec, err, status] = MemberCanEditMemberWithMid(w, r, params, gid, mid);
  if (err) {
    RespondErrorAsAMessage(w, r, err, status);
    return;
  }
  body(w, r, params, sec);
}

Gate MemberCanEditMid(RouteText gid, RouteText mid) {
  return [gid = std::move(gid), mid = std::move(mid)](http::ResponseWriter& w, http::Request& r,
                                                      const http::Params& params, const GuardedBody& body) {
    MemberCanEditMid(w, r, params, gid(r, params), mid(r, params), body);
  };
}

void ControlAccountAdminPrivileges(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                   const GuardedBody& body) {
  Guard(w, r, params, CheckOf(AccountAdminRule), 403, body);
}

void ControlProgramPrivileges(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                              const GuardedBody& body) {
  Guard(w, r, params, CheckOf([](const Sec& sec) {
          if (sec.PayloadMember().HasPermission(rights::CanUseVirtualInstances)) return Error();
          return Error("program's privileges are required");
        }),
        403, body);
}

void MemberCanEditLid(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Lid& lid,
                      bool creationAllowed, const GuardedBody& body) {
  Guard(w, r, params, CheckOf([&](const Sec& sec) { return ListEditRule(sec, lid, creationAllowed); }), 403, body);
}

Gate MemberCanEditLid(RouteText lid, bool creationAllowed) {
  return [lid = std::move(lid), creationAllowed](http::ResponseWriter& w, http::Request& r,
                                                 const http::Params& params, const GuardedBody& body) {
    MemberCanEditLid(w, r, params, lid(r, params), creationAllowed, body);
  };
}

void MemberCanSendCommandToTarget(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                  const std::string& target, bool strict, const GuardedBody& body) {
  Guard(w, r, params, CheckOf([&](const Sec& sec) { return CommandTargetRule(sec, target, strict); }), 403, body);
}

Gate MemberCanSendCommandToTarget(RouteText target, bool strict) {
  return [target = std::move(target), strict](http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                              const GuardedBody& body) {
    MemberCanSendCommandToTarget(w, r, params, target(r, params), strict, body);
  };
}

GateVerdict MemberIsInternal(http::ResponseWriter&, http::Request& r, const http::Params& params) {
  auto [sec, err] = ExtractAllSecWithoutControl(r, params);
  if (!sec.PayloadMember().IsInternal) return {sec, Error("member is not internal"), 403};
  return {sec, err, 200};
}

std::vector<std::string> AcceptableAuthoritiesPaths(http::Request& r, const http::Params& params) {
  std::vector<std::string> paths;
  auto [sec, err] = ExtractAllSecWithoutControl(r, params);
  if (err) return paths;
  const AccTid accTid = AccTidOf(sec.ReqGid);
  // Another account's records are no member's own, whatever its id there.
  if (accTid != AccTidOf(sec.Payload.Gid)) return paths;
  AppendAccountRecordFilePath(paths, accTid, "members", sec.ReqMid);
  AccountsDataStorage& registry = SharedAccountStorage();
  for (const auto& device : registry.SearchDevices(GidMid{sec.ReqGid, sec.ReqMid})) {
    auto [ensemble, missing] = registry.GetEnsemble(device.Gid, device.Eid);
    for (auto& path : (missing ? NoEnsemble() : ensemble).DependentFiles()) paths.push_back(std::move(path));
  }
  AppendAccountRecordFilePath(paths, accTid, "groups", sec.ReqGid);
  AppendAccountRecordFilePath(paths, accTid);
  return paths;
}

const SecPredicate& AlwaysAuthorize() {
  static const SecPredicate always = [](const Sec&) { return true; };
  return always;
}

bool MayRemoteControlDevice(const Sec& sec) { return !DeviceRule(sec, DeviceList::RemoteControllers); }

bool MayUseDeviceOrEditMember(const Sec& sec) {
  if (!DeviceRule(sec, DeviceList::Either)) return true;
  // Through the route's member only when that member is one of the device's: every
  // member may edit itself, and its own id must not open any device of its account.
  AccountsDataStorage& registry = SharedAccountStorage();
  auto [device, deviceMissing] = registry.GetDeviceOfGroup(sec.ReqGidDid());
  if (deviceMissing) return false;
  auto [edited, memberMissing] = registry.GetMember(sec.ReqGidMid());
  if (memberMissing) return false;
  if (const auto [uses, controls] = deviceNamingOf(edited, device); !uses && !controls) return false;
  auto [group, groupMissing] = registry.GetGroup(edited.Gid);
  return !groupMissing && MayEditMemberOf(sec.PayloadMember(), edited, group);
}

}  // namespace zelvoh::com
