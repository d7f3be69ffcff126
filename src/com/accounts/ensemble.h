#pragma once
// An ensemble: one site of a group with its devices, locale, time zone and clock offset.
#include <cstdint>
#include <string>
#include <vector>

#include "com/accounts/account.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/locale.h"

namespace zelvoh::com {

class AccountsDataStorage;
struct Device;
struct Member;

struct Ensemble : Addressable {
  com::Eid Eid;
  com::Gid Gid;
  bool Virtual = false;
  Nanoseconds TimeOffset{0};
  TimePoint TimeOffsetChangeTs = ZeroTime;
  double LastTimeOffsetChangeTsRatePerHour = 0;  // written with a capital L
  int64_t TimeOffsetChangeSinceUptime = 0;       // changes since the process started; not stored
  std::string Locale;
  JsonList<com::Did> DevicesIds;
  com::Did MainDid;
  JsonMap<com::Did> DidByActor;  // actor id to device id
  JsonList<com::Mid> AdminIds;
  std::string Notes;
  std::string CustomField1;
  std::string CustomField2;
  std::string ApplianceTimezone;  // left out when empty

  // Rules (ensemble_rules.cpp); lookups go to the registry (the process's when none is given).
  bool IsNoEnsemble() const;
  // The devices of DevicesIds that exist, in Did order; missing ones are logged.
  std::vector<Device> Devices(const AccountsDataStorage* registry = nullptr) const;
  // One of its devices validates content.
  bool UsedToValidateContent(const AccountsDataStorage* registry = nullptr) const;
  // The site's label on bills, at most max bytes (max at least 3).
  std::string BillDescription(size_t max) const;
  // The site's short label for messages, its name cut to max bytes.
  std::string ContextualIdentification(const com::Locale& locale, size_t max,
                                       const AccountsDataStorage* registry = nullptr) const;
  // The record files of its devices, then its own.
  std::vector<std::string> DependentFiles(const AccountsDataStorage* registry = nullptr) const;
  Result<Device> MainDevice(const AccountsDataStorage* registry = nullptr) const;
  // Offset changes per hour since the process started.
  double TimeOffsetChangeRatePerHour(const Clock& clock = RealClock()) const;
  // The stored rate while the last change is younger than delay, else 0.
  double TimeOffsetChangeRatePerHourSince(Nanoseconds delay, const Clock& clock = RealClock()) const;
  std::vector<std::string> AvailableTimezones() const;
  std::vector<std::string> AvailableLocales() const;
  // A copy in the member's group with the given external id and copies of its devices
  // (member_clone.cpp); the error of committing the copy.
  Result<Ensemble> clone(const Member& member, const com::ExternalId& externalId, bool administered) const;
};

// A fresh site of the group: id NewUID(prefix), locale "fr_FR", time zone
// "Europe/Paris", no admin, no actor, devices absent.
Ensemble NewEnsemble(std::string_view prefix, const com::Gid& gid);

// The time-zone names of ConfPath + "/timezones.json" (a JSON array) and the locale codes
// of ConfPath + "/locales.json" (a JSON object from code to language name), read on
// each call; the error names the file.
Result<std::vector<std::string>> LoadAvailableTimezones();
Result<std::vector<std::string>> LoadAvailableLocales();
// The same, empty when the file cannot be read.
std::vector<std::string> AvailableTimezones();
std::vector<std::string> AvailableLocales();

// Ids and main device "NoUID", an empty actor map.
const Ensemble& NoEnsemble();

// Ascending by the upper-cased external id, byte by byte.
using Ensembles = std::vector<Ensemble>;
bool EnsemblesLess(const Ensemble& a, const Ensemble& b);
void SortEnsembles(Ensembles& ensembles);
// The ids joined with "," (the empty text for no ensemble).
std::string CommaSeparatedEidS(const Ensembles& ensembles);

ZELVOH_JSON_RECORD(Ensemble)

}  // namespace zelvoh::com
