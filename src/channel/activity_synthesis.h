#pragma once
// What a program run reads of a device's activity synthesis: the figures the picking of
// its lists uses. The device syntheses implement it; a run without one picks as for a
// device that has played nothing yet.
#include <memory>

#include "com/lists/picking.h"

namespace zelvoh::channel {

class ActivitySynthesis {
 public:
  virtual ~ActivitySynthesis() = default;
  virtual const com::PickingActivity& Picking() const = 0;
};

// The synthesis's figures; empty ones when there is no synthesis.
inline const com::PickingActivity& PickingOf(const std::shared_ptr<const ActivitySynthesis>& synthesis) {
  static const com::PickingActivity none;
  return synthesis ? synthesis->Picking() : none;
}

}  // namespace zelvoh::channel
