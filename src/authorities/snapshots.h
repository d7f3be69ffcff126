#pragma once
// Fleet snapshots: one line per device of every member whose group matches a target,
// with the statuses, hellos, channel, sound, proof and billing facts of that device.
// A collection is answered as CSV or JSON, or stored per supervision preset in dated
// files under "snapshots" and read back later as time series over a number of days.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "com/accounts/activities.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/member.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/json_fields.h"
#include "com/core/presets.h"
#include "com/core/utils.h"

namespace zelvoh::authorities {

// The longest target accepted; longer ones are invalid, whatever they hold.
inline constexpr size_t MaxTargetLength = 1000;
// The most days a series request reads back.
inline constexpr int64_t MaxSeriesDays = 400;

// The target's expressions, refused when the text is longer than MaxTargetLength.
Result<com::Regexps> TargetRegexes(std::string_view target);

// One device of one member at one moment.
struct Snapshot {
  com::Device Device;
  std::string DeviceStatus;
  com::Ensemble Ensemble;
  com::Member Member;
  com::MemberActivity LastMemberActivity;
  std::string MemberStatus;
  com::Nanoseconds TimeOffset{0};
  com::TimePoint LastDeviceHello = com::TimePoint{};
  com::TimePoint LastMemberHello = com::TimePoint{};
  com::TimePoint LastReading = com::TimePoint{};
  bool IsConnectedToDispatcher = false;
  bool SoundIsMuted = false;
  int64_t NumberOfRemoteUsers = 0;
};
ZELVOH_JSON_RECORD(Snapshot)

using Snapshots = com::JsonList<Snapshot>;
// Device address to the number of connected lines with that address.
using IpMap = com::JsonMap<int64_t>;

struct CollectedSnapshots {
  com::TimePoint CollectionTime = com::TimePoint{};
  std::string Targets;
  authorities::Snapshots Snapshots;
  authorities::IpMap IpMap;

  // Member keys, proof tokens and activity tokens emptied: what may leave the process.
  void RemoveSecrets();
};
ZELVOH_JSON_RECORD(CollectedSnapshots)

// Address to (collection time to count).
using IpMapTimeSeries = std::map<std::string, std::map<com::TimePoint, int64_t>>;
nlohmann::ordered_json IpMapTimeSeriesJson(const IpMapTimeSeries& series);

struct SnapshotAggregateTimeSeries {
  std::map<com::TimePoint, int64_t> BlockedDevicesNb, ActiveDevicesNb, ActiveNoSSEDevicesNb, ActiveWebDevicesNb,
      CreatedDevicesNb, NoneDevicesNb, IsConnectedToDispatcherNb, SoundIsMutedNb;
  std::map<com::TimePoint, double> AveragePercentSynchro;
  std::map<com::TimePoint, int64_t> UnAvailablePercentSynchroNb, NbOfIp;
};
nlohmann::ordered_json SnapshotAggregateTimeSeriesJson(const SnapshotAggregateTimeSeries& series);

class CollectedSnapshotsList : public std::vector<CollectedSnapshots> {
 public:
  using std::vector<CollectedSnapshots>::vector;
  // By collection time, earlier first.
  void Sort();
  authorities::IpMapTimeSeries IpMapTimeSeries();
  authorities::SnapshotAggregateTimeSeries SnapshotAggregateTimeSeries();
};

struct TargetCollectedSnapshotsList {
  std::string Target;
  CollectedSnapshotsList Collected;
};

// What a collection asks of the player channel about one device.
class SnapshotProbes {
 public:
  virtual ~SnapshotProbes() = default;
  virtual bool IsConnectedToDispatcher(const com::Device& device) = 0;
  // The time of the newest reading of its play history (TimeBirthOfUnix when none
  // reads) and whether its volume is 0.
  virtual std::pair<com::TimePoint, bool> LastReadingAndMute(const com::Device& device) = 0;
};
// The player channel's dispatcher monitor and facts storage.
SnapshotProbes& ChannelSnapshotProbes();

// Every member of every account but internal, deactivated and secondary ones, whose
// group matches the target: its lines. An invalid target is logged and collects nothing.
CollectedSnapshots SnapshotsFromTarget(const std::string& target, const com::Clock& clock,
                                       SnapshotProbes& probes = ChannelSnapshotProbes());
void AppendDetailsFor(CollectedSnapshots& collection, const com::Member& member, const com::Clock& clock,
                      SnapshotProbes& probes = ChannelSnapshotProbes());

// The proof tells of an installation: a flavour longer than 3 characters or a system
// family longer than 2, and not the void proof.
bool ProofShowsAnInstallation(const com::Proof& proof);

// The 31 columns, the header row first.
std::vector<std::vector<std::string>> ToCSV(const CollectedSnapshots& collection,
                                            const com::Clock& clock = com::RealClock());

// "snapshots/<preset folder>/YYYY/MM/DD/hh-mm-ss.json" below the repository, in the
// process's local time; an error when the preset's folder name is not a plain name.
Result<std::string> SnapshotFilePath(const com::Preset& preset, com::TimePoint when);
// Writes the collection, without its secrets, sealed with the durable key set.
Error SaveSnapshotFile(CollectedSnapshots collection, const std::string& path);
// A stored collection, sealed or plain.
Result<CollectedSnapshots> ReadSnapshotFile(const std::string& path);
// The collections stored in one day folder, in file-name order; unreadable ones skipped.
CollectedSnapshotsList CollectedSnapshotsInFolder(const std::string& folder);

// The day folders a walk of numberOfDays visits back from the most recent day folder
// below presetFolder (year, month and day folders), newest first; none when there is none.
std::vector<std::string> DayFoldersBack(const std::string& presetFolder, int64_t numberOfDays);

// The two hand-offs between the producer of a series and its request, neither with any
// capacity: a send returns only once the request took what was sent. The request waits
// on both at once and takes whichever is offered.
class SeriesHandOff {
 public:
  void SendCollections(TargetCollectedSnapshotsList list);
  void SendEnd();
  // The next list, or nothing for the end signal.
  std::optional<TargetCollectedSnapshotsList> Receive();

 private:
  void waitTaken(std::unique_lock<std::mutex>& lock, uint64_t ticket);

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<TargetCollectedSnapshotsList> collections_;
  bool end_ = false;
  uint64_t offered_ = 0;
  uint64_t taken_ = 0;
};

// The producer: for each snapshot preset in file order, its collections over the days
// handed to the request; then the end signal.
void CollectedSnapshotsForPresets(int64_t numberOfDays, SeriesHandOff& handOff);

}  // namespace zelvoh::authorities
