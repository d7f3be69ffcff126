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
// A copy shares the tracks with the original until either side changes them: a list's
// own and merged views, the lists the store hands out and the stored form of a list
// hold one set of track records instead of one each. Shared tracks never change; any
// non-const access first takes a private copy when the set is shared, so iterators and
// references obtained through a const Tracks stay valid while other copies change.
class Tracks {
 public:
  using Map = std::map<int64_t, ListTrack>;
  using key_type = Map::key_type;
  using mapped_type = Map::mapped_type;
  using value_type = Map::value_type;
  using size_type = Map::size_type;
  using difference_type = Map::difference_type;
  using reference = Map::reference;
  using const_reference = Map::const_reference;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;
  using reverse_iterator = Map::reverse_iterator;
  using const_reverse_iterator = Map::const_reverse_iterator;

  Tracks() = default;
  Tracks(std::initializer_list<value_type> items) : items_(std::make_shared<Map>(items)) {}
  template <typename It>
  Tracks(It first, It last) : items_(std::make_shared<Map>(first, last)) {}
  explicit Tracks(Map items) : items_(std::make_shared<Map>(std::move(items))) {}

  // The tracks, read only; shared with the copies.
  const Map& Items() const { return items_ ? *items_ : emptyMap(); }
  // Whether both hold the very same set of records (not only equal ones).
  bool SharesWith(const Tracks& other) const { return items_ && items_ == other.items_; }

  const_iterator begin() const { return Items().begin(); }
  const_iterator end() const { return Items().end(); }
  const_iterator cbegin() const { return Items().begin(); }
  const_iterator cend() const { return Items().end(); }
  const_reverse_iterator rbegin() const { return Items().rbegin(); }
  const_reverse_iterator rend() const { return Items().rend(); }
  iterator begin() { return own().begin(); }
  iterator end() { return own().end(); }
  reverse_iterator rbegin() { return own().rbegin(); }
  reverse_iterator rend() { return own().rend(); }

  bool empty() const { return Items().empty(); }
  size_type size() const { return Items().size(); }
  size_type count(int64_t key) const { return Items().count(key); }
  bool contains(int64_t key) const { return Items().contains(key); }
  const_iterator find(int64_t key) const { return Items().find(key); }
  iterator find(int64_t key) { return own().find(key); }
  const_iterator lower_bound(int64_t key) const { return Items().lower_bound(key); }
  const_iterator upper_bound(int64_t key) const { return Items().upper_bound(key); }
  const ListTrack& at(int64_t key) const { return Items().at(key); }
  ListTrack& at(int64_t key) { return own().at(key); }
  ListTrack& operator[](int64_t key) { return own()[key]; }

  template <typename... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return own().emplace(std::forward<Args>(args)...);
  }
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(int64_t key, Args&&... args) {
    return own().try_emplace(key, std::forward<Args>(args)...);
  }
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(int64_t key, V&& value) {
    return own().insert_or_assign(key, std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(const value_type& item) { return own().insert(item); }
  std::pair<iterator, bool> insert(value_type&& item) { return own().insert(std::move(item)); }
  template <typename It>
  void insert(It first, It last) {
    own().insert(first, last);
  }
  iterator erase(iterator at) { return own().erase(at); }
  size_type erase(int64_t key) { return own().erase(key); }
  void clear() { items_.reset(); }
  void swap(Tracks& other) noexcept { items_.swap(other.items_); }

  friend bool operator==(const Tracks& a, const Tracks& b) {
    return a.items_ == b.items_ || a.Items() == b.Items();
  }

  // A position holding a track with the same ID, or -1.
  int64_t IndexOf(const Track& track) const;
  bool Contains(const Track& track) const { return IndexOf(track) >= 0; }
  // Own tracks interleaved with the child lists' track sets, each id once, at most
  // limit tracks when limit is above 0. The map gains the own tracks under key -1.
  Tracks MergeWith(std::map<int64_t, Tracks>& tracksMap, int64_t limit) const;

 private:
  static const Map& emptyMap();
  // The records for a change: copied first when another Tracks shares them.
  Map& own();

  std::shared_ptr<Map> items_;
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
