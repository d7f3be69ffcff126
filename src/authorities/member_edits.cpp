// Member reads and edits: one member read, the update with its rules on who may change
// which field and who may promote an administrator, the removal to the dustbin, the move
// to another group with a fresh token, the clone, the dossier and the identification
// data a local helper asks for about its own member.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "authorities/handler.h"
#include "authorities/request_body.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/administered.h"
#include "com/accounts/dispatcher_monitor.h"
#include "com/accounts/dustbin.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/accounts/member_links.h"
#include "com/core/coder.h"
#include "com/core/json_parse.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/core/token.h"
#include "com/core/utf8.h"
#include "com/lists/transactions_storage.h"
#include "com/lists/universe.h"
#include "com/web/access_gates.h"
#include "com/web/cookies.h"
#include "com/web/responders.h"
#include "com/web/sec_context.h"
#include "com/web/service_map.h"

namespace zelvoh::authorities {

using namespace zelvoh::com;

namespace {

// No member may be moved into the group that stands for all members.
constexpr std::string_view AllMembersGid = "0.zelvo.all";
// The one preference an update copies from its body.
constexpr const char* SupervisionTimeShiftKey = "float_supervisionTimeShift";

Member WithoutKey(Member m) {
  m.Key.clear();
  return m;
}

// The member record of an update's body; JSON null stands for an empty record.
Error MemberOfBody(std::string_view body, Member& member) {
  auto [value, err] = ParseJson(body);
  if (err) return err;
  if (value.is_null()) return Error();
  if (!value.is_object()) return Error("json: a member record must be an object");
  try {
    member = value.get<Member>();
    return Error();
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

// The mover may place members in the group: it is internal, administers the group's
// account, or administers several accounts and the group lies in its universe.
bool MayEditMembersOf(const Member& mover, const Group& group) {
  if (mover.IsInternal) return true;
  if (auto [account, missing] = SharedAccountStorage().GetAccount(group.AccTid);
      !missing && mover.CanEditAccount(account))
    return true;
  return mover.HasPermission(rights::MultiAccountAdmin) && mover.Universe().Groups.Contains(group.Gid);
}

// What a member update asks of the group's administrators: nothing, a promotion or a
// removal.
enum class AdminWish { None, Promote, Remove };

AdminWish GroupAdminWish(const http::Request& r) {
  const std::string value = ToLowerAscii(r.Query().Get("setGroupAdmin"));
  if (value.empty()) return AdminWish::None;
  return value == "true" ? AdminWish::Promote : AdminWish::Remove;
}

bool AccountAdminPromotion(const http::Request& r) { return ToLowerAscii(r.Query().Get("setAccountAdmin")) == "true"; }

// A failed inner commit of an update: the record it concerns and why.
void RespondUncommitted(http::ResponseWriter& w, const http::Request& r, std::string_view kind, std::string_view id,
                        const Error& err) {
  RespondErrorAsAMessage(w, r, Errorf("{} {} not committed: {}", kind, id, err), 417);
}

}  // namespace

void Handler::readMember(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
  auto [member, err] = SharedAccountStorage().GetMember(GidMid{sec.ReqGid, sec.ReqMid});
  if (err) {
    RespondJsonEncodedError(w, r, err, 412);
    return;
  }
  RespondJsonEncodedObject(w, r, WithoutKey(member), 200);
}

void Handler::updateMember(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  if (Error tooLong = BodyOverCap(r, "member")) {
    RespondErrorAsAMessage(w, r, tooLong, 412);
    return;
  }
  const std::optional<Member> decoded = DecodedBody<Member>(w, r, BodyRefusal::JsonError, MemberOfBody);
  if (!decoded) return;
  const Member& asked = *decoded;
  // The body's member is the one updated, so the body's member is the one guarded.
  MemberCanEditMid(
      w, r, params, asked.Gid, asked.Mid,
      [this, asked = asked](http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
        // A new address is checked against its mail exchangers: not on an I/O thread,
        // and never on more of the pool's threads than one requester may hold.
        std::shared_ptr<void> slot;
        auto [stored, missing] = SharedAccountStorage().GetMember(asked.GidMid());
        if (!missing && asked.Email.String() != stored.Email.String()) {
          slot = takeLookupSlot(sec.Payload.Gid + "-" + sec.Payload.Mid);
          if (!slot) {
            RespondMessage(w, r, "Too many address checks in progress", 429);
            return;
          }
        }
        http::RunOn(waitingWork_, w, r, [this, &w, &r, sec, asked, slot] { updateMemberAs(w, r, sec, asked); });
      });
}

void Handler::updateMemberAs(http::ResponseWriter& w, http::Request& r, const Sec& sec, const Member& asked) {
  AccountsDataStorage& registry = SharedAccountStorage();
  const Member requester = sec.PayloadMember();
  auto [member, missing] = registry.GetMember(asked.GidMid());
  if (missing) {
    RespondJsonEncodedObject(w, r, missing.Text(), 404);
    return;
  }
  if (Error tooLong = CheckTypedTexts({{"pseudo", asked.Pseudo},
                                       {"email", asked.Email.String()},
                                       {"phone", asked.Phone.String()},
                                       {"gender", asked.Gender},
                                       {"firstName", asked.FirstName},
                                       {"lastName", asked.LastName},
                                       {"notes", asked.Notes},
                                       {"externalId", asked.ExternalId},
                                       {"universeRelativePath", asked.UniverseRelativePath}})) {
    RespondErrorAsAMessage(w, r, tooLong, 412);
    return;
  }
  const bool newEmail = asked.Email.String() != member.Email.String();
  // The mail exchangers are asked before the journal's lock is taken: no one waits on them.
  const bool validEmail = newEmail && IsValidEmail(asked.Email, resolver_);
  std::optional<TransactionScope> transaction;
  transaction.emplace(SharedTransactionStorage(), TransactionsNatures.DidUpdateMember, sec);
  (*transaction)->DefineObject(member);
  (*transaction)->AddDetail("member.before", member);

  // Everything that can refuse the update is checked before anything is committed; the
  // contacts by the rule the member's commit applies, over the whole account.
  if (newEmail) {
    if (!validEmail) {
      RespondMessage(w, r, Localize("Invalid email", sec.Locale), 412);
      return;
    }
    Member withEmail = member;
    withEmail.Email = asked.Email;
    if (registry.MemberContactClash(withEmail)) {
      RespondMessage(w, r, Localize("There is already a member with that email", sec.Locale), 412);
      return;
    }
  }
  if (asked.Phone.String() != member.Phone.String()) {
    Member withPhone = member;
    withPhone.Phone = asked.Phone;
    if (registry.MemberContactClash(withPhone)) {
      RespondMessage(w, r, Localize("There is already a member with that phone", sec.Locale), 412);
      return;
    }
  }
  const AdminWish groupWish = GroupAdminWish(r);
  auto [group, groupMissing] = registry.GetGroup(member.Gid);
  if (groupWish == AdminWish::Promote && !requester.IsInternal &&
      (groupMissing || !requester.IsNamedIn(group.AdminIds, group.AccTid))) {
    RespondMessage(w, r, Localize("Illicit attempt to promote a group admin!", sec.Locale), 403);
    return;
  }
  const bool accountPromotion = AccountAdminPromotion(r);
  // A member whose account cannot be found is promoted nowhere.
  auto [account, accountMissing] = registry.GetAccount(AccTidOf(member.Gid));
  if (accountPromotion && !requester.IsInternal &&
      (accountMissing || !requester.IsNamedIn(account.AdminIds, account.AccTid))) {
    RespondMessage(w, r, Localize("Illicit attempt to promote a account admin!", sec.Locale), 403);
    return;
  }

  // The body's fields are applied to the member as stored when it is written: what a
  // sign-in or another edit stored since it was read above is kept.
  const bool internalEdit = requester.IsInternal;
  const bool deactivationEdit = requester.IsInternal || requester.HasPermission(rights::MultiAccountAdmin);
  const bool internalsEdit = requester.HasPermission(rights::CanCreateInternals) || requester.IsSuperAdmin();
  // The external id ties a member to a site's association: a member without rank does not
  // set its own.
  const bool selfEdit = requester.Mid == member.Mid && AccTidOf(requester.Gid) == AccTidOf(member.Gid);
  const bool externalIdEdit = !selfEdit || requester.IsInternal || requester.IsGroupAdmin() ||
                              requester.IsAccountAdmin() || requester.HasPermission(rights::MultiAccountAdmin);
  const ExternalId externalId = externalIdEdit ? asked.ExternalId : member.ExternalId;
  bool invoicingKnown = false;
  if (internalEdit) {
    if (auto [invoicing, invoicingErr] = registry.GetAccount(asked.InvoicingAccountId); invoicingErr) {
      LogJoined("Error while setting member.InvoicingAccountId GidMid: ", member.Gid, "-", member.Mid, " ",
                invoicingErr.Text());
    } else {
      invoicingKnown = true;
    }
  }
  // An activation or a deactivation to carry out once the member is stored.
  std::optional<bool> deactivation;
  auto change = [&](Member& m) {
    m.Pseudo = asked.Pseudo;
    m.Email = asked.Email;
    m.Phone = asked.Phone;
    m.Gender = asked.Gender;
    m.FirstName = asked.FirstName;
    m.LastName = asked.LastName;
    m.Notes = asked.Notes;
    m.ExternalId = externalId;
    m.Preferences = m.Preferences.SetFloatValueOf(SupervisionTimeShiftKey,
                                                  asked.Preferences.FloatValueOf(SupervisionTimeShiftKey), clock_);
    deactivation.reset();
    if (deactivationEdit) {
      if (asked.Deactivated != m.Deactivated) deactivation = asked.Deactivated;
      m.Deactivated = asked.Deactivated;
    }
    if (internalEdit) {
      m.UniverseRelativePath = asked.UniverseRelativePath;
      m.Permissions = asked.Permissions;
      m.HasBeenIdentified = asked.HasBeenIdentified;
      m.CanBeAssociated = asked.CanBeAssociated;
      m.HasBeenAssociated = asked.HasBeenAssociated;
      m.DontResetTheKeyAutomatically = asked.DontResetTheKeyAutomatically;
      if (invoicingKnown) m.InvoicingAccountId = asked.InvoicingAccountId;
    }
    if (internalsEdit) {
      m.IsInternal = asked.IsInternal;
      m.AllowAutoReplication = asked.AllowAutoReplication;
    }
  };

  if (externalId != member.ExternalId) {
    for (const Ensemble& ensemble : registry.SearchEnsemblesAdministratedBy(member)) {
      if (Error failed = registry.UpdateEnsemble(
              ensemble.Gid, ensemble.Eid, [&](Ensemble& stored) { stored.ExternalId = externalId; },
              DurableCoder)) {
        RespondUncommitted(w, r, "Ensemble", ensemble.Eid, failed);
        return;
      }
    }
  }

  if (groupWish != AdminWish::None && !groupMissing) {
    const bool present = group.AdminIds.Contains(member.Mid);
    const char* detail = nullptr;
    if (groupWish == AdminWish::Promote) {
      detail = "added as group admin";
    } else if (present) {
      detail = "removed from group's admins";
    }
    if (detail != nullptr) {
      auto adminChange = [&](Group& stored) {
        const bool listed = stored.AdminIds.Contains(member.Mid);
        if (groupWish == AdminWish::Promote) {
          if (!listed) stored.AdminIds.push_back(member.Mid);
        } else if (listed) {
          // The last id takes the freed place.
          const int at = stored.AdminIds.IndexOf(member.Mid);
          stored.AdminIds[at] = stored.AdminIds.back();
          stored.AdminIds.pop_back();
        }
      };
      if (Error failed = registry.UpdateGroup(group.Gid, adminChange, DurableCoder)) {
        RespondUncommitted(w, r, "Group", group.Gid, failed);
        return;
      }
      (*transaction)->AddDetail(group.Gid, detail);
    }
  }

  if (accountPromotion && !accountMissing) {
    auto adminChange = [&](Account& stored) {
      if (!stored.AdminIds.Contains(member.Mid)) stored.AdminIds.push_back(member.Mid);
    };
    if (Error failed = registry.UpdateAccount(account.AccTid, adminChange, DurableCoder)) {
      RespondUncommitted(w, r, "Account", account.AccTid, failed);
      return;
    }
    (*transaction)->AddDetail(account.AccTid, "added as account admin");
  }

  Member after = member;
  change(after);
  Error failed = registry.UpdateMember(
      member.GidMid(),
      [&](Member& stored) {
        change(stored);
        after = stored;
      },
      DurableCoder);
  (*transaction)->AddDetail("member.after", after);
  if (failed) {
    LogJoined("Authorities.updateMember Error: ", failed.Text());
    // Gone meanwhile is a miss; a contact another member took meanwhile is refused as
    // above; any other failure is the server's own (the file not written).
    const bool gone = static_cast<bool>(registry.GetMember(member.GidMid()).second);
    RespondErrorAsAMessage(w, r, failed, gone ? 404 : IsMemberContactClash(failed) ? 412 : 500);
    return;
  }
  member = after;
  // The task's own transactions begin once this one has ended.
  transaction.reset();
  RespondMessage(w, r, Localize("Done!", sec.Locale), 201);
  if (!deactivation) return;

  const bool deactivate = *deactivation;
  auto task = [member, sec, deactivate] {
    if (!deactivate) {
      member.Activate(sec);
      return;
    }
    member.Deactivate(sec);
    for (const Device& device : SharedAccountStorage().SearchDevices(member.GidMid())) {
      Sec onDevice = sec;
      onDevice.ReqGid = device.Gid;
      onDevice.ReqDid = device.Did;
      onDevice.ReqEid = device.Eid;
      SharedDispatcherMonitor().SendDeviceDeactivationEvent(false, onDevice, Nanoseconds(0));
    }
  };
  if (!backgroundWork_.Post(std::move(task))) {
    LogJoined("Authorities.updateMember: no task for the ", deactivate ? "deactivation" : "activation", " of ",
              member.GidMidString());
  }
}

void Handler::deleteMember(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
  auto [member, missing] = SharedAccountStorage().GetMember(GidMid{sec.ReqGid, sec.ReqMid});
  if (missing) {
    RespondJsonEncodedError(w, r, missing, 417);
    return;
  }
  if (Error err = Dustbin().MoveMemberToDustbin(member, sec)) {
    RespondJsonEncodedError(w, r, err, 417);
    return;
  }
  RespondMessage(w, r, "done", 201);
}

void Handler::moveMemberToGroup(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  const GidDidMid moved = NewGidDidMidFromString(params.ByName("Gid-Did-Mid"));
  const std::string destinationGid = params.ByName("DestinationGid");
  if (destinationGid == AllMembersGid) {
    RespondJsonEncodedObject(w, r, std::string("You cannot move a member in 0.zelvo.all"), 403);
    return;
  }
  auto [destination, destinationMissing] = SharedAccountStorage().GetGroup(destinationGid);
  if (destinationMissing) {
    RespondJsonEncodedError(w, r, destinationMissing, 417);
    return;
  }
  MemberCanEditMid(
      w, r, params, moved.Gid, moved.Mid,
      [this, moved, destination](http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
        const Member mover = sec.PayloadMember();
        // Editing the member where it is does not give the right to place it elsewhere.
        if (!MayEditMembersOf(mover, destination)) {
          RespondMessage(w, r, "editor can't edit the members of the destination group", 403);
          return;
        }
        AccountsDataStorage& registry = SharedAccountStorage();
        auto [member, missing] = registry.GetMember(GidMid{moved.Gid, moved.Mid});
        if (missing) {
          RespondJsonEncodedError(w, r, missing, 417);
          return;
        }
        if (Error err = member.MoveTo(destination, sec)) {
          RespondJsonEncodedError(w, r, err, IsMemberContactClash(err) ? 412 : 417);
          return;
        }
        auto [arrived, gone] = registry.GetMember(GidMid{destination.Gid, member.Mid});
        if (gone) {
          RespondJsonEncodedError(w, r, gone, 417);
          return;
        }
        // Only the member itself gets a token that signs it in; another mover's session stays its own.
        std::string token;
        const bool self = mover.Mid == member.Mid && AccTidOf(mover.Gid) == AccTidOf(member.Gid);
        if (self) {
          const auto sealed = tokenOrRefusal(w, r, GidMid{destination.Gid, arrived.Mid});
          if (!sealed) return;
          token = *sealed;
          SetCookieValue(w, r, TokenCookieName, token, TokenCookieLifetime(arrived), clock_);
        }
        nlohmann::ordered_json answer;
        answer["gid"] = destination.Gid;
        answer["token"] = token;
        answer["services"] = ServiceMapFor(r, destination.Gid + "-" + moved.Did, false);
        RespondJsonEncodedObject(w, r, answer, 200);
      });
}

namespace {

// Far more clones of one member than a shop's staff ever make by hand.
constexpr size_t MaxClonesPerModel = 1000;

// The members of the model's group that carry a clone's mark of it: its external id,
// "_" and a number.
size_t ClonesOf(const Member& model) {
  auto [members, err] = SharedAccountStorage().GetMembersInGroup(model.Gid);
  if (err) return 0;
  const std::string mark = model.ExternalId + "_";
  size_t count = 0;
  for (const Member& m : members) {
    const std::string_view id = m.ExternalId;
    if (id.size() > mark.size() && id.starts_with(mark) &&
        id.find_first_not_of("0123456789", mark.size()) == std::string_view::npos)
      ++count;
  }
  return count;
}

}  // namespace

void Handler::cloneMember(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
  auto [model, missing] = SharedAccountStorage().GetMember(GidMid{sec.ReqGid, sec.ReqMid});
  if (missing) {
    RespondErrorAsAMessage(w, r, missing, 417);
    return;
  }
  if (model.IsSuperAdmin()) {
    RespondMessage(w, r, "Super admin is not clonable", 403);
    return;
  }
  if (ClonesOf(model) >= MaxClonesPerModel) {
    RespondMessage(w, r, fmt::format("{} has {} clones already, the most a member may have", model.Mid,
                                     MaxClonesPerModel), 417);
    return;
  }
  auto [clone, err] = model.Clone(sec);
  if (err) {
    RespondErrorAsAMessage(w, r, err, IsMemberContactClash(err) ? 412 : 417);
    return;
  }
  RespondJsonEncodedObject(w, r, WithoutKey(clone), 201);
}

void Handler::curriculum(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
  auto [member, missing] = SharedAccountStorage().GetMember(GidMid{sec.ReqGid, sec.ReqMid});
  if (missing) {
    RespondJsonEncodedError(w, r, missing, 412);
    return;
  }
  auto [value, valueErr] = ToJsonValue(member.Curriculum(params.ByName("Nature")));
  auto [text, err] = valueErr ? Result<std::string>{"", valueErr} : EncodeJson(value, true);
  if (err) {
    RespondJsonEncodedError(w, r, err, 412);
    return;
  }
  std::istringstream reader(text);
  RespondFileFromBytes(w, r, reader, "application/json", static_cast<int64_t>(text.size()), 200,
                       fmt::format("{}-{}.json", member.Mid, UnixSeconds(clock_.Now())));
}

void Handler::getMemberIdentificationData(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  // Only the member itself, of its own account: another account may use the same id.
  auto sameMember = [](http::Request&, const Sec& sec) {
    if (sec.Payload.Mid == sec.ReqMid && AccTidOf(sec.Payload.Gid) == AccTidOf(sec.ReqGid)) return Error();
    return Error("Mid miss-match  sec.ReqMid:" + sec.ReqMid + "payloadMember.Mid:" + sec.Payload.Mid);
  };
  auto [sec, err] = ExtractSec(r, params, sameMember);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 403);
    return;
  }
  RespondJsonEncodedObject(w, r, sec.Member().MemberData(sec.ReqDid), 201);
}

}  // namespace zelvoh::authorities
