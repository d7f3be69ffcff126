#include "com/lists/list.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/lists/lists_storage.h"
#include "com/lists/media_memo.h"

namespace zelvoh::com {

namespace {

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

// ---- JSON

void JsonFields(JsonIo& io, List& v) {
  io("lid", v.Lid);
  io("access", v.Access);
  io("name", v.Name);
  io("tracks", v.Tracks);
  io("_", v.AllTracks);
  io("allTracksLimit", v.AllTracksLimit);
  io.OmitEmpty("lastEditor", v.LastEditor);
  io("lastChange", v.LastChange);
  io.OmitEmpty("children", v.Children, PositionKeysCodec<Lid>{"invalid child position "});
  io.OmitEmpty("parents", v.Parents);
  io("notes", v.Notes);
}

List NoList() {
  List l;
  l.Lid = NoUID;
  return l;
}

// ---- queries on the record

std::vector<std::string> List::TrackIds() const {
  std::vector<std::string> ids;
  ids.reserve(Tracks.size());
  for (const auto& [i, t] : Tracks) ids.push_back(t.ID());
  return ids;
}

std::vector<std::string> List::AllTrackIds() const {
  std::vector<std::string> ids;
  ids.reserve(AllTracks.size());
  for (const auto& [i, t] : AllTracks) ids.push_back(t.ID());
  return ids;
}

std::string List::Folder() const {
  auto parts = SplitString(Access, "/");
  return parts.size() < 2 ? std::string() : parts[1];
}

std::string List::Catalog() const { return UpperString(Folder()); }

std::string List::CommaSeparatedChildrenIds() const {
  std::string out;
  for (const auto& [position, lid] : Children) {
    if (!out.empty()) out += ',';
    out += lid;
  }
  return out;
}

void List::UpdateOnUpload(const GidMidString& uploader) {
  LastEditor = uploader;
  // Only the records that change are copied.
  std::vector<int64_t> unattributed;
  for (const auto& [i, t] : Tracks)
    if (t.Uploader.empty()) unattributed.push_back(i);
  for (int64_t i : unattributed) Tracks.at(i).Uploader = uploader;
}

Tracks List::tracksMarkedAsNested() const { return Tracks.MarkedAsNested(); }

// ---- descendants

LidS List::ChildrenLidS(ListsStorage& store) const {
  std::unique_lock lock(store.Mutex());
  return unsafeChildrenLidS(store, {});
}

LidS List::unsafeChildrenLidS(ListsStorage& store, const LidS& collected) const {
  return _unsafeChildrenLidS(store, collected);
}

LidS List::_unsafeChildrenLidS(ListsStorage& store, LidS collected) const {
  std::unordered_set<com::Lid> met(collected.begin(), collected.end());
  _unsafeCollectChildren(store, collected, met);
  return collected;
}

void List::_unsafeCollectChildren(ListsStorage& store, LidS& collected, std::unordered_set<com::Lid>& met) const {
  for (const auto& [position, childId] : Children) {
    if (met.contains(childId)) continue;
    auto [child, err] = store.unsafeGetListVariant(childId, NoVariantIdString);
    if (err) {
      Log("List _childrenLidS error", err.Text());
      continue;
    }
    met.insert(childId);
    collected.push_back(childId);
    child._unsafeCollectChildren(store, collected, met);
  }
}

TracksMap List::ChildrenTracksMap(ListsStorage& store) const {
  std::unique_lock lock(store.Mutex());
  return unsafeChildrenTracksMap(store);
}

TracksMap List::unsafeChildrenTracksMap(ListsStorage& store) const {
  TracksMap sets;
  std::unordered_set<com::Lid> met{Lid};
  _unsafeChildrenTracksMap(store, met, sets);
  return sets;
}

// Each descendant is collected once, depth first. A list reached again by another route
// (two children sharing a grandchild) would only repeat a track set whose every track
// the merge has already taken at the same round, so leaving it out changes nothing in
// the merged tracks, and a chain of such "diamonds" no longer multiplies the sets.
void List::_unsafeChildrenTracksMap(ListsStorage& store, std::unordered_set<com::Lid>& met, TracksMap& sets) const {
  for (const auto& [position, childId] : Children) {
    auto [child, err] = store.unsafeGetListVariant(childId, NoVariantIdString);
    if (err) {
      Log("List ChildrenTracksMap error", err.Text());
      continue;
    }
    if (!met.insert(childId).second) continue;
    sets[static_cast<int64_t>(sets.size())] = child.tracksMarkedAsNested();
    child._unsafeChildrenTracksMap(store, met, sets);
  }
}

// ---- merged tracks

void List::ComputeAndStoreAllTracks(ListsStorage& store) {
  std::unique_lock lock(store.Mutex());
  unsafeComputeAndStoreAllTracks(store);
}

void List::unsafeComputeAndStoreAllTracks(ListsStorage& store) {
  TracksMap sets = unsafeChildrenTracksMap(store);
  AllTracks = Tracks.MergeWith(sets, AllTracksLimit);
  store.unsafeStoreList(*this);
}

void List::ComputeAndStoreAllTracksOfParentsLists(ListsStorage& store) const {
  std::unique_lock lock(store.Mutex());
  unsafeComputeAndStoreAllTracksOfParentsLists(store);
}

void List::unsafeComputeAndStoreAllTracksOfParentsLists(ListsStorage& store) const {
  for (const auto& parentId : Parents) {
    auto [parent, err] = store.unsafeGetListVariant(parentId, NoVariantIdString);
    if (err) {
      Log("ERROR on computedList GetListVariant in ComputeAndStoreAllTracksOfParentsLists", err.Text());
      continue;
    }
    parent.unsafeComputeAndStoreAllTracks(store);
  }
}

std::pair<Lid, int64_t> List::LidAndIndexOf(const ListTrack& track, ListsStorage& store) const {
  if (auto index = Tracks.IndexOf(track); index >= 0) return {Lid, index};
  // The descendants come depth first, each once, so a cycle of children ends the search.
  for (const auto& id : ChildrenLidS(store)) {
    auto [descendant, err] = store.GetListVariant(id, NoVariantIdString);
    if (err) continue;
    if (auto index = descendant.Tracks.IndexOf(track); index >= 0) return {descendant.Lid, index};
  }
  return {Lid, -1};
}

// ---- the stored form

List List::Originals() const {
  const OriginalAccesses accesses(*this);
  List copy = *this;
  accesses.ApplyTo(copy);
  return copy;
}

OriginalAccesses::OriginalAccesses(const List& list) {
  const std::string catalogs = RepositoryPath + "/stocks/catalogs";
  // The first track of an id, own tracks first, gives the access of every track of that
  // id; the media of all of them are looked up together. The ids and accesses are read
  // in place from the list's tracks, which outlive this, and from the memo's answers:
  // only an access that changes is made anew.
  std::unordered_map<std::string_view, size_t> slotOf;  // track id -> its access below
  slotOf.reserve(list.Tracks.size() + list.AllTracks.size());
  std::vector<std::string> bases;
  std::vector<size_t> baseSlots;
  accesses_.reserve(list.Tracks.size());
  bases.reserve(list.Tracks.size());
  baseSlots.reserve(list.Tracks.size());
  auto collect = [&](const com::Tracks& tracks, std::vector<size_t>& slots) {
    slots.reserve(tracks.size());
    for (const auto& [i, t] : tracks) {
      auto [it, first] = slotOf.try_emplace(UIDViewOfAccess(t.Access), accesses_.size());
      slots.push_back(it->second);
      if (!first) continue;
      const std::string_view access = t.Access.find("/n/") == std::string::npos
                                          ? std::string_view(t.Access)
                                          : made_.emplace_back(replaceAll(t.Access, "/n/", "/o/"));
      if (!access.ends_with(".url")) {
        const std::string_view bare = access.substr(0, access.size() - ExtensionOf(access).size());
        std::string& base = bases.emplace_back();
        base.reserve(catalogs.size() + bare.size());
        base.append(catalogs).append(bare);
        baseSlots.push_back(accesses_.size());
      }
      accesses_.push_back(access);
    }
  };
  collect(list.Tracks, ownSlots_);
  collect(list.AllTracks, mergedSlots_);
  const auto found = FindMediaFilesHeld(std::move(bases), ValidMediaExtensions, held_);
  for (size_t b = 0; b < found.size(); ++b) {
    const auto& [file, err] = *found[b];
    if (err) continue;
    // The file's name without the catalogues folder: where that folder is named only at
    // the start, what follows it.
    const std::string_view rest = std::string_view(file).substr(std::min(catalogs.size(), file.size()));
    accesses_[baseSlots[b]] = !catalogs.empty() && file.starts_with(catalogs) && rest.find(catalogs) == std::string_view::npos
                                  ? rest
                                  : std::string_view(made_.emplace_back(replaceAll(file, catalogs, "")));
  }
}

std::vector<std::pair<int64_t, size_t>> OriginalAccesses::changes(const List& list, bool merged) const {
  const com::Tracks& tracks = merged ? list.AllTracks : list.Tracks;
  const std::vector<size_t>& slots = merged ? mergedSlots_ : ownSlots_;
  std::vector<std::pair<int64_t, size_t>> out;
  size_t n = 0;
  for (const auto& [i, t] : tracks) {
    const size_t slot = slots.at(n++);
    if (accesses_[slot] != t.Access) out.emplace_back(i, slot);
  }
  return out;
}

void OriginalAccesses::ApplyTo(List& list) const {
  // Only the tracks whose access changes are written: tracks already in their original
  // form stay shared with every other holder.
  for (const bool merged : {false, true}) {
    com::Tracks& tracks = merged ? list.AllTracks : list.Tracks;
    for (const auto& [i, slot] : changes(list, merged)) tracks.at(i).Access = accesses_[slot];
  }
}

bool OriginalAccesses::Changes(const List& list) const {
  return !changes(list, false).empty() || !changes(list, true).empty();
}

// ---- Lists

bool IsListVariant(std::string_view variant) {
  return std::find(ListVariantsStrings.begin(), ListVariantsStrings.end(), variant) != ListVariantsStrings.end();
}

bool Lists::Less(const List& a, const List& b) {
  auto fa = a.Folder(), fb = b.Folder();
  if (fa != fb) return fa < fb;
  return a.Name < b.Name;
}

void Lists::Sort() { std::stable_sort(begin(), end(), Less); }

bool Lists::Contains(const com::Lid& lid) const {
  return std::any_of(begin(), end(), [&](const List& l) { return l.Lid == lid; });
}

void VisitAggregatedLists(const ListPointers& lists, ListsStorage& store,
                          const std::function<void(const List&)>& visit) {
  std::unordered_set<Lid> met;
  for (const List* list : lists) {
    if (met.insert(list->Lid).second) visit(*list);
    for (const auto& [position, childId] : list->Children) {
      if (met.contains(childId)) continue;
      // Read in place, not copied: a child holds thousands of tracks.
      if (!store.ReadListVariant(childId, NoVariantIdString, visit)) met.insert(childId);
    }
  }
}

ListPointers PointersTo(const std::vector<List>& lists) {
  ListPointers pointers;
  pointers.reserve(lists.size());
  for (const auto& list : lists) pointers.push_back(&list);
  return pointers;
}

Lists Lists::AggregateChildrenLists(ListsStorage& store) const {
  Lists result;
  VisitAggregatedLists(PointersTo(*this), store, [&result](const List& list) { result.push_back(list); });
  return result;
}

}  // namespace zelvoh::com
