/*
 * Remembers under one mutex when each key last passed, so threads can share an instance.
 */
#include "com/core/once_per_period.h"

namespace zelvoh::com {

OncePerPeriod::OncePerPeriod(const Clock& clock, Nanoseconds period, size_t maxKeys)
    : clock_(clock), period_(period), maxKeys_(maxKeys) {}

bool OncePerPeriod::First(std::string_view key) {
  const TimePoint now = clock_.Now();
  const auto period = std::chrono::duration_cast<TimePoint::duration>(period_);
  std::lock_guard lock(mu_);
  if (auto it = last_.find(std::string(key)); it != last_.end()) {
    // A refused call leaves the stored time alone, so a steady stream still passes once per
    // period.
    if (now - it->second < period) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= maxKeys_) {
    // Expired keys are swept out only when the map is full.
    std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= period; });
    if (last_.size() >= maxKeys_) return false;
  }
  last_.emplace(std::string(key), now);
  return true;
}

}  // namespace zelvoh::com
