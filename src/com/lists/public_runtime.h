#pragma once
// The program runtime as the lists store sees it. The program language fills this slot
// when its handler is built; until then the default answers that no program uses any
// list and has no lists for any group.
#include <string>

#include "com/accounts/group.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/lists/list.h"

namespace zelvoh::com {

class PublicRuntime {
 public:
  virtual ~PublicRuntime() = default;
  // Replaces the runtime's copies of the list; never calls back into the lists store.
  virtual void ListHasBeenUpdated(const List& list) = 0;
  // The programs whose declared lists include this list; empty when none uses it.
  virtual PidS ListIsReferencedBy(const List& list) = 0;
  // The lists the group's program uses.
  virtual Result<Lists> ListsForGroup(const Group& group) = 0;
  // Parses a program's main file for a check: only a file that cannot be read is an
  // error. Without a program language, every program is refused.
  virtual Error ParseMainProgramFile(const std::string& repositoryPath, const std::string& programMainFilePath);
};

PublicRuntime& SharedPublicRuntime();
// Installs the runtime (nullptr restores the default); done once while handlers are built.
void SetSharedPublicRuntime(PublicRuntime* runtime);

}  // namespace zelvoh::com
