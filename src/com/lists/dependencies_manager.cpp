#include "com/lists/dependencies_manager.h"

#include <atomic>

namespace zelvoh::com {

namespace {

class NoDependenciesManager final : public DependenciesManager {
 public:
  Result<Lists> ListsForGid(const Gid&) override { return {Lists{}, {}}; }
};

NoDependenciesManager& defaultManager() {
  static NoDependenciesManager manager;
  return manager;
}

std::atomic<DependenciesManager*> installed{nullptr};

}  // namespace

DependenciesManager& SharedDependenciesManager() {
  DependenciesManager* manager = installed.load();
  return manager ? *manager : defaultManager();
}

void SetSharedDependenciesManager(DependenciesManager* manager) { installed.store(manager); }

Lists ListsOf(const Group& group) {
  auto [lists, err] = SharedDependenciesManager().ListsForGid(group.Gid);
  if (err) return Lists{};
  lists.Sort();
  return lists;
}

}  // namespace zelvoh::com
