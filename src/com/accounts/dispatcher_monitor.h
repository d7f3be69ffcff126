#pragma once
// The player channel as the account rules see it. The player channel fills this slot
// when its handler is built; until then the default answers that no device is
// connected, sends nothing and deactivates nothing.
#include <string>
#include <vector>

#include "com/accounts/device.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/sec.h"

namespace zelvoh::com {

class DispatcherMonitor {
 public:
  virtual ~DispatcherMonitor() = default;
  // Returns at once; asks the device's players for their state when it has a channel.
  virtual void AskForPlayerState(const Device& device) = 0;
  // Sends the shell command (sealed with the shared durable key set) and the caller's
  // token (sealed with the durable key set) to the device's channel; the channel
  // registry's error when the device has none.
  virtual Error AskShellCommandExecution(const Device& device, const std::string& script,
                                         const std::vector<std::string>& args, const std::string& callerToken) = 0;
  // Returns at once; closes the players' QR window when the device has a channel.
  virtual void CloseQRWindow(const Device& device) = 0;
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
