#pragma once
// A device's activity synthesis: its play facts condensed into per-track counters, the
// intervals between two readings of a track and a short history of its latest readings,
// with the figures the pages, the canary and the track picking read from it. The facts
// storage (facts.h) builds and updates syntheses; here is the record and its figures.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/activity_synthesis.h"
#include "com/accounts/synthesis.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/times.h"
#include "com/lists/picking.h"
#include "com/lists/track.h"

namespace zelvoh::com {
class TracksStorage;
TracksStorage& SharedTracksStorage();
}  // namespace zelvoh::com

namespace zelvoh::channel {

using com::Occurrences;

// The longest interval between two readings of a track that still counts in its
// elapsed-time figures.
inline constexpr int64_t significantInterruption = 604800;  // seconds, 7 days

// One reading of the history: the track's uid and the reading's local time as
// "YYYY-MM-DD hh:mm:ss".
struct OccStringValue {
  std::string UID;
  std::string Value;
  bool operator==(const OccStringValue&) const = default;
};
ZELVOH_JSON_RECORD(OccStringValue)

// The analysis of two consecutive readings of the history.
struct CRA {
  int Index = 0;                 // position of the older reading, the second-newest being 1
  int64_t LocalTimeElapsed = 0;  // seconds from the older reading to the newer one
  int64_t ExpectedDuration = 0;  // played length in seconds of the older reading's track
  bool Repetition = false;       // both readings are of the same track
  zelvoh::Error Error;           // why a time text did not read

  std::string ErrorString() const { return Error ? Error.Text() : std::string(); }
  std::string LocalTimeElapsedMMSS() const;
  std::string ExpectedDurationMMSS() const;
  // An interval a player stuck on failing tracks leaves (9 to 11 s or 19 to 21 s).
  bool PossiblePlayerIssue() const;
  // The older track stopped before three quarters of its length; the newest pair is
  // left out, as its older track may have been skipped on purpose.
  bool HasBeenCut() const;
};

struct CRAS : std::vector<CRA> {
  using std::vector<CRA>::vector;
  bool HasRepetitions() const;
  bool ContainsPlayerIssue() const;
  bool ContainsOnlyPlayerIssue() const;
  bool ContainsCuts() const;
};

// The quality check of the latest readings.
struct SeqQA {
  bool Muted = false;
  bool ContainsCuts = false;
  bool HasRepetitions = false;
  bool PlayerEncountersIssues = false;
  bool PlayerOnlyContainsIssues = false;
  bool operator==(const SeqQA&) const = default;
};

// A synthesis: the record (com::Synthesis, whose JSON is the synthesis's) and the
// figures derived from it. LastReadings, Counters and Banned are the picking's own maps,
// so the picking reads them in place. The storage hands syntheses out as shared
// read-only snapshots; a copy is made only when a fact arrives while one is held.
class Synthesis : public ActivitySynthesis, public com::Synthesis {
 public:
  // The maps, in the order the figures are declared below; a track's figure in map k is
  // (this->*Maps[k])[uid].
  enum Map { kLastReadings, kCounters, kBanned, kSkipsCounter, kLikes, kDislikes, kCommented,
             kCumulated, kMin, kMax, kElapsedCount, kMapCount };
  static Occurrences Synthesis::* const Maps[kMapCount];

  // Skips are counted from zero here.
  Synthesis() { NumberOfSkips = 0; }

  std::deque<OccStringValue> history;  // newest first, at most MaxHistorySize
  Occurrences cumulatedElapsedTimes;
  Occurrences minElapsedTimes;
  Occurrences maxElapsedTimes;
  Occurrences elapsedTimesCounter;

  const com::PickingActivity& Picking() const override { return *this; }

  // What one fact does: the verb's effect, "played" at the given local time.
  void Apply(std::string_view verb, std::string_view uid, com::TimePoint localTime,
             const com::TracksStorage& tracks = com::SharedTracksStorage());
  // The reading rule and the set-volume rule on their own.
  void _played(com::TimePoint localTime, std::string_view uid,
               const com::TracksStorage& tracks = com::SharedTracksStorage());
  void _setVolume(std::string_view verb);

  // ---- Figures (the pages call them by these names).
  bool LastChangeIsRecent(const com::Clock& clock = com::RealClock()) const;
  bool HasBeenActive(const com::Clock& clock = com::RealClock()) const;
  std::string LastChangeDateString(const com::Clock& clock = com::RealClock()) const;
  bool SoundIsMuted() const { return CurrentVolume == 0; }
  std::string AverageElapsedTimeFor(const std::string& uid) const;
  std::string MinElapsedTimeFor(const std::string& uid) const;
  std::string MaxElapsedTimeFor(const std::string& uid) const;
  std::string AverageMinElapsedTime() const;
  std::string AverageMaxElapsedTime() const;
  int64_t ElapsedTimesCounterFor(const std::string& uid) const;
  int64_t SkipCounterFor(const std::string& uid) const;
  // "h:mm:ss" with as many hour digits as needed (at least two); "-" when none.
  std::string CumulatedElapsedTimeFor(const std::string& uid) const;
  std::string AverageElapsedTime() const;
  int64_t AverageCounter() const;
  int64_t LikesCounter() const;
  int64_t DislikesCounter() const;
  int64_t LikesBalance() const;
  std::string StringRepresentationFor(const std::string& uid,
                                      const com::TracksStorage& tracks = com::SharedTracksStorage()) const;
  int64_t ReadingsCountFor(const std::string& uid) const;
  int64_t LikesBalanceFor(const std::string& uid) const;
  int64_t LikesFor(const std::string& uid) const;
  int64_t DislikeFor(const std::string& uid) const;
  bool HistoryIsFull() const;
  std::vector<OccStringValue> History(int64_t n) const;
  std::optional<OccStringValue> HistoryFront() const;
  std::optional<OccStringValue> HistoryBack() const;
  std::string LikeDislikeImageFor(const std::string& uid) const;
  channel::SeqQA SeqQA(const com::TracksStorage& tracks = com::SharedTracksStorage()) const;
  CRAS DefaultCRAS(const com::TracksStorage& tracks = com::SharedTracksStorage()) const;
  CRAS _cras(int limit, const com::TracksStorage& tracks = com::SharedTracksStorage()) const;
  CRA ContiguousReadingsAnalysis(int index, const std::string& newerUid, const std::string& olderUid,
                                 const std::string& newerTime, const std::string& olderTime,
                                 const com::TracksStorage& tracks = com::SharedTracksStorage()) const;
};
ZELVOH_JSON_RECORD(Synthesis)

// A new synthesis: a fresh UID prefixed with the account's first id part, volume unknown
// (-1), LastChange at the Unix epoch, LastChangeString "-", nothing counted.
Synthesis NewSynthesis(int64_t maxHistorySize, const com::GidDid& gidDid);

// "YYYY-MM-DD hh:mm:ss" of the instant in UTC: the local-time text of histories (local
// times are kept as UTC instants shifted by the device's clock offset).
std::string HistoryTimeText(com::TimePoint t);
std::string HistoryTimeText(int64_t unixSeconds);

// The verb's effect on a track's figures, written once for the synthesis's own maps and
// for the history loader's tally (facts.cpp). Figures provides Slot(map, uid) (an
// object with Has, Get, Set and Erase), NumberOfSkips(), NumberOfRelaunch()
// (references), SetVolume(n) and Played(uid, unixSeconds, time) for the history, the
// last change and the last track.
template <typename Figures>
void ApplyVerb(Figures& f, std::string_view verb, std::string_view uid, com::TimePoint time);

// What a reading `elapsed` seconds after the previous reading of the same track adds to
// the track's interval figures; slot(map) gives the track's figure in a map.
template <typename SlotOf>
void CountInterval(SlotOf slot, int64_t elapsed);

// The volume a "setVolume(<n>)" verb sets, when it is one and its number reads.
std::optional<int64_t> VolumeOfVerb(std::string_view verb);

// Whether the verb is the word: its size first, then its bytes compared in place (a
// library call costs more than the compare for words this short).
template <size_t N>
inline bool IsVerb(std::string_view verb, const char (&word)[N]) {
  return verb.size() == N - 1 && std::memcmp(verb.data(), word, N - 1) == 0;
}

template <typename SlotOf>
void CountInterval(SlotOf slot, int64_t elapsed) {
  using S = Synthesis;
  if (elapsed <= significantInterruption) {
    auto count = slot(S::kElapsedCount);
    count.Set(count.Get() + 1);
    auto cumulated = slot(S::kCumulated);
    cumulated.Set(cumulated.Get() + elapsed);
  }
  auto min = slot(S::kMin);
  if (!min.Has() || elapsed < min.Get()) min.Set(elapsed);
  auto max = slot(S::kMax);
  if (!max.Has() || elapsed > max.Get()) max.Set(elapsed);
}

template <typename Figures>
void ApplyVerb(Figures& f, std::string_view verb, std::string_view uid, com::TimePoint time) {
  using S = Synthesis;
  auto increment = [&](S::Map map, int64_t by) {
    auto slot = f.Slot(map, uid);
    slot.Set(slot.Get() + by);
  };
  if (IsVerb(verb, "played")) {
    const int64_t t = com::UnixSeconds(time);
    auto last = f.Slot(S::kLastReadings, uid);
    if (last.Has()) CountInterval([&](S::Map map) { return f.Slot(map, uid); }, t - last.Get());
    last.Set(t);
    increment(S::kCounters, 1);
    f.Played(uid, t, time);
  } else if (IsVerb(verb, "skipped")) {
    f.NumberOfSkips() += 1;
    increment(S::kSkipsCounter, 1);
  } else if (IsVerb(verb, "liked")) {
    increment(S::kLikes, 1);
  } else if (IsVerb(verb, "disliked")) {
    increment(S::kDislikes, 1);
  } else if (IsVerb(verb, "removedLike")) {
    increment(S::kLikes, -1);
  } else if (IsVerb(verb, "removedDislike")) {
    increment(S::kDislikes, -1);
  } else if (IsVerb(verb, "banned")) {
    f.Slot(S::kBanned, uid).Set(1);
  } else if (IsVerb(verb, "unBanned")) {
    f.Slot(S::kBanned, uid).Erase();
  } else if (IsVerb(verb, "relaunched")) {
    f.NumberOfRelaunch() += 1;
  } else if (IsVerb(verb, "addedComment") || IsVerb(verb, "removedComment") || IsVerb(verb, "updatedComment")) {
    increment(S::kCommented, 1);
  } else if (auto volume = VolumeOfVerb(verb)) {
    f.SetVolume(*volume);
  }
}

}  // namespace zelvoh::channel
