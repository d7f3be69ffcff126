#pragma once
// List editing: list editors create, replace and delete track lists, remove tracks
// (their media going to the dustbin when no list holds them any more), edit one track,
// and export a list as a CSV or JSON attachment. Every change goes through the lists
// store, which saves the new state and archives the previous one.
#include <cstdint>
#include <vector>

#include "com/core/clock.h"
#include "com/core/sec.h"
#include "com/lists/list.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::stocks {

// What each route reads of a body: a whole list, one track, a list of ranks.
inline constexpr uint64_t kListBodyLimit = 16ull << 20;
inline constexpr uint64_t kTrackBodyLimit = 64ull << 10;
inline constexpr uint64_t kRanksBodyLimit = 1ull << 20;

// The clock that dates export file names (the real one unless a test sets its own;
// nullptr restores it).
void SetListExportClock(const com::Clock* clock);

// "<NAME>_<lid>_<yyyy-mm-dd-hh_mm_ss>.<extension>": the name with blanks as "_" and its
// letters in upper case, the instant in UTC.
std::string ListExportFileName(const std::string& name, const std::string& lid, com::TimePoint at,
                               const std::string& extension);

// What removing ranks from a list makes: its new state, the merged tracks removed with
// their positions, and the positions out of the list.
struct RanksRemoval {
  // A removed track at its position: read in place from Merged, and whole while Merged
  // is held.
  struct Track {
    int64_t first;
    const com::ListTrack& second;
  };

  com::List Next;
  // The merged tracks the removal read, held (shared, not copied) for Removed.
  com::Tracks Merged;
  std::vector<Track> Removed;
  std::vector<int64_t> Overflows;
};
// Each rank names the merged track at rank minus firstIndex; a rank given twice counts
// once. The own track of each removed track's id (the first one left) leaves the list.
// Linear in the list and the ranks.
RanksRemoval RemoveRanks(const com::List& stored, const std::vector<int64_t>& ranks, int64_t firstIndex);

// POST "/stocks/list/:Lid": the body's list, the route's id not read.
void createList(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
// PUT "/stocks/list/:Lid": the body's list under the route's id, stored track data kept.
void updateList(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
// DELETE "/stocks/list/:Lid".
void deleteList(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
// DELETE "/stocks/tracks/in/list/:Lid?firstIndex=0|1", the ranks as a JSON array.
void deleteTracksInList(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
// PUT "/stocks/track/in/list/:Lid/:Rank", the track as JSON.
void updateTrackInList(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
// GET "/stocks/data/from/list/:Lid/:Format", Format "csv" or "json".
void getListCSV(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);

}  // namespace zelvoh::stocks
