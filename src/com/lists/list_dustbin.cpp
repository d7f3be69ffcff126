#include "com/lists/list_dustbin.h"

#include "com/core/file_system.h"
#include "com/core/hash_storage.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/lists/lists_storage.h"

namespace zelvoh::com {

Error MoveListToDustbin(const List& list, const Sec& sec) {
  (void)sec;  // recorded by the journal transaction of the move
  const std::string dustbin = RepositoryPath + "/dustbin";
  const std::string folder = list.Folder();

  Error result;
  auto [source, err] = ListFilePath(list);
  if (err) {
    result = err;
  } else {
    auto [destination, derr] = JoinUnder(dustbin + "/stocks/lists", list.Access);
    if (derr) {
      result = derr;
    } else {
      FS().MkdirAll(destination.substr(0, destination.rfind('/')), 0777);
      result = FS().Rename(source, destination);
    }
  }

  auto index = SharedHashMapStorage();
  auto [revisions, rerr] = JoinPartsUnder(ListsFolder(), {folder, "h"});
  auto [revisionsBin, berr] = JoinPartsUnder(dustbin + "/stocks/lists", {folder, "h"});
  if (!rerr && !berr) {
    FS().MkdirAll(revisionsBin, 0777);
    auto [dir, oerr] = FS().Open(revisions);
    if (!oerr) {
      auto [entries, lerr] = dir.ReadDir();
      if (!lerr) {
        for (const auto& entry : entries) {
          const std::string name = FS().DeAdaptFileName(entry.Name);
          const std::string from = revisions + "/" + name;
          FS().Rename(from, revisionsBin + "/" + name);
          if (index) index->RemoveFileHashAt(RelativePathIn(from, RepositoryPath));
        }
      }
    }
    auto [variantFolder, verr] = JoinPartsUnder(ListsFolder(), {folder, NoVariantIdString});
    if (!verr) {
      auto [vdir, vopen] = FS().Open(variantFolder);
      if (!vopen) {
        auto [ventries, vlist] = vdir.ReadDir();
        if (!vlist && ventries.empty()) FS().RemoveAll(ListsFolder() + "/" + folder);
      }
    }
  }
  if (index) index->SaveHashMapIfNecessary();
  return result;
}

}  // namespace zelvoh::com
