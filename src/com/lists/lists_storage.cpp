#include "com/lists/lists_storage.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "com/core/coder.h"
#include "com/core/file_in_repo.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/utils.h"
#include "com/lists/list_dustbin.h"
#include "com/lists/list_json.h"
#include "com/lists/media_memo.h"
#include "com/lists/public_runtime.h"
#include "com/lists/tracks_storage.h"

namespace zelvoh::com {

namespace {

Error unexisting(const Lid& lid) { return Error("unexisting list with identified by: " + lid); }

// The stored form of a file: its own tracks only, as uploaded. A list already in that
// form (made by Originals under the same media memo) is not looked up again.
List storedForm(const List& list, bool keepParents, bool original = false) {
  List own = list;
  own.AllTracks.clear();  // before Originals: the merged tracks are never written
  List stored = original ? std::move(own) : own.Originals();
  if (!keepParents) stored.Parents.clear();
  return stored;
}

// Whether both lists have the same stored form, every field it writes being equal and
// the own tracks the very same records.
bool sameStoredFields(const List& a, const List& b) {
  return (a.Tracks.SharesWith(b.Tracks) || (a.Tracks.empty() && b.Tracks.empty())) && a.Lid == b.Lid &&
         a.Access == b.Access && a.Name == b.Name && a.AllTracksLimit == b.AllTracksLimit &&
         a.LastEditor == b.LastEditor && a.LastChange == b.LastChange && a.Children == b.Children &&
         a.Parents == b.Parents && a.Notes == b.Notes;
}

// A revision made before the lock: the stored form of the state read then, and its text
// unless it could not be written.
struct preparedRevision {
  List stored;
  std::optional<std::string> text;
  // The text is the one written on the guess that nothing changes.
  bool guessed = false;
};

}  // namespace

std::string ListsFolder() { return RepositoryPath + "/stocks/lists"; }

Result<std::string> ListFilePath(const List& list) {
  // A ".json" file strictly below the lists folder: an Access that comes with a request
  // can neither leave the folder nor name the folder or one of its subfolders.
  const Error invalid("invalid list Access:" + list.Access);
  if (list.Access.empty() || list.Access.front() != '/') return {std::string(), invalid};
  auto [path, err] = JoinUnder(ListsFolder(), list.Access);
  if (err) return {std::string(), err};
  if (ExtensionOf(path) != ".json" || !IsInside(path.substr(0, path.rfind('/')), ListsFolder()))
    return {std::string(), invalid};
  return {path, {}};
}

Result<std::string> ListRevisionPath(const List& list, TimePoint at) {
  auto parts = SplitString(list.Access, "/");
  if (parts.size() < 3) return {std::string(), Error("invalid list Access:" + list.Access)};
  std::string access = list.Access;
  while (!access.empty() && access.back() == '/') access.pop_back();
  const std::string base = access.substr(access.rfind('/') + 1);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return JoinPartsUnder(ListsFolder(), {parts[1], "h", std::to_string(nanos) + "-" + base});
}

namespace {

// Writes a list in its stored form (made by storedForm).
Error writeStoredList(const List& stored, const std::string& path) {
  return SaveToCipheredJsonFileAndCreateFileTree(stored, path, SharedDurableCoder);
}

// Writes the current-state file, with original set when the list is in its original
// form already, and head, when not null, its text's head written already.
Error saveListFile(const List& list, bool original, const std::string* head = nullptr) {
  auto [path, err] = ListFilePath(list);
  if (err) return err;
  const List stored = storedForm(list, false, original);
  if (head) {
    std::string text;
    text.reserve(head->size() + 512);
    text += *head;
    if (EncodeListTailDirectly(stored, text)) return SaveCipheredJsonTextAndCreateFileTree(text, path, SharedDurableCoder);
  }
  return writeStoredList(stored, path);
}

// Saves a state in its original form already (whose text's head is savedHead when that
// is not null) and, unless revision is null, writes the revision (a previous state in
// its stored form, whose text is revisionText when that is not null) at the instant
// beside it, each fsynced before this returns; logs either failure and answers the
// save's.
Error saveAndArchive(const List& saved, const std::string* savedHead, const List* revision,
                     const std::string* revisionText, TimePoint at) {
  if (!revision) return saveListFile(saved, true, savedHead);
  auto [path, pathErr] = ListRevisionPath(*revision, at);
  Error archiveErr = pathErr;
  std::future<Error> archived;
  if (!pathErr) {
    auto write = [revision, revisionText, path = std::move(path)] {
      return revisionText ? SaveCipheredJsonTextAndCreateFileTree(*revisionText, path, SharedDurableCoder)
                          : writeStoredList(*revision, path);
    };
    try {
      archived = std::async(std::launch::async, write);
    } catch (const std::system_error&) {
      archiveErr = write();  // no thread to spare: one after the other
    }
  }
  Error saveErr = saveListFile(saved, true, savedHead);
  if (archived.valid()) archiveErr = archived.get();
  if (saveErr) Log("ERROR on Save(newState) in UpdateListsWithState", saveErr.Text());
  // A revision that cannot be written (a list directly in the lists folder has no
  // folder for its revisions) does not undo a saved update: it is only logged.
  if (archiveErr) Log("ERROR on Archive(previousState) in UpdateListsWithState", archiveErr.Text());
  return saveErr;
}

// What keeping data from a previous state wrote into a new one, saved so that the new
// state can be had back without a copy of its tracks made beforehand: when another
// update lands before the lock, the data is kept from that update's state instead.
class keptDataUndo {
 public:
  void Reserve(size_t tracks) { tracks_.reserve(tracks); }

  void SaveList(const List& state) {
    limit_ = state.AllTracksLimit;
    children_ = state.Children;
  }
  // Before the kept data is written into the track at that position.
  void SaveTrack(int64_t position, const ListTrack& track) {
    savedTrack& saved = tracks_.emplace_back();
    saved.position = position;
    eachKeptField(
        track, saved, [](const auto& field, auto& copy) { copy = field; },
        [this](const std::string& field, span& copy) { copy = keep(field); });
  }
  // The state as it was before the data was kept, merged tracks as it had them.
  void Restore(List& state, Tracks allTracks) const {
    state.AllTracks = std::move(allTracks);
    state.AllTracksLimit = limit_;
    state.Children = children_;
    if (tracks_.empty()) return;
    size_t next = 0;
    state.Tracks.ForEachMutable([&](int64_t position, ListTrack& track) {
      if (next == tracks_.size() || tracks_[next].position != position) return;
      eachKeptField(
          track, tracks_[next++], [](auto& field, const auto& copy) { field = copy; },
          [this](std::string& field, const span& copy) { field = text(copy); });
    });
  }

 private:
  // Each field of a track that keeping writes, with its saved copy: one list for saving
  // and restoring alike.
  template <typename T, typename S, typename Value, typename Text>
  static void eachKeptField(T& track, S& saved, Value&& value, Text&& text) {
    value(track.Interruptible, saved.interruptible);
    value(track.Intensity, saved.intensity);
    value(track.Explicit, saved.explicitly);
    value(track.InsertionDate, saved.inserted);
    value(track.InsertionZoneOffset, saved.offset);
    text(track.Line1, saved.line1);
    text(track.Line2, saved.line2);
    text(track.Lid, saved.lid);
    text(track.Uploader, saved.uploader);
  }
  // A text's place in texts_: held by place, the buffer may move as it grows.
  struct span {
    size_t at = 0, size = 0;
  };
  struct savedTrack {
    int64_t position = 0;
    int64_t interruptible = 0, intensity = 0;
    bool explicitly = false;
    TimePoint inserted;
    std::chrono::seconds offset{0};
    span line1, line2, lid, uploader;
  };
  span keep(const std::string& value) {
    span at{texts_.size(), value.size()};
    texts_.append(value);
    return at;
  }
  std::string_view text(const span& at) const { return std::string_view(texts_).substr(at.at, at.size); }

  int64_t limit_ = 0;
  std::map<int64_t, Lid> children_;
  std::vector<savedTrack> tracks_;
  std::string texts_;
};

}  // namespace

ListsStorage& SharedListsStorage() {
  static ListsStorage store;
  return store;
}

// ---- lookups

Result<List> ListsStorage::unsafeGetListVariant(const Lid& lid, const std::string& variant) {
  auto it = lists_.find(lid);
  if (it == lists_.end()) return {NoList(), unexisting(lid)};
  if (!IsListVariant(variant)) return {NoList(), Error("unknown list variant: " + QuoteText(variant))};
  auto& variants = it->second;
  if (auto v = variants.find(variant); v != variants.end()) return {v->second, {}};
  List derived = unsafeCreateListVariant(variant, variants.at(NoVariantIdString));
  List& stored = variants[variant];
  stored = derived;
  stored.Picking.Keep();
  return {derived, {}};
}

Result<List> ListsStorage::GetListVariant(const Lid& lid, const std::string& variant) {
  std::unique_lock lock(mu_);
  return unsafeGetListVariant(lid, variant);
}

Error ListsStorage::ReadListVariant(const Lid& lid, const std::string& variant,
                                    const std::function<void(const List&)>& read) {
  {
    std::shared_lock lock(mu_);
    auto it = lists_.find(lid);
    if (it == lists_.end()) return unexisting(lid);
    if (auto v = it->second.find(variant); v != it->second.end()) {
      read(v->second);
      return {};
    }
  }
  // The variant is made once, under the exclusive lock.
  std::unique_lock lock(mu_);
  if (auto [list, err] = unsafeGetListVariant(lid, variant); err) return err;
  read(lists_.at(lid).at(variant));
  return {};
}

std::vector<List> ListsStorage::unsafeAllLists(const std::vector<std::string>& variants) {
  std::vector<List> out;
  for (const auto& variant : variants) {
    if (!IsListVariant(variant)) continue;
    for (const auto& [lid, entry] : lists_) out.push_back(unsafeGetListVariant(lid, variant).first);
  }
  return out;
}

std::vector<List> ListsStorage::AllLists(const std::vector<std::string>& variants) {
  std::unique_lock lock(mu_);
  return unsafeAllLists(variants);
}

void ListsStorage::ForEachList(const std::function<void(const List&)>& visit) const {
  std::shared_lock lock(mu_);
  for (const auto& [lid, variants] : lists_) visit(variants.at(NoVariantIdString));
}


Lists ListsStorage::ListsFilteredBy(std::string_view target) {
  auto [expressions, err] = CommaSeparatedTargetToRegexes(target);
  (void)err;  // the expressions compiled before a faulty one are used
  Lists out;
  for (auto& list : AllLists(NoVariantIdStringList))
    if (expressions.MatchString(list.Access) || expressions.MatchString(list.Name)) out.push_back(std::move(list));
  out.Sort();
  return out;
}

int ListsStorage::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(lists_.size());
}

bool ListsStorage::ListExists(const Lid& lid) { return Contains(lid); }

bool ListsStorage::Contains(const Lid& lid) const {
  std::shared_lock lock(mu_);
  return lists_.contains(lid);
}

std::string ListsStorage::ListName(const Lid& lid) {
  auto [list, err] = GetListVariant(lid, NoVariantIdString);
  return err ? lid : list.Name;
}

Result<List> ListsStorage::ListFromRelativePath(std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  auto parts = SplitString(rest, "/");
  if (parts.size() != 3) return {NoList(), Error("invalid list relative path: " + std::string(path))};
  std::string id = parts[2];
  for (size_t pos; (pos = id.find(".json")) != std::string::npos;) id.erase(pos, 5);
  return GetListVariant(id, NoVariantIdString);
}

LidS ListsStorage::SearchListsWithTrackIdContaining(std::string_view needle) const {
  std::shared_lock lock(mu_);
  LidS out;
  for (const auto& [lid, variants] : lists_) {
    const auto& list = variants.at(NoVariantIdString);
    for (const auto& [i, t] : list.Tracks)
      if (t.ID().find(needle) != std::string::npos) {
        out.push_back(lid);
        break;
      }
  }
  return out;
}

// ---- storing

void ListsStorage::unsafeStoreList(const List& list) { unsafeStoreOriginal(list.Originals()); }

void ListsStorage::unsafeStoreOriginal(List list) {
  auto& variants = lists_[list.Lid];
  variants.clear();
  variants.emplace(NoVariantIdString, std::move(list)).first->second.Picking.Keep();
}

void ListsStorage::StoreList(const List& list) {
  std::unique_lock lock(mu_);
  unsafeStoreList(list);
}

void ListsStorage::CommitList(const List& list) {
  // Kept in memory once it is on disk, so the store never serves what a start drops.
  if (auto err = Save(list)) {
    Log("CommitList", err.Text());
    return;
  }
  std::unique_lock lock(mu_);
  unsafeStoreList(list);
  std::lock_guard writes(writesMu_);
  files_[list.Lid] = list.Access;
}

void ListsStorage::RemoveList(const Lid& lid) {
  std::unique_lock lock(mu_);
  lists_.erase(lid);
  std::lock_guard writes(writesMu_);
  files_.erase(lid);
  olderFiles_.erase(lid);
}

void ListsStorage::PurgeVariants(const Lid& lid) {
  std::unique_lock lock(mu_);
  auto it = lists_.find(lid);
  if (it == lists_.end()) return;
  std::erase_if(it->second, [](const auto& entry) { return entry.first != NoVariantIdString; });
}

// ---- variants

List ListsStorage::unsafeCreateListVariant(const std::string& variant, const List& list) const {
  List derived = list;
  derived.Tracks = _tracksVariants(list.Tracks, variant);
  derived.AllTracks = _tracksVariants(list.AllTracks, variant);
  return derived;
}

Tracks ListsStorage::_tracksVariants(const Tracks& tracks, const std::string& variant) const {
  Tracks out;
  out.reserve(tracks.size());
  for (const auto& entry : tracks) {
    const ListTrack& track = entry.second;
    std::string access = track.Access;
    const std::string absolute = track.AbsolutePath();
    auto [file, err] = FileInRepoFromLocalPath(absolute);
    const bool stream = ExtensionOf(absolute) == ".url" || ContainsHttpScheme(track.Access);
    if (!err && AbsolutePathIsInRepository(absolute) && !stream) {
      FileInRepo bare = file.Transform(variant, "");
      auto [found, ferr] = FindMediaFile(bare.AbsolutePath(), ValidMediaExtensions);
      if (!ferr) {
        access = "/" + bare.Zone + "/" + variant + "/" + found.substr(found.rfind('/') + 1);
      } else {
        access = "/" + bare.Zone + "/" + variant + "/" + bare.FileName + ".na";
      }
    }
    // A track the variant leaves as it is keeps its record.
    if (!track.Nested && access == track.Access) {
      out.insert(entry);
      continue;
    }
    ListTrack t = track;
    t.Nested = false;
    t.Access = std::move(access);
    out.insert_or_assign(entry.first, std::move(t));
  }
  return out;
}

// ---- whole-store computations

void ListsStorage::_unsafeComputeParents() {
  // Every list is a parent of each of its descendants (of itself too, on a cycle).
  std::map<Lid, LidS> parents;
  for (const auto& [lid, variants] : lists_)
    for (const auto& below : variants.at(NoVariantIdString).unsafeChildrenLidS(*this, {}))
      parents[below].push_back(lid);
  std::vector<List> changed;
  for (const auto& [lid, variants] : lists_) {
    const List& list = variants.at(NoVariantIdString);
    const LidS& now = parents[lid];
    if (now.size() == list.Parents.size() && LidSEquals(list.Parents, now)) continue;
    changed.push_back(list);
    changed.back().Parents = now;
  }
  for (const auto& list : changed) unsafeStoreList(list);
}

void ListsStorage::unsafeMergeOriginal(List& list) {
  TracksMap sets = list.unsafeChildrenTracksMap(*this);
  list.AllTracks = list.Tracks.MergeWith(sets, list.AllTracksLimit);
  if (list.AllTracks.SharesWith(list.Tracks)) return;  // each id once, nothing to settle
  // Read through const views: a merged view that shares the own tracks stays shared
  // unless an access really changes.
  std::unordered_map<std::string_view, std::string_view> chosen;
  for (const auto& [index, track] : std::as_const(list.Tracks))
    chosen.try_emplace(UIDViewOfAccess(track.Access), track.Access);
  std::vector<std::pair<int64_t, std::string>> changes;
  for (const auto& [index, track] : std::as_const(list.AllTracks)) {
    auto [it, first] = chosen.try_emplace(UIDViewOfAccess(track.Access), track.Access);
    if (!first && it->second != track.Access) changes.emplace_back(index, std::string(it->second));
  }
  for (auto& [index, access] : changes) list.AllTracks.at(index).Access = std::move(access);
}

void ListsStorage::_unsafeAddAllChildren() {
  // Each list's merged tracks are computed in place. Every stored track is in its
  // original form already, and that form is stable, so of what storing the list again
  // would do only the choice of one access per track id remains: the first track of an
  // id, own tracks before merged ones, gives its access to the others.
  for (auto& [lid, variants] : lists_) {
    List& list = variants.at(NoVariantIdString);
    unsafeMergeOriginal(list);
    list.Picking.Forget();  // changed in place
    std::erase_if(variants, [](const auto& entry) { return entry.first != NoVariantIdString; });
  }
}

// ---- files

Result<List> ListsStorage::LoadList(const std::string& path) const {
  List list;
  if (auto err = LoadFromCipheredJsonFile(list, path, SharedDurableCoder)) return {NoList(), err};
  return {list, {}};
}

Error ListsStorage::Save(const List& list) const { return saveAs(list, false); }

Error ListsStorage::saveAs(const List& list, bool original) const { return saveListFile(list, original); }

Error ListsStorage::Archive(const List& list) const { return archiveAt(list, clock_.Now()); }

Error ListsStorage::archiveAt(const List& list, TimePoint at) const {
  auto [path, err] = ListRevisionPath(list, at);
  if (err) return err;
  return writeStoredList(storedForm(list, true), path);
}

Error ListsStorage::Load(bool verbose) {
  const std::string folder = ListsFolder();
  if (!FS().Exists(folder, true)) return {};
  std::unique_lock lock(mu_);
  MediaMemo memo;
  std::map<Lid, std::string> loadedFrom;
  std::map<Lid, std::vector<std::string>> staying;
  auto visit = [&](const std::string& path, const std::string& name, bool isDir, bool& enter) -> Error {
    if (isDir) {
      enter = name != "h" && name != "go_tests";
      return {};
    }
    if (ExtensionOf(name) != ".json" || name.find("_no_exp.json") != std::string::npos) return {};
    // One unreadable file costs its own list only, never the start of the service.
    auto [list, err] = LoadList(path);
    if (err) {
      LogJoined("Unreadable list file skipped: ", path, ": ", err.Text());
      return {};
    }
    list.Access = path.substr(folder.size());
    if (verbose) Log("List", "\"" + list.Name + "\"", list.Lid, " from ", list.Access);
    auto kept = lists_.find(list.Lid);
    if (kept == lists_.end()) {
      unsafeStoreList(list);
      loadedFrom[list.Lid] = list.Access;
      return {};
    }
    auto from = loadedFrom.find(list.Lid);
    if (from == loadedFrom.end()) {
      // Stored before this load: what memory holds stays.
      LogJoined("🌧🌧🌧 Skipping duplicated list: ", list.Lid, " paths:[", path, ", ] 🌧🌧🌧 \uFE0E");
      return {};
    }
    // Two files of one list: a move killed between writing its new file and dropping
    // the former one. The latest change is what was answered last; the other file goes,
    // or it could win over later changes at a later start.
    List older;
    if (const List& first = kept->second.at(NoVariantIdString); list.LastChange > first.LastChange) {
      older = first;
      unsafeStoreList(list);
      from->second = list.Access;
    } else {
      older = std::move(list);
    }
    LogJoined("🌧🌧🌧 Skipping duplicated list: ", older.Lid, " paths:[", folder + older.Access, ", ", from->second,
              "] 🌧🌧🌧 \uFE0E");
    if (Error dropErr = DropListFile(older)) {
      LogJoined("The older file of the list ", older.Lid, " stays: ", dropErr.Text());
      staying[older.Lid].push_back(older.Access);
    } else {
      LogJoined("The older file of the list ", older.Lid, " is sent to the dustbin: ", older.Access);
    }
    return {};
  };
  Error err = WalkInNameOrder(folder, visit);
  {
    // Where each list's file stands, as a start finds it.
    std::lock_guard writes(writesMu_);
    for (const auto& [lid, access] : loadedFrom) files_[lid] = access;
    // And where the older ones it could not drop stand, until a write or a deletion of
    // the list drops them.
    for (auto& [lid, accesses] : staying) {
      auto& older = olderFiles_[lid];
      older.insert(older.end(), accesses.begin(), accesses.end());
    }
  }
  Log("Computing the parents references");
  _unsafeComputeParents();
  Log("Merging the children lists");
  _unsafeAddAllChildren();
  return err;
}

Error LoadAllTheLists(bool verbose) { return SharedListsStorage().Load(verbose); }

// ---- update and deletion

uint64_t ListsStorage::unsafeTakeWriteTicket(const Lid& lid, const List* written) {
  std::lock_guard lock(writesMu_);
  writeTurns& turns = writes_[lid];
  // The first of the pending changes: what the file holds is what memory held.
  if (turns.issued == turns.done) turns.written = written ? std::optional<List>(*written) : std::nullopt;
  return ++turns.issued;
}

std::string ListsStorage::fileAccess(const Lid& lid) {
  std::lock_guard lock(writesMu_);
  auto it = files_.find(lid);
  return it == files_.end() ? std::string() : it->second;
}

bool ListsStorage::mustRemake(const Lid& lid, std::optional<List>& written) {
  std::lock_guard lock(writesMu_);
  auto it = writes_.find(lid);
  if (it == writes_.end() || !it->second.remake) return false;
  written = it->second.written;
  return true;
}

void ListsStorage::dropOlderFiles(const Lid& lid, const std::string& current) {
  std::vector<std::string> older;
  {
    std::lock_guard lock(writesMu_);
    auto it = olderFiles_.find(lid);
    if (it == olderFiles_.end()) return;
    older = std::move(it->second);
    olderFiles_.erase(it);
  }
  // The saved state took the place of one at `current`.
  List saved;
  saved.Lid = lid;
  saved.Access = current;
  const size_t before = older.size();
  Error err = DropOlderListFiles(saved, older);
  if (older.size() < before) LogJoined("Older files of the list ", lid, " are sent to the dustbin");
  if (!err) return;
  // The list's file holds the latest change: a start keeps it over these.
  LogJoined("The list ", lid, " keeps an older file: ", err.Text());
  std::lock_guard lock(writesMu_);
  auto& kept = olderFiles_[lid];
  kept.insert(kept.end(), older.begin(), older.end());
}

void ListsStorage::wrote(const Lid& lid, const List* written) {
  std::lock_guard lock(writesMu_);
  if (written) {
    files_[lid] = written->Access;
  } else {
    files_.erase(lid);
  }
  auto it = writes_.find(lid);
  if (it != writes_.end()) it->second.written = written ? std::optional<List>(*written) : std::nullopt;
}

void ListsStorage::awaitWriteTurn(const Lid& lid, uint64_t ticket) {
  std::unique_lock lock(writesMu_);
  writesDone_.wait(lock, [&] { return writes_[lid].done + 1 == ticket; });
}

void ListsStorage::endWriteTurn(const Lid& lid, uint64_t ticket) {
  {
    std::lock_guard lock(writesMu_);
    auto it = writes_.find(lid);
    it->second.done = ticket;
    if (it->second.done == it->second.issued) writes_.erase(it);
  }
  writesDone_.notify_all();
}

Error ListsStorage::UpdateListsWithState(List newState, bool preserveChildren, bool updateTrackData) {
  const Lid lid = newState.Lid;
  return update(lid, std::move(newState), nullptr, preserveChildren, updateTrackData);
}

Error ListsStorage::UpdateList(const Lid& lid, const ListEdit& edit, bool preserveChildren, bool updateTrackData) {
  return update(lid, NoList(), &edit, preserveChildren, updateTrackData);
}

Error ListsStorage::update(const Lid& lid, List newState, const ListEdit* edit, bool preserveChildren,
                           bool updateTrackData) {
  // Every media is looked up once over the whole update, however many times the stored
  // forms below name it.
  MediaMemo memo;
  const auto steady = std::chrono::steady_clock::now();
  // What the new state keeps of the previous one: the limit, the children when asked,
  // and the data of the tracks both hold.
  // With undo, what it writes is saved there first.
  auto keepInPlace = [&](List& state, const List& previous, bool found, keptDataUndo* undo) {
    if (undo) undo->SaveList(state);
    if (found) {
      if (state.AllTracksLimit < 0) state.AllTracksLimit = previous.AllTracksLimit;
      if (preserveChildren) {
        std::unordered_set<Lid> present;
        for (const auto& [position, childId] : state.Children) present.insert(childId);
        // Kept children go after the highest key: the new keys may have holes.
        int64_t next = state.Children.empty() ? 0 : state.Children.rbegin()->first + 1;
        for (const auto& [position, childId] : previous.Children)
          if (present.insert(childId).second) state.Children[next++] = childId;
      }
    }
    // The previous track of each id (the first one, as IndexOf answers), built once and
    // held by address: the previous state's tracks outlive this.
    std::unordered_map<std::string_view, const ListTrack*> previousTrack;
    previousTrack.reserve(previous.Tracks.size());
    for (const auto& [index, track] : previous.Tracks) previousTrack.emplace(UIDViewOfAccess(track.Access), &track);
    if (undo) undo->Reserve(state.Tracks.size());
    // Uploaders repeat from track to track: the last one checked is known.
    std::string_view checkedUploader;
    bool validUploader = false;
    state.Tracks.ForEachMutable([&](int64_t position, ListTrack& track) {
      auto at = previousTrack.find(UIDViewOfAccess(track.Access));
      if (at == previousTrack.end()) return;
      const ListTrack& before = *at->second;
      if (undo) undo->SaveTrack(position, track);
      if (!updateTrackData) {
        track.Line1 = before.Line1;
        track.Line2 = before.Line2;
        track.Interruptible = before.Interruptible;
        track.Intensity = before.Intensity;
        track.Explicit = before.Explicit;
      }
      track.InsertionDate = before.InsertionDate;
      track.InsertionZoneOffset = before.InsertionZoneOffset;
      if (!before.Lid.empty()) track.Lid = before.Lid;
      if (before.Uploader != checkedUploader) {
        checkedUploader = before.Uploader;
        validUploader = IsValidGidMidString(before.Uploader);
      }
      if (validUploader) track.Uploader = before.Uploader;
    });
  };
  auto keepFromPrevious = [&](List state, const List& previous, bool found) {
    keepInPlace(state, previous, found, nullptr);
    return state;
  };
  // Worked out from the state stored now, outside the exclusive lock; done again under
  // it only when another update changed what it reads meanwhile.
  // Named references rather than a structured binding: the lambdas below capture them.
  Result<List> seenResult = [&] {
    std::shared_lock lock(mu_);
    auto it = lists_.find(lid);
    return it == lists_.end() ? Result<List>{NoList(), unexisting(lid)}
                              : Result<List>{it->second.at(NoVariantIdString), Error()};
  }();
  List& seen = seenResult.first;
  const Error& seenErr = seenResult.second;
  // The edit's state takes its original form before the lock: that is where its media
  // are looked up.
  auto edited = [&](const List& stored, bool found) -> Error {
    auto [made, err] = (*edit)(stored, found);
    if (err) return err;
    newState = std::move(made);
    newState.Lid = lid;
    return Error();
  };
  if (edit) {
    if (Error err = edited(seen, !seenErr)) return err;
  }
  // The new state's tracks become the kept ones in place: held by it alone first, so
  // that keeping writes into its records without moving one.
  newState.Tracks.ForEachMutable([](int64_t, ListTrack&) {});
  // Beside the keeping, another thread looks up the media of the new state's original
  // form (reading only accesses, which keeping leaves alone) and then makes the stored
  // form of the state read now, and its text, for the revision; this update's memo is
  // lent to it, and nothing here looks up a media until the lock.
  std::optional<OriginalAccesses> newAccesses;
  std::promise<void> newAccessesFound;
  std::future<void> newAccessesReady = newAccessesFound.get_future();
  // The revision's text is written from the start on a thread of its own, on the guess
  // that the tracks read are in their stored form already, as stored tracks are: the
  // look-ups that check the guess follow the new state's.
  List seenOwn;
  if (!seenErr) {
    seenOwn = seen;
    seenOwn.AllTracks.clear();
  }
  auto revisionText = [](const List& stored) {
    auto [text, err] = CompactJson(stored);
    return err ? std::nullopt : std::optional<std::string>(std::move(text));
  };
  std::future<std::optional<std::string>> guessedRevisionText;
  if (!seenErr) {
    try {
      guessedRevisionText = std::async(std::launch::async, [&] { return revisionText(seenOwn); });
    } catch (const std::system_error&) {
      // Written with the check below instead.
    }
  }
  auto prepareRevision = [&]() {
    preparedRevision prepared;
    prepared.stored = seenOwn;
    const OriginalAccesses accesses(prepared.stored);
    if (accesses.Changes(prepared.stored) || !guessedRevisionText.valid()) {
      accesses.ApplyTo(prepared.stored);
      prepared.text = revisionText(prepared.stored);
    } else {
      prepared.guessed = true;
    }
    return prepared;
  };
  std::future<std::optional<preparedRevision>> preparing;
  try {
    preparing = std::async(std::launch::async, [&, memo = MediaMemo::Current()] {
      MediaMemo::Lent lent(memo);
      try {
        newAccesses.emplace(newState);
      } catch (...) {
        newAccessesFound.set_exception(std::current_exception());
        throw;
      }
      newAccessesFound.set_value();
      return seenErr ? std::nullopt : std::optional<preparedRevision>(prepareRevision());
    });
  } catch (const std::system_error&) {
    // No thread to spare: the look-ups first, the revision's stored form after the lock.
    newAccesses.emplace(newState);
    newAccessesFound.set_value();
  }
  // The new state itself becomes the kept one: the undo gives it back if needed.
  keptDataUndo keptUndo;
  keepInPlace(newState, seen, !seenErr, &keptUndo);
  newAccessesReady.get();
  newAccesses->ApplyTo(newState);
  List kept = std::move(newState);
  // The head of the saved text (id, access, name, own tracks) is written beside the
  // work below; it stands when the kept state is the one stored.
  std::future<std::optional<std::string>> keptHead;
  try {
    keptHead = std::async(std::launch::async, [&kept] {
      std::string head;
      return EncodeListHeadDirectly(kept, head) ? std::optional<std::string>(std::move(head)) : std::nullopt;
    });
  } catch (const std::system_error&) {
    // The whole text is written after the lock instead.
  }
  TracksStorage& registry = tracks_ ? *tracks_ : SharedTracksStorage();
  // What the kept state needs that reads nothing of the store is made before the lock:
  // the merge of a list without children, and which of its tracks the registry lacks,
  // with their metadata.
  const bool keptMerged = kept.Children.empty();
  const Tracks unmergedTracks = kept.AllTracks;
  if (keptMerged) unsafeMergeOriginal(kept);
  TracksStorage::NewTracks keptUnregistered = registry.ReadNewTracks(kept.Tracks);

  List previous;
  // What the change lets go of is freed after the lock.
  std::map<std::string, List> replacedVariants;
  bool creation = false;
  TimePoint start;
  uint64_t ticket = 0;
  bool usesKept = false;
  std::optional<preparedRevision> seenStored;
  if (preparing.valid()) seenStored = preparing.get();
  if (seenStored && seenStored->guessed) seenStored->text = guessedRevisionText.get();
  std::optional<std::string> savedHead;
  if (keptHead.valid()) savedHead = keptHead.get();  // before the kept state moves
  {
    // The lock covers the change in memory only; the documents are sealed and written
    // after it is released.
    std::unique_lock lock(mu_);
    start = clock_.Now();

    // A list not stored yet is being created: there is no previous state to keep from or
    // to archive.
    Error lookupErr;
    std::tie(previous, lookupErr) = unsafeGetListVariant(lid, NoVariantIdString);
    creation = bool(lookupErr);
    const bool unchanged = creation == bool(seenErr) && previous.AllTracksLimit == seen.AllTracksLimit &&
                           previous.Children == seen.Children &&
                           (previous.Tracks.SharesWith(seen.Tracks) || (previous.Tracks.empty() && seen.Tracks.empty()));
    // An edit read the whole state: any update since then makes it run again.
    if (edit && !(unchanged && previous.LastChange == seen.LastChange && previous.Name == seen.Name &&
                  previous.Access == seen.Access && previous.Notes == seen.Notes)) {
      if (Error err = edited(previous, !creation)) return err;
      newState = newState.Originals();
      newState = keepFromPrevious(std::move(newState), previous, !creation);
    } else if (unchanged) {
      newState = std::move(kept);
      usesKept = true;
    } else {
      keptUndo.Restore(kept, unmergedTracks);
      // Saved anew: the given state is had back from what this keeping writes, should
      // the update be made again at its turn.
      keptUndo = keptDataUndo();
      keepInPlace(kept, previous, !creation, &keptUndo);
      newState = std::move(kept);
    }
    newState.LastChange = start;

    // Stored in that form: merging has only the accesses of repeated ids to settle.
    if (!(usesKept && keptMerged)) unsafeMergeOriginal(newState);
    if (auto it = lists_.find(newState.Lid); it != lists_.end()) replacedVariants.swap(it->second);
    unsafeStoreOriginal(newState);
    _unsafeComputeParents();
    const List stored = unsafeGetListVariant(newState.Lid, NoVariantIdString).first;
    stored.unsafeComputeAndStoreAllTracksOfParentsLists(*this);
    registry.RegisterNewTracks(usesKept ? std::move(keptUnregistered) : registry.ReadNewTracks(stored.Tracks));

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - steady).count();
    Log("UpdateListsWithState", newState.Name, " elapsed time:", elapsed, "ms");
    SharedPublicRuntime().ListHasBeenUpdated(stored);
    // Updates of one list reach the disk in the order they were made here.
    auto before = replacedVariants.find(NoVariantIdString);
    ticket = unsafeTakeWriteTicket(newState.Lid, before == replacedVariants.end() ? nullptr : &before->second);
  }

  // The states are copies sharing their tracks with the store: nothing here reads the
  // store. Writes of one list wait for the earlier updates of that list, so a later
  // state is never overwritten by an earlier one.
  awaitWriteTurn(newState.Lid, ticket);
  Error saveErr;
  try {
    // An earlier change this one was made on in memory was undone: what that change
    // asked must not take effect through this one, which is made again on what the
    // list's file holds (a refusal of the edit refuses the update).
    if (std::optional<List> onFile; mustRemake(lid, onFile)) {
      List again;
      if (edit) {
        std::tie(again, saveErr) = (*edit)(onFile ? *onFile : NoList(), onFile.has_value());
      } else {
        again = newState;
        keptUndo.Restore(again, Tracks());
      }
      if (!saveErr) {
        again.Lid = lid;
        again = keepFromPrevious(again.Originals(), onFile ? *onFile : NoList(), onFile.has_value());
        // The same instant: memory and an undo know this change by it.
        again.LastChange = start;
        creation = !onFile;
        previous = onFile ? std::move(*onFile) : NoList();
        usesKept = false;
        newState = std::move(again);
        std::unique_lock lock(mu_);
        unsafeMergeOriginal(newState);
        // A later change made on this one meanwhile is made again in its own turn.
        if (auto it = lists_.find(lid); it != lists_.end() && it->second.at(NoVariantIdString).LastChange == start) {
          unsafeStoreOriginal(newState);
          _unsafeComputeParents();
          const List stored = unsafeGetListVariant(lid, NoVariantIdString).first;
          stored.unsafeComputeAndStoreAllTracksOfParentsLists(*this);
          registry.RegisterNewTracks(registry.ReadNewTracks(stored.Tracks));
          SharedPublicRuntime().ListHasBeenUpdated(stored);
        }
      }
    }
  } catch (...) {
    endWriteTurn(newState.Lid, ticket);
    throw;
  }
  if (saveErr) {
    undoUnwritten(lid, ticket, start);
    endWriteTurn(lid, ticket);
    return saveErr;
  }
  try {
    // The new state took its original form under this update's memo already. The
    // revision is named by the instant of the update.
    std::optional<List> revision;
    const std::string* revisionText = nullptr;
    if (!creation) {
      // Made from the state read before the lock when the previous state holds the
      // very same tracks, and written as made when it is that state.
      const bool sameTracks =
          previous.Tracks.SharesWith(seen.Tracks) || (previous.Tracks.empty() && seen.Tracks.empty());
      if (seenStored && sameTracks) {
        revision = previous;
        revision->AllTracks.clear();
        revision->Tracks = std::move(seenStored->stored.Tracks);
        if (seenStored->text && sameStoredFields(previous, seen)) revisionText = &*seenStored->text;
      } else {
        revision = storedForm(previous, true);
      }
    }
    saveErr = saveAndArchive(newState, usesKept && savedHead ? &*savedHead : nullptr, revision ? &*revision : nullptr,
                             revisionText, start);
    // A list saved at another Access than where its file stands leaves no file behind
    // there: the next start would load either one for the list. That is where the
    // previous state's file is, unless a move was undone since this state was made on it.
    // When the former file stays, the update is undone, its new file first, so that the
    // answer and the disk agree.
    std::string standing = fileAccess(newState.Lid);
    if (standing.empty() && !creation) standing = previous.Access;
    if (!saveErr && !standing.empty() && standing != newState.Access) {
      List former;
      former.Lid = newState.Lid;
      former.Access = standing;
      if (Error dropErr = DropListFile(former)) {
        LogJoined("The former file of the list ", newState.Lid, " could not go to the dustbin nor be removed: ",
                  dropErr.Text());
        if (Error undoErr = DropListFile(newState))
          LogJoined("The new file of the list ", newState.Lid, " could not be undone: ", undoErr.Text());
        saveErr = dropErr;
      }
    }
    if (!saveErr) dropOlderFiles(lid, newState.Access);
  } catch (...) {
    endWriteTurn(newState.Lid, ticket);
    throw;
  }
  // The store keeps what is on disk: a list whose first save failed exists nowhere there
  // and is forgotten, a stored list whose new state was not saved takes back what its
  // file holds, rather than serve until the next start what that start drops. A later
  // update of it already made keeps the change, and writes it whole.
  if (saveErr) {
    undoUnwritten(newState.Lid, ticket, start);
  } else {
    wrote(newState.Lid, &newState);
  }
  endWriteTurn(newState.Lid, ticket);
  return saveErr;
}

void ListsStorage::undoUnwritten(const Lid& lid, uint64_t ticket, std::optional<TimePoint> made) {
  std::unique_lock lock(mu_);
  std::optional<List> written;
  {
    std::lock_guard writes(writesMu_);
    auto it = writes_.find(lid);
    if (it == writes_.end()) return;
    if (it->second.issued != ticket) {
      // The later changes were made on this one in memory: each is made again in its turn.
      it->second.remake = true;
      return;
    }
    written = it->second.written;
  }
  // Only this change's own effect is undone: the state it made, or the list's absence.
  auto it = lists_.find(lid);
  if (made ? (it == lists_.end() || it->second.at(NoVariantIdString).LastChange != *made) : it != lists_.end()) return;
  std::optional<List> unsaved;
  if (it != lists_.end()) {
    unsaved = it->second.at(NoVariantIdString);
    lists_.erase(it);
  }
  if (written) {
    // Its children may have changed since its file was written.
    unsafeMergeOriginal(*written);
    unsafeStoreOriginal(*written);
  }
  _unsafeComputeParents();
  // Lists that name it as a child merge their tracks again without the unsaved state.
  if (unsaved) unsaved->unsafeComputeAndStoreAllTracksOfParentsLists(*this);
  if (!written) {
    LogJoined("The list ", lid, " was not saved and is not kept");
    return;
  }
  const List restored = unsafeGetListVariant(lid, NoVariantIdString).first;
  restored.unsafeComputeAndStoreAllTracksOfParentsLists(*this);
  SharedPublicRuntime().ListHasBeenUpdated(restored);
  LogJoined("The list ", lid, made ? " was not saved" : " was not deleted", ": it keeps the state its file holds");
}

Error ListsStorage::Delete(const List& list, const Sec& sec) {
  PidS users = SharedPublicRuntime().ListIsReferencedBy(list);
  if (!users.empty()) return Error("is currently used by: " + CommaSeparatedString(users));
  uint64_t ticket = 0;
  {
    std::unique_lock lock(mu_);
    std::optional<List> removed;
    if (auto it = lists_.find(list.Lid); it != lists_.end()) {
      removed = std::move(it->second.at(NoVariantIdString));
      lists_.erase(it);
    }
    ticket = unsafeTakeWriteTicket(list.Lid, removed ? &*removed : nullptr);
  }
  // An update made before the deletion writes its files first: they go to the dustbin
  // with the rest instead of bringing the list back.
  awaitWriteTurn(list.Lid, ticket);
  Error err;
  try {
    // The file where it stands: a move undone since the list was read left it at its
    // former Access.
    List standing = list;
    if (std::string at = fileAccess(list.Lid); !at.empty()) standing.Access = at;
    // The older files a start could not drop go too: one left behind would serve the
    // list again at a start.
    std::vector<std::string> older;
    {
      std::lock_guard writes(writesMu_);
      if (auto it = olderFiles_.find(list.Lid); it != olderFiles_.end()) older = it->second;
    }
    const bool hadOlder = !older.empty();
    err = MoveListToDustbin(standing, sec, hadOlder ? &older : nullptr);
    if (hadOlder) {
      std::lock_guard writes(writesMu_);
      if (older.empty()) {
        olderFiles_.erase(list.Lid);
      } else {
        olderFiles_[list.Lid] = older;
      }
    }
    if (err) {
      // Its file stays where it was: so does the list, as if nothing had been asked.
      LogJoined("Deletion of the list ", list.Lid, " undone: ", err.Text());
      undoUnwritten(list.Lid, ticket, std::nullopt);
      err = err.Rewritten(older.empty() ? std::string("its file could not be moved to the dustbin, nothing changed")
                                        : "an older file of the list that a start left, " + older.front() +
                                              ", could not be moved to the dustbin, nothing changed");
    } else {
      wrote(list.Lid, nullptr);
    }
  } catch (...) {
    endWriteTurn(list.Lid, ticket);
    throw;
  }
  endWriteTurn(list.Lid, ticket);
  return err;
}

}  // namespace zelvoh::com
