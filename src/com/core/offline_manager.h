#pragma once
// The slot through which the rest of the program may ask the local helper whether it
// works online and whether it could work off-line. The helper installs itself at
// start; until then the default answers no to both.
namespace zelvoh::com {

class OfflineManager {
 public:
  virtual ~OfflineManager() = default;
  virtual bool HelperIsPerformingOnline() = 0;
  virtual bool HelperCanCommuteOffline() = 0;
};

OfflineManager& SharedHelperOfflineManager();
// Installs a manager that lives until the process ends; nullptr restores the default.
void SetSharedHelperOfflineManager(OfflineManager* manager);

}  // namespace zelvoh::com
