#pragma once
// A device's activity synthesis as the account rules read it, and the facts store that
// builds syntheses from play histories. The player channel fills the slot when its
// handler is built; until then the default store knows no history: every synthesis it
// gives is a fresh empty one (nothing played, last change at the Unix epoch).
#include <cstdint>
#include <vector>

#include "com/accounts/device.h"
#include "com/core/clock.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/lists/picking.h"
#include "com/lists/track.h"

namespace zelvoh::com {

// The activity of one device as records hold it: counters per track and its last
// readings. The player channel's synthesis is this record and the figures it derives
// from it; LastReadings (track to Unix seconds of its last reading), Counters and
// Banned are the picking's own maps.
struct Synthesis : PickingActivity {
  com::UID UID;
  com::GidDid GidDid;
  bool HasBeenLoaded = false;
  int64_t MaxHistorySize = 0;
  Nanoseconds LoadedDepth{0};
  TimePoint LastChange = TimePoint{};
  std::string LastChangeString = "-";
  int64_t CurrentVolume = -1;
  int64_t NumberOfSkips = -1;
  int64_t NumberOfRelaunch = 0;
  Track LastTrack = NewTrack();
  Occurrences SkipsCounter;
  Occurrences Likes;
  Occurrences Dislikes;
  Occurrences Commented;
};

// A fresh synthesis of the device: a new id, nothing read, last change at the epoch.
Synthesis NewSynthesis(int64_t maxHistorySize, const com::GidDid& gidDid);

struct DeviceSynthesis {
  com::Device Device;
  com::Synthesis Synthesis;
};
// Sorted, the device whose id encodes the larger number comes first.
using DevicesSynthesis = std::vector<DeviceSynthesis>;
void SortDevicesSynthesis(DevicesSynthesis& list);

class FactsStorage {
 public:
  virtual ~FactsStorage() = default;
  // The device's synthesis over the depth back from now, at most maxHistorySize readings;
  // the cached one when it was loaded that deep and no reload is forced.
  virtual Synthesis SynthesisFor(const Gid& gid, const Did& did, Nanoseconds depth, int64_t maxHistorySize,
                                 bool forced) = 0;
  // A synthesis of the device's history from start back over the depth.
  virtual Synthesis LoadHistoryFrom(const Gid& gid, const Did& did, TimePoint start, Nanoseconds depth, bool forced,
                                    int64_t historySize) = 0;
};

FactsStorage& SharedFactsStorage();
// Installs the store (nullptr restores the default); done once while handlers are built.
void SetSharedFactsStorage(FactsStorage* storage);

// Depth and history size of the syntheses shown for a device.
inline constexpr Nanoseconds SynthesisDepth = std::chrono::hours(24 * 365);
inline constexpr int64_t SynthesisMaxHistorySize = 500;

ZELVOH_JSON_RECORD(Synthesis)
ZELVOH_JSON_RECORD(DeviceSynthesis)

}  // namespace zelvoh::com
