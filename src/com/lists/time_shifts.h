#pragma once
// Clock offsets of ensembles (sites), cached from the account registry: events are
// stamped with a site's local time, the current time minus its ensemble's offset. The
// program runtime forgets an ensemble's entry (Reset) whenever it commits a new offset.
#include <chrono>
#include <map>
#include <shared_mutex>

#include "com/core/clock.h"
#include "com/core/ids.h"

namespace zelvoh::com {

class AccountsDataStorage;

class TimeShiftsStorage {
 public:
  // nullptr reads SharedAccountStorage().
  explicit TimeShiftsStorage(const AccountsDataStorage* registry = nullptr, const Clock& clock = RealClock())
      : registry_(registry), clock_(clock) {}

  // An ensemble the registry does not hold is asked for again after this long.
  static constexpr std::chrono::seconds MissLifetime{60};

  // The ensemble's offset, read from the registry on the first question and cached.
  // An ensemble the registry does not hold answers 0: the miss is logged once and
  // remembered for MissLifetime, then the registry is asked again, so that an ensemble
  // created later is found.
  Nanoseconds TimeShiftForEnsemble(const Gid& gid, const Eid& eid);
  // The offset of the device's ensemble; 0 when the device is not in the registry.
  Nanoseconds TimeShiftForGidDid(const Gid& gid, const Did& did);
  // In whole seconds, truncated towards zero.
  int64_t TimeShiftInSecondsForGidDid(const Gid& gid, const Did& did);
  // The offset rounded to the nearest multiple of 2 s (halfway away from zero), negated.
  Nanoseconds ReversedTimeShiftForGidDid(const Gid& gid, const Did& did);
  void Reset(const Eid& eid);
  void Drain();

 private:
  const AccountsDataStorage& registry() const;

  const AccountsDataStorage* registry_;
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<Eid, Nanoseconds> timeShift_;
  std::map<Eid, TimePoint> missedUntil_;  // ensembles not in the registry, asked again after the time
};

TimeShiftsStorage& SharedTimeShifts();

// The nearest multiple of 2 s, halfway values away from zero.
Nanoseconds RoundToTwoSeconds(Nanoseconds offset);

}  // namespace zelvoh::com
