/*
 * Remembers in memory who acted and who said hello, and drops old entries as new ones are written.
 * An activity goes through NewActivity into storeLocked, which files it under its token and under
 * its member; a hello is filed under its device and its member. Each store has its own lock,
 * exclusive for writers and shared for readers, and the Locked methods rely on the caller's hold.
 * Sweeps are triggered by the writes themselves, so no timer is needed.
 */
#include "com/accounts/activities.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "com/accounts/account_storage.h"
#include "com/accounts/member.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/times.h"

namespace zelvoh::com {

namespace {

// A sweep costs a pass over the maps; running it after as many writes as the maps held
// after the previous sweep keeps it amortised to a constant per write.
constexpr size_t MinWritesBetweenPrunes = 256;

// Counts the write as well as testing it, so it must be called once per stored entry, under the
// store's lock. With the starting threshold of 256, the 256th write is the first to answer true.
bool DuePrune(PruneSchedule& schedule) { return ++schedule.writes >= schedule.threshold; }

// size is what the sweep left in both maps: with 1000 entries the next sweep comes 1000 writes
// later, with 10 it comes after 256.
void Pruned(PruneSchedule& schedule, size_t size) {
  schedule.writes = 0;
  schedule.threshold = std::max(MinWritesBetweenPrunes, size);
}

// An entry dated exactly at limit stays. erase returns the next iterator, as the erased one can no
// longer be advanced.
template <typename Map, typename TimeOf>
void DropOlderThan(Map& map, TimePoint limit, TimeOf timeOf) {
  for (auto it = map.begin(); it != map.end();) {
    if (timeOf(it->second) < limit)
      it = map.erase(it);
    else
      ++it;
  }
}

// "2006-01-02 15:04:05.123456789 +0000 UTC": the default text of a point in time.
std::string DefaultTimeText(TimePoint t) {
  ZonedTime z = InUTC(t);
  CivilTime c = z.Civil();
  std::string text = z.DateTimeString();
  // Trailing zeros go, so 120000000 ns reads ".12"; a whole second gets no fraction at all.
  if (c.Nanosecond != 0) {
    std::string fraction = fmt::format("{:09d}", c.Nanosecond);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  int64_t offset = z.Offset.count();
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken before this, so that neither field carries a minus: -12600 s gives "-0330".
  offset = offset < 0 ? -offset : offset;
  return text + fmt::format(" {}{:02d}{:02d} {}", sign, offset / 3600, offset % 3600 / 60, z.Abbreviation);
}

MemberActivity NewActivity(const Member& member, const Sec& sec, int64_t counter, bool doubtful, TimePoint now) {
  MemberActivity activity;
  activity.Sec = sec;
  activity.Mid = member.Mid;
  activity.Email = member.Email.String();
  activity.GidDid = sec.ReqGidDid();
  activity.LastTs = now;
  activity.Counter = counter;
  activity.Doubtful = doubtful;
  return activity;
}

}  // namespace

bool MemberActivity::HasBeenActive(const Clock& clock) const { return clock.Now() - LastTs < ActivityRetention; }

bool MemberActivity::IsRecent(const Clock& clock) const { return clock.Now() - LastTs < RecentActivity; }

std::string MemberActivity::DateString(const Clock& clock) const {
  if (!HasBeenActive(clock)) return "-";
  return ParisTime(LastTs).DateTimeString();
}

std::string MemberActivity::Summary() const {
  return fmt::format("Email: {}, Mid: {}, LocalTime: {}, Doubtful: {}, Ip: {}, UserAgent: {}", Email, Mid,
                     DefaultTimeText(LastTs), Doubtful ? "true" : "false", Sec.RemoteAddr, Sec.UserAgent);
}

// Activities with the same LastTs keep their relative order.
void SortMemberActivities(MemberActivities& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const MemberActivity& a, const MemberActivity& b) { return a.LastTs > b.LastTs; });
}

MembersActivitiesStorage::MembersActivitiesStorage(const Clock& clock, const AccountsDataStorage* registry)
    : clock_(clock), registry_(registry) {}

// Resolved at each use, so building a store without a registry does not by itself create the
// shared one.
const AccountsDataStorage& MembersActivitiesStorage::registry() const {
  return registry_ ? *registry_ : SharedAccountStorage();
}

// The caller holds mu exclusively. A member using two tokens has two entries in the first map but
// one in the second, where the later write replaces the earlier. The pair counts as one write
// towards the sweep.
void MembersActivitiesStorage::storeLocked(const MemberActivity& activity) {
  memberActivities[activity.Sec.Token] = activity;
  lastPerMember[activity.Mid] = activity;
  if (DuePrune(prune_)) pruneLocked();
}

void MembersActivitiesStorage::pruneLocked() {
  const TimePoint limit = clock_.Now() - ActivityRetention;
  auto timeOf = [](const MemberActivity& a) { return a.LastTs; };
  DropOlderThan(memberActivities, limit, timeOf);
  DropOlderThan(lastPerMember, limit, timeOf);
  Pruned(prune_, memberActivities.size() + lastPerMember.size());
}

void MembersActivitiesStorage::StoreActivityFromSec(const Sec& sec) {
  std::unique_lock lock(mu);
  int64_t counter = 0;
  if (auto it = memberActivities.find(sec.Token); it != memberActivities.end()) counter = it->second.Counter + 1;
  // An unknown member leaves both maps and the sweep count as they were. mu stays held during the
  // look-up, so the registry must not call back into this store: the lock is not recursive.
  auto [member, err] = registry().GetMember(sec.ReqGidMid());
  if (err) {
    LogJoined("Unable to get member on StoreActivityFromSec ", err.Text());
    return;
  }
  storeLocked(NewActivity(member, sec, counter, false, clock_.Now()));
}

// A new token is doubtful when the member already has an entry under another token; a known token
// keeps its mark. If a member's first token is A and B follows, B is marked and A's entry is not
// touched. The counter starts at 0 for a new token, so its third activity has 2.
MemberActivity MembersActivitiesStorage::StoreActivityForMember(const Member& member, const Sec& sec) {
  std::unique_lock lock(mu);
  int64_t counter = 0;
  bool doubtful = false;
  if (auto it = memberActivities.find(sec.Token); it != memberActivities.end()) {
    counter = it->second.Counter + 1;
    doubtful = it->second.Doubtful;
  } else {
    for (const auto& [token, activity] : memberActivities) {
      if (activity.Mid == member.Mid) {
        doubtful = true;
        break;
      }
    }
  }
  MemberActivity activity = NewActivity(member, sec, counter, doubtful, clock_.Now());
  storeLocked(activity);
  return activity;
}

MemberActivity MembersActivitiesStorage::GetLastActivityFor(const com::Mid& mid) const {
  std::shared_lock lock(mu);
  if (auto it = lastPerMember.find(mid); it != lastPerMember.end()) return it->second;
  // Mid stays empty, so IsSignificant tells this answer from a stored activity.
  MemberActivity empty;
  empty.Sec = com::Sec{};
  empty.GidDid = GidDid{"", ""};
  empty.LastTs = TimePoint{};
  return empty;
}

com::MemberActivities MembersActivitiesStorage::MemberActivities(const std::string& gidOrAll) const {
  com::MemberActivities list;
  {
    std::shared_lock lock(mu);
    for (const auto& [token, activity] : memberActivities) {
      if (gidOrAll != "all" && activity.Sec.ReqGid != gidOrAll) continue;
      // Recency depends on the moment of reading, so it is set on the copy; the stored entry keeps
      // CurrentlyActive false.
      MemberActivity copy = activity;
      copy.CurrentlyActive = copy.IsRecent(clock_);
      list.push_back(std::move(copy));
    }
  }
  SortMemberActivities(list);
  return list;
}

std::pair<int64_t, int64_t> MembersActivitiesStorage::MembersMetrics() const {
  int64_t tokens = 0;
  {
    // The lock is released before the hellos store takes its own, so the two are never held
    // together here.
    std::shared_lock lock(mu);
    tokens = static_cast<int64_t>(memberActivities.size());
  }
  return {SharedHellosStorage().NumberOfRecentHellos(), tokens};
}

namespace {
std::mutex sharedActivitiesMu;
std::unique_ptr<MembersActivitiesStorage> sharedActivities;
}  // namespace

void CreateSharedMembersActivitiesStorage() {
  std::lock_guard lock(sharedActivitiesMu);
  if (!sharedActivities) sharedActivities = std::make_unique<MembersActivitiesStorage>();
}

// The pointer is set once under the mutex and never replaced, so the reference stays usable after
// the mutex is released.
MembersActivitiesStorage& SharedMembersActivitiesStorage() {
  CreateSharedMembersActivitiesStorage();
  return *sharedActivities;
}

void HellosStorage::RegisterHello(const com::Mid& mid, const com::Did& did) {
  std::unique_lock lock(mu);
  const TimePoint now = clock_.Now();
  deviceshellos[did] = now;
  membersHellos[mid] = now;
  if (DuePrune(prune_)) pruneLocked();
}

void HellosStorage::pruneLocked() {
  const TimePoint limit = clock_.Now() - ActivityRetention;
  auto timeOf = [](TimePoint t) { return t; };
  DropOlderThan(deviceshellos, limit, timeOf);
  DropOlderThan(membersHellos, limit, timeOf);
  Pruned(prune_, deviceshellos.size() + membersHellos.size());
}

TimePoint HellosStorage::LastDeviceHello(const com::Did& did) const {
  std::shared_lock lock(mu);
  auto it = deviceshellos.find(did);
  return it == deviceshellos.end() ? TimeBirthOfUnix : it->second;
}

TimePoint HellosStorage::LastMemberHello(const com::Mid& mid) const {
  std::shared_lock lock(mu);
  auto it = membersHellos.find(mid);
  return it == membersHellos.end() ? TimeBirthOfUnix : it->second;
}

int64_t HellosStorage::NumberOfRecentHellos() const {
  std::shared_lock lock(mu);
  const TimePoint now = clock_.Now();
  int64_t n = 0;
  // A member heard from two devices counts once. A hello exactly 120 s old is counted, whereas
  // IsRecent refuses an activity of that age.
  for (const auto& [mid, t] : membersHellos)
    if (now - t <= RecentHello) n++;
  return n;
}

HellosStorage& SharedHellosStorage() {
  static HellosStorage storage;
  return storage;
}

namespace {

// The token stays a map key in memory; it is never written out.
struct WithoutTokenCodec {
  OJson Write(const com::Sec& sec) const {
    // Blanked on a copy, because the caller's record must keep its token.
    com::Sec written = sec;
    written.Token.clear();
    return OJson(written);
  }
  void Read(const OJson& j, com::Sec& sec, std::string_view key) const { PlainCodec{}.Read(j, sec, key); }
};

}  // namespace

void JsonFields(JsonIo& io, MemberActivity& v) {
  io("sec", v.Sec, WithoutTokenCodec{});
  io("mid", v.Mid);
  io("gidDid", v.GidDid);
  io("email", v.Email);
  io("lastTs", v.LastTs);
  io("counter", v.Counter);
  io("currentlyActive", v.CurrentlyActive);
  io("doubtful", v.Doubtful);
}

}  // namespace zelvoh::com
