#pragma once
// Clock offsets of ensembles (sites), cached from the account registry: events are
// stamped with a site's local time, the current time minus its ensemble's offset. The
// program runtime forgets an ensemble's entry (Reset) whenever it commits a new offset.
#include <map>
#include <shared_mutex>

#include "com/core/clock.h"
#include "com/core/ids.h"

namespace zelvoh::com {

class AccountsDataStorage;

class TimeShiftsStorage {
 public:
  // nullptr reads SharedAccountStorage().
  explicit TimeShiftsStorage(const AccountsDataStorage* registry = nullptr) : registry_(registry) {}

  // The ensemble's offset, read from the registry on the first question and cached.
  // An ensemble the registry does not hold answers 0 and is not cached, so that it is
  // read again once it exists.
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
  mutable std::shared_mutex mu_;
  std::map<Eid, Nanoseconds> timeShift_;
};

TimeShiftsStorage& SharedTimeShifts();

// The nearest multiple of 2 s, halfway values away from zero.
Nanoseconds RoundToTwoSeconds(Nanoseconds offset);

}  // namespace zelvoh::com
