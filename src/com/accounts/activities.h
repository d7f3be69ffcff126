#pragma once
// Who is using the service right now, in memory only:
// - MembersActivitiesStorage: per member token, when and how often a member acted, and
//   each member's last activity whatever the token;
// - HellosStorage: when each device and each member last said hello.
// Both start empty with the process. Entries older than the longest window any rule
// reads (ten years) are dropped, so the maps do not keep every token ever seen.
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "com/core/clock.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/sec.h"

namespace zelvoh::com {

class AccountsDataStorage;
struct Member;

// The longest window read from these stores; older entries are forgotten.
inline constexpr Nanoseconds ActivityRetention = std::chrono::seconds(315360000);
inline constexpr Nanoseconds RecentActivity = std::chrono::seconds(120);
inline constexpr Nanoseconds RecentHello = std::chrono::seconds(120);

// When the next sweep of old entries is due.
struct PruneSchedule {
  size_t writes = 0;
  size_t threshold = 256;
};

struct MemberActivity {
  com::Sec Sec;  // its token is written as the empty text
  com::Mid Mid;
  com::GidDid GidDid;
  std::string Email;
  TimePoint LastTs = TimePoint{};
  int64_t Counter = 0;
  bool CurrentlyActive = false;
  bool Doubtful = false;

  // Less than ten years old.
  bool HasBeenActive(const Clock& clock = RealClock()) const;
  // Less than 120 s old.
  bool IsRecent(const Clock& clock = RealClock()) const;
  // LastTs in Paris time, "2006-01-02 15:04:05"; "-" for ten years old or more.
  std::string DateString(const Clock& clock = RealClock()) const;
  std::string Summary() const;
  bool IsSignificant() const { return !Mid.empty(); }
};

// Newest LastTs first.
using MemberActivities = std::vector<MemberActivity>;
void SortMemberActivities(MemberActivities& list);

class MembersActivitiesStorage {
 public:
  // Members are looked up in registry (the process's when none is given).
  explicit MembersActivitiesStorage(const Clock& clock = RealClock(), const AccountsDataStorage* registry = nullptr);

  // Records the request's member (its requested group and member); nothing when the
  // registry does not know it.
  void StoreActivityFromSec(const Sec& sec);
  MemberActivity StoreActivityForMember(const Member& member, const Sec& sec);
  // The member's last activity, or an empty one dated at the Unix epoch.
  MemberActivity GetLastActivityFor(const com::Mid& mid) const;
  // The activities of every token whose request named the group ("all": every token).
  com::MemberActivities MemberActivities(const std::string& gidOrAll) const;
  // Recent member hellos (of the process's hellos store) and stored tokens.
  std::pair<int64_t, int64_t> MembersMetrics() const;

 private:
  const AccountsDataStorage& registry() const;
  void storeLocked(const MemberActivity& activity);
  void pruneLocked();

  const Clock& clock_;
  const AccountsDataStorage* registry_;
  mutable std::shared_mutex mu;
  std::map<Token, MemberActivity> memberActivities;
  std::map<com::Mid, MemberActivity> lastPerMember;
  PruneSchedule prune_;
};

// The process's store; created by the preflight, or on first use.
MembersActivitiesStorage& SharedMembersActivitiesStorage();
// Creates the process's store when it does not exist yet.
void CreateSharedMembersActivitiesStorage();

class HellosStorage {
 public:
  explicit HellosStorage(const Clock& clock = RealClock()) : clock_(clock) {}

  void RegisterHello(const com::Mid& mid, const com::Did& did);
  // The last hello, or TimeBirthOfUnix when never heard.
  TimePoint LastDeviceHello(const com::Did& did) const;
  TimePoint LastMemberHello(const com::Mid& mid) const;
  // Members whose last hello is at most 120 s old.
  int64_t NumberOfRecentHellos() const;

 private:
  void pruneLocked();

  const Clock& clock_;
  mutable std::shared_mutex mu;
  std::map<com::Did, TimePoint> deviceshellos;
  std::map<com::Mid, TimePoint> membersHellos;
  PruneSchedule prune_;
};

HellosStorage& SharedHellosStorage();

ZELVOH_JSON_RECORD(MemberActivity)

}  // namespace zelvoh::com
