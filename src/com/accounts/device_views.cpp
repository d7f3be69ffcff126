/*
 * Answers questions about a device by combining its fields with the registry, the facts and tracks
 * storages and the deployment settings, and reads the installation images offered in isos.json.
 * Ensemble supplies the time offset that LocalTime needs, and GridGid compares that local time
 * with the schedule to choose a group. Failed group or ensemble lookups end in a fallback value,
 * while LoadISOSelection hands its error to the caller. ControlSecConsistency is the operation
 * here that updates the registry.
 */
#include "com/accounts/device_views.h"

#include <algorithm>

#include "com/accounts/account_storage.h"
#include "com/accounts/navigation.h"
#include "com/accounts/synthesis.h"
#include "com/core/coder.h"
#include "com/core/log.h"
#include "com/core/sec.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/times.h"
#include "com/lists/tracks_storage.h"

namespace zelvoh::com {

namespace {

const AccountsDataStorage& ReaderOr(const AccountsDataStorage* registry) {
  return registry ? *registry : SharedAccountStorage();
}

}  // namespace

com::Ensemble Device::Ensemble(const AccountsDataStorage* registry) const {
  auto [ensemble, err] = ReaderOr(registry).GetEnsemble(Gid, Eid);
  // On an error LocalTime still gets a value and works with the offset of NoEnsemble.
  return err ? NoEnsemble() : ensemble;
}

bool Device::CDN() const {
  const std::string domain = DeploymentSettingOr(settings::CdnDomain, "");
  // Without the empty test an unset domain would match every host, because find of an empty string
  // succeeds at position 0.
  return !domain.empty() && StocksHost.find(domain) != std::string::npos;
}

TimePoint Device::LocalTime(const Clock& clock, const AccountsDataStorage* registry) const {
  // The offset is subtracted: at 12:00 an offset of minus two hours gives 14:00. The result is a
  // shifted wall-clock reading, not a true instant, so it should not be compared with clock.Now().
  return clock.Now() - std::chrono::duration_cast<TimePoint::duration>(Ensemble(registry).TimeOffset);
}

std::string Device::LocalTimeString(const Clock& clock, const AccountsDataStorage* registry) const {
  // Formatted in UTC because the shift is already in the value; another zone would add a second
  // one.
  return InUTC(LocalTime(clock, registry)).DateTimeString();
}

com::Synthesis Device::Synthesis() const {
  return SharedFactsStorage().SynthesisFor(Gid, Did, SynthesisDepth, SynthesisMaxHistorySize, false);
}

StatTracks Device::LikesStatTracks() const {
  const com::Synthesis synthesis = Synthesis();
  auto countOf = [](const Occurrences& counts, const std::string& id) -> int64_t {
    auto it = counts.find(id);
    return it == counts.end() ? 0 : it->second;
  };
  // One entry per track read; a synthesis counts each track it read, so every entry
  // is filled from the play counters.
  StatTracks tracks(synthesis.LastReadings.size());
  size_t next = 0;
  for (const auto& [id, plays] : synthesis.Counters) {
    // Keeps the writes inside the vector: with 3 last readings and 4 counters, the fourth counter
    // is left out.
    if (next == tracks.size()) break;
    StatTrack& entry = tracks[next++];
    // Assigns only the Track part of the entry; the counts are filled in separately below.
    static_cast<Track&>(entry) = SharedTracksStorage().TrackWith(id);
    entry.Likes = countOf(synthesis.Likes, id);
    entry.Dislikes = countOf(synthesis.Dislikes, id);
    entry.Counters = plays;
    entry.Skips = countOf(synthesis.SkipsCounter, id);
  }
  return tracks;
}

std::pair<StatTracks, StatTracks> Device::AppreciationStatTracks(int64_t limit) const {
  return LikesStatTracks().AppreciationStatTracks(limit);
}

com::Gid Device::GridGid(const Clock& clock, const AccountsDataStorage* registry) const {
  // Tested first so that a device without a schedule returns before its dates are parsed and logs
  // nothing.
  if (IsNoUID(Scheduled.Gid)) return Gid;
  const TimePoint now = LocalTime(clock, registry);
  auto [starts, startErr] = ParseDateTimeText(Scheduled.Starts);
  if (startErr) {
    Log("[Device] Scheduled.Starts is not correct", Scheduled.Starts, startErr.Text());
    return Gid;
  }
  auto [ends, endErr] = ParseDateTimeText(Scheduled.Ends);
  if (endErr) {
    Log("[Device] Scheduled.Ends is not correct", Scheduled.Ends, endErr.Text());
    return Gid;
  }
  // The start is included and the end is not: for 10:00 to 12:00, the scheduled group applies at
  // 10:00 and Gid is back at 12:00. The group's existence is checked only inside this window.
  if (now >= starts && now < ends) {
    if (GidExists(Scheduled.Gid, ReaderOr(registry))) return Scheduled.Gid;
    Log("[Device] Scheduled.Gid is not a valid group", Scheduled.Gid);
  }
  return Gid;
}

std::string Device::PageLinkFor(const com::Mid& mid) const {
  return SharedMainHost + "/e/d/edit/" + Gid + "-" + Did + "-" + mid;
}

std::string Device::PageLinkForFirstAuthorizedMid() const {
  if (Authorized.empty()) return "MID not found" + Gid + "-" + Did;
  return PageLinkFor(Authorized.front());
}

void Device::ControlSecConsistency(const Sec& sec, const std::string& userAgent, const std::string& ip,
                                   AccountsDataStorage* registry) const {
  bool changed = false;
  if (userAgent != UserAgent) {
    Log("[Device.ControlConsistency]", sec.Description(), "UserAgent has changed from", UserAgent, "to", userAgent);
    changed = true;
  }
  if (ip != IP) {
    Log("[Device.ControlConsistency]", sec.Description(), "IP has changed from", IP, "to", ip);
    changed = true;
  }
  // Ends here when both values match, so an unchanged request costs no durable write. This object
  // keeps its old values in either case; only the stored record is updated.
  if (!changed) return;
  AccountsDataStorage& target = registry ? *registry : SharedAccountStorage();
  // Only the two fields change in the stored record; a failed write is not reported.
  (void)target.UpdateDevice(
      GidDid(),
      [&](Device& stored) {
        stored.IP = ip;
        stored.UserAgent = userAgent;
      },
      DurableCoder);
}

Result<ISOSelection> LoadISOSelection() {
  ISOSelection selection;
  const std::string path = ConfPath + "/isos.json";
  if (Error err = LoadFromJsonFile(selection, path)) {
    // A fresh selection goes out with the error, so nothing half read gets through.
    return {ISOSelection(), Errorf("installation images file {} cannot be read: {}", path, err)};
  }
  return {selection, Error()};
}

std::vector<std::string> AvailableVersionsForAppliances() {
  auto [selection, err] = LoadISOSelection();
  return err ? std::vector<std::string>{} : selection.AppVersions;
}

ISOByOS AvailableISOsForISOInjection() {
  ISOByOS result;
  auto [selection, err] = LoadISOSelection();
  if (err) return result;
  struct Dated {
    // Points into selection.ISOs, which must stay alive and unresized until the grouping loop is
    // done.
    const ISODefinition* iso;
    bool readable;
    TimePoint date;
  };
  std::vector<Dated> dated;
  for (const auto& iso : selection.ISOs) {
    auto [date, dateErr] = TimeFromMiniDate(iso.Date);
    dated.push_back({&iso, !dateErr, date});
  }
  // Two unreadable dates compare as equal, which keeps the ordering consistent and, as the sort is
  // stable, leaves them in file order.
  std::stable_sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) {
    if (a.readable != b.readable) return a.readable;
    return a.readable && a.date > b.date;
  });
  for (const auto& d : dated) {
    // Appending in sorted order is what makes each list newest first. An image named "base" dated
    // 2024-05-01 appears as "base (2024-05-01)".
    result[d.iso->Os][d.iso->Arch][d.iso->Type].push_back(
        ISOByPathName{d.iso->Name + " (" + d.iso->Date + ")", d.iso->RelativePath});
  }
  return result;
}

// The keys must match those in isos.json; renaming one here stops its field from being read.
void JsonFields(JsonIo& io, ISODefinition& v) {
  io("relativePath", v.RelativePath);
  io("name", v.Name);
  io("type", v.Type);
  io("arch", v.Arch);
  io("os", v.Os);
  io("date", v.Date);
}

void JsonFields(JsonIo& io, ISOSelection& v) {
  io("appVersions", v.AppVersions);
  io("isos", v.ISOs);
}

void JsonFields(JsonIo& io, ISOByPathName& v) {
  io("name", v.Name);
  io("relativePath", v.RelativePath);
}

}  // namespace zelvoh::com
