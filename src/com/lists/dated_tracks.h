#pragma once
// Tracks by the day they entered a list: a day text is "YYYY-MM-DD" in the zone the
// insertion date carries, so day texts sort chronologically as texts. Every operation
// works on copies; only ListTrack::LTLists reads the store.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "com/core/clock.h"
#include "com/lists/list.h"

namespace zelvoh::com {

// The day text of an insertion date in the zone it carries; "0001-01-01" for ZeroTime.
std::string DayText(TimePoint t, std::chrono::seconds offset);

// Day text -> the tracks inserted that day.
class DatedTracksInList : public std::map<std::string, ListTrackSlice> {
 public:
  using std::map<std::string, ListTrackSlice>::map;

  // The days, newest first.
  std::vector<std::string> ReversedKeys() const;
  // The distinct track ids of all days.
  std::vector<std::string> UniqueAllTracksIds() const;
  int64_t UniqueAllTracksCount() const;
  // That day's tracks; empty when the day is absent.
  ListTrackSlice ListTrackSliceFor(const std::string& day) const;
};

// A list and one of its tracks as placed there.
struct LTList : List {
  ListTrack Track;

  // The day text of the track's insertion.
  std::string ShortInsertionDate() const;
  // Whether the track was inserted on that day ("YYYY-MM-DD", read in UTC); false for
  // a text that is no date.
  bool WasInsertedAtTheSameDate(const std::string& date) const;
};

class LTLists : public std::vector<LTList> {
 public:
  using std::vector<LTList>::vector;

  // By folder, then by name (byte order), as Lists.
  static bool Less(const LTList& a, const LTList& b);
  void Sort();
};

}  // namespace zelvoh::com
