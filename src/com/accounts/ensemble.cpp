#include "com/accounts/ensemble.h"

#include <algorithm>

namespace zelvoh::com {

const Ensemble& NoEnsemble() {
  static const Ensemble ensemble = [] {
    Ensemble e;
    e.Eid = NoEid;
    e.Gid = NoGid;
    e.MainDid = NoDid;
    e.DidByActor = JsonMap<com::Did>::Empty();
    return e;
  }();
  return ensemble;
}

bool EnsemblesLess(const Ensemble& a, const Ensemble& b) {
  return UpperString(a.ExternalId) < UpperString(b.ExternalId);
}

void SortEnsembles(Ensembles& ensembles) { std::stable_sort(ensembles.begin(), ensembles.end(), EnsemblesLess); }

std::string CommaSeparatedEidS(const Ensembles& ensembles) {
  std::string out;
  for (size_t i = 0; i < ensembles.size(); i++) {
    if (i > 0) out += ",";
    out += ensembles[i].Eid;
  }
  return out;
}

void to_json(OJson& j, const Ensemble& v) {
  j = OJson::object();
  AddressableToJson(j, v);
  j["eid"] = v.Eid;
  j["gid"] = v.Gid;
  j["virtual"] = v.Virtual;
  j["timeOffset"] = v.TimeOffset.count();
  j["timeOffsetChangeTs"] = TimeJson(v.TimeOffsetChangeTs);
  j["LastTimeOffsetChangeTsRatePerHour"] = v.LastTimeOffsetChangeTsRatePerHour;
  j["locale"] = v.Locale;
  j["devicesIds"] = v.DevicesIds;
  j["mainDid"] = v.MainDid;
  j["didByActor"] = v.DidByActor;
  j["adminIds"] = v.AdminIds;
  j["notes"] = v.Notes;
  j["customField1"] = v.CustomField1;
  j["customField2"] = v.CustomField2;
  if (!v.ApplianceTimezone.empty()) j["applianceTimezone"] = v.ApplianceTimezone;
}

void from_json(const OJson& j, Ensemble& v) {
  if (!ExpectObject(j, "Ensemble")) return;
  AddressableFromJson(j, v);
  ReadKey(j, "eid", v.Eid);
  ReadKey(j, "gid", v.Gid);
  ReadKey(j, "virtual", v.Virtual);
  int64_t offset = v.TimeOffset.count();
  ReadKey(j, "timeOffset", offset);
  v.TimeOffset = Nanoseconds(offset);
  ReadKey(j, "timeOffsetChangeTs", v.TimeOffsetChangeTs);
  ReadKey(j, "LastTimeOffsetChangeTsRatePerHour", v.LastTimeOffsetChangeTsRatePerHour);
  ReadKey(j, "locale", v.Locale);
  ReadKey(j, "devicesIds", v.DevicesIds);
  ReadKey(j, "mainDid", v.MainDid);
  ReadKey(j, "didByActor", v.DidByActor);
  ReadKey(j, "adminIds", v.AdminIds);
  ReadKey(j, "notes", v.Notes);
  ReadKey(j, "customField1", v.CustomField1);
  ReadKey(j, "customField2", v.CustomField2);
  ReadKey(j, "applianceTimezone", v.ApplianceTimezone);
}

}  // namespace zelvoh::com
