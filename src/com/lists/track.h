#pragma once
// Tracks: one media entry of the catalogue (Track), a track placed in a list
// (ListTrack), a track with its play statistics (StatTrack), the index-keyed track maps
// of lists and the interleaving merge of a list with its child lists.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/core/clock.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/time_text.h"

namespace zelvoh::com {

// The played part of a media file in milliseconds; {0, -1} is the whole media.
struct TrackRange {
  int64_t StartTs = 0;
  int64_t EndTs = -1;
  bool operator==(const TrackRange&) const = default;
};
ZELVOH_JSON_RECORD(TrackRange)

// The base name of a track access without its extension: the track's uid.
std::string UIDOfAccess(std::string_view access);
// The same, as a part of the access text.
std::string_view UIDViewOfAccess(std::string_view access);

struct Track {
  // "/catalogue/variant/file.ext" below the repository's "stocks/catalogs" folder.
  std::string Access;
  std::string Line1;  // title
  std::string Line2;  // artist
  TrackRange Range;
  int64_t Loops = 0;

  // The base name of Access without its extension.
  std::string UIDString() const;
  com::UID UID() const { return UIDString(); }
  std::string ID() const { return UIDString(); }
  std::string AbsolutePath() const;
  // {root}/stocks/catalogs/{catalogue}/o/{id}.json, whatever the access's variant.
  std::string MetadataFilePath() const;
  // The second "/"-separated part of Access; "undefined" when there is none.
  std::string Catalog() const;
  int64_t DurationInSeconds() const;
  // Line2 "Line1", each line cut to 50 bytes followed by "..." when longer.
  std::string StringRepresentation() const;

  bool operator==(const Track&) const = default;
};
ZELVOH_JSON_RECORD(Track)

Track NewTrack();

struct TrackAndMetadata;
class TracksStorage;
TracksStorage& SharedTracksStorage();
class ListsStorage;
ListsStorage& SharedListsStorage();
class LTLists;

struct ListTrack : Track {
  com::Lid Lid;
  GidMidString Uploader;
  int64_t Interruptible = 0;
  int64_t Intensity = 0;
  bool Explicit = false;
  bool UnManaged = false;
  TimePoint InsertionDate = ZeroTime;
  // The offset east of UTC the insertion date was written with: its calendar day is
  // the one of that zone.
  std::chrono::seconds InsertionZoneOffset{0};
  bool Nested = false;

  // Inserted less than 45 days before now.
  bool IsFresh(const Clock& clock = RealClock()) const;
  bool YoungerThan(int64_t maxAgeInDay, const Clock& clock = RealClock()) const;
  // The track's element of a queue payload array.
  std::string EventPayLoad() const;
  void AppendEventPayLoad(std::string& out) const;
  // The track with the metadata the tracks registry holds for its uid.
  com::TrackAndMetadata TrackAndMetadata(const TracksStorage& registry = SharedTracksStorage()) const;
  // Every stored list whose merged tracks hold this track ("n" variant), with the track
  // as placed there, by folder then name (dated_tracks.h). Takes the store's lock.
  com::LTLists LTLists(ListsStorage& store = SharedListsStorage()) const;

  bool operator==(const ListTrack&) const = default;
};
ZELVOH_JSON_RECORD(ListTrack)

ListTrack NewListTrack(const com::Lid& lid, const GidMidString& gm, const Clock& clock = RealClock());
ListTrack NewManagedListTrackWithAccess(const std::string& access, const com::Lid& lid,
                                        const GidMidString& gm, const Clock& clock = RealClock());

// Tracks of a list under their positions; in JSON an object keyed by decimal positions.
//
// Each track record is held once and shared, never changed while shared: a copy of a
// Tracks shares its positions and records with the original, a list's merged view
// points to the very records of its own tracks and of its children's, and a variant
// keeps the records it does not change. A change first takes a private copy of what it
// changes, so references obtained through a const Tracks stay valid while other copies
// change. Positions are kept sorted; reading through a const Tracks never copies.
class Tracks {
 public:
  // A position and its track; the track is one shared record, read only here (at(),
  // operator[] and ForEachMutable give the writable form).
  struct Entry {
    int64_t first;
    const ListTrack& second;

    Entry(int64_t key, const ListTrack& record) noexcept;
    Entry(const Entry& other) noexcept : Entry(other.first, other.second) {}
    Entry& operator=(const Entry& other) noexcept;
    ~Entry();
  };
  using Map = std::map<int64_t, ListTrack>;
  using key_type = int64_t;
  using mapped_type = ListTrack;
  using value_type = Entry;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const Entry&;
  using const_reference = const Entry&;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using reverse_iterator = const_reverse_iterator;

  Tracks() = default;
  Tracks(std::initializer_list<std::pair<const int64_t, ListTrack>> items) : Tracks(items.begin(), items.end()) {}
  template <typename It>
  Tracks(It first, It last) {
    insert(first, last);
  }
  explicit Tracks(const Map& items) : Tracks(items.begin(), items.end()) {}

  // Whether both hold the very same set of records (not only equal ones).
  bool SharesWith(const Tracks& other) const { return items_ && items_ == other.items_; }

  const_iterator begin() const { return entries().begin(); }
  const_iterator end() const { return entries().end(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  bool empty() const { return entries().empty(); }
  size_type size() const { return entries().size(); }
  size_type count(int64_t key) const { return contains(key) ? 1 : 0; }
  bool contains(int64_t key) const { return find(key) != end(); }
  const_iterator find(int64_t key) const;
  const_iterator lower_bound(int64_t key) const;
  const_iterator upper_bound(int64_t key) const;
  const ListTrack& at(int64_t key) const;
  // The writable track at key (std::out_of_range when there is none).
  ListTrack& at(int64_t key);
  // The writable track at key, a new NewTrack-less default one when there was none.
  ListTrack& operator[](int64_t key);

  template <typename... Args>
  std::pair<iterator, bool> emplace(int64_t key, Args&&... args) {
    return try_emplace(key, std::forward<Args>(args)...);
  }
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(int64_t key, Args&&... args) {
    if (auto at = find(key); at != end()) return {at, false};
    return {place(key, newRecord(std::forward<Args>(args)...), false), true};
  }
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(int64_t key, V&& value) {
    const bool fresh = !contains(key);
    return {place(key, newRecord(std::forward<V>(value)), true), fresh};
  }
  // An entry of another Tracks is shared, not copied.
  template <typename P>
  std::pair<iterator, bool> insert(P&& item) {
    if constexpr (std::is_same_v<std::decay_t<P>, Entry>) {
      if (auto at = find(item.first); at != end()) return {at, false};
      return {place(item.first, item.second, false), true};
    } else {
      return try_emplace(item.first, std::forward<P>(item).second);
    }
  }
  template <typename It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  iterator erase(iterator at);
  size_type erase(int64_t key);
  void clear() { items_.reset(); }
  void swap(Tracks& other) noexcept { items_.swap(other.items_); }
  // Room for that many positions, when the count is known before they are added.
  void reserve(size_type n) { own().entries.reserve(n); }

  // Calls change(position, track) with each track writable, in position order.
  template <typename F>
  void ForEachMutable(F&& change) {
    block& b = own();
    for (size_t i = 0; i < b.entries.size(); i++) change(b.entries[i].first, writable(b, i));
  }

  friend bool operator==(const Tracks& a, const Tracks& b);

  // A position holding a track with the same ID, or -1.
  int64_t IndexOf(const Track& track) const;
  bool Contains(const Track& track) const { return IndexOf(track) >= 0; }
  // Own tracks interleaved with the child lists' track sets, each id once, at most
  // limit tracks when limit is above 0. The map gains the own tracks under key -1.
  Tracks MergeWith(std::map<int64_t, Tracks>& tracksMap, int64_t limit) const;
  // The same tracks marked as nested (met through a parent list); made once per set of
  // records and shared by every parent's merged view.
  Tracks MarkedAsNested() const;

 private:
  struct block {
    std::vector<Entry> entries;
    // The nested form, kept while these records stay as they are.
    std::shared_ptr<const block> nested;
  };
  static const ListTrack& newRecord(ListTrack track);
  template <typename... Args>
  static const ListTrack& newRecord(Args&&... args) {
    return newRecord(ListTrack(std::forward<Args>(args)...));
  }
  const std::vector<Entry>& entries() const;
  // The positions for a change: copied first when another Tracks shares them.
  block& own();
  // The track at index i of b, copied first when another holder shares the record.
  static ListTrack& writable(block& b, size_t i);
  // Puts the record (held by its entries: a new one is freed with the last) at key,
  // over the one there when assign is set; where it is.
  iterator place(int64_t key, const ListTrack& record, bool assign);

  std::shared_ptr<block> items_;
};
ZELVOH_JSON_CODEC(Tracks)

using TracksMap = std::map<int64_t, Tracks>;

class ListTrackSlice : public std::vector<ListTrack> {
 public:
  using std::vector<ListTrack>::vector;
  // Earlier insertion first.
  void Sort();
};

struct StatTrack : Track {
  int64_t Likes = 0;
  int64_t Dislikes = 0;
  int64_t Counters = 0;
  int64_t Skips = 0;

  int64_t LikesBalance() const { return Likes - Dislikes; }
  std::string StatusImage() const;
  // Lower balance first, then more dislikes first, then the older id first.
  bool LessThan(const StatTrack& other) const;
};
ZELVOH_JSON_RECORD(StatTrack)

std::string ImageFromLikeBalance(int64_t balance);

class StatTracks : public std::vector<StatTrack> {
 public:
  using std::vector<StatTrack>::vector;
  StatTracks Reverse() const;
  // Sorts in place, then gives (liked, disliked): the limit best-liked, highest first,
  // and the limit most disliked, lowest first; zero balances are in neither.
  std::pair<StatTracks, StatTracks> AppreciationStatTracks(int64_t limit);
};

struct TrackAndMetadata {
  ListTrack Track;
  std::map<std::string, nlohmann::ordered_json> Metadata;
  std::string Type;
};
ZELVOH_JSON_RECORD(TrackAndMetadata)

}  // namespace zelvoh::com
