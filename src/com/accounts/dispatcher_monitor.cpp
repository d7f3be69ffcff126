/*
 * Holds the process-wide monitor through which device code reaches the player channels. The setter
 * swaps an atomic pointer, and the getter falls back to a default without channels while that
 * pointer is null.
 */
#include "com/accounts/dispatcher_monitor.h"

#include <atomic>

#include "com/core/log.h"

namespace zelvoh::com {

namespace {

class NotConnected final : public DispatcherMonitor {
 public:
  void AskForPlayerState(const Device&) override {}
  Error AskShellCommandExecution(const Device& device, const std::string&, const std::vector<std::string>&,
                                 const std::string&) override {
    return Error("dispatcher identified by " + device.Gid + "-" + device.Did + " does not exist");
  }
  void CloseQRWindow(const Device&) override {}
  // Device::Status then rests on the billing flag and the last hello alone.
  bool DeviceIsConnectedToDispatcher(const Device&) override { return false; }
  void SendDeviceDeactivationEvent(bool, const Sec& sec, Nanoseconds) override {
    LogJoined("[SendDeviceDeactivationEvent] No dispatcher for: ", sec.ReqGid, "-", sec.ReqDid, " not connected");
  }
  void DeactivateInstance(const Eid&) override {}
};

NotConnected& defaultMonitor() {
  static NotConnected monitor;
  return monitor;
}

std::atomic<DispatcherMonitor*> installed{nullptr};

}  // namespace

DispatcherMonitor& SharedDispatcherMonitor() {
  // Loaded once, so the test and the dereference see the same pointer.
  DispatcherMonitor* monitor = installed.load();
  return monitor ? *monitor : defaultMonitor();
}

// The pointer is not owned: the monitor must outlive every use of a reference already handed out.
void SetSharedDispatcherMonitor(DispatcherMonitor* monitor) { installed.store(monitor); }

}  // namespace zelvoh::com
