// What the pages show of a member: its status, last activity, location and the play
// syntheses of the main players of its sites; blocking and unblocking it.
#include <chrono>

#include "com/accounts/account_storage.h"
#include "com/accounts/activities.h"
#include "com/accounts/device_states.h"
#include "com/accounts/geolocation.h"
#include "com/accounts/member.h"
#include "com/accounts/synthesis.h"
#include "com/core/coder.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/times.h"
#include "com/lists/transactions_storage.h"

namespace zelvoh::com {

namespace {

using namespace std::chrono;

// From this age on, Status gives None instead of Created to a member with no other sign of life.
constexpr Nanoseconds FortyEightHours = hours(48);

// The two instants fall on the same calendar day at that offset.
bool SameDayAt(TimePoint a, TimePoint b, seconds offset) {
  // Both instants are shifted by the same offset before their dates are compared. At +2 h, 22:30
  // UTC on the 1st and 01:00 UTC on the 2nd become 00:30 and 03:00 on the 2nd, the same day; at
  // offset 0 they are different days.
  const CivilTime x = CivilAt(a, offset), y = CivilAt(b, offset);
  return x.Year == y.Year && x.Month == y.Month && x.Day == y.Day;
}

bool SameUTCDay(TimePoint a, TimePoint b) { return SameDayAt(a, b, seconds(0)); }

}  // namespace

const MemberStatusKeys MS;

bool Member::isStaff() const { return IsInternal || HasPermission(rights::MultiAccountAdmin); }

// Blocking outranks all other signs. A member with a hello in the last ten years, or once
// identified, is settled in the first branch and can only be Active or Created. The others are
// judged by their device, then by the age of their last activity.
MemberStatus Member::Status(const Clock& clock) const {
  if (Deactivated) return MS.Blocked;
  const TimePoint now = clock.Now();
  if (LastHelloIsLessThanTenYearsOld(clock) || HasBeenIdentified) {
    if (isStaff()) return GetLastActivity().IsRecent(clock) ? MS.Active : MS.Created;
    return LastHelloIsRecent(clock) ? MS.Active : MS.Created;
  }
  const DeviceStatus device = OneDevice().Status(clock);
  if (device == DS.Active || device == DS.ActiveNoSSE) return MS.Active;
  // Under one hour is Active, from 48 hours on is None, and between them is Created: 30 hours
  // gives Created, and exactly 48 gives None.
  const Nanoseconds elapsed = now - LastActivityParisTime(clock).Instant;
  if (elapsed < OneHour) return MS.Active;
  if (elapsed >= FortyEightHours) return MS.None;
  return MS.Created;
}

std::string Member::StatusImageName(const Clock& clock) const {
  const MemberStatus status = Status(clock);
  if (status == MS.Blocked) return "/assets/images/status-blocked.svg";
  if (status == MS.Active) return "/assets/images/status-active.svg";
  if (status == MS.Created) return "/assets/images/status-created.svg";
  // None and any status not tested above share this image.
  return "/assets/images/status-none.svg";
}

TimePoint Member::LastHelloTime() const { return SharedHellosStorage().LastMemberHello(Mid); }

bool Member::LastHelloIsRecent(const Clock& clock) const {
  return clock.Now() - LastHelloTime() <= RecentHello;
}

bool Member::LastHelloIsLessThanTenYearsOld(const Clock& clock) const {
  return clock.Now() - LastHelloTime() <= TenYear;
}

// Both conditions are required here, whereas Status enters its first branch on either one.
bool Member::HasBeenActive(const Clock& clock) const { return LastHelloIsLessThanTenYearsOld(clock) && HasBeenIdentified; }

MemberActivity Member::GetLastActivity() const { return SharedMembersActivitiesStorage().GetLastActivityFor(Mid); }

// Staff are dated by their recorded activity alone. For the others, a hello from the last five
// minutes is taken as it is, which spares the search through the syntheses of their sites.
ZonedTime Member::LastActivityParisTime(const Clock& clock) const {
  if (isStaff()) return ParisTime(GetLastActivity().LastTs);
  const TimePoint now = clock.Now();
  TimePoint last = LastHelloTime();
  if (last < now - FiveMinutes) {
    const com::Synthesis s = SynthesisLastActiveMainDevice();
    // A last change more than ten years old is ignored, and the hello time is kept.
    if (s.LastChange >= now - TenYear) last = s.LastChange;
  }
  return ParisTime(last);
}

std::string Member::LastActivityParisTimeString(const Clock& clock) const {
  const ZonedTime last = LastActivityParisTime(clock);
  // A date more than ten years back is shown as a dash instead of a misleading old date.
  if (last.Instant < clock.Now() - TenYear) return "-";
  return last.DateTimeString();
}

IpStackData Member::IPStackData(IpStackStorage* cache) const {
  const MemberActivity activity = GetLastActivity();
  std::string ip = activity.Sec.RemoteAddr;
  // When the last activity is not significant, the address comes from the first transaction listed
  // for the member, or is empty if there is none. The lookup is made in either case, and its error
  // is dropped.
  if (!activity.IsSignificant()) {
    const Transactions transactions = AllTransactionForMember(Gid, Mid);
    ip = transactions.empty() ? std::string() : transactions.front().Sec.RemoteAddr;
  }
  return (cache ? *cache : SharedIPStackStorage()).GuaranteedDataFor(ip).first;
}

std::string Member::CreationDateString() const {
  return ZonedTime{CreationTime, CreationZoneOffset, ""}.DateTimeString();
}

bool Member::HasBeenCreatedToday(const Clock& clock) const {
  // The day is judged at the offset stored with the creation, the one CreationDateString prints
  // with, so the two agree on the date.
  return SameDayAt(CreationTime, clock.Now(), CreationZoneOffset);
}

bool Member::HasPlayedSomethingToday(const Clock& clock) const {
  // Days are cut at midnight UTC: at 00:30 UTC, a change made at 23:50 UTC no longer counts as
  // today.
  return SameUTCDay(SynthesisLastActiveMainDevice().LastChange, clock.Now());
}

int64_t Member::NbOfDevices() const { return static_cast<int64_t>(SharedAccountStorage().SearchDevices(GidMid()).size()); }

// Keeps the synthesis with the latest change among the main players of the administered sites. If
// none qualifies, the result is an empty one carrying the ids of the last site visited, or NoGid
// and NoDid when the member administers no site.
com::Synthesis Member::SynthesisLastActiveMainDevice() const {
  std::optional<com::Synthesis> best;
  TimePoint reference{};
  GidDid last{NoGid, NoDid};
  for (const auto& e : SharedAccountStorage().SearchEnsemblesAdministratedBy(*this)) {
    last = {e.Gid, e.MainDid};
    // A site with a placeholder id gets a blank synthesis, so the facts storage is not asked about
    // a player that does not exist.
    com::Synthesis candidate = IsNoUID(e.MainDid) || IsNoUID(e.Eid)
                                   ? NewSynthesis(SynthesisMaxHistorySize, {e.Gid, e.MainDid})
                                   : SharedFactsStorage().SynthesisFor(e.Gid, e.MainDid, OneYear,
                                                                       SynthesisMaxHistorySize, false);
    // The comparison is strict and starts at the epoch: of two equal dates the first site wins,
    // and a synthesis dated at or before the epoch is not kept.
    if (candidate.LastChange > reference) {
      reference = candidate.LastChange;
      best = std::move(candidate);
    }
  }
  if (best) return *best;
  return NewSynthesis(0, last);
}

// Every player is loaded over the same week, the one ending at the latest change found among them,
// so their histories can be compared side by side. A site with placeholder ids or an unreadable
// device is logged and left out, without losing the others.
com::DevicesSynthesis Member::DevicesSynthesis() const {
  AccountsDataStorage& registry = SharedAccountStorage();
  const com::Synthesis reference = SynthesisLastActiveMainDevice();
  com::DevicesSynthesis list;
  for (const auto& e : registry.SearchEnsemblesAdministratedBy(*this)) {
    if (IsNoUID(e.MainDid) || IsNoUID(e.Eid)) {
      Log("[Member.AllSynthesis] Error NoUid " + e.MainDid + " " + e.Eid);
      continue;
    }
    auto [device, err] = registry.GetDevice({e.Gid, e.MainDid});
    if (err) {
      Log("[Member.AllSynthesis] Error " + err.Text());
      continue;
    }
    list.push_back({device, SharedFactsStorage().LoadHistoryFrom(e.Gid, e.MainDid, reference.LastChange - OneWeek,
                                                                OneWeek, true, 10000)});
  }
  SortDevicesSynthesis(list);
  return list;
}

namespace {

// Writes the member inside its own transaction, then (de)activates its devices, each
// in a transaction of its own.
void SetBlocked(const Member& member, bool activate, const Sec& sec) {
  // The activate argument picks the kind of transaction and what is done to the devices; it does
  // not set the member's flag. The inner block closes the member's transaction before the devices
  // open theirs.
  AccountsDataStorage& registry = SharedAccountStorage();
  {
    TransactionScope transaction(SharedTransactionStorage(),
                                 activate ? TransactionsNatures.DidActivateMember : TransactionsNatures.DidDeactivateMember,
                                 sec);
    transaction->DefineObject(member);
    // Only the flag the caller set is written into the stored record: an edit made since
    // this copy was read stays, and a member removed meanwhile is not brought back.
    registry.UpdateMember(
        member.GidMid(), [&](Member& stored) { stored.Deactivated = member.Deactivated; }, DurableCoder);
  }
  for (const auto& d : registry.SearchDevices(member.GidMid())) {
    // Devices already in the wanted state are passed over, so they get no transaction of their
    // own.
    if (activate && !d.ActiveBilling) d.Activate(sec);
    if (!activate && d.ActiveBilling) d.Deactivate(sec);
  }
}

}  // namespace

// The caller must have cleared Deactivated on this copy first, since that flag is what gets
// stored; for Deactivate it must already be set.
void Member::Activate(const Sec& sec) const { SetBlocked(*this, true, sec); }

void Member::Deactivate(const Sec& sec) const { SetBlocked(*this, false, sec); }

}  // namespace zelvoh::com
