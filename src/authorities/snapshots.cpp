/*
 * Gathers the state of a fleet's devices into collections, lays them out as CSV rows, stores them
 * in dated files and turns stored files back into time series. A target becomes regular
 * expressions, which select members, whose devices each yield one line filled from shared storages
 * and from probes. Reading back uses two sides joined by a hand-off: a producer walks day folders
 * and reduces each file to a summary, and a receiver turns each preset's summaries into JSON. The
 * producer must finish with an end part unless the hand-off is closed, since the receiver goes on
 * waiting for one.
 */
#include "authorities/snapshots.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include <fmt/format.h>

#include "authorities/spreadsheet_cells.h"
#include "base/log.h"
#include "channel/facts.h"
#include "channel/proof_figures.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/dispatcher_monitor.h"
#include "com/accounts/navigation.h"
#include "com/accounts/proof.h"
#include "com/accounts/synthesis.h"
#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/times.h"

namespace zelvoh::authorities {

using com::OJson;
using com::TimePoint;

Result<com::Regexps> TargetRegexes(std::string_view target) {
  // The length is checked before anything is compiled, so an oversized text costs no regular
  // expression work. The limit counts bytes, not characters: 1000 bytes pass and 1001 are refused.
  if (target.size() > MaxTargetLength) {
    return {com::Regexps(), Error(fmt::format("Invalid regular expression: target longer than {} bytes",
                                              MaxTargetLength))};
  }
  return com::CommaSeparatedTargetToRegexes(target);
}

// ---- records

namespace {

// An address map written in one pass: ordered objects look keys up linearly, and a
// large fleet has thousands of addresses.
struct IpMapCodec {
  OJson Write(const IpMap& map) const {
    // A null map is written as JSON null and an empty one as an empty object, so a collection
    // refused for its target stays distinct from one with no connected device.
    if (map.IsNull()) return nullptr;
    OJson j = OJson::object();
    for (const auto& [address, count] : map) com::AppendNewKey(j, address, count);
    return j;
  }
  void Read(const OJson& j, IpMap& map, std::string_view) const { j.get_to(map); }
};

// Map order becomes key order in the object, so the times come out earliest first. Map keys are
// unique, which lets entries be appended without a lookup.
template <typename V>
OJson timeKeyedJson(const std::map<TimePoint, V>& series) {
  OJson j = OJson::object();
  for (const auto& [t, value] : series) com::AppendNewKey(j, com::RFC3339Nano(t), value);
  return j;
}

}  // namespace

// These names are also the format of the stored files, which are decoded through the same list.
// Renaming a key would leave the values already on disk under the old name unread.
void JsonFields(com::JsonIo& io, Snapshot& v) {
  io("device", v.Device);
  io("deviceStatus", v.DeviceStatus);
  io("ensemble", v.Ensemble);
  io("member", v.Member);
  io("lastMemberActivity", v.LastMemberActivity);
  io("memberStatus", v.MemberStatus);
  io("timeOffset", v.TimeOffset);
  io("lastDeviceHello", v.LastDeviceHello);
  io("lastMemberHello", v.LastMemberHello);
  io("lastReading", v.LastReading);
  io("isConnectedToDispatcher", v.IsConnectedToDispatcher);
  io("soundIsMuted", v.SoundIsMuted);
  io("numberOfRemoteUsers", v.NumberOfRemoteUsers);
}

void JsonFields(com::JsonIo& io, CollectedSnapshots& v) {
  io("collectionTime", v.CollectionTime);
  io("targets", v.Targets);
  io("snapshots", v.Snapshots);
  io("ipMap", v.IpMap, IpMapCodec{});
}

// Works in place, so the values are gone for the caller too. Code that still needs them must work
// on a copy, as SaveSnapshotFile does through its by-value parameter.
void CollectedSnapshots::RemoveSecrets() {
  for (auto& line : Snapshots) {
    line.Member.Key.clear();
    line.Device = line.Device.WithoutSecrets();
    line.LastMemberActivity.Sec.Token.clear();
  }
}

OJson IpMapTimeSeriesJson(const IpMapTimeSeries& series) {
  OJson j = OJson::object();
  for (const auto& [address, counts] : series) com::AppendNewKey(j, address, timeKeyedJson(counts));
  return j;
}

OJson SnapshotAggregateTimeSeriesJson(const SnapshotAggregateTimeSeries& s) {
  OJson j = OJson::object();
  com::AppendNewKey(j, "blockedDevicesNb", timeKeyedJson(s.BlockedDevicesNb));
  com::AppendNewKey(j, "activeDevicesNb", timeKeyedJson(s.ActiveDevicesNb));
  com::AppendNewKey(j, "activeNoSSEDevicesNb", timeKeyedJson(s.ActiveNoSSEDevicesNb));
  com::AppendNewKey(j, "activeWebDevicesNb", timeKeyedJson(s.ActiveWebDevicesNb));
  com::AppendNewKey(j, "createdDevicesNb", timeKeyedJson(s.CreatedDevicesNb));
  com::AppendNewKey(j, "noneDevicesNb", timeKeyedJson(s.NoneDevicesNb));
  com::AppendNewKey(j, "isConnectedToDispatcherNb", timeKeyedJson(s.IsConnectedToDispatcherNb));
  com::AppendNewKey(j, "soundIsMutedNb", timeKeyedJson(s.SoundIsMutedNb));
  com::AppendNewKey(j, "averagePercentSynchro", timeKeyedJson(s.AveragePercentSynchro));
  com::AppendNewKey(j, "unAvailablePercentSynchroNb", timeKeyedJson(s.UnAvailablePercentSynchroNb));
  com::AppendNewKey(j, "nbOfIp", timeKeyedJson(s.NbOfIp));
  return j;
}

// ---- series

namespace {

// The proof a stored line carries: its device's current proof when that is a real one.
// The proof files on disk tell of today, not of the time the line was collected.
const com::Proof& storedLastProof(const com::Device& device) {
  return device.HasRealCurrentProof() ? device.CurrentProof : com::VoidProof();
}

// Adds one line to the counts, or nothing at all when it has no positive billing value or its
// proof date does not parse. A counted line adds one to exactly one of the six status counts, and
// one to either UnavailablePercent or PercentCounted, so both groups sum to the number of counted
// lines.
void countLine(SeriesCounts& c, const Snapshot& line) {
  if (line.Device.BillingValuePerPeriod <= 0) return;
  const com::Proof& proof = storedLastProof(line.Device);
  if (com::ParseDateTimeText(proof.Date).second) return;
  const std::string& status = line.DeviceStatus;
  if (status == "status.blocked") {
    c.Blocked++;
  } else if (status == "status.active") {
    c.Active++;
  } else if (status == "status.activeNoSSE") {
    c.ActiveNoSSE++;
  } else if (status == "status.activeWeb") {
    c.ActiveWeb++;
  } else if (status == "status.created") {
    // Any status text not matched above, an empty one included, falls here, so a new status is
    // counted as None until it gets its own branch.
    c.Created++;
  } else {
    c.None++;
  }
  if (line.IsConnectedToDispatcher) c.Connected++;
  if (line.SoundIsMuted) c.Muted++;
  // The value -1 means no percentage is available. It is kept out of the total, or it would pull
  // the average down: 80, -1 and 100 give a total of 180 over 2 counted lines, with 1 unavailable.
  const int64_t percentage = channel::PercentSync(proof);
  if (percentage == -1) {
    c.UnavailablePercent++;
  } else {
    c.PercentTotal += static_cast<double>(percentage);
    c.PercentCounted++;
  }
}

}  // namespace

// Takes the collection by value so that the address map can be moved out and the lines freed on
// return. The part the other kind would need stays at its default, so a summary must be read with
// the kind it was made for.
CollectionSummary SummaryOf(CollectedSnapshots collection, SeriesKind kind) {
  CollectionSummary summary;
  summary.CollectionTime = collection.CollectionTime;
  if (kind == SeriesKind::Addresses) {
    summary.IpMap = std::move(collection.IpMap);
    return summary;
  }
  // Counts distinct addresses, not devices: two connected lines sharing one address add 1 here. It
  // comes from the stored address map, so the billing and proof conditions of countLine do not
  // apply to it.
  summary.Counts.NbOfIp = static_cast<int64_t>(collection.IpMap.size());
  for (const auto& line : collection.Snapshots) countLine(summary.Counts, line);
  return summary;
}

void CollectionSummaries::Sort() {
  // The sort is stable, so collections with equal times keep the order in which they were added.
  // Both series below assign by time, so the last one added wins for that time.
  std::stable_sort(begin(), end(), [](const CollectionSummary& a, const CollectionSummary& b) {
    return a.CollectionTime < b.CollectionTime;
  });
}

IpMapTimeSeries CollectionSummaries::IpMapTimeSeries() {
  Sort();
  // The namespace qualifier is required: inside this method the plain name finds the method, not
  // the type.
  authorities::IpMapTimeSeries series;
  for (const auto& collection : *this) {
    // An address missing from a collection gets no entry for that time, rather than a zero.
    for (const auto& [address, count] : collection.IpMap) series[address][collection.CollectionTime] = count;
  }
  return series;
}

// Unlike the address series, every map here gets an entry for each collection time, zero counts
// included, so the maps share the same set of times.
SnapshotAggregateTimeSeries CollectionSummaries::SnapshotAggregateTimeSeries() {
  Sort();
  authorities::SnapshotAggregateTimeSeries s;
  for (const auto& collection : *this) {
    const TimePoint t = collection.CollectionTime;
    const SeriesCounts& c = collection.Counts;
    s.BlockedDevicesNb[t] = c.Blocked;
    s.ActiveDevicesNb[t] = c.Active;
    s.ActiveNoSSEDevicesNb[t] = c.ActiveNoSSE;
    s.ActiveWebDevicesNb[t] = c.ActiveWeb;
    s.CreatedDevicesNb[t] = c.Created;
    s.NoneDevicesNb[t] = c.None;
    s.IsConnectedToDispatcherNb[t] = c.Connected;
    s.SoundIsMutedNb[t] = c.Muted;
    s.UnAvailablePercentSynchroNb[t] = c.UnavailablePercent;
    s.NbOfIp[t] = c.NbOfIp;
    // With no counted percentage the average is -1, which avoids a division by zero and stays
    // distinct from a true average of 0. A total of 180 over 2 lines gives 90.
    s.AveragePercentSynchro[t] =
        c.PercentCounted == 0 ? -1.0 : c.PercentTotal / static_cast<double>(c.PercentCounted);
  }
  return s;
}

// ---- collection

namespace {

class ChannelProbes final : public SnapshotProbes {
 public:
  bool IsConnectedToDispatcher(const com::Device& device) override {
    return com::SharedDispatcherMonitor().DeviceIsConnectedToDispatcher(device);
  }
  std::pair<TimePoint, bool> LastReadingAndMute(const com::Device& device) override {
    auto synthesis = channel::SharedFactsStorage().SynthesisFor(device.GidDid(), com::SynthesisDepth,
                                                                com::SynthesisMaxHistorySize, false);
    // This value stands for no reading: it remains when the history is empty or when its front
    // entry does not parse as a date-time.
    TimePoint last = com::TimeBirthOfUnix;
    if (auto front = synthesis->HistoryFront()) {
      auto [t, err] = com::ParseDateTimeText(front->Value);
      if (!err) last = t;
    }
    return {last, synthesis->SoundIsMuted()};
  }
};

}  // namespace

SnapshotProbes& ChannelSnapshotProbes() {
  // Built on the first call and kept until the program ends, so the reference can serve as a
  // default argument. The object has no fields, so callers share no state through it.
  static ChannelProbes probes;
  return probes;
}

Result<std::vector<com::Member>> SelectedMembers(std::string_view target) {
  auto [patterns, err] = TargetRegexes(target);
  if (err) {
    base::Log("Target error, targets is invalid", err.Text());
    return {std::vector<com::Member>(), err};
  }
  std::vector<com::Member> selected;
  for (auto& member : com::SharedAccountStorage().GetAllMembers()) {
    // The flags are tested before the pattern, so excluded members cost no matching.
    if (member.IsInternal || member.Deactivated || member.Secondary) continue;
    if (!patterns.MatchString(member.Gid)) continue;
    selected.push_back(std::move(member));
  }
  return {std::move(selected), Error()};
}

// The sites map lives for one call, so copies are shared between the devices of one member, not
// between members.
std::vector<DeviceWithEnsemble> DevicesWithEnsembles(const com::Member& member) {
  auto& registry = com::SharedAccountStorage();
  com::Devices devices = registry.SearchDevices(com::GidMid{member.Gid, member.Mid});
  com::SortDevices(devices);
  // A site lists every one of its devices: one copy of it serves all of them, or the
  // cost would grow with the square of the site's size.
  std::map<std::pair<com::Gid, com::Eid>, std::shared_ptr<const com::Ensemble>> sites;
  std::vector<DeviceWithEnsemble> pairs;
  pairs.reserve(devices.size());
  for (auto& device : devices) {
    // The reference into the map stays valid while the loop runs, and the key is copied from the
    // device before the device is moved away below.
    auto& site = sites[{device.Gid, device.Eid}];
    if (!site) {
      auto [ensemble, missing] = registry.GetEnsemble(device.Gid, device.Eid);
      // The placeholder is stored like a real site, so a missing one is looked up once, not again
      // for each of its devices.
      site = std::make_shared<const com::Ensemble>(missing ? com::NoEnsemble() : std::move(ensemble));
    }
    pairs.push_back({std::move(device), site});
  }
  return pairs;
}

// The returned reference stays valid as the map grows, because a std::map does not move its
// entries. A brand is kept for the life of this object, so a later change to the account is not
// seen; an empty brand is kept too.
const std::string& BrandsByGroup::For(const com::Gid& gid) {
  auto brand = brands_.find(gid);
  if (brand == brands_.end()) brand = brands_.emplace(gid, com::AccountOf(com::GroupOf(gid)).Brand).first;
  return brand->second;
}

// Adds one line per device and leaves existing lines alone. The address map is not touched here:
// SnapshotsFromTarget builds it once the lines are complete.
void AppendDetailsFor(CollectedSnapshots& collection, const com::Member& member, const com::Clock& clock,
                      SnapshotProbes& probes) {
  // These three values depend on the member alone, so they are read once before the loop and
  // copied into each line.
  const com::MemberActivity lastActivity = com::SharedMembersActivitiesStorage().GetLastActivityFor(member.Mid);
  const std::string memberStatus = member.Status(clock);
  const TimePoint memberHello = com::SharedHellosStorage().LastMemberHello(member.Mid);
  for (auto& [device, ensemble] : DevicesWithEnsembles(member)) {
    Snapshot line;
    line.Ensemble = *ensemble;
    auto [lastReading, muted] = probes.LastReadingAndMute(device);
    line.LastReading = lastReading;
    line.SoundIsMuted = muted;
    // Counts the entries that differ from the member, so the member is not a remote user of their
    // own device. For member M, the list M, A, B gives 2, and an entry listed twice counts twice.
    line.NumberOfRemoteUsers = static_cast<int64_t>(
        std::count_if(device.RemoteControllers.begin(), device.RemoteControllers.end(),
                      [&](const com::Mid& mid) { return mid != member.Mid; }));
    line.DeviceStatus = device.Status(clock);
    line.LastMemberActivity = lastActivity;
    line.MemberStatus = memberStatus;
    // Reads the line's own copy of the site, so it must come after that copy is filled above.
    line.TimeOffset = line.Ensemble.TimeOffset;
    line.LastDeviceHello = com::SharedHellosStorage().LastDeviceHello(device.Did);
    line.LastMemberHello = memberHello;
    line.IsConnectedToDispatcher = probes.IsConnectedToDispatcher(device);
    line.Member = member;
    // The device is moved last, because the probes, the status and the hello lookup above still
    // read it.
    line.Device = std::move(device);
    collection.Snapshots.push_back(std::move(line));
  }
}

CollectedSnapshots SnapshotsFromTarget(const std::string& target, const com::Clock& clock, SnapshotProbes& probes) {
  CollectedSnapshots collection;
  // Taken once before the slower work, so the lines share one time, and a refused target still
  // returns a dated collection.
  collection.CollectionTime = clock.Now();
  auto [members, err] = SelectedMembers(target);
  if (err) return collection;
  // Marks the list as present even if no line follows, so a valid target that matches nobody
  // differs from an invalid one, which has already returned.
  collection.Snapshots.SetPresent();
  for (const auto& member : members) AppendDetailsFor(collection, member, clock, probes);
  // Starts from an empty map rather than a null one, so no connected device gives an empty object
  // in JSON. Three connected lines, two of them on the same address, then give two entries with
  // counts 2 and 1.
  collection.IpMap = IpMap::Empty();
  for (const auto& line : collection.Snapshots) {
    if (line.IsConnectedToDispatcher) collection.IpMap[line.Device.IP]++;
  }
  return collection;
}

// ---- CSV

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

std::string dateTimeText(TimePoint t) { return com::InUTC(t).DateTimeString(); }

// The latest patch whose key is a date-time after the no-time value, as "key : patch".
std::string lastPatchOf(const com::Device& device) {
  // Points at the entry inside the device's own patches, so no text is copied until the winner is
  // known. With equal times the entry met first is kept.
  const std::pair<const std::string, std::string>* latest = nullptr;
  TimePoint latestTime = com::TimeBirthOfUnix;
  for (const auto& entry : device.Patches) {
    auto [t, err] = com::ParseDateTimeText(entry.first);
    if (err || t <= latestTime) continue;
    latestTime = t;
    latest = &entry;
  }
  return latest == nullptr ? std::string() : latest->first + " : " + latest->second;
}

}  // namespace

bool ProofShowsAnInstallation(const com::Proof& proof) {
  // The lengths are strict limits: a flavour of 3 characters fails on its own but passes with the
  // system "linux". A void proof fails whatever its lengths.
  return (proof.Flavour.size() > 3 || proof.System.GoOS.size() > 2) && proof.IsNotVoid();
}

std::vector<std::vector<std::string>> ToCSV(const CollectedSnapshots& collection, const com::Clock& clock) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(collection.Snapshots.size() + 1);
  // The order of these titles must match the order of the cells built below. Nothing ties the two
  // lists together, so a new column has to be added at the same position in both.
  rows.push_back({"Mid", "Did", "Email", "GridGid", "DeviceGid", "Code", "Brand", "Country", "Ensemble.Name",
                  "Billing", "LastReading", "EidS", "OS", "Flavour", "HelperVersion", "Existing", "IsWebPlayer",
                  "LastPatch", "Synchro", "DeviceStatus", "MemberStatus", "LastDeviceHello", "TimeOffset",
                  "Connected", "Associated", "Muted", "NnOfRem", "KB/s", "UsesCDN", "DeviceURL", "MemberURL"});
  auto& registry = com::SharedAccountStorage();
  // Brands and administered sites repeat across lines: look each up once.
  BrandsByGroup brands;
  std::map<std::string, std::string> administered;
  for (const auto& line : collection.Snapshots) {
    const com::Device& d = line.Device;
    const com::Member& m = line.Member;
    const com::Ensemble& e = line.Ensemble;
    // This is the device's last proof as asked for now, while the series rest on the proof carried
    // by the stored line, so the two outputs can differ for the same device.
    const com::Proof proof = d.LastProof();
    const std::string memberKey = m.Gid + "-" + m.Mid;
    // A member with several devices appears on several lines, so the search for administered sites
    // runs once per member and its text is reused. An empty result is kept as well.
    auto eids = administered.find(memberKey);
    if (eids == administered.end()) {
      eids = administered.emplace(memberKey, com::CommaSeparatedEidS(registry.SearchEnsemblesAdministratedBy(m))).first;
    }
    // The amount and its currency share one cell, and dates are in UTC. The time offset goes from
    // nanoseconds to hours with one decimal: 5.4e12 divided by 3.6e12 gives "1.5".
    rows.push_back({
        SheetText(m.Mid),
        SheetText(d.Did),
        SheetText(m.Email.String()),
        SheetText(d.GridGid(clock)),
        SheetText(d.Gid),
        SheetTextFormula(e.ExternalId),
        SheetText(brands.For(d.Gid)),
        SheetText(e.Country),
        SheetText(e.Name),
        fmt::format("{:.1f} {}", d.PendingMonthBill(clock), SheetText(d.Currency.String())),
        dateTimeText(line.LastReading),
        SheetText(eids->second),
        SheetText(proof.System.GoOS),
        SheetText(proof.Flavour),
        SheetText(proof.HelperVersion),
        boolText(ProofShowsAnInstallation(proof)),
        boolText(d.IsAWebPlayer()),
        SheetText(lastPatchOf(d)),
        channel::PercentSyncString(proof, "fr_FR"),
        line.DeviceStatus,
        line.MemberStatus,
        dateTimeText(line.LastDeviceHello),
        fmt::format("{:.1f}", static_cast<double>(line.TimeOffset.count()) / 3.6e12),
        boolText(line.IsConnectedToDispatcher),
        boolText(m.HasBeenAssociated),
        boolText(line.SoundIsMuted),
        std::to_string(line.NumberOfRemoteUsers),
        std::to_string(channel::RawSpeedInKBS(proof)),
        boolText(channel::CDN(proof)),
        SheetText(com::SharedMainHost + "/e/d/edit/" + m.Gid + "-" + d.Did + "-" + m.Mid),
        SheetText(com::SharedMainHost + "/e/u/edit/" + m.Gid + "-" + m.Mid),
    });
  }
  return rows;
}

// ---- stored snapshots

Result<std::string> SnapshotFilePath(const com::Preset& preset, TimePoint when) {
  const std::string folder = preset.SecureBaseFileName();
  // The name is joined into a path, so it is checked first and nothing is built from a refused
  // one.
  if (auto err = com::CheckPathPart(folder)) return {std::string(), err};
  const com::CivilTime c = com::InLocal(when).Civil();
  // Zero padding makes name order equal time order within a preset, which the reading by sorted
  // names relies on. Local time 2024-03-07 09:05:02 gives 2024/03/07/09-05-02.json.
  return {fmt::format("{}/snapshots/{}/{:04d}/{:02d}/{:02d}/{:02d}-{:02d}-{:02d}.json", com::RepositoryPath, folder,
                      c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second),
          Error()};
}

Error SaveSnapshotFile(CollectedSnapshots collection, const std::string& path) {
  collection.RemoveSecrets();
  return com::SaveToCipheredJsonFileAndCreateFileTree(collection, path, com::DurableCoder);
}

Result<CollectedSnapshots> ReadSnapshotFile(const std::string& path) {
  CollectedSnapshots collection;
  auto [bytes, err] = com::FS().ReadFile(path);
  if (err) return {std::move(collection), err};
  // Files written before they were sealed are plain JSON: what does not open is read as such.
  if (auto [plain, openErr] = com::DurableCoder.Decrypt(bytes); !openErr) bytes = std::move(plain);
  // A decoding error returns a fresh collection, so a half-filled one does not reach the caller.
  if (auto decodeErr = com::DecodeJson(bytes, collection)) return {CollectedSnapshots(), decodeErr};
  return {std::move(collection), Error()};
}

bool CollectedSnapshotsInFolder(const std::string& folder, const std::function<bool(CollectedSnapshots&&)>& visit) {
  auto [names, err] = com::SortedNamesIn(folder);
  // A folder that cannot be listed counts as one with nothing to visit and answers true.
  // DayFoldersBack names days without checking that they exist, so a gap must not stop the walk.
  if (err) return true;
  for (const auto& name : names) {
    auto [collection, readErr] = ReadSnapshotFile(folder + "/" + name);
    // An unreadable file never reaches visit, because the test on the read error comes first.
    if (!readErr && !visit(std::move(collection))) return false;
  }
  return true;
}

// Finds the newest year, then the newest month in it, then the newest day, and counts back from
// there rather than from today. The result counts calendar days, not days that hold files, and the
// folders named after the first may be absent.
std::vector<std::string> DayFoldersBack(const std::string& presetFolder, int64_t numberOfDays) {
  std::vector<std::string> days;
  if (numberOfDays <= 0 || !com::DirExists(presetFolder)) return days;
  auto [yearNumber, year] = com::MostRecentFolderOfFileIn(presetFolder, 4);
  if (yearNumber <= 0) return days;
  auto [monthNumber, month] = com::MostRecentFolderOfFileIn(presetFolder + "/" + year, 2);
  if (monthNumber <= 0) return days;
  auto [dayNumber, day] = com::MostRecentFolderOfFileIn(presetFolder + "/" + year + "/" + month, 2);
  if (dayNumber <= 0) return days;
  int64_t d = dayNumber;
  for (;;) {
    // With 2024/03/02 as the newest day and 4 days wanted, this gives 03/02 and 03/01. If the
    // month before is then 2024/02 with 29 days, the next pass gives 02/29 and 02/28 and returns.
    for (; d >= 1; --d) {
      days.push_back(fmt::format("{}/{}/{}/{:02d}", presetFolder, year, month, d));
      if (static_cast<int64_t>(days.size()) >= numberOfDays) return days;
    }
    const com::PreviousMonth previous = com::PreviousMonthIn(presetFolder + "/" + year + "/" + month + "/01");
    auto [lastDay, err] = com::ParseInt64(previous.Days);
    // Without a usable month before, the days found so far are still returned, so the caller gets
    // a shorter walk rather than none.
    if (err || previous.Year.empty()) {
      base::Log("[CollectedSnapshotsForPresets] Error on converting the highest day", com::QuoteText(previous.Days),
          "of the month before", year + "/" + month + ":", err ? err.Text() : std::string("no previous month"));
      return days;
    }
    year = previous.Year;
    month = previous.Month;
    d = lastDay;
  }
}

void CollectedSnapshotsForPresets(int64_t numberOfDays, SeriesKind kind, SeriesHandOff& handOff) {
  bool failed = false;
  try {
    for (const auto& preset : com::LoadPresets()) {
      if (!preset.UseForSnapShots) continue;
      TargetCollectedSnapshotsList entry{preset.Target, {}};
      const std::string folder = preset.SecureBaseFileName();
      // A preset whose folder name is refused reads no file, yet its empty list is still sent
      // below, so its target appears in the answer.
      if (!com::CheckPathPart(folder)) {
        // A request that has left stops the reading at the next file, not after the preset.
        for (const auto& day : DayFoldersBack(com::RepositoryPath + "/snapshots/" + folder, numberOfDays)) {
          // Each file is reduced to its summary inside the visit, so the full lines of one file
          // are released before the next is read.
          const bool wanted = CollectedSnapshotsInFolder(day, [&](CollectedSnapshots&& collection) {
            entry.Collected.push_back(SummaryOf(std::move(collection), kind));
            return !handOff.Closed();
          });
          // No end part is sent on this path, as the hand-off is already closed and nobody is
          // waiting for one.
          if (!wanted) return;
        }
      }
      if (!handOff.SendCollections(std::move(entry))) return;
    }
  } catch (const std::exception& e) {
    base::Log("[CollectedSnapshotsForPresets] stopped:", e.what());
    // The failure is only noted here, so the single send below reports both outcomes and the
    // receiver is released either way.
    failed = true;
  }
  handOff.SendEnd(failed);
}

Result<OJson> ReceiveSeries(SeriesHandOff& handOff, const std::function<OJson(TargetCollectedSnapshotsList&)>& onList) {
  // Declared before any work so that its destructor closes the hand-off on each way out, an
  // exception from onList included. Without it a producer could stay blocked on a full queue.
  struct CloseOnExit {
    SeriesHandOff& handOff;
    ~CloseOnExit() { handOff.Close(); }
  } closeOnExit{handOff};
  // The sorted map gives the answer its order by target and guarantees unique keys for the
  // appending below.
  std::map<std::string, OJson> byTarget;
  bool failed = false;
  while (auto part = handOff.Receive()) {
    if (!part->List) {
      failed = part->Failed;
      break;
    }
    byTarget[part->List->Target] = onList(*part->List);
  }
  // A failure discards the entries already built, so a partial answer is not taken for a complete
  // one.
  if (failed) return {OJson(), Error("Snapshot series not read: the reader stopped on an error")};
  OJson answer = OJson::object();
  for (auto& [target, entry] : byTarget) com::AppendNewKey(answer, target, std::move(entry));
  return {std::move(answer), Error()};
}

// The list is not const because building either series first sorts its summaries in place.
OJson SeriesJson(TargetCollectedSnapshotsList& list, SeriesKind kind) {
  if (kind == SeriesKind::Addresses) return IpMapTimeSeriesJson(list.Collected.IpMapTimeSeries());
  return SnapshotAggregateTimeSeriesJson(list.Collected.SnapshotAggregateTimeSeries());
}

}  // namespace zelvoh::authorities
