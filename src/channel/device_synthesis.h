#pragma once
// Devices listed with their activity syntheses, most recently created devices first.
#include <algorithm>
#include <memory>
#include <vector>

#include "channel/synthesis.h"
#include "com/accounts/device.h"

namespace zelvoh::channel {

struct DeviceSynthesis {
  com::Device Device;
  std::shared_ptr<const channel::Synthesis> Synthesis;
};

struct DevicesSynthesis : std::vector<DeviceSynthesis> {
  using std::vector<DeviceSynthesis>::vector;
  // Device i's id number is greater than device j's.
  bool Less(size_t i, size_t j) const { return com::Uint64((*this)[i].Device.Did) > com::Uint64((*this)[j].Device.Did); }
  void Sort() {
    std::sort(begin(), end(), [](const DeviceSynthesis& a, const DeviceSynthesis& b) {
      return com::Uint64(a.Device.Did) > com::Uint64(b.Device.Did);
    });
  }
};

}  // namespace zelvoh::channel
