/*
 * Keeps one process-wide atomic pointer to the manager in use; while it is null, callers get a
 * fallback that answers false to both questions.
 */
#include "com/core/offline_manager.h"

#include <atomic>

namespace zelvoh::com {

namespace {

class NoHelper : public OfflineManager {
 public:
  bool HelperIsPerformingOnline() override { return false; }
  bool HelperCanCommuteOffline() override { return false; }
};

NoHelper noHelper;
std::atomic<OfflineManager*> installed{nullptr};

}  // namespace

OfflineManager& SharedHelperOfflineManager() {
  OfflineManager* manager = installed.load();
  return manager != nullptr ? *manager : noHelper;
}

// The pointer is not owned; null brings the fallback back.
void SetSharedHelperOfflineManager(OfflineManager* manager) { installed.store(manager); }

}  // namespace zelvoh::com
