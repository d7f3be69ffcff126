/*
 * Answers offset questions from two maps guarded by one mutex, known offsets and recent misses,
 * and goes to the account registry when neither has an answer. Device questions find the device's
 * ensemble first and then take the ensemble path. A known offset has no expiry: it stays until
 * Reset or Drain removes it.
 */
#include "com/lists/time_shifts.h"

#include <chrono>
#include <mutex>

#include "com/accounts/account_storage.h"
#include "com/core/log.h"

namespace zelvoh::com {

TimeShiftsStorage& SharedTimeShifts() {
  static TimeShiftsStorage store;
  return store;
}

const AccountsDataStorage& TimeShiftsStorage::registry() const {
  return registry_ ? *registry_ : SharedAccountStorage();
}

Nanoseconds TimeShiftsStorage::TimeShiftForEnsemble(const Gid& gid, const Eid& eid) {
  const TimePoint now = clock_.Now();
  {
    std::shared_lock lock(mu_);
    if (auto it = timeShift_.find(eid); it != timeShift_.end()) return it->second;
    if (auto it = missedUntil_.find(eid); it != missedUntil_.end() && now < it->second) return Nanoseconds{0};
  }
  // Held across the registry read and the store: a Reset waits for both, so it cannot fall between
  // them and leave the offset read earlier in the cache.
  std::unique_lock lock(mu_);
  auto [ensemble, err] = registry().GetEnsemble(gid, eid);
  if (err) {
    // Not cached for good: the ensemble may be created later in the life of the process.
    auto [missed, first] = missedUntil_.insert_or_assign(eid, now + MissLifetime);
    if (first) Log("TimeShiftForEnsemble error: ", err.Text());
    return Nanoseconds{0};
  }
  missedUntil_.erase(eid);
  timeShift_[eid] = ensemble.TimeOffset;
  return ensemble.TimeOffset;
}

Nanoseconds TimeShiftsStorage::TimeShiftForGidDid(const Gid& gid, const Did& did) {
  auto [device, err] = registry().GetDevice(GidDid{gid, did});
  if (err) return Nanoseconds{0};
  return TimeShiftForEnsemble(gid, device.Eid);
}

int64_t TimeShiftsStorage::TimeShiftInSecondsForGidDid(const Gid& gid, const Did& did) {
  return std::chrono::duration_cast<std::chrono::seconds>(TimeShiftForGidDid(gid, did)).count();
}

Nanoseconds TimeShiftsStorage::ReversedTimeShiftForGidDid(const Gid& gid, const Did& did) {
  return -RoundToTwoSeconds(TimeShiftForGidDid(gid, did));
}

void TimeShiftsStorage::Reset(const Eid& eid) {
  std::unique_lock lock(mu_);
  timeShift_.erase(eid);
  missedUntil_.erase(eid);
}

void TimeShiftsStorage::Drain() {
  std::unique_lock lock(mu_);
  timeShift_.clear();
  missedUntil_.clear();
}

// 3 s leaves a rest of 1 s, twice that reaches the step, so the result is 4 s; -3 s gives -4 s and
// 2.9 s gives 2 s.
Nanoseconds RoundToTwoSeconds(Nanoseconds offset) {
  constexpr int64_t step = 2'000'000'000;
  const int64_t n = offset.count();
  const int64_t rest = n % step;  // same sign as n
  int64_t rounded = n - rest;
  if (2 * (rest < 0 ? -rest : rest) >= step) rounded += n < 0 ? -step : step;
  return Nanoseconds{rounded};
}

}  // namespace zelvoh::com
