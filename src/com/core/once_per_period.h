#pragma once
// Lets a repeated event through once per key and period: a warning that every request
// of one kind would write is logged once an hour per origin, not once per request.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "com/core/clock.h"

namespace zelvoh::com {

class OncePerPeriod {
 public:
  // At most maxKeys keys are remembered; past it, and once the expired ones are
  // forgotten, a new key is let through no more until room comes back, so that made-up
  // keys neither fill memory nor the log.
  OncePerPeriod(const Clock& clock, Nanoseconds period, size_t maxKeys);
  OncePerPeriod(const OncePerPeriod&) = delete;
  OncePerPeriod& operator=(const OncePerPeriod&) = delete;

  // True the first time the key comes within a period, false until the period has passed.
  bool First(std::string_view key);

 private:
  const Clock& clock_;
  const Nanoseconds period_;
  const size_t maxKeys_;
  std::mutex mu_;
  std::unordered_map<std::string, TimePoint> last_;
};

}  // namespace zelvoh::com
