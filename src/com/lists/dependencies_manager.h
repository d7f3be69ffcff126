#pragma once
// The dependencies manager as the rest of the program sees it: the repository files a
// player, a group, some lists or the whole catalogue depend on, and the lists a group's
// schedule program uses. The player endpoints fill this slot while their handler is
// built; until then the default answers that no group has any list and that no file
// list can be made.
#include <string>
#include <vector>

#include "com/accounts/group.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/storage.h"
#include "com/lists/list.h"

namespace zelvoh::com {

// The files of a package and the full path of the device package that holds them.
struct PackageFiles {
  FPathS Files;
  std::string PackagePath;
};

// Paths are full (beginning with RepositoryPath) when `absolute` is set, else
// repository-relative, beginning with "/". Variants are list variant ids ("o", "n");
// "x" contributes no media.
class DependenciesManager {
 public:
  virtual ~DependenciesManager() = default;

  // The list files of the group's program, without the program's own files.
  virtual Result<FPathS> DeprecatedFileDependenciesForGid(const Gid& gid, const std::vector<std::string>& variants,
                                                          bool absolute);
  // "all", a group id or a list id: its files and its package; on failure no file and
  // an empty package path.
  virtual Result<PackageFiles> FileDependenciesFor(const std::string& gidOrLidOrAll,
                                                   const std::vector<std::string>& variants, bool absolute);
  // The list files of the group's program followed by the program's files.
  virtual Result<FPathS> FileDependenciesForGid(const Gid& gid, const std::vector<std::string>& variants,
                                                bool absolute);
  // Every file one player needs; on failure the paths gathered so far come with the error.
  virtual Result<FPathS> FileDependenciesForGidDidMid(const GidDidMid& gdm, const std::vector<std::string>& variants,
                                                      bool absolute, bool addCredentials);
  // The media, artworks and list files of the lists, each once, ordered by base name.
  virtual FPathS FileDependenciesForLists(const Lists& lists, const std::vector<std::string>& variants,
                                          bool absolute);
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
