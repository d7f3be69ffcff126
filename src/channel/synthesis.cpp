/*
 * Turns facts about a device's tracks into figures, and the figures into texts and verdicts. Apply
 * wraps the synthesis in OwnFigures and hands it to ApplyVerb, which reads and writes the maps
 * through MapSlot; a reading also goes to the front of the history. The figures are computed from
 * those maps at each call, nothing being cached. The quality check takes another path: _cras pairs
 * neighbouring readings of the history, ContiguousReadingsAnalysis measures each pair and SeqQA
 * sums the pairs up as flags. No lock is taken here, so a caller that shares a synthesis must keep
 * Apply apart from the reads.
 */
#include "channel/synthesis.h"

#include <fmt/format.h>

#include "com/core/times.h"
#include "com/core/utils.h"
#include "com/lists/tracks_storage.h"

namespace zelvoh::channel {

using namespace std::chrono_literals;

// Must follow the order of enum Map entry by entry: the members all have the same type, so a
// swapped pair would compile and count facts in the wrong map.
Occurrences Synthesis::* const Synthesis::Maps[kMapCount] = {
    &Synthesis::LastReadings,          &Synthesis::Counters,        &Synthesis::Banned,
    &Synthesis::SkipsCounter,          &Synthesis::Likes,           &Synthesis::Dislikes,
    &Synthesis::Commented,             &Synthesis::cumulatedElapsedTimes, &Synthesis::minElapsedTimes,
    &Synthesis::maxElapsedTimes,       &Synthesis::elapsedTimesCounter,
};

void JsonFields(com::JsonIo& io, OccStringValue& v) {
  io("UID", v.UID);
  io("Value", v.Value);
}

// Only the base record goes through the JSON; the history and the elapsed-time maps, declared in
// the derived class, stay out of it.
void JsonFields(com::JsonIo& io, Synthesis& v) { com::JsonFields(io, static_cast<com::Synthesis&>(v)); }

Synthesis NewSynthesis(int64_t maxHistorySize, const com::GidDid& gidDid) {
  Synthesis s;
  static_cast<com::Synthesis&>(s) = com::NewSynthesis(maxHistorySize, gidDid);
  // The assignment above replaced the whole base record, including the zero the constructor had
  // put here.
  s.NumberOfSkips = 0;
  return s;
}

std::string HistoryTimeText(int64_t unixSeconds) {
  const std::chrono::sys_seconds at{std::chrono::seconds(unixSeconds)};
  // floor, not a truncating cast, keeps the time of day positive before 1970: -1 gives the day
  // 1969-12-31 and 86399 seconds, hence "1969-12-31 23:59:59".
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{at - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string HistoryTimeText(com::TimePoint t) {
  return HistoryTimeText(com::UnixSeconds(t));
}

std::optional<int64_t> VolumeOfVerb(std::string_view verb) {
  static constexpr std::string_view prefix = "setVolume(";
  // A verb no longer than the prefix has to go first, or the length computed below would wrap
  // around.
  if (verb.size() <= prefix.size() || !verb.starts_with(prefix)) return std::nullopt;
  // Takes what lies between the prefix and the last character: "setVolume(42)" has 13 characters,
  // so two are read from position 10, "42".
  auto [volume, err] = com::ParseInt64(verb.substr(prefix.size(), verb.size() - prefix.size() - 1));
  if (err) return std::nullopt;
  return volume;
}

namespace {

// A track's figure in one of the synthesis's maps, looked up once.
class MapSlot {
 public:
  // Looking a figure up inserts nothing: an absent track reads as 0 and gets its entry at the
  // first Set. ApplyVerb holds several slots at once, but each on a different map, so an insertion
  // through one leaves the iterators of the others alone.
  MapSlot(Occurrences& map, std::string_view uid) : map_(map), uid_(uid), it_(map.find(uid_)) {}
  bool Has() const { return it_ != map_.end(); }
  int64_t Get() const { return Has() ? it_->second : 0; }
  void Set(int64_t value) {
    if (Has()) {
      it_->second = value;
    } else {
      it_ = map_.emplace(uid_, value).first;
    }
  }
  void Erase() {
    if (!Has()) return;
    map_.erase(it_);
    it_ = map_.end();
  }

 private:
  Occurrences& map_;
  // Declared before it_, whose initializer searches for this copy; members are initialized in
  // declaration order.
  std::string uid_;
  Occurrences::iterator it_;
};

// A live fact applied to the synthesis itself.
class OwnFigures {
 public:
  OwnFigures(Synthesis& s, const com::TracksStorage& tracks) : s_(s), tracks_(tracks) {}
  MapSlot Slot(Synthesis::Map map, std::string_view uid) { return MapSlot(s_.*Synthesis::Maps[map], uid); }
  int64_t& NumberOfSkips() { return s_.NumberOfSkips; }
  int64_t& NumberOfRelaunch() { return s_.NumberOfRelaunch; }
  void SetVolume(int64_t volume) { s_.CurrentVolume = volume; }
  void Played(std::string_view uid, int64_t unixSeconds, com::TimePoint time) {
    // A reading that arrives late, with an older time, leaves LastChange where it is but still
    // goes to the front of the history.
    if (time > s_.LastChange) s_.LastChange = time;
    // The trim below runs after the insertion, so the oldest readings make room for the new one; a
    // size limit of zero or less leaves the history empty.
    s_.history.push_front(OccStringValue{std::string(uid), HistoryTimeText(unixSeconds)});
    while (static_cast<int64_t>(s_.history.size()) > std::max<int64_t>(s_.MaxHistorySize, 0)) s_.history.pop_back();
    s_.LastTrack = tracks_.TrackWith(std::string(uid));
  }

 private:
  Synthesis& s_;
  const com::TracksStorage& tracks_;
};

int64_t valueIn(const Occurrences& map, const std::string& uid) {
  auto it = map.find(uid);
  return it == map.end() ? 0 : it->second;
}

// One decimal, at least four characters: " 2.0".
std::string hoursText(int64_t seconds) { return fmt::format("{:4.1f}", static_cast<double>(seconds) / 3600.0); }

// The whole-second mean of the map's values; none when it is empty.
std::string meanHoursText(const Occurrences& map) {
  if (map.empty()) return "-";
  int64_t sum = 0;
  for (const auto& [uid, value] : map) sum += value;
  return hoursText(sum / static_cast<int64_t>(map.size()));
}

}  // namespace

void Synthesis::Apply(std::string_view verb, std::string_view uid, com::TimePoint localTime,
                      const com::TracksStorage& tracks) {
  OwnFigures figures(*this, tracks);
  ApplyVerb(figures, verb, uid, localTime);
}

void Synthesis::_played(com::TimePoint localTime, std::string_view uid, const com::TracksStorage& tracks) {
  Apply("played", uid, localTime, tracks);
}

// A verb that is no set-volume, or whose number does not read, leaves the volume unchanged.
void Synthesis::_setVolume(std::string_view verb) {
  if (auto volume = VolumeOfVerb(verb)) CurrentVolume = *volume;
}

bool Synthesis::LastChangeIsRecent(const com::Clock& clock) const {
  const auto age = clock.Now() - LastChange;
  // LastChange is a local time and can lie ahead of the clock, so a negative age also counts as
  // recent, down to a year.
  return age > -std::chrono::days(365) && age < 10min;
}

bool Synthesis::HasBeenActive(const com::Clock& clock) const {
  const auto now = clock.Now();
  // A new synthesis has its LastChange at the Unix epoch, well over 3650 days ago, and so counts
  // as never active.
  return now - LastChange <= std::chrono::days(3650) && LastChange < now;
}

std::string Synthesis::LastChangeDateString(const com::Clock& clock) const {
  if (clock.Now() - LastChange > std::chrono::days(3650)) return "-";
  return HistoryTimeText(LastChange);
}

std::string Synthesis::AverageElapsedTimeFor(const std::string& uid) const {
  auto cumulated = cumulatedElapsedTimes.find(uid);
  if (cumulated == cumulatedElapsedTimes.end()) return "-";
  const int64_t count = valueIn(elapsedTimesCounter, uid);
  // A single interval gives no average yet. Two that add up to 14400 s give 7200 s, shown as "
  // 2.0".
  if (count < 2) return "∞";
  return hoursText(cumulated->second / count);
}

std::string Synthesis::MinElapsedTimeFor(const std::string& uid) const {
  auto it = minElapsedTimes.find(uid);
  return it == minElapsedTimes.end() ? "-" : hoursText(it->second);
}

std::string Synthesis::MaxElapsedTimeFor(const std::string& uid) const {
  auto it = maxElapsedTimes.find(uid);
  // A maximum of zero reads as none, whereas a minimum of zero is shown as " 0.0".
  return it == maxElapsedTimes.end() || it->second == 0 ? "-" : hoursText(it->second);
}

std::string Synthesis::AverageMinElapsedTime() const { return meanHoursText(minElapsedTimes); }
std::string Synthesis::AverageMaxElapsedTime() const { return meanHoursText(maxElapsedTimes); }

// Intervals over significantInterruption are not in this count: readings one day and then eight
// days apart give 1, though both intervals enter the minimum and maximum.
int64_t Synthesis::ElapsedTimesCounterFor(const std::string& uid) const { return valueIn(elapsedTimesCounter, uid); }
int64_t Synthesis::SkipCounterFor(const std::string& uid) const { return valueIn(SkipsCounter, uid); }

std::string Synthesis::CumulatedElapsedTimeFor(const std::string& uid) const {
  auto it = cumulatedElapsedTimes.find(uid);
  if (it == cumulatedElapsedTimes.end()) return "-";
  // A clock set back can leave a negative sum.
  const int64_t total = it->second;
  // Negated as unsigned, since the smallest int64_t has no positive counterpart. A total of -3725
  // gives 3725 and prints as "-01:02:05".
  const uint64_t magnitude = total < 0 ? uint64_t(0) - static_cast<uint64_t>(total) : static_cast<uint64_t>(total);
  return fmt::format("{}{:02d}:{:02d}:{:02d}", total < 0 ? "-" : "", magnitude / 3600, magnitude % 3600 / 60,
                     magnitude % 60);
}

// The mean of the tracks' means, so a track weighs the same however often it was read: three
// intervals totalling 10800 s on one track and one of 10800 s on another give (3600 + 10800) / 2 =
// 7200 s, " 2.0".
std::string Synthesis::AverageElapsedTime() const {
  int64_t sum = 0, tracks = 0;
  for (const auto& [uid, count] : elapsedTimesCounter) {
    // Also keeps the division below from a zero count.
    if (count <= 0) continue;
    sum += valueIn(cumulatedElapsedTimes, uid) / count;
    ++tracks;
  }
  return tracks == 0 ? "-" : hoursText(sum / tracks);
}

int64_t Synthesis::AverageCounter() const {
  int64_t sum = 0, tracks = 0;
  for (const auto& [uid, count] : Counters) {
    if (count <= 0) continue;
    sum += count;
    ++tracks;
  }
  // -1 tells "no track counted" from a real average, which is at least 1. The division truncates:
  // counts of 1 and 4 give 2.
  return tracks == 0 ? -1 : sum / tracks;
}

int64_t Synthesis::LikesCounter() const {
  int64_t sum = 0;
  for (const auto& [uid, n] : Likes) sum += n;
  return sum;
}

int64_t Synthesis::DislikesCounter() const {
  int64_t sum = 0;
  for (const auto& [uid, n] : Dislikes) sum += n;
  return sum;
}

int64_t Synthesis::LikesBalance() const {
  int64_t sum = 0;
  // Walks the tracks that have been read, so likes on a track without a reading are left out; the
  // result can differ from LikesCounter() - DislikesCounter().
  for (const auto& [uid, t] : LastReadings) sum += LikesBalanceFor(uid);
  return sum;
}

std::string Synthesis::StringRepresentationFor(const std::string& uid, const com::TracksStorage& tracks) const {
  return tracks.TrackWith(uid).StringRepresentation();
}

int64_t Synthesis::ReadingsCountFor(const std::string& uid) const { return valueIn(Counters, uid); }
int64_t Synthesis::LikesBalanceFor(const std::string& uid) const { return LikesFor(uid) - DislikeFor(uid); }
int64_t Synthesis::LikesFor(const std::string& uid) const { return valueIn(Likes, uid); }
int64_t Synthesis::DislikeFor(const std::string& uid) const { return valueIn(Dislikes, uid); }

bool Synthesis::HistoryIsFull() const { return static_cast<int64_t>(history.size()) >= MaxHistorySize; }

std::vector<OccStringValue> Synthesis::History(int64_t n) const {
  // Clamped while still signed: a negative n gives no reading instead of a huge size, and one
  // beyond the history gives all of it.
  const auto count = static_cast<size_t>(std::clamp<int64_t>(n, 0, static_cast<int64_t>(history.size())));
  return std::vector<OccStringValue>(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(count));
}

std::optional<OccStringValue> Synthesis::HistoryFront() const {
  if (history.empty()) return std::nullopt;
  return history.front();
}

std::optional<OccStringValue> Synthesis::HistoryBack() const {
  if (history.empty()) return std::nullopt;
  return history.back();
}

std::string Synthesis::LikeDislikeImageFor(const std::string& uid) const {
  const int64_t likes = LikesFor(uid), dislikes = DislikeFor(uid);
  if (likes > dislikes) return "/assets/images/like-heart-selected.svg";
  if (likes < dislikes) return "/assets/images/dislike-heart-selected.svg";
  // A tie, which includes a track with neither likes nor dislikes, shows the unselected heart.
  return "/assets/images/like-heart.svg";
}

channel::SeqQA Synthesis::SeqQA(const com::TracksStorage& tracks) const {
  const CRAS cras = DefaultCRAS(tracks);
  channel::SeqQA qa;
  // Zero only: the unknown volume of a new synthesis, -1, is not muted.
  qa.Muted = CurrentVolume == 0;
  qa.ContainsCuts = cras.ContainsCuts();
  qa.HasRepetitions = cras.HasRepetitions();
  qa.PlayerEncountersIssues = cras.ContainsPlayerIssue();
  qa.PlayerOnlyContainsIssues = cras.ContainsOnlyPlayerIssue();
  return qa;
}

CRAS Synthesis::DefaultCRAS(const com::TracksStorage& tracks) const { return _cras(20, tracks); }

// Walks from the newest reading to the oldest. The limit counts readings, not pairs: 20 readings
// give at most 19 pairs, with Index 1 to 19, and a limit of 1 gives none.
CRAS Synthesis::_cras(int limit, const com::TracksStorage& tracks) const {
  CRAS cras;
  std::string previousUid = com::NoUID, previousTime = "2020-01-01 12:00:01";
  int position = 0;
  for (const auto& reading : history) {
    // NoUID stands for "no newer reading yet", so the first reading only becomes the newer half of
    // the next pair and the initial previousTime is never analysed.
    if (previousUid != com::NoUID) {
      cras.push_back(ContiguousReadingsAnalysis(position, previousUid, reading.UID, previousTime, reading.Value, tracks));
    }
    previousUid = reading.UID;
    previousTime = reading.Value;
    if (++position >= limit) break;
  }
  return cras;
}

CRA Synthesis::ContiguousReadingsAnalysis(int index, const std::string& newerUid, const std::string& olderUid,
                                          const std::string& newerTime, const std::string& olderTime,
                                          const com::TracksStorage& tracks) const {
  CRA cra;
  cra.Index = index;
  cra.Repetition = newerUid == olderUid;
  // The older track is the one that was playing during the interval, so its length is what the
  // elapsed time is compared with.
  const com::TrackRange range = tracks.TrackWith(olderUid).Range;
  // From milliseconds to whole seconds: a range from 0 to 215900 gives 215.
  cra.ExpectedDuration = (range.EndTs - range.StartTs) / 1000;
  auto [newer, newerErr] = com::ParseDateTimeText(newerTime);
  auto [older, olderErr] = com::ParseDateTimeText(olderTime);
  if (newerErr || olderErr) {
    // When both texts fail, the newer one's error is kept; LocalTimeElapsed stays 0.
    cra.Error = newerErr ? newerErr : olderErr;
    return cra;
  }
  cra.LocalTimeElapsed = std::chrono::floor<std::chrono::seconds>(newer - older).count();
  return cra;
}

std::string CRA::LocalTimeElapsedMMSS() const { return Index < 2 ? "-" : com::MMSS(LocalTimeElapsed); }
std::string CRA::ExpectedDurationMMSS() const { return com::MMSS(ExpectedDuration); }

bool CRA::PossiblePlayerIssue() const {
  const int64_t e = LocalTimeElapsed;
  return (e >= 9 && e <= 11) || (e >= 19 && e <= 21);
}

bool CRA::HasBeenCut() const {
  // For a track of 200 s the bound is 150 s: 149 s elapsed is a cut, 150 s is not.
  return static_cast<double>(ExpectedDuration) * 0.75 > static_cast<double>(LocalTimeElapsed) && Index > 1;
}

bool CRAS::HasRepetitions() const {
  const auto repetitions = std::count_if(begin(), end(), [](const CRA& c) { return c.Repetition; });
  // The third is a whole number: 19 pairs give 6, so seven repetitions are needed, while with one
  // or two pairs a single repetition is enough.
  return repetitions > static_cast<std::ptrdiff_t>(size() / 3);
}

bool CRAS::ContainsPlayerIssue() const {
  // Takes at least six such pairs, so a short history can pass here and still be reported by
  // ContainsOnlyPlayerIssue.
  return std::count_if(begin(), end(), [](const CRA& c) { return c.PossiblePlayerIssue(); }) > 5;
}

bool CRAS::ContainsOnlyPlayerIssue() const {
  // all_of is true for an empty range, so without the first test a device with no pair to analyse
  // would be reported.
  return !empty() && std::all_of(begin(), end(), [](const CRA& c) { return c.PossiblePlayerIssue(); });
}

bool CRAS::ContainsCuts() const {
  return std::any_of(begin(), end(), [](const CRA& c) { return c.HasBeenCut(); });
}

}  // namespace zelvoh::channel
