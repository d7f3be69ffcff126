#include "com/lists/list_dustbin.h"

#include <string>
#include <utility>
#include <vector>

#include "com/core/file_system.h"
#include "com/core/hash_storage.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/lists/lists_storage.h"
#include "com/lists/transactions_storage.h"

namespace zelvoh::com {

namespace {

// Moves the list's current-state file alone (at its Access) to the dustbin and drops its
// hash index entry.
Error moveListFileToDustbin(const List& list) {
  auto [source, err] = ListFilePath(list);
  if (err) return err;
  auto [destination, derr] = JoinUnder(RepositoryPath + "/dustbin/stocks/lists", list.Access);
  if (derr) return derr;
  // Without its folder the move would fail as if the list file were missing, and a
  // deletion would be taken as done while the file stays for the next start.
  if (Error err = FS().MkdirAll(destination.substr(0, destination.rfind('/')), 0777)) return err;
  // An earlier removal of a list under the same path keeps its copy: numbered names.
  Error moved = RenameToFreeName(source, destination).second;
  if (!moved) {
    if (auto index = SharedHashMapStorage()) index->RemoveFileHashAt(RelativePathIn(source, RepositoryPath));
  }
  return moved;
}

}  // namespace

Error DropListFile(const List& list) {
  Error moveErr = moveListFileToDustbin(list);
  if (!moveErr || IsNotExist(moveErr)) return Error();
  auto [path, err] = ListFilePath(list);
  if (err) return err;
  Error removeErr = FS().Remove(path);
  if (removeErr && !IsNotExist(removeErr)) {
    // The mark of the move's failure (no room) comes first: it is why the file is still there.
    return Errorf("{}; {}", moveErr, removeErr);
  }
  if (auto index = SharedHashMapStorage()) index->RemoveFileHashAt(RelativePathIn(path, RepositoryPath));
  LogJoined("The list file ", list.Access, " could not go to the dustbin and is removed: ", moveErr.Text());
  return Error();
}

Error DropOlderListFiles(const List& list, std::vector<std::string>& accesses) {
  std::vector<std::string> staying;
  Error first;
  for (const std::string& access : accesses) {
    if (access == list.Access) continue;  // the list's own file
    List older = list;
    older.Access = access;
    if (Error err = DropListFile(older)) {
      staying.push_back(access);
      if (!first) first = err.Rewritten("the older file " + access + " of the list stays: " + err.Text());
    }
  }
  accesses = std::move(staying);
  return first;
}

Error MoveListToDustbin(const List& list, const Sec& sec, std::vector<std::string>* olderFiles) {
  // Ended when the scope closes, after every other step; a refusal is recorded as such.
  TransactionScope transaction(SharedTransactionStorage(), TransactionsNatures.DidMoveListToDustbin, sec);
  transaction->ObjectUID = list.Lid;
  auto refused = [&transaction](const Error& err) {
    transaction->AddDetail("deletion.refused", err.Text());
    return err;
  };
  // An Access that names no list file inside the lists folder moves nothing, not even
  // the revisions of the folder it pretends to be in.
  if (auto [source, err] = ListFilePath(list); err) return refused(err);
  const std::string dustbin = RepositoryPath + "/dustbin";
  if (auto [destination, derr] = JoinUnder(dustbin + "/stocks/lists", list.Access); derr) return refused(derr);

  // The older files first: once the list file is gone, one left behind is what a start
  // would serve.
  if (olderFiles) {
    if (Error olderErr = DropOlderListFiles(list, *olderFiles)) return refused(olderErr);
  }

  const std::string folder = list.Folder();
  // A list file already missing is nothing to move.
  Error result = moveListFileToDustbin(list);
  if (IsNotExist(result)) result = Error();
  // A list file that stays keeps its history beside it: a refused deletion changes nothing.
  if (result) return refused(result);

  auto index = SharedHashMapStorage();
  auto [revisions, rerr] = JoinPartsUnder(ListsFolder(), {folder, "h"});
  auto [revisionsBin, berr] = JoinPartsUnder(dustbin + "/stocks/lists", {folder, "h"});
  if (!rerr && !berr) {
    // A revision that cannot move (no room for its dustbin folder) stays where it is.
    FS().MkdirAll(revisionsBin, 0777);
    auto [dir, oerr] = FS().Open(revisions);
    if (!oerr) {
      auto [entries, lerr] = dir.ReadDir();
      if (!lerr) {
        for (const auto& entry : entries) {
          const std::string name = FS().DeAdaptFileName(entry.Name);
          const std::string from = revisions + "/" + name;
          if (Error moved = RenameToFreeName(from, revisionsBin + "/" + name).second) {
            LogJoined("The revision ", RelativePathIn(from, RepositoryPath), " stays: ", moved.Text());
          } else if (index) {
            index->RemoveFileHashAt(RelativePathIn(from, RepositoryPath));
          }
        }
      }
    }
    // The emptied folder goes, once nothing it holds is left behind.
    if (auto [zone, zerr] = JoinPartsUnder(ListsFolder(), {folder}); !zerr && !FolderHoldsFiles(zone)) {
      FS().RemoveAll(zone);
    }
  }
  if (index) index->SaveHashMapIfNecessary();
  return result;
}

}  // namespace zelvoh::com
