#pragma once
// An ensemble: one site of a group with its devices, locale, time zone and clock offset.
#include <cstdint>
#include <string>
#include <vector>

#include "com/accounts/account.h"
#include "com/core/clock.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {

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
};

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
