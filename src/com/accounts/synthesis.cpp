/*
 * Maps activity syntheses to JSON, creates fresh ones, sorts them by device and holds the
 * process-wide facts store. Callers reach the store through SharedFactsStorage, which hands out
 * whatever SetSharedFactsStorage installed, or else a built-in store that answers with fresh
 * syntheses.
 */
#include "com/accounts/synthesis.h"

#include <algorithm>
#include <atomic>

#include "com/core/strings.h"

namespace zelvoh::com {

void JsonFields(JsonIo& io, Synthesis& v) {
  io("UID", v.UID);
  io("GidDid", v.GidDid);
  io("HasBeenLoaded", v.HasBeenLoaded);
  io("MaxHistorySize", v.MaxHistorySize);
  io("LoadedDepth", v.LoadedDepth);
  io("LastChange", v.LastChange);
  io("LastChangeString", v.LastChangeString);
  io("CurrentVolume", v.CurrentVolume);
  io("NumberOfSkips", v.NumberOfSkips);
  io("NumberOfRelaunch", v.NumberOfRelaunch);
  io("LastTrack", v.LastTrack);
  io("LastReadings", v.LastReadings);
  io("SkipsCounter", v.SkipsCounter);
  io("Counters", v.Counters);
  io("Likes", v.Likes);
  io("Dislikes", v.Dislikes);
  io("Banned", v.Banned);
  io("Commented", v.Commented);
}

void JsonFields(JsonIo& io, DeviceSynthesis& v) {
  io("Device", v.Device);
  io("Synthesis", v.Synthesis);
}

Synthesis NewSynthesis(int64_t maxHistorySize, const com::GidDid& gidDid) {
  Synthesis s;
  // The new id is made from the part of the account id before its first dot: "a.b" gives "a".
  s.UID = NewUID(SplitString(AccTidOf(gidDid.Gid), ".").front());
  s.GidDid = gidDid;
  s.MaxHistorySize = maxHistorySize;
  return s;
}

// The arguments are swapped to turn DidLess into a descending order; entries with equal ids keep
// their relative order.
void SortDevicesSynthesis(DevicesSynthesis& list) {
  std::stable_sort(list.begin(), list.end(), [](const DeviceSynthesis& a, const DeviceSynthesis& b) {
    return DidLess(b.Device.Did, a.Device.Did);
  });
}

namespace {

// No player channel: no history is known.
class NoFacts final : public FactsStorage {
 public:
  // Depth and the forced flag go unnamed because there is nothing to load; each call makes a new
  // synthesis with its own UID.
  Synthesis SynthesisFor(const Gid& gid, const Did& did, Nanoseconds, int64_t maxHistorySize, bool) override {
    return NewSynthesis(maxHistorySize, {gid, did});
  }
  Synthesis LoadHistoryFrom(const Gid& gid, const Did& did, TimePoint, Nanoseconds, bool,
                            int64_t historySize) override {
    return NewSynthesis(historySize, {gid, did});
  }
};

// Not owned: an installed store must outlive every use of it.
std::atomic<FactsStorage*> installed{nullptr};

}  // namespace

FactsStorage& SharedFactsStorage() {
  static NoFacts none;
  // Read once into a local, so that the null test and the dereference see the same pointer even if
  // the store is replaced in between.
  FactsStorage* storage = installed.load();
  return storage ? *storage : none;
}

void SetSharedFactsStorage(FactsStorage* storage) { installed.store(storage); }

}  // namespace zelvoh::com
