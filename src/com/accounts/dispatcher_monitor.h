#pragma once
// The player channel as the account rules see it. The player channel fills this slot
// when its handler is built; until then the default answers that no device is
// connected, sends nothing and deactivates nothing.
#include "com/accounts/device.h"
#include "com/core/clock.h"
#include "com/core/ids.h"
#include "com/core/sec.h"

namespace zelvoh::com {

class DispatcherMonitor {
 public:
  virtual ~DispatcherMonitor() = default;
  // The channel registry holds a dispatcher for the device's "gid-did".
  virtual bool DeviceIsConnectedToDispatcher(const Device& device) = 0;
  // After the delay, sends the device-deactivation event to the channel of the Sec's
  // requested group and device; returns once the event is handed over.
  virtual void SendDeviceDeactivationEvent(bool cancellable, const Sec& sec, Nanoseconds delay) = 0;
  // Deactivates the virtual program instance of the ensemble, when there is one.
  virtual void DeactivateInstance(const Eid& eid) = 0;
};

DispatcherMonitor& SharedDispatcherMonitor();
// Installs the monitor (nullptr restores the default); done once while handlers are built.
void SetSharedDispatcherMonitor(DispatcherMonitor* monitor);

}  // namespace zelvoh::com
