// Account, group, ensemble and device edits, the blocking filter and the patch reset.
// An edit copies the fields its editor may change from the body into the stored record;
// the registry reads, merges and commits in one hold of its lock, so two edits of
// different fields of one record both survive.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "authorities/handler.h"
#include "authorities/request_body.h"
#include "com/core/utils.h"
#include "com/accounts/account.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/accounts/navigation.h"
#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/json_parse.h"
#include "com/core/locale.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/times.h"
#include "com/lists/public_runtime.h"
#include "com/web/blocking_rules.h"
#include "com/web/responders.h"
#include "com/web/sec_context.h"
#include "fleets/patch_store.h"
#include "http/work_pool.h"

namespace zelvoh::authorities {

using namespace zelvoh::com;

namespace {

// An edit that went through answers 201 as a creation does, with the text translated into the
// locale of the request's security context.
void RespondDone(http::ResponseWriter& w, const http::Request& r, const Sec& sec) {
  RespondMessage(w, r, Localize("Done!", sec.Locale), 201);
}

// The commit's failure (417 with its text) or "Done!".
void RespondCommitted(http::ResponseWriter& w, const http::Request& r, const Sec& sec, const Error& err) {
  if (err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  RespondDone(w, r, sec);
}

// A group's program must be readable below "stocks/programs"; a program id leading out
// of that folder is refused before anything is read.
Error CheckProgram(const Group& group) {
  auto [path, pathErr] = JoinUnder(RepositoryPath + "/stocks/programs", group.ProgramId);
  if (pathErr) return pathErr;
  // The id is joined first, so the parser only gets a path JoinUnder accepted. Its own error comes
  // back unchanged, and callers answer either failure with 417.
  return SharedPublicRuntime().ParseMainProgramFile(RepositoryPath, path);
}

const std::string StartsRefusal =
    "[Authorities] updateDevice Scheduled Starting date is not valid. Format should be: '2006-01-02 15:04:05'";
const std::string EndsRefusal =
    "[Authorities] updateDevice Scheduled Ending date is not valid. Format should be: '2006-01-02 15:04:05'";

}  // namespace

// The account is chosen by the route's AccTid, whatever id the body carries. Of the decoded record
// only the address part, the contact part and Brand reach the stored account; the rest of the body
// is ignored.
void Handler::updateAccount(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
  auto asked = DecodedBody<Account>(w, r, BodyRefusal::JsonError, DecodeWholeJson);
  if (!asked) return;
  const AccTid accTid = params.ByName("AccTid");
  AccountsDataStorage& registry = SharedAccountStorage();
  // This lookup gives a missing account its JSON error record. A failure of the update itself is
  // answered later by RespondCommitted as plain text, also with 417.
  if (auto [stored, missing] = registry.GetAccount(accTid); missing) {
    RespondJsonEncodedError(w, r, missing, 417);
    return;
  }
  Error err = registry.UpdateAccount(
      accTid,
      [&asked](Account& account) {
        // Assigning through a base reference copies that base's fields alone. Without the casts
        // the whole Account would be assigned, and the fields this route leaves alone would be
        // overwritten by the body.
        static_cast<Addressable&>(account) = static_cast<const Addressable&>(*asked);
        static_cast<Contactable&>(account) = static_cast<const Contactable&>(*asked);
        account.Brand = asked->Brand;
      },
      DurableCoder);
  RespondCommitted(w, r, sec, err);
}

// The body is the complete list of rules. It is judged whole before any write is queued: the
// caller's rank, the decoding, each rule, then the lock-out test. A refusal at any of these steps
// leaves the current filter as it was.
void Handler::upsertFilter(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
  if (!sec.PayloadMember().IsSuperAdmin()) {
    RespondMessage(w, r, "This operation must be done by the super admin", 403);
    return;
  }
  auto rules = DecodedBody<std::vector<BlockTarget>>(w, r, BodyRefusal::Message, DecodeWholeJson);
  if (!rules) return;
  // The rules in force must be those a restart reads back, and none may lock out the
  // one member who can lift them.
  for (const auto& rule : *rules) {
    // One rule that fails refuses the entire list, and the answer quotes that rule so that it can
    // be found among the others.
    if (!IsKeptBlockRule(rule)) {
      RespondMessage(w, r,
                     fmt::format("Invalid blocking rule gidTarget:\"{}\" midTarget:\"{}\": both prefixes need at "
                                 "least {} bytes",
                                 rule.GidTarget, rule.MidTarget, MinBlockPrefixLength),
                     412);
      return;
    }
  }
  // Gid and Mid are the caller's own, taken from the payload, and the first check has established
  // that this caller is the super admin.
  if (RulesBlock(*rules, sec.Payload.Gid, sec.Payload.Mid)) {
    RespondMessage(w, r, "These blocking rules would block the super admin", 412);
    return;
  }
  // The file is written durably: off the I/O thread, one replacement after the other.
  http::RunOn(filterWrites_, w, r, [&w, &r, rules = std::move(*rules)]() mutable {
    // The job owns the rules: they were moved into the closure, which is mutable so that they can
    // be moved on from here. The request and the writer are held by reference and must stay alive
    // until the job has answered.
    if (Error err = SharedBlocker().SaveAndUpdateRules(std::move(rules), BlockingRulesPath())) {
      RespondErrorAsAMessage(w, r, err, 417);
      return;
    }
    RespondMessage(w, r, "done", 200);
  });
}

// Unlike the edits, this route stores the decoded record whole. Every check therefore comes before
// CommitGroup: the id is free, it agrees with the account id, its own part is well formed and the
// program can be read.
void Handler::createGroup(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
  auto group = DecodedBody<Group>(w, r, BodyRefusal::Message, DecodeWholeJson);
  if (!group) return;
  AccountsDataStorage& registry = SharedAccountStorage();
  // An error from GetGroup is the good case here: it means no group was found under this id.
  if (auto [stored, missing] = registry.GetGroup(group->Gid); !missing) {
    RespondMessage(w, r, "This group already exists", 417);
    return;
  }
  const AccTid derived = AccTidOf(group->Gid);
  // The account id is worked out again from the Gid and compared with the one in the body, so a
  // group is not stored under an account its own id does not point to.
  if (derived != group->AccTid) {
    RespondMessage(w, r, "AccountId / Group Id miss match Gid: " + group->Gid + " AccTid:" + derived, 417);
    return;
  }
  // Routes join the group id with others by "-" ("gid-did-mid"): the part the group adds
  // to its account's id follows the rule of every id made from outside input.
  const std::string suffix = group->Gid.starts_with(derived + ".") ? group->Gid.substr(derived.size() + 1) : "";
  // With a derived id "acc" and the Gid "acc.shop", the suffix starts after the dot, at index 4,
  // and is "shop". A Gid that does not start with the account id and a dot gives an empty suffix,
  // which goes through the same check.
  if (Error err = CheckNewIdName(suffix)) {
    RespondErrorAsAMessage(w, r, WithPrefix("Gid is not correct: ", err), 412);
    return;
  }
  if (Error err = CheckProgram(*group)) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  RespondCommitted(w, r, sec, registry.CommitGroup(*group, DurableCoder));
}

// The group is found by the Gid in the body, since this route uses no parameter. Only Name and
// ProgramId are copied, and the program is checked again even when the edit changes just the name.
void Handler::updateGroup(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
  auto asked = DecodedBody<Group>(w, r, BodyRefusal::Message, DecodeWholeJson);
  if (!asked) return;
  AccountsDataStorage& registry = SharedAccountStorage();
  if (auto [stored, missing] = registry.GetGroup(asked->Gid); missing) {
    RespondErrorAsAMessage(w, r, missing, 417);
    return;
  }
  if (Error err = CheckProgram(*asked)) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  Error err = registry.UpdateGroup(
      asked->Gid,
      [&asked](Group& group) {
        group.Name = asked->Name;
        group.ProgramId = asked->ProgramId;
      },
      DurableCoder);
  RespondCommitted(w, r, sec, err);
}

// The route's Gid and Eid choose the record, not the ids in the body. Locale and time zone are
// checked before the update starts, because the merge copies them without looking at them.
void Handler::updateEnsemble(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
  auto asked = DecodedBody<Ensemble>(w, r, BodyRefusal::JsonError, DecodeWholeJson);
  if (!asked) return;
  const Gid gid = params.ByName("Gid");
  const Eid eid = params.ByName("Eid");
  AccountsDataStorage& registry = SharedAccountStorage();
  if (auto [stored, missing] = registry.GetEnsemble(gid, eid); missing) {
    RespondJsonEncodedError(w, r, missing, 417);
    return;
  }
  // An empty locale skips the check and is stored as empty, so an editor can clear the field. The
  // time zone below follows the same rule.
  if (!asked->Locale.empty() && !StringSliceContains(AvailableLocales(), asked->Locale)) {
    RespondMessage(w, r, "Invalid Locale " + asked->Locale, 417);
    return;
  }
  if (!asked->ApplianceTimezone.empty() && !StringSliceContains(AvailableTimezones(), asked->ApplianceTimezone)) {
    RespondMessage(w, r, "Invalid Timezone " + asked->ApplianceTimezone, 417);
    return;
  }
  Error err = registry.UpdateEnsemble(
      gid, eid,
      [&asked](Ensemble& ensemble) {
        static_cast<Addressable&>(ensemble) = static_cast<const Addressable&>(*asked);
        ensemble.CustomField1 = asked->CustomField1;
        ensemble.CustomField2 = asked->CustomField2;
        ensemble.Locale = asked->Locale;
        ensemble.ApplianceTimezone = asked->ApplianceTimezone;
        ensemble.Notes = asked->Notes;
      },
      DurableCoder);
  RespondCommitted(w, r, sec, err);
}

// There are two levels of editor: each caller that gets this far may change Label and Description,
// and internal members may also change billing, hosts, hardware and the schedule. Fields sent by a
// caller who is not internal are dropped silently, not refused.
void Handler::updateDevice(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
  auto asked = DecodedBody<Device>(w, r, BodyRefusal::JsonError, DecodeWholeJson);
  if (!asked) return;
  const GidDid gidDid{params.ByName("Gid"), params.ByName("Did")};
  AccountsDataStorage& registry = SharedAccountStorage();
  if (auto [stored, missing] = registry.GetDevice(gidDid); missing) {
    RespondJsonEncodedError(w, r, missing, 417);
    return;
  }
  // The rank is read once and captured by value, so the schedule checks and the merge act on the
  // same answer. For other callers the schedule is not checked because it is not copied.
  const bool internal = sec.PayloadMember().IsInternal;
  if (internal) {
    const Gid& scheduled = asked->Scheduled.Gid;
    // NoUID stands for no scheduled group and passes without a lookup; any other id must exist in
    // the registry.
    if (scheduled != NoUID && !GidExists(scheduled, registry)) {
      RespondMessage(w, r,
                     "[Authorities] updateDevice Scheduled.Gid does not exist and is not NoUID. Gid:" + scheduled,
                     417);
      return;
    }
    // The parsed time is thrown away: parsing serves only as a check, and the text itself is what
    // gets stored.
    if (auto [at, err] = ParseDateTimeText(asked->Scheduled.Starts); err) {
      RespondMessage(w, r, StartsRefusal + asked->Scheduled.Starts, 417);
      return;
    }
    if (auto [at, err] = ParseDateTimeText(asked->Scheduled.Ends); err) {
      RespondMessage(w, r, EndsRefusal + asked->Scheduled.Ends, 417);
      return;
    }
  }
  Error err = registry.UpdateDevice(
      gidDid,
      [&asked, internal](Device& device) {
        const Device& b = *asked;
        device.Label = b.Label;
        device.Description = b.Description;
        // Everything below this return is for internal members only. A field moved above it
        // becomes editable by every caller of the route.
        if (!internal) return;
        device.UsedToValidateContent = b.UsedToValidateContent;
        device.ShouldBeAnAppliance = b.ShouldBeAnAppliance;
        device.ActiveBilling = b.ActiveBilling;
        device.ForcedBilling = b.ForcedBilling;
        device.BillingPeriod = b.BillingPeriod;
        device.BillingValuePerPeriod = b.BillingValuePerPeriod;
        device.StartOfBilling = b.StartOfBilling;
        device.FirstBillingDeadline = b.FirstBillingDeadline;
        device.InvoiceIssueDay = b.InvoiceIssueDay;
        device.PaymentDeadLineInDays = b.PaymentDeadLineInDays;
        device.Vat = b.Vat;
        device.FreeTierInHours = b.FreeTierInHours;
        device.MainHost = b.MainHost;
        device.StocksHost = b.StocksHost;
        device.Hardware = b.Hardware;
        device.HardwareSerialNumber = b.HardwareSerialNumber;
        // The schedule is replaced as a whole, so a field added to it is copied too and may need a
        // check of its own above.
        device.Scheduled = b.Scheduled;
      },
      DurableCoder);
  RespondCommitted(w, r, sec, err);
}

// Answers 200 when the device had no such patch to remove and 201 once an entry was erased,
// committed and synchronised. The patch type is compared with the value of each entry in Patches,
// not with its key.
void Handler::resetPatchOnDevice(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                 const Sec& sec) {
  const std::string patchType = params.ByName("PatchType");
  auto [device, missing] = sec.Device();
  fleets::SharedPatcher().ForgetPatchOnDevice(device, patchType);
  auto carries = [&patchType](const Device& d) {
    return std::any_of(d.Patches.begin(), d.Patches.end(), [&](const auto& entry) { return entry.second == patchType; });
  };
  // This test on the copy read earlier avoids a durable commit when there is nothing to erase.
  if (missing || !carries(device)) {
    RespondStatus(w, r, 200);
    return;
  }
  // The entry is looked for again in the record as stored at the commit.
  bool removed = false;
  Device after;
  Error err = SharedAccountStorage().UpdateDevice(
      device.GidDid(),
      [&](Device& stored) {
        auto it = std::find_if(stored.Patches.begin(), stored.Patches.end(),
                               [&](const auto& entry) { return entry.second == patchType; });
        if (it != stored.Patches.end()) {
          // Only the first matching entry is erased. The iterator is invalid from here on and is
          // not used again.
          stored.Patches.erase(it);
          removed = true;
        }
        // The copy is taken inside the update, after the erasure. The device read at the start
        // still lists the patch, so it would be the wrong record to synchronise from.
        after = stored;
      },
      DurableCoder);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  // The entry was there at the first look but gone at the commit, for instance after another
  // reset, so there is nothing to synchronise.
  if (!removed) {
    RespondStatus(w, r, 200);
    return;
  }
  // The synchronisation comes after the commit has succeeded, so it works from a patch list that
  // is already stored.
  fleets::SharedPatcher().SyncDevicePatches(sec, after);
  RespondStatus(w, r, 201);
}

}  // namespace zelvoh::authorities
