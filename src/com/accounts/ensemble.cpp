/*
 * Holds the parts of an ensemble that need no registry: the shared placeholder, the sort order,
 * the joined id text and the mapping between an ensemble and its JSON members.
 */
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

// The stable sort keeps ensembles whose external ids differ only in case, such as "ab1" and "AB1",
// in their previous order.
void SortEnsembles(Ensembles& ensembles) { std::stable_sort(ensembles.begin(), ensembles.end(), EnsemblesLess); }

std::string CommaSeparatedEidS(const Ensembles& ensembles) {
  std::string out;
  for (size_t i = 0; i < ensembles.size(); i++) {
    if (i > 0) out += ",";
    out += ensembles[i].Eid;
  }
  return out;
}

void JsonFields(JsonIo& io, Ensemble& v) {
  // The cast picks the overload of the Addressable base, whose members come first; without it this
  // call would recurse into itself.
  JsonFields(io, static_cast<Addressable&>(v));
  io("eid", v.Eid);
  io("gid", v.Gid);
  io("virtual", v.Virtual);
  io("timeOffset", v.TimeOffset);
  io("timeOffsetChangeTs", v.TimeOffsetChangeTs);
  io("LastTimeOffsetChangeTsRatePerHour", v.LastTimeOffsetChangeTsRatePerHour);
  io("locale", v.Locale);
  io("devicesIds", v.DevicesIds);
  io("mainDid", v.MainDid);
  io("didByActor", v.DidByActor);
  io("adminIds", v.AdminIds);
  io("notes", v.Notes);
  io("customField1", v.CustomField1);
  io("customField2", v.CustomField2);
  io.OmitEmpty("applianceTimezone", v.ApplianceTimezone);
}

}  // namespace zelvoh::com
