#pragma once
// A track list: named tracks stored as one sealed file below "stocks/lists", which may
// include other lists (its children). Its merged tracks (AllTracks) are its own tracks
// interleaved with those of every descendant; the store computes them.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/core/clock.h"
#include "com/core/csv.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/time_text.h"
#include "com/lists/picking.h"
#include "com/lists/track.h"

namespace zelvoh::com {

class ListsStorage;
ListsStorage& SharedListsStorage();
struct ListsDiff;
class ListsDiffs;
class ArchivedLists;
class DatedTracksInList;

// TrackWithAccess found no merged track with that access.
inline const std::string ErrTrackNotFound = "track not found";

inline const std::string NoVariantIdString = "o";
inline const std::string NormalizedVariantIdString = "n";
inline const std::vector<std::string> NoVariantIdStringList = {"o"};
inline const std::vector<std::string> NormalizedIdStringList = {"n"};
inline const std::vector<std::string> SupportedVariantsStrings = {"o", "n"};
// The variants a list can be asked in: each one asked is made once and kept, so no
// other text may make one.
inline const std::vector<std::string> ListVariantsStrings = {"o", "n", "x"};
bool IsListVariant(std::string_view variant);

struct List {
  com::Lid Lid;
  // "/folder/.../file.json" below the lists folder.
  std::string Access;
  std::string Name;
  com::Tracks Tracks;
  com::Tracks AllTracks;  // "_": computed, never trusted from a file
  int64_t AllTracksLimit = 0;
  GidMidString LastEditor;
  TimePoint LastChange = ZeroTime;
  std::map<int64_t, com::Lid> Children;
  LidS Parents;  // every ancestor
  std::string Notes;
  // Not part of the list's value: kept by the store for the lists it holds.
  PickingIndexSlot Picking;

  std::vector<std::string> TrackIds() const;
  std::vector<std::string> AllTrackIds() const;
  int64_t ChildrenCount() const { return static_cast<int64_t>(Children.size()); }
  // The first folder of Access; "" when Access has no second part.
  std::string Folder() const;
  // Folder in upper case.
  std::string Catalog() const;
  std::string CommaSeparatedChildrenIds() const;

  // Every descendant, each once, depth first. Takes the store's lock.
  LidS ChildrenLidS(ListsStorage& store = SharedListsStorage()) const;
  LidS unsafeChildrenLidS(ListsStorage& store, const LidS& collected) const;
  LidS _unsafeChildrenLidS(ListsStorage& store, LidS collected) const;
  // The walk behind both: appends to collected every descendant not met yet.
  void _unsafeCollectChildren(ListsStorage& store, LidS& collected, std::unordered_set<com::Lid>& met) const;

  // The track sets of every descendant. Takes the store's lock.
  TracksMap ChildrenTracksMap(ListsStorage& store = SharedListsStorage()) const;
  TracksMap unsafeChildrenTracksMap(ListsStorage& store) const;
  // The walk itself: each descendant not met yet adds its track set under the next key.
  void _unsafeChildrenTracksMap(ListsStorage& store, std::unordered_set<com::Lid>& met, TracksMap& sets) const;

  com::Tracks tracksMarkedAsNested() const;

  void ComputeAndStoreAllTracks(ListsStorage& store = SharedListsStorage());
  void unsafeComputeAndStoreAllTracks(ListsStorage& store);
  void ComputeAndStoreAllTracksOfParentsLists(ListsStorage& store = SharedListsStorage()) const;
  void unsafeComputeAndStoreAllTracksOfParentsLists(ListsStorage& store) const;

  // The list among this one and its descendants whose own tracks hold the track, and
  // the track's position there; this list's id and -1 when none does.
  std::pair<com::Lid, int64_t> LidAndIndexOf(const ListTrack& track,
                                             ListsStorage& store = SharedListsStorage()) const;

  void UpdateOnUpload(const GidMidString& uploader);

  // A copy whose track accesses point to the media as uploaded.
  List Originals() const;

  // ---- picking order and queue payloads (picking.cpp)

  // The queue payload "[...]" of n merged tracks (-1: as many as the list has), in list
  // order or, with shuffle, in picking order, starting at the track whose uid is the
  // base name of fromTrackWithAccess.
  std::string EventsPayLoad(int64_t n, bool shuffle, const std::string& fromTrackWithAccess,
                            const PickingActivity& activity, const Clock& clock = RealClock()) const;
  // The same payload, appended to out.
  void AppendEventsPayLoad(std::string& out, int64_t n, bool shuffle, const std::string& fromTrackWithAccess,
                           const PickingActivity& activity, const Clock& clock = RealClock()) const;
  // The AllTracks keys in the order they are taken: ascending without shuffle, else the
  // picking order computed from the previous one. With debug, a table on standard error.
  std::vector<int64_t> PickingSpaceIndexes(int64_t n, bool shuffle, const std::string& fromTrackWithAccess,
                                           const std::vector<int64_t>& previousSpace, bool debug,
                                           int64_t loopCounter, const PickingActivity& activity,
                                           const Clock& clock = RealClock()) const;
  // The first merged track whose Access is exactly access; ErrTrackNotFound otherwise.
  Result<ListTrack> TrackWithAccess(const std::string& access) const;

  // ---- media paths and quality warnings (list_media.cpp)

  // Repository-relative paths of the merged tracks' media in variant "o" or "n": with
  // existent, those found; without, the accesses of those missing.
  Result<std::vector<std::string>> mediasRelativePaths(const std::string& variant, bool existent) const;
  Result<std::vector<std::string>> NotNormalizedMediasRelativePaths() const;
  Result<std::vector<std::string>> ExistingNormalizedMediasRelativePaths() const;
  // Logs the "🌧|QA warning: " lines of the list; never stops the process.
  void LogQAWarnings(bool verbose, bool ignoreOriginals) const;

  // ---- comparison and history (list_comparison.h, list_history.h)

  // This list compared with b by their own tracks.
  ListsDiff Diff(const List& b) const;
  // The comparisons with every other stored list whose proximity is above the
  // threshold: the limit closest ones, or all of them unsorted for a limit of 0 or
  // below. Takes the store's lock.
  ListsDiffs SimilarLists(int64_t percentThreshold, int64_t limit, ListsStorage& store = SharedListsStorage()) const;
  // The list's revisions, newest first; depth 0 or below reads them all.
  ArchivedLists History(int64_t depth) const;

  // ---- dated tracks (dated_tracks.h)

  // The merged tracks by day of insertion, each track once.
  com::DatedTracksInList DatedTracksInList() const;

  // ---- exports (list_exports.h)

  int64_t Count() const { return static_cast<int64_t>(Tracks.size()); }
  int64_t AllCount() const { return static_cast<int64_t>(AllTracks.size()); }
  // A tar file of the normalized media of the merged tracks, and "playlist.m3u" when
  // asked; its path, with the error when it could not be made whole.
  Result<std::string> CreateNormalizedArchive(bool addM3UFile, ListsStorage& store = SharedListsStorage()) const;
  // The M3U text of the merged media tracks, in list order.
  Result<std::string> OrderedM3U() const;
  // The header row, then one row per merged track: rank, title, artist, link, notes.
  CSVRows ToCSV() const;
};
ZELVOH_JSON_RECORD(List)

// A list's JSON text read and written without a document in between (list_json.cpp):
// the same text and the same record as the generic DecodeJson and CompactJson, which
// these overloads take the place of wherever a list is decoded or encoded.
Error DecodeJson(std::string_view text, List& list);
Result<std::string> CompactJson(const List& list);

List NoList();

// Lists handed over without copies.
using ListPointers = std::vector<const List*>;
ListPointers PointersTo(const std::vector<List>& lists);
// The lists, each followed by its direct children not met yet (read in place from the
// store in the variant "o", under its lock: the visit must not call the store), each
// given once to visit in that order.
void VisitAggregatedLists(const ListPointers& lists, ListsStorage& store, const std::function<void(const List&)>& visit);

// The accesses the stored form (List::Originals) gives a list's own and merged tracks,
// looked up reading nothing of the list but those accesses, so that another thread may
// change the tracks' other fields meanwhile. They are then written into the list, or
// into a copy of it, whose tracks still have the accesses read. What it found is held
// in place: it cannot be copied or moved, and the media memo of the look-up must
// outlive it.
class OriginalAccesses {
 public:
  explicit OriginalAccesses(const List& list);
  OriginalAccesses(const OriginalAccesses&) = delete;
  OriginalAccesses& operator=(const OriginalAccesses&) = delete;

  // Writes the accesses that change; the tracks already in that form stay shared.
  void ApplyTo(List& list) const;
  // Whether ApplyTo would change an access of the list.
  bool Changes(const List& list) const;

 private:
  // The positions of the own (merged when merged is set) tracks whose access changes,
  // with their access's place in accesses_.
  std::vector<std::pair<int64_t, size_t>> changes(const List& list, bool merged) const;

  // Per track id, its access in the stored form: a view into a track's own access, into
  // made_, or into a media answer (the memo's, or held_).
  std::vector<std::string_view> accesses_;
  std::deque<std::string> made_;
  std::vector<Result<std::string>> held_;
  // For each own, then merged, track in order: its id's place in accesses_.
  std::vector<size_t> ownSlots_, mergedSlots_;
};

class Lists : public std::vector<List> {
 public:
  using std::vector<List>::vector;
  Lists(std::vector<List> lists) : std::vector<List>(std::move(lists)) {}

  // By folder, then by name (byte order).
  static bool Less(const List& a, const List& b);
  void Sort();
  bool Contains(const com::Lid& lid) const;
  // The lists, each followed by its direct children not met yet.
  Lists AggregateChildrenLists(ListsStorage& store = SharedListsStorage()) const;

  // ---- dated tracks (dated_tracks.h)

  // The distinct ids of the lists' merged tracks, in list order.
  std::vector<std::string> UniqueAllTracksIds() const;
  int64_t UniqueAllTracksCount() const;
  // The merged tracks of all the lists by day of insertion; a track held by several
  // lists is under its day in the first of them.
  com::DatedTracksInList DatedTracksInLists() const;
  // The same, with only the days whose midnight in UTC is at most that many days back.
  com::DatedTracksInList DatedTracksInListsAged(int64_t maxAgeInDays, const Clock& clock = RealClock()) const;
};

}  // namespace zelvoh::com
