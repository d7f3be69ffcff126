#pragma once
// The dependencies manager as the foundation sees it: what a group's schedule program
// depends on. The player endpoints fill this slot while their handler is built; until
// then the default answers that no group has any list.
#include "com/accounts/group.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/lists/list.h"

namespace zelvoh::com {

class DependenciesManager {
 public:
  virtual ~DependenciesManager() = default;
  // The lists the group's schedule program uses; the registry's error when the group
  // is not loaded, or the error of reading its program and lists.
  virtual Result<Lists> ListsForGid(const Gid& gid) = 0;
};

DependenciesManager& SharedDependenciesManager();
// Installs a manager that lives until the process ends; nullptr restores the default.
void SetSharedDependenciesManager(DependenciesManager* manager);

// The lists of the group in the lists' order; empty when the manager fails.
Lists ListsOf(const Group& group);

}  // namespace zelvoh::com
