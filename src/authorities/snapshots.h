#pragma once
// Fleet snapshots: one line per device of every member whose group matches a target,
// with the statuses, hellos, channel, sound, proof and billing facts of that device.
// A collection is answered as CSV or JSON, or stored per supervision preset in dated
// files under "snapshots" and read back later as time series over a number of days.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/accounts/activities.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/member.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/hand_over_queue.h"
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

// Which series a reader of stored collections serves: it keeps only what that one reads.
enum class SeriesKind { Addresses, Aggregates };

// The aggregate counts of one collection's lines: billed lines whose stored proof has a
// readable date, by status, connection, mute and synchronisation percentage.
struct SeriesCounts {
  int64_t Blocked = 0, Active = 0, ActiveNoSSE = 0, ActiveWeb = 0, Created = 0, None = 0, Connected = 0, Muted = 0,
          UnavailablePercent = 0, PercentCounted = 0, NbOfIp = 0;
  double PercentTotal = 0;
};

// What a series keeps of one collection: its time, its address counts (for the address
// series only) and the counts of its lines (for the aggregate series only). A stored
// file of thousands of lines shrinks to this as soon as it is read.
struct CollectionSummary {
  com::TimePoint CollectionTime = com::TimePoint{};
  authorities::IpMap IpMap;
  SeriesCounts Counts;
};
CollectionSummary SummaryOf(CollectedSnapshots collection, SeriesKind kind);

class CollectionSummaries : public std::vector<CollectionSummary> {
 public:
  using std::vector<CollectionSummary>::vector;
  // By collection time, earlier first.
  void Sort();
  authorities::IpMapTimeSeries IpMapTimeSeries();
  authorities::SnapshotAggregateTimeSeries SnapshotAggregateTimeSeries();
};

struct TargetCollectedSnapshotsList {
  std::string Target;
  CollectionSummaries Collected;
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
// group matches the target; an invalid target is logged and gives an error.
Result<std::vector<com::Member>> SelectedMembers(std::string_view target);
// A member's devices in device order, each with its site (the placeholder when missing);
// the devices of one site share one copy of it.
struct DeviceWithEnsemble {
  com::Device Device;
  std::shared_ptr<const com::Ensemble> Ensemble;
};
std::vector<DeviceWithEnsemble> DevicesWithEnsembles(const com::Member& member);

// Brands by group, each account read once.
class BrandsByGroup {
 public:
  const std::string& For(const com::Gid& gid);

 private:
  std::map<com::Gid, std::string> brands_;
};

// The selected members' lines. An invalid target is logged and collects nothing.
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
// Each collection stored in one day folder, in file-name order, one file in memory at a
// time; unreadable ones skipped. Stops when visit answers false, and then answers false.
bool CollectedSnapshotsInFolder(const std::string& folder, const std::function<bool(CollectedSnapshots&&)>& visit);

// The day folders a walk of numberOfDays visits back from the most recent day folder
// below presetFolder (year, month and day folders), newest first; none when there is none.
std::vector<std::string> DayFoldersBack(const std::string& presetFolder, int64_t numberOfDays);

// What the producer of a series hands to its request: a preset's lists, or the end
// (failed when reading stopped on an error).
struct SeriesPart {
  std::optional<TargetCollectedSnapshotsList> List;
  bool Failed = false;
};

// The hand-off between the producer of a series and its request. One part waits in it at
// most, so the producer reads one preset ahead. Closing wakes both sides for good, so a
// producer never waits on a request that has left.
class SeriesHandOff : public com::HandOverQueue<SeriesPart> {
 public:
  SeriesHandOff() : HandOverQueue(1) {}
  // False when the request has left.
  bool SendCollections(TargetCollectedSnapshotsList list) { return Send(SeriesPart{std::move(list), false}); }
  bool SendEnd(bool failed = false) { return Send(SeriesPart{std::nullopt, failed}); }
};

// The producer: for each snapshot preset in file order, the summaries of its collections
// over the days handed to the request; then the end signal, marked failed when reading
// stopped on an error. Stops early when the request closed the hand-off.
void CollectedSnapshotsForPresets(int64_t numberOfDays, SeriesKind kind, SeriesHandOff& handOff);

// The request's side: each list turned into its target's entry as it arrives (a later
// list of the same target replaces an earlier one). An error when the producer failed.
// The hand-off is closed on the way out, whatever happened.
Result<nlohmann::ordered_json> ReceiveSeries(
    SeriesHandOff& handOff, const std::function<nlohmann::ordered_json(TargetCollectedSnapshotsList&)>& onList);
// The entry of one list in the answer of the series of that kind.
nlohmann::ordered_json SeriesJson(TargetCollectedSnapshotsList& list, SeriesKind kind);

}  // namespace zelvoh::authorities
