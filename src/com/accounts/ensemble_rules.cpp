// The rules of an ensemble: its devices, labels, dependent files, clock-offset rates
// and the time zones and locales offered for it.
#include <algorithm>
#include <map>

#include <re2/re2.h>

#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/record_files.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/utf8.h"
#include "com/core/utils.h"

namespace zelvoh::com {

namespace {

const AccountsDataStorage& EnsembleReaderOr(const AccountsDataStorage* registry) {
  return registry ? *registry : SharedAccountStorage();
}

template <typename T>
Result<T> LoadConfFile(const std::string& name) {
  T value;
  const std::string path = ConfPath + "/" + name;
  // On failure the first half is a freshly made T, so a half-filled value never gets out and
  // callers that take only .first see an empty list.
  if (Error err = LoadFromJsonFile(value, path)) return {T(), Errorf("{} cannot be read ({}): {}", name, path, err)};
  return {value, Error()};
}

}  // namespace

Ensemble NewEnsemble(std::string_view prefix, const com::Gid& gid) {
  Ensemble e;
  e.Eid = NewUID(prefix);
  e.Gid = gid;
  e.Locale = "fr_FR";
  e.ApplianceTimezone = "Europe/Paris";
  e.AdminIds = JsonList<com::Mid>::Empty();
  e.DidByActor = JsonMap<com::Did>::Empty();
  return e;
}

// An unset id counts as well as the placeholder's, so a default-constructed ensemble is no
// ensemble either.
bool Ensemble::IsNoEnsemble() const { return Eid.empty() || IsNoUID(Eid); }

std::vector<Device> Ensemble::Devices(const AccountsDataStorage* registry) const {
  com::Devices devices;
  for (const auto& did : DevicesIds) {
    auto [device, err] = EnsembleReaderOr(registry).GetDevice({Gid, did});
    if (err) {
      Log("[Ensemble.Devices()] did:", did, " eid:", Eid, "externalId:", ExternalId, "error:", err.Text());
      // One failed lookup costs only that device: the rest of the list is still returned, and the
      // caller learns of the gap only from the log.
      continue;
    }
    devices.push_back(std::move(device));
  }
  SortDevices(devices);
  return devices;
}

bool Ensemble::UsedToValidateContent(const AccountsDataStorage* registry) const {
  auto devices = Devices(registry);
  return std::any_of(devices.begin(), devices.end(), [](const Device& d) { return d.UsedToValidateContent; });
}

std::string Ensemble::BillDescription(size_t max) const {
  // Leading '#' signs go first, then leading digits: "#12 Main" becomes " Main" before it is
  // normalised, while "12#3" keeps "#3".
  std::string_view name = Name;
  while (!name.empty() && name.front() == '#') name.remove_prefix(1);
  while (!name.empty() && name.front() >= '0' && name.front() <= '9') name.remove_prefix(1);
  std::string text = NormalizeString(name);
  if (!ExternalId.empty()) {
    // The external id is customer text: matched literally, never as a pattern.
    RE2 pattern("(?i)" + RE2::QuoteMeta(ExternalId));
    // Each occurrence goes, whatever its case; should the pattern not compile, the text keeps the
    // id rather than failing.
    if (pattern.ok()) RE2::GlobalReplace(&text, pattern, "");
  }
  // Cut last, so the removed id does not use up any of the max bytes.
  return EllipsizeBytes(text, max);
}

std::string Ensemble::ContextualIdentification(const com::Locale& locale, size_t max,
                                               const AccountsDataStorage* registry) const {
  // Without a name the first administrator stands in, by external id and e-mail; with no
  // administrator, or when the lookup fails, site "S12" shows as "S12 ?". Neither form is cut to
  // max.
  if (Name.empty()) {
    if (!AdminIds.empty()) {
      auto [member, err] = EnsembleReaderOr(registry).GetMember({Gid, AdminIds.front()});
      if (!err) return member.ExternalId + " " + member.Email.String();
    }
    return ExternalId + " ?";
  }
  return ExternalId + Localize(":", locale) + EllipsizeBytes(NormalizeString(Name), max);
}

std::vector<std::string> Ensemble::DependentFiles(const AccountsDataStorage* registry) const {
  std::vector<std::string> paths;
  const AccTid accTid = AccTidOf(Gid);
  auto add = [&](std::string_view sub, const std::string& id) { AppendAccountRecordFilePath(paths, accTid, sub, id); };
  // Goes through Devices, so a listed device that cannot be loaded adds no path.
  for (const auto& device : Devices(registry)) add("devices", device.Did);
  add("ensembles", Eid);
  return paths;
}

Result<Device> Ensemble::MainDevice(const AccountsDataStorage* registry) const {
  auto [device, err] = EnsembleReaderOr(registry).GetDevice({Gid, MainDid});
  if (err) return {NoDevice(), err};
  return {device, Error()};
}

double Ensemble::TimeOffsetChangeRatePerHour(const Clock& clock) const {
  const int64_t uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - StartTS).count();
  const int64_t hourNs = 3600LL * 1000 * 1000 * 1000;
  // Whole hours and the remainder are converted apart: 5400 s gives 1 + 1.8e12 / 3.6e12 = 1.5
  // hours, so 3 changes make 2 per hour.
  const double hours = static_cast<double>(uptime / hourNs) + static_cast<double>(uptime % hourNs) / 3.6e12;
  return static_cast<double>(TimeOffsetChangeSinceUptime) / hours;
}

double Ensemble::TimeOffsetChangeRatePerHourSince(Nanoseconds delay, const Clock& clock) const {
  // Compared as "changed after now - delay": the never-changed time (the earliest
  // representable instant) must not be subtracted from now.
  const TimePoint since = clock.Now() - std::chrono::duration_cast<TimePoint::duration>(delay);
  // The comparison is strict: with a delay of one hour at 12:00, a change at 11:01 gives the
  // stored rate and one at 11:00 gives 0.
  return TimeOffsetChangeTs > since ? LastTimeOffsetChangeTsRatePerHour : 0;
}

std::vector<std::string> Ensemble::AvailableTimezones() const { return com::AvailableTimezones(); }

std::vector<std::string> Ensemble::AvailableLocales() const { return com::AvailableLocales(); }

Result<std::vector<std::string>> LoadAvailableTimezones() {
  return LoadConfFile<std::vector<std::string>>("timezones.json");
}

Result<std::vector<std::string>> LoadAvailableLocales() {
  auto [names, err] = LoadConfFile<std::map<std::string, std::string>>("locales.json");
  std::vector<std::string> codes;
  // The map iterates in key order, so the codes come out sorted by bytes whatever their order in
  // the file; after an error the map is empty and so is the list.
  for (const auto& [code, name] : names) codes.push_back(code);
  return {codes, err};
}

std::vector<std::string> AvailableTimezones() { return LoadAvailableTimezones().first; }

std::vector<std::string> AvailableLocales() { return LoadAvailableLocales().first; }

}  // namespace zelvoh::com
