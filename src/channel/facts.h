#pragma once
// Play facts and the devices' histories: every fact (played, skipped, liked, volume set,
// relaunched...) is appended as one line to the device's history file of its local day
// and applied to the device's activity synthesis, which the storage reads from those
// files when it is first asked for and keeps current afterwards.
//
// Syntheses are handed out as shared read-only snapshots: reading one costs a lookup, and
// a later fact changes a copy when a snapshot is still held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "channel/synthesis.h"
#include "com/accounts/contact.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {
class AccountsDataStorage;
class TimeShiftsStorage;
class TracksStorage;
}  // namespace zelvoh::com

namespace zelvoh::channel {

struct Fact {
  com::TimePoint LocalTime{};  // set by the storage: the device's local time
  com::Mid Mid;
  com::Email Email;
  com::Gid Gid;
  com::Did Did;
  com::UID ObjectId;  // a track's uid, or the base name of an uploaded file
  std::string Verb;
  std::string Access;  // repository-relative path of the media file
  std::string Line1;
  std::string Line2;

  // A device's texts are stored within a bound, so that a stored fact stays small whatever
  // the request brought: each text field is cut to TextLimit bytes on a character
  // boundary, marked "...".
  static constexpr size_t TextLimit = 512;
  void KeepWithinBounds();

  com::GidDid GidDid() const { return {Gid, Did}; }
  // The history line: receipt time (Unix seconds), local time, mid, e-mail, verb,
  // object id, access, line 1 and line 2, joined by the separator and ended by a line
  // feed. No field can add a line or a field: CR and LF are written "<br>" everywhere,
  // and the separator inside the fields the history is read by becomes " / ".
  std::string AsTextLine(std::string_view separator, int64_t unixSeconds) const;
};
ZELVOH_JSON_RECORD(Fact)

// A fact of the member about the device; the object and its texts are the caller's.
Fact FactOf(const com::Mid& mid, const com::Email& email, const com::GidDid& gidDid, std::string verb);

// The longest history line read; a longer one ends the reading of its file.
inline constexpr size_t MaxHistoryLine = 64 * 1024;

// Calls onLine with each line of the file (without its line feed) until it returns false,
// reading at most limit bytes when limit is not negative. A file that does not open
// gives nothing; a read error or a line longer than MaxHistoryLine is logged and ends the
// reading.
void ForEachHistoryLine(const std::string& path, int64_t limit, const std::function<bool(std::string_view)>& onLine);

// Calls read(run) once for each run in [0, runs), on this thread and on the helper
// threads a process-wide pool (one per core) has free now; returns once every run is
// read. An exception a run throws is thrown here once all are done.
void ReadInRuns(size_t runs, const std::function<void(size_t)>& read);
// ReadInRuns on at most `threads` threads, this one included, whose helpers are handed to
// `post` (false, or an exception, when it has none to give).
void ReadInRunsPosting(size_t runs, size_t threads, const std::function<bool(std::function<void()>)>& post,
                       const std::function<void(size_t)>& read);

class FactsStorage {
 public:
  struct Options {
    const com::Clock* Clock = nullptr;                   // the real clock
    com::TimeShiftsStorage* TimeShifts = nullptr;        // SharedTimeShifts()
    const com::AccountsDataStorage* Registry = nullptr;  // SharedAccountStorage()
    const com::TracksStorage* Tracks = nullptr;          // SharedTracksStorage()
    // Runs of daily files a load tallies apart, on as many threads as it gets; 0: by the
    // machine and the number of files.
    int HistoryReaders = 0;
  };
  explicit FactsStorage(Options options);
  FactsStorage() : FactsStorage(Options{}) {}

  // Records one fact of a registered device: stamps its local time, appends its line to
  // the device's history of that day and applies it to the device's synthesis. A failed
  // append is logged; the synthesis is updated all the same.
  void StoreFact(Fact fact) { _storeFactImpl(std::move(fact)); }
  void _storeFactImpl(Fact fact);

  // The device's synthesis, its history files read over depth when it was not read yet
  // (maxHistorySize sizes a synthesis this call creates); forced rebuilds it from the
  // files. One load per device runs at a time; facts recorded meanwhile are applied to
  // its result before it is stored.
  std::shared_ptr<const Synthesis> SynthesisFor(const com::GidDid& gidDid, com::Nanoseconds depth,
                                                int64_t maxHistorySize, bool forced);
  // A synthesis read from the history files from the day of now minus depth (or of
  // position) on; not stored. Unless forced, a device whose synthesis was read already
  // gets that one.
  std::shared_ptr<const Synthesis> LoadHistoryFromNow(const com::GidDid& gidDid, com::Nanoseconds depth, bool forced,
                                                      int64_t maxHistorySize);
  std::shared_ptr<const Synthesis> LoadHistoryFrom(const com::GidDid& gidDid, com::TimePoint position,
                                                   com::Nanoseconds depth, bool forced, int64_t maxHistorySize);

 private:
  struct PendingFact {
    com::TimePoint LocalTime;
    std::string Verb;
    std::string ObjectId;
  };
  // One device. Its synthesis pointer (and the synthesis it points to) changes under mu_;
  // everything that changes it holds writer first, so facts and loads of one device
  // take turns while other devices and readers go on.
  struct Entry {
    std::mutex writer;
    std::condition_variable loaded;
    bool loading = false;              // under writer
    std::vector<PendingFact> pending;  // facts recorded while loading, under writer
    std::shared_ptr<Synthesis> synthesis;
  };
  // A daily file to read, and how many of its bytes (all when negative).
  struct PlannedFile {
    std::string Path;
    int64_t Limit = -1;
  };

  std::shared_ptr<Entry> entryFor(const std::string& key);
  std::shared_ptr<Synthesis> stored(const std::shared_ptr<Entry>& entry) const;
  std::vector<PlannedFile> plan(const com::GidDid& gidDid, com::TimePoint position, com::Nanoseconds depth) const;
  std::shared_ptr<Synthesis> load(const com::GidDid& gidDid, const std::vector<PlannedFile>& files,
                                  com::Nanoseconds depth, int64_t maxHistorySize) const;
  void applyFact(Synthesis& s, bool created, const PendingFact& fact) const;
  // How many runs of files a load tallies apart, each on a thread when one is to be had.
  size_t historyRuns(size_t files) const;

  const com::Clock& clock_;
  com::TimeShiftsStorage& timeShifts_;
  const com::AccountsDataStorage& registry_;
  const com::TracksStorage& tracks_;
  const int historyReaders_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

FactsStorage& SharedFactsStorage();

}  // namespace zelvoh::channel

namespace zelvoh::channel {

// Puts the storage in the account rules' facts slot (com/accounts/synthesis.h), which
// reads copies of the syntheses' written fields; the storage must outlive the slot.
void FillFactsSlot(FactsStorage& storage);

}  // namespace zelvoh::channel
