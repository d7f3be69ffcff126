/*
 * Keeps the installed settings provider in an atomic pointer and, while that is null, hands out a
 * built-in one whose settings are empty.
 */
#include "helper/definer.h"

#include <atomic>

namespace zelvoh::helper {

namespace {

class NoDefiner : public Definer {
 public:
  Settings SynchronizationSettings() override { return Settings(); }
};

NoDefiner noDefiner;
std::atomic<Definer*> installed{nullptr};

}  // namespace

Definer& CurrentDefiner() {
  Definer* definer = installed.load();
  return definer != nullptr ? *definer : noDefiner;
}

void SetCurrentDefiner(Definer* definer) { installed.store(definer); }

}  // namespace zelvoh::helper
