#include "com/lists/dated_tracks.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "com/core/times.h"
#include "com/lists/lists_storage.h"

namespace zelvoh::com {

namespace {

// The tracks of every list by day, each id once: under its day in the first list that
// holds it. Only the days `considered` accepts are looked at, so a track of a day left
// out is still free for a later list.
DatedTracksInList datedAcross(const Lists& lists, const std::function<bool(const std::string&)>& considered) {
  DatedTracksInList result;
  std::unordered_set<std::string> taken;
  for (const auto& list : lists) {
    for (const auto& [day, tracks] : list.DatedTracksInList()) {
      if (!considered(day)) continue;
      for (const auto& track : tracks) {
        if (!taken.insert(track.ID()).second) continue;
        result[day].push_back(track);
      }
    }
  }
  std::erase_if(result, [](const auto& entry) { return entry.second.empty(); });
  return result;
}

}  // namespace

std::string DayText(TimePoint t, std::chrono::seconds offset) {
  // The zero time lies outside what a time point holds: it stands for year 1 in UTC.
  if (t == ZeroTime) return "0001-01-01";
  const CivilTime c = CivilAt(t, offset);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.Year, c.Month, c.Day);
}

// ---- DatedTracksInList

std::vector<std::string> DatedTracksInList::ReversedKeys() const {
  std::vector<std::string> days;
  days.reserve(size());
  for (auto it = rbegin(); it != rend(); ++it) days.push_back(it->first);
  return days;
}

std::vector<std::string> DatedTracksInList::UniqueAllTracksIds() const {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& [day, tracks] : *this)
    for (const auto& track : tracks)
      if (auto id = track.ID(); seen.insert(id).second) ids.push_back(std::move(id));
  return ids;
}

int64_t DatedTracksInList::UniqueAllTracksCount() const { return static_cast<int64_t>(UniqueAllTracksIds().size()); }

ListTrackSlice DatedTracksInList::ListTrackSliceFor(const std::string& day) const {
  auto it = find(day);
  return it == end() ? ListTrackSlice{} : it->second;
}

DatedTracksInList List::DatedTracksInList() const {
  com::DatedTracksInList days;
  std::unordered_set<std::string> taken;
  for (const auto& [position, track] : AllTracks) {
    if (!taken.insert(track.ID()).second) continue;
    days[DayText(track.InsertionDate, track.InsertionZoneOffset)].push_back(track);
  }
  for (auto& [day, tracks] : days) tracks.Sort();
  return days;
}

// ---- Lists

std::vector<std::string> Lists::UniqueAllTracksIds() const {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& list : *this)
    for (auto& id : list.AllTrackIds())
      if (seen.insert(id).second) ids.push_back(std::move(id));
  return ids;
}

int64_t Lists::UniqueAllTracksCount() const { return static_cast<int64_t>(UniqueAllTracksIds().size()); }

DatedTracksInList Lists::DatedTracksInLists() const {
  return datedAcross(*this, [](const std::string&) { return true; });
}

DatedTracksInList Lists::DatedTracksInListsAged(int64_t maxAgeInDays, const Clock& clock) const {
  using Hours = std::chrono::duration<double, std::ratio<3600>>;
  const double nowHours = std::chrono::duration_cast<Hours>(clock.Now().time_since_epoch()).count();
  return datedAcross(*this, [&](const std::string& day) {
    auto [days, err] = DaysFromMiniDate(day);
    if (err) return false;
    // Hours since that day's midnight in UTC, in days.
    const double age = (nowHours - static_cast<double>(days) * 24.0) / 24.0;
    return age <= static_cast<double>(maxAgeInDays);
  });
}

// ---- LTList

std::string LTList::ShortInsertionDate() const { return DayText(Track.InsertionDate, Track.InsertionZoneOffset); }

bool LTList::WasInsertedAtTheSameDate(const std::string& date) const {
  if (DaysFromMiniDate(date).second) return false;
  // A date that reads is in its one written form, that of the day texts.
  return ShortInsertionDate() == date;
}

bool LTLists::Less(const LTList& a, const LTList& b) { return Lists::Less(a, b); }

void LTLists::Sort() { std::stable_sort(begin(), end(), Less); }

LTLists ListTrack::LTLists(ListsStorage& store) const {
  com::LTLists found;
  for (auto& list : store.AllLists(NormalizedIdStringList)) {
    const int64_t at = list.AllTracks.IndexOf(*this);
    if (at < 0) continue;
    LTList entry;
    entry.Track = list.AllTracks.at(at);
    static_cast<List&>(entry) = std::move(list);
    found.push_back(std::move(entry));
  }
  found.Sort();
  return found;
}

}  // namespace zelvoh::com
