#pragma once
// Every track list of the repository, by id and variant: "o" as stored, other variants
// (such as "n", the normalized media) derived on first request and cached until the list
// is stored again. Lists are sealed files below {root}/stocks/lists; every update saves
// the new state and archives the previous one in the folder's "h" revisions.
//
// One reader-writer lock guards the store and is not re-entrant: the operations whose
// names begin with "unsafe" or "_unsafe" are for callers that hold it (Mutex()).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/sec.h"
#include "com/lists/list.h"

namespace zelvoh::com {

class TracksStorage;

// {root}/stocks/lists
std::string ListsFolder();

class ListsStorage {
 public:
  // Updates register the list's tracks with the given registry (SharedTracksStorage()
  // when none is given).
  explicit ListsStorage(const Clock& clock = RealClock(), TracksStorage* tracks = nullptr)
      : clock_(clock), tracks_(tracks) {}

  std::shared_mutex& Mutex() const { return mu_; }

  // Reads every list file below the lists folder (see LoadAllTheLists); an unreadable
  // file is logged and skipped. Of two files of one list, the one with the latest change
  // is kept and the other sent to the dustbin (a crash between a move's two steps leaves
  // both), so that it can never win at a later start. An older file that cannot go (a
  // read-only disk) is remembered: the list's next write or deletion drops it too.
  Error Load(bool verbose);

  // For each variant in order, every stored list in that variant.
  std::vector<List> AllLists(const std::vector<std::string>& variants);
  // Each stored list as stored ("o"), by id, without copies, under the shared lock: the
  // visit must not call the store.
  void ForEachList(const std::function<void(const List&)>& visit) const;
  // The "o" lists whose Access or Name matches one of the ","-separated expressions,
  // sorted by folder then name.
  Lists ListsFilteredBy(std::string_view target);
  int Count() const;
  bool ListExists(const Lid& lid);
  bool Contains(const Lid& lid) const;
  Result<List> GetListVariant(const Lid& lid, const std::string& variant);
  // The stored list in the variant (made as GetListVariant makes it) handed to read in
  // place, under the store's lock: the read must not call the store. The lookup error
  // when the list is not stored.
  Error ReadListVariant(const Lid& lid, const std::string& variant, const std::function<void(const List&)>& read);
  // The list's name, or the id itself when it is not stored.
  std::string ListName(const Lid& lid);
  // "/folder/sub/lid.json" looks up lid.
  Result<List> ListFromRelativePath(std::string_view path);
  LidS SearchListsWithTrackIdContaining(std::string_view needle) const;
  // In memory only.
  void StoreList(const List& list);
  // Saves, then stores; a failed save is only logged and leaves the store as it was.
  void CommitList(const List& list);
  // Writes the current-state file.
  Error Save(const List& list) const;
  // Writes a revision file: {root}/stocks/lists/{folder}/h/{nanoseconds}-{base}.
  Error Archive(const List& list) const;
  Result<List> LoadList(const std::string& path) const;
  // Saves the new state, archives the previous one (none when the list is new),
  // recomputes merged tracks and ancestors, tells the program runtime. The store's lock
  // covers the change in memory; the documents are written after it, each list's in the
  // order of its updates. A failed save is returned and the store keeps what is on disk:
  // a stored list takes back its previous state, a new list is not kept (unless a later
  // update of it is under way, which writes it whole); a failed archive is only logged.
  // A list saved at another Access than where its file stands (a move) has that file
  // moved to the dustbin once the new one is saved; when it stays, the new file goes and
  // the update fails. An older file a start could not drop goes too, or is only logged:
  // the saved state, the latest, is what a start keeps of the two. An update queued
  // behind a change of the list that was undone is made again, at its turn, on what the
  // list's file holds (the edit run again, or the given state kept from that file's), so
  // that nothing of the undone change takes effect through it.
  Error UpdateListsWithState(List newState, bool preserveChildren, bool updateTrackData);
  // Makes the list's new state from its stored one ("o"; NoList() and found false when
  // the store does not hold it), or refuses with an error that leaves the store as it is.
  using ListEdit = std::function<Result<List>(const List& stored, bool found)>;
  // UpdateListsWithState of the state the edit makes, reading and updating as one step:
  // when another update of the list lands after the edit read it, the edit runs again
  // under the store's lock on the newer state, so neither change is lost; behind a change
  // that was undone it runs again at its turn on what the list's file holds. The edit
  // must not call the store.
  Error UpdateList(const Lid& lid, const ListEdit& edit, bool preserveChildren, bool updateTrackData);
  // Refused while a program uses the list; otherwise forgets it and moves its files (its
  // file where it stands, and the older files a start could not drop, those first) to
  // the dustbin. When one cannot be moved (a missing one is nothing to move) the list
  // takes back what its file holds and the error says which stays and that nothing
  // changed.
  Error Delete(const List& list, const Sec& sec);
  // Forgets the list, and where its files stand; the files stay.
  void RemoveList(const Lid& lid);
  void PurgeVariants(const Lid& lid);

  // ---- with the lock held exclusively
  Result<List> unsafeGetListVariant(const Lid& lid, const std::string& variant);
  void unsafeStoreList(const List& list);
  std::vector<List> unsafeAllLists(const std::vector<std::string>& variants);
  List unsafeCreateListVariant(const std::string& variant, const List& list) const;
  Tracks _tracksVariants(const Tracks& tracks, const std::string& variant) const;
  void _unsafeComputeParents();
  void _unsafeAddAllChildren();
  // Stores a list already in its original form (see List::Originals) as it is.
  void unsafeStoreOriginal(List list);
  // Merges the tracks of a list whose own tracks, like every stored list's, are in their
  // original form: the merged tracks then only take the access of the first track of
  // their id, own tracks first.
  void unsafeMergeOriginal(List& list);

 private:
  // Per list, the order in which updates write their documents: tickets are taken under
  // mu_, and each update writes once the one before it has written.
  struct writeTurns {
    uint64_t issued = 0;
    uint64_t done = 0;
    // The list as its file holds it: taken when the first of the pending changes is
    // made, then each change that reaches the disk replaces it (none: no file).
    std::optional<List> written;
    // A pending change was undone after later ones were made on it in memory: each of
    // those is made again, at its turn, on `written`.
    bool remake = false;
  };
  Error archiveAt(const List& list, TimePoint at) const;
  // Save, with original set when the list is in its original form already.
  Error saveAs(const List& list, bool original) const;
  Error update(const Lid& lid, List newState, const ListEdit* edit, bool preserveChildren, bool updateTrackData);
  // `written`: the list as its file holds it now, null when it has none.
  uint64_t unsafeTakeWriteTicket(const Lid& lid, const List* written);
  void awaitWriteTurn(const Lid& lid, uint64_t ticket);
  void endWriteTurn(const Lid& lid, uint64_t ticket);
  // Where the list's file stands, in its turn: the Access of the last write that reached
  // the disk or of the file a start found; empty when unknown.
  std::string fileAccess(const Lid& lid);
  // In its turn, a change that reached the disk: the list's file now holds `written`
  // (null: the list has no file any more).
  void wrote(const Lid& lid, const List* written);
  // In its turn: whether the change must be made again (see writeTurns::remake), and
  // then what the list's file holds (none: no file).
  bool mustRemake(const Lid& lid, std::optional<List>& written);
  // In its turn, once the list's file stands at `current`: the older files a start left
  // are dropped; those that stay are logged and kept for the next write or deletion.
  void dropOlderFiles(const Lid& lid, const std::string& current);
  // Undoes in memory the change holding `ticket`, which did not reach the disk: the
  // update whose state was made at `made`, or the deletion (no `made`). The list takes
  // back what its file holds, or is dropped when it has none; nothing is done when a
  // later change of it is under way (it is undone or written in its own turn).
  void undoUnwritten(const Lid& lid, uint64_t ticket, std::optional<TimePoint> made);

  mutable std::shared_mutex mu_;
  std::mutex writesMu_;
  std::condition_variable writesDone_;
  std::unordered_map<Lid, writeTurns> writes_;
  // Per list, the Access of its file on disk (see fileAccess), under writesMu_.
  std::unordered_map<Lid, std::string> files_;
  // Per list, the Accesses of older files a start met and could not drop, under
  // writesMu_: each would serve the list again at a start once its file is gone.
  std::unordered_map<Lid, std::vector<std::string>> olderFiles_;
  std::map<Lid, std::map<std::string, List>> lists_;
  const Clock& clock_;
  TracksStorage* tracks_;
};

// The current-state path of a list: its Access checked and joined below the lists folder.
Result<std::string> ListFilePath(const List& list);
// The revision path of a list archived at the given instant.
Result<std::string> ListRevisionPath(const List& list, TimePoint at);

// Loads every list file into SharedListsStorage; the preflight calls it with verbose set.
Error LoadAllTheLists(bool verbose);

}  // namespace zelvoh::com
