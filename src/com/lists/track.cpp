/*
 * Implements media tracks and the position-sorted, copy-on-write container that lists keep them
 * in. A Tracks points to a block of entries that copies share, and each entry counts itself on a
 * track record that several blocks may share. A change therefore goes through two steps in a fixed
 * order: own() makes the block private, then writable() makes the record private. Merged and
 * nested views are new blocks over existing records where possible. Searching and merging identify
 * a track by the uid cut from its Access, not by its other fields.
 */
#include "com/lists/track.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <charconv>
#include <chrono>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/core/utils.h"

namespace zelvoh::com {

namespace {

std::string cut50(const std::string& line) {
  if (line.size() <= 50) return line;
  return line.substr(0, 50) + "...";
}


}  // namespace

// ---- TrackRange

void JsonFields(JsonIo& io, TrackRange& v) {
  io("startTs", v.StartTs);
  io("endTs", v.EndTs);
}

// ---- Track

std::string_view UIDViewOfAccess(std::string_view access) {
  // The folders go first, so that a dot in a folder name is not taken for the extension:
  // "/cat/n/abc.mp3" becomes "abc.mp3", then "abc". The result points into the caller's text and
  // is valid as long as that text is.
  if (auto slash = access.rfind('/'); slash != std::string_view::npos) access.remove_prefix(slash + 1);
  if (auto dot = access.rfind('.'); dot != std::string_view::npos) access = access.substr(0, dot);
  return access;
}

std::string UIDOfAccess(std::string_view access) { return std::string(UIDViewOfAccess(access)); }

std::string Track::UIDString() const { return UIDOfAccess(Access); }

std::string Track::AbsolutePath() const {
  static constexpr std::string_view catalogs = "/stocks/catalogs";
  std::string path;
  path.reserve(RepositoryPath.size() + catalogs.size() + Access.size());
  // No separator is added before Access, which must bring its own leading "/".
  path.append(RepositoryPath).append(catalogs).append(Access);
  return path;
}

// Below the root, "/cat/n/abc.mp3" loses its extension, gains ".json", and has its last folder
// replaced: "/cat/o/abc.json".
std::string Track::MetadataFilePath() const {
  std::string path = AbsolutePath();
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last "/" belongs to a folder; cutting there would lose the file name.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  path += ".json";
  auto parts = SplitString(path, "/");
  if (parts.size() >= 2) parts[parts.size() - 2] = "o";
  return JoinStrings(parts, "/");
}

std::string Track::Catalog() const {
  auto parts = SplitString(Access, "/");
  if (parts.size() < 2) return "undefined";
  return parts[1];
}

// The whole-media range {0, -1} gives 0, since -1 / 1000 truncates to 0; {5000, 12500} gives 7.
int64_t Track::DurationInSeconds() const { return (Range.EndTs - Range.StartTs) / 1000; }

std::string Track::StringRepresentation() const { return cut50(Line2) + " \"" + cut50(Line1) + "\""; }

void JsonFields(JsonIo& io, Track& v) {
  io("access", v.Access);
  io("line1", v.Line1);
  io("line2", v.Line2);
  io("range", v.Range);
  io.OmitEmpty("loops", v.Loops);
}

Track NewTrack() {
  Track t;
  t.Range = {0, -1};
  t.Loops = 1;
  return t;
}

// ---- ListTrack

ListTrack NewListTrack(const com::Lid& lid, const GidMidString& gm, const Clock& clock) {
  ListTrack t;
  // Assigns the Track part alone; the fields ListTrack adds keep their defaults.
  static_cast<Track&>(t) = NewTrack();
  t.Lid = lid;
  t.Uploader = gm;
  t.InsertionDate = clock.Now();
  return t;
}

ListTrack NewManagedListTrackWithAccess(const std::string& access, const com::Lid& lid,
                                        const GidMidString& gm, const Clock& clock) {
  ListTrack t = NewListTrack(lid, gm, clock);
  t.Access = access;
  t.Line1 = "unknown?";
  t.Line2 = "unknown?";
  t.UnManaged = false;
  return t;
}

// A track without an insertion date is never young. The limit is exclusive, so a track exactly
// maxAgeInDay days old is no longer young, while a date ahead of the clock gives a negative age
// and counts as young.
bool ListTrack::YoungerThan(int64_t maxAgeInDay, const Clock& clock) const {
  if (InsertionDate == ZeroTime) return false;
  return clock.Now() - InsertionDate < std::chrono::seconds(maxAgeInDay * 86400);
}

bool ListTrack::IsFresh(const Clock& clock) const { return YoungerThan(45, clock); }

std::string ListTrack::EventPayLoad() const {
  std::string out;
  AppendEventPayLoad(out);
  return out;
}

// The elements have no names, so their order is the format: access, line1, line2, range, loops,
// interruptible, intensity, as in ["/c/n/a.mp3","T","A",[0,-1],1,0,0]. The text is appended, and
// what out already holds is kept.
void ListTrack::AppendEventPayLoad(std::string& out) const {
  // The texts as JSON string literals, so that no text can break the array; written in
  // place, since queue payloads hold thousands of them.
  const auto text = [&out](const std::string& value) {
    if (!AppendJsonStringLiteral(out, value)) out += JSON(value);
  };
  const auto number = [&out](int64_t value) {
    // An int64_t takes at most 20 characters with its sign, so to_chars cannot run out of room and
    // its error code needs no look.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  out += '[';
  text(Access);
  out += ',';
  text(Line1);
  out += ',';
  text(Line2);
  out += ",[0,-1],";
  number(Loops);
  out += ',';
  number(Interruptible);
  out += ',';
  number(Intensity);
  out += ']';
}

void JsonFields(JsonIo& io, ListTrack& v) {
  JsonFields(io, static_cast<Track&>(v));
  io("lid", v.Lid);
  io("uploader", v.Uploader);
  io.OmitEmpty("interruptible", v.Interruptible);
  io("intensity", v.Intensity);
  io("explicit", v.Explicit);
  io("unmanaged", v.UnManaged);
  io("insertionDate", v.InsertionDate, OffsetTimeCodec{v.InsertionZoneOffset});
  io("nested", v.Nested);
}

// ---- Tracks

namespace {

// A track record with the count of the entries holding it: it is freed with the last.
struct sharedTrackRecord : ListTrack {
  explicit sharedTrackRecord(ListTrack track) : ListTrack(std::move(track)) {}
  // Starts at 0: the first Entry built on the record raises it to 1. A record that never gets an
  // Entry is never freed. Mutable, because entries count through const references.
  mutable std::atomic<uint32_t> holders{0};
};

// The cast holds just for records made by newRecord; an Entry must not be built on an ordinary
// ListTrack.
const sharedTrackRecord& recordOf(const ListTrack& track) { return static_cast<const sharedTrackRecord&>(track); }

// One lock for the nested forms of all blocks, since several threads may ask for the same block's
// form through const Tracks.
std::mutex& nestedFormsMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Tracks::Entry::Entry(int64_t key, const ListTrack& record) noexcept : first(key), second(record) {
  // Relaxed is enough: the caller either holds the record through another entry or has just made
  // it, so it cannot be freed meanwhile.
  recordOf(second).holders.fetch_add(1, std::memory_order_relaxed);
}

// The reference member cannot be rebound, so the entry is destroyed and built again in place. The
// block's vector needs this assignment to shift entries on insert and erase.
Tracks::Entry& Tracks::Entry::operator=(const Entry& other) noexcept {
  if (this != &other) {
    const Entry held(other);  // other may be the last holder of this entry's record
    this->~Entry();
    std::construct_at(this, held);
  }
  return *this;
}

Tracks::Entry::~Entry() {
  const sharedTrackRecord& record = recordOf(second);
  // fetch_sub returns the count before the decrement, so 1 means this was the last holder. The
  // release and acquire order makes the other holders' uses of the record finish before the
  // delete.
  if (record.holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete &record;
}

const ListTrack& Tracks::newRecord(ListTrack track) { return *new sharedTrackRecord(std::move(track)); }

// A Tracks without a block reads as this shared empty vector, so begin() and end() are valid and
// equal without an allocation.
const std::vector<Tracks::Entry>& Tracks::entries() const {
  static const std::vector<Entry> none;
  return items_ ? items_->entries : none;
}

// Returns a block that no other Tracks holds, without a nested form, since the coming change would
// make that form stale. It may replace items_, after which iterators taken earlier belong to the
// old block; a position needed across the call has to be kept as an index.
Tracks::block& Tracks::own() {
  if (!items_) {
    items_ = std::make_shared<block>();
  } else if (items_.use_count() != 1) {
    // Only the positions are copied: the records stay shared until one of them changes.
    auto copy = std::make_shared<block>();
    // Copying the entries raises each record's count, which is how writable() later knows that it
    // must copy a record before changing it.
    copy->entries = items_->entries;
    items_ = std::move(copy);
  } else {
    // The last other holder may just have let go on another thread: see its reads done
    // before this one writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    items_->nested.reset();
  }
  return *items_;
}

// b must come from own(). Two Tracks sharing one block share its entries too, so a record can have
// a count of 1 and still be seen by both; the count tells the truth about sharing once the block
// is private.
ListTrack& Tracks::writable(block& b, size_t i) {
  Entry& entry = b.entries[i];
  if (recordOf(entry.second).holders.load(std::memory_order_acquire) != 1)
    entry = Entry(entry.first, newRecord(entry.second));
  // Held by this entry alone, and made writable: no other view reads it.
  return const_cast<ListTrack&>(entry.second);
}

Tracks::const_iterator Tracks::lower_bound(int64_t key) const {
  // Tracks are mostly added in position order: a key past the last one is found at once.
  if (empty() || entries().back().first < key) return end();
  return std::lower_bound(begin(), end(), key, [](const Entry& e, int64_t k) { return e.first < k; });
}

Tracks::const_iterator Tracks::upper_bound(int64_t key) const {
  return std::upper_bound(begin(), end(), key, [](int64_t k, const Entry& e) { return k < e.first; });
}

Tracks::const_iterator Tracks::find(int64_t key) const {
  auto it = lower_bound(key);
  return it != end() && it->first == key ? it : end();
}

const ListTrack& Tracks::at(int64_t key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("Tracks::at");
  return it->second;
}

ListTrack& Tracks::at(int64_t key) {
  const auto index = static_cast<size_t>(find(key) - begin());
  // Checked before own(), so a missing key throws without copying a shared block.
  if (index == size()) throw std::out_of_range("Tracks::at");
  return writable(own(), index);
}

ListTrack& Tracks::operator[](int64_t key) {
  auto it = find(key);
  if (it == end()) it = place(key, newRecord(ListTrack()), false);
  return writable(own(), static_cast<size_t>(it - begin()));
}

Tracks::iterator Tracks::place(int64_t key, const ListTrack& record, bool assign) {
  // Holds the record from here on: if the key is taken and assign is not set, a new record is
  // freed when this entry goes out of scope.
  Entry entry(key, record);
  // Taken as an index because own() may move the entries to another block.
  const auto index = static_cast<size_t>(lower_bound(key) - begin());
  block& b = own();
  if (index == b.entries.size()) {
    b.entries.push_back(entry);
  } else if (b.entries[index].first == key) {
    if (assign) b.entries[index] = entry;
  } else {
    // Goes before the first larger key, which keeps the order: 3 put into 0, 2, 5 lands at index
    // 2.
    b.entries.insert(b.entries.begin() + static_cast<std::ptrdiff_t>(index), entry);
  }
  return b.entries.begin() + static_cast<std::ptrdiff_t>(index);
}

Tracks::iterator Tracks::erase(iterator at) {
  const auto index = at - begin();
  block& b = own();
  // Later tracks keep their positions, so a hole remains: erasing 1 from 0, 1, 2 leaves 0 and 2.
  // The result is the entry after the erased one, in the current block.
  return b.entries.erase(b.entries.begin() + index);
}

Tracks::size_type Tracks::erase(int64_t key) {
  auto it = find(key);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

// Shared blocks and shared records are equal by address, so the field-by-field comparison is left
// for records that are held separately.
bool operator==(const Tracks& a, const Tracks& b) {
  if (a.items_ == b.items_) return true;
  if (a.size() != b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin(), [](const Tracks::Entry& x, const Tracks::Entry& y) {
    return x.first == y.first && (&x.second == &y.second || x.second == y.second);
  });
}

int64_t Tracks::IndexOf(const Track& track) const {
  const std::string id = track.ID();
  for (const auto& [index, t] : *this)
    if (UIDViewOfAccess(t.Access) == id) return index;
  return -1;
}

// Builds the nested form on the first call and keeps it in the block, where each Tracks sharing
// that block finds it. When all tracks are nested already, the Tracks itself is the answer and
// nothing is stored.
Tracks Tracks::MarkedAsNested() const {
  if (!items_) return {};
  std::lock_guard lock(nestedFormsMutex());
  if (!items_->nested) {
    if (std::all_of(begin(), end(), [](const Entry& e) { return e.second.Nested; })) return *this;
    auto marked = std::make_shared<block>();
    marked->entries.reserve(size());
    for (const auto& [index, track] : *this) {
      // An already nested record is shared as it is; the others need a copy, because their records
      // are still read as not nested elsewhere.
      if (track.Nested) {
        marked->entries.emplace_back(Entry(index, track));
        continue;
      }
      ListTrack copy = track;
      copy.Nested = true;
      marked->entries.emplace_back(Entry(index, newRecord(std::move(copy))));
    }
    items_->nested = std::move(marked);
  }
  Tracks out;
  // Dropping const does not open the cached form to changes: while the source block keeps it, the
  // use count is above 1 and own() copies it first.
  out.items_ = std::const_pointer_cast<block>(items_->nested);
  return out;
}

// Interleaves the sources in the map's key order. Own tracks A0, A1, A2 and a child's B0, B1 under
// key 5 give A0, B0, A1, B1, A2, renumbered 0 to 4. An id met again is skipped, so its first place
// counts.
Tracks Tracks::MergeWith(TracksMap& tracksMap, int64_t limit) const {
  tracksMap[-1] = *this;
  // Alone, with positions 0 to n - 1 and each id once, the tracks are their own merge:
  // the merged view then shares them.
  const size_t n = size();
  // Keys are sorted and distinct, so n of them running from 0 to n - 1 leave no room for a hole.
  if (tracksMap.size() == 1 && (limit < 1 || int64_t(n) <= limit) &&
      (n == 0 || (begin()->first == 0 && rbegin()->first == int64_t(n) - 1))) {
    std::unordered_set<std::string_view> ids;
    ids.reserve(n);
    bool distinct = true;
    for (const auto& [index, track] : *this)
      if (!ids.insert(UIDViewOfAccess(track.Access)).second) {
        distinct = false;
        break;
      }
    if (distinct) return *this;
  }
  size_t total = 0;
  for (const auto& [key, source] : tracksMap) total += source.size();
  // The merged view holds the sources' own records, not copies of them.
  Tracks merged;
  block& out = merged.own();
  out.entries.reserve(limit >= 1 ? std::min<size_t>(total, size_t(limit)) : total);
  // The views point into the Access texts of the sources' records, which tracksMap keeps alive and
  // unchanged during the merge.
  std::unordered_set<std::string_view> seen;
  seen.reserve(total);
  // Pass r takes each source's track at position r. A source with holes in its positions
  // (tracks removed from a list) holds positions past its size: each pass is made at the
  // lowest position a source still holds, so its last tracks are merged too (a pass at a
  // position no source holds would add nothing).
  std::vector<Tracks::const_iterator> cursors;
  cursors.reserve(tracksMap.size());
  // Starting at 0 leaves out tracks at negative positions.
  for (const auto& [key, source] : tracksMap) cursors.push_back(source.lower_bound(0));
  int64_t next = 0;
  for (;;) {
    std::optional<int64_t> r;
    size_t s = 0;
    for (const auto& [key, source] : std::as_const(tracksMap)) {
      const auto it = cursors[s++];
      // r becomes the lowest position under a cursor: sources at 0, 7 and 0, 1, 2 give passes at
      // 0, 1, 2 and 7. It stays empty once all cursors are at their end, which stops the loop.
      if (it != source.end() && (!r || it->first < *r)) r = it->first;
    }
    if (!r) break;
    s = 0;
    for (const auto& [key, source] : std::as_const(tracksMap)) {
      if (limit >= 1 && next >= limit) return merged;
      auto& it = cursors[s++];
      if (it == source.end() || it->first != *r) continue;
      // The cursor moves on before the duplicate test; otherwise a skipped track would keep its
      // position the lowest and the loop would not end.
      const ListTrack& track = (it++)->second;
      if (!seen.insert(UIDViewOfAccess(track.Access)).second) continue;
      // next rises by one for each track taken, so appending keeps the block sorted without a
      // search through place().
      out.entries.push_back(Entry(next++, track));
    }
  }
  return merged;
}

void to_json(OJson& j, const Tracks& v) {
  j = OJson::object();
  for (const auto& [position, track] : v) AppendNewKey(j, std::to_string(position), OJson(track));
}

void from_json(const OJson& j, Tracks& v) {
  v.clear();
  if (!ExpectObject(j, "Tracks")) return;
  // Filled apart and swapped in at the end: if a track or position is refused by an exception, v
  // is left empty, not half read.
  Tracks read;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // The track first: a faulty track is reported before a faulty position.
    ListTrack track = it.value().get<ListTrack>();
    read.insert_or_assign(PositionFromKey(it.key(), j, "invalid track index "), std::move(track));
  }
  v.swap(read);
}

void ListTrackSlice::Sort() {
  // Stable, so tracks inserted at the same instant keep their relative order.
  std::stable_sort(begin(), end(),
                   [](const ListTrack& a, const ListTrack& b) { return a.InsertionDate < b.InsertionDate; });
}

// ---- StatTrack

std::string ImageFromLikeBalance(int64_t balance) {
  if (balance > 0) return "/assets/images/like-heart-selected.svg";
  if (balance < 0) return "/assets/images/dislike-heart-selected.svg";
  return "/assets/images/like-heart.svg";
}

std::string StatTrack::StatusImage() const { return ImageFromLikeBalance(LikesBalance()); }

// With an equal balance, 5 likes and 4 dislikes rank below 1 like and 0 dislikes, because more
// dislikes count as less.
bool StatTrack::LessThan(const StatTrack& other) const {
  if (LikesBalance() != other.LikesBalance()) return LikesBalance() < other.LikesBalance();
  if (Dislikes != other.Dislikes) return Dislikes > other.Dislikes;
  return Uint64(UID()) < Uint64(other.UID());
}

void JsonFields(JsonIo& io, StatTrack& v) {
  JsonFields(io, static_cast<Track&>(v));
  io("Likes", v.Likes);
  io("Dislikes", v.Dislikes);
  io("Counters", v.Counters);
  io("Skips", v.Skips);
}

StatTracks StatTracks::Reverse() const { return StatTracks(rbegin(), rend()); }

std::pair<StatTracks, StatTracks> StatTracks::AppreciationStatTracks(int64_t limit) {
  std::stable_sort(begin(), end(), [](const StatTrack& a, const StatTrack& b) { return a.LessThan(b); });
  const int64_t n = static_cast<int64_t>(size());
  StatTracks liked, disliked;
  for (int64_t i = 0; i < n; i++) {
    const auto& t = (*this)[static_cast<size_t>(i)];
    if (t.LikesBalance() == 0) continue;
    if (i < limit)
      disliked.push_back(t);
    else if (i >= n - limit)
      liked.push_back(t);
  }
  // liked was collected in ascending order and is turned round here; disliked already starts with
  // the lowest.
  return {liked.Reverse(), disliked};
}

// ---- TrackAndMetadata

void JsonFields(JsonIo& io, TrackAndMetadata& v) {
  io("track", v.Track);
  io("metadata", v.Metadata);
  io("type", v.Type);
}

}  // namespace zelvoh::com
