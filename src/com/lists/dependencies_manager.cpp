/*
 * Keeps one process-wide pointer to the dependencies manager and falls back to a built-in one
 * while none is installed. The pointer is read at each request, so a reference obtained earlier
 * does not follow a later installation. The base class answers file requests with an error or an
 * empty result, which leaves ListsForGid as the one method a subclass must supply.
 */
#include "com/lists/dependencies_manager.h"

#include <atomic>

namespace zelvoh::com {

namespace {

// What the base answers until the player endpoints fill the slot.
Error notAvailable() { return Error("the file dependencies are not available"); }

class NoDependenciesManager final : public DependenciesManager {
 public:
  Result<Lists> ListsForGid(const Gid&) override { return {Lists{}, {}}; }
};

NoDependenciesManager& defaultManager() {
  static NoDependenciesManager manager;
  return manager;
}

// Not owned here; atomic, so that installing and reading may happen on different threads.
std::atomic<DependenciesManager*> installedManager{nullptr};

}  // namespace

Result<FPathS> DependenciesManager::DeprecatedFileDependenciesForGid(const Gid&, const std::vector<std::string>&,
                                                                     bool) {
  return {FPathS{}, notAvailable()};
}

Result<PackageFiles> DependenciesManager::FileDependenciesFor(const std::string&, const std::vector<std::string>&,
                                                              bool) {
  return {PackageFiles{}, notAvailable()};
}

Result<FPathS> DependenciesManager::FileDependenciesForGid(const Gid&, const std::vector<std::string>&, bool) {
  return {FPathS{}, notAvailable()};
}

Result<FPathS> DependenciesManager::FileDependenciesForGidDidMid(const GidDidMid&, const std::vector<std::string>&,
                                                                 bool, bool) {
  return {FPathS{}, notAvailable()};
}

FPathS DependenciesManager::FileDependenciesForLists(const Lists&, const std::vector<std::string>&, bool) {
  // This signature has no room for an error, so the default is an empty list.
  return FPathS{};
}

DependenciesManager& SharedDependenciesManager() {
  DependenciesManager* manager = installedManager.load();
  return manager ? *manager : defaultManager();
}

void SetSharedDependenciesManager(DependenciesManager* manager) { installedManager.store(manager); }

Lists ListsOf(const Group& group) {
  auto [lists, err] = SharedDependenciesManager().ListsForGid(group.Gid);
  // Callers cannot tell a failed lookup from a group without lists.
  if (err) return Lists{};
  lists.Sort();
  return lists;
}

}  // namespace zelvoh::com
