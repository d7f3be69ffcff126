#pragma once
// Moving a removed list's files into the dustbin tree ({root}/dustbin keeps each file at
// its repository-relative path).
#include <string>
#include <vector>

#include "com/core/error.h"
#include "com/core/sec.h"
#include "com/lists/list.h"

namespace zelvoh::com {

// Moves the list file and its folder's revisions to the dustbin and drops the moved
// revisions from the hash index, inside a "DidMoveListToDustbin" journal transaction on
// the list. Only the failure of moving the list file is returned, and then nothing moved
// and the transaction says the deletion was refused: the revisions follow the list file
// only once it is in the dustbin. A revision that cannot move stays where it is, and the
// list's folder is removed only once it holds no file. A list file already missing is
// nothing to move. A file already in the dustbin under the same name stays; the newcomer
// takes a numbered name. `olderFiles`, when given, are the Accesses of older files of the
// list that a start could not drop: they go first, as DropListFile drops them, each
// leaving the vector as it goes; while one stays, nothing else moves and the deletion is
// refused, since that file would serve the list again at a start.
Error MoveListToDustbin(const List& list, const Sec& sec, std::vector<std::string>* olderFiles = nullptr);

// The list's current-state file at its Access leaves the lists folder, so that no start
// loads it: to the dustbin, or removed when the dustbin takes nothing (no room, no right;
// a removal needs no room). A file already missing is nothing to drop. An error only when
// the file is still there.
Error DropListFile(const List& list);

// Drops each older file of the list (`accesses`, the list's own Access passed over) as
// DropListFile does; those that stay are left in `accesses`, and the first one's error is
// returned, naming it.
Error DropOlderListFiles(const List& list, std::vector<std::string>& accesses);

}  // namespace zelvoh::com
