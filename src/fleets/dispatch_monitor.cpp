// The dispatch monitor: how the lower subsystems reach the players without depending on
// the player handler. A device without channel (no subscriber) is skipped.
#include <thread>

#include "channel/event_builders.h"
#include "com/core/log.h"
#include "fleets/handler.h"
#include "fleets/shell_commands.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

namespace {

// The window the players show a QR code in.
constexpr const char* kQRWindowId = "qr.zelvo";

std::string gidDidOf(const Device& device) { return device.Gid + "-" + device.Did; }

// A channel queues a batch for its subscribers and returns: handing one over never
// makes the caller wait.
void dispatchAside(const std::shared_ptr<Dispatcher>& channel, const Events& batch) { channel->Dispatch(batch); }

}  // namespace

bool Handler::DeviceIsConnectedToDispatcher(const Device& device) {
  auto [channel, err] = channels(gidDidOf(device));
  return !err && channel;
}

void Handler::SendDeviceDeactivationEvent(bool cancellable, const Sec& sec, Nanoseconds delay) {
  if (delay > Nanoseconds::zero()) std::this_thread::sleep_for(delay);
  const std::string gidDid = sec.ReqGid + "-" + sec.ReqDid;
  auto [channel, err] = channels(gidDid);
  if (err || !channel) {
    LogJoined("[SendDeviceDeactivationEvent] No dispatcher for: ", gidDid, err.Text());
    return;
  }
  channel->Dispatch(Events{channel::newDeviceDeactivation("x", cancellable)});
}

void Handler::AskForPlayerState(const Device& device) {
  auto [channel, err] = channels(gidDidOf(device));
  if (err || !channel) return;
  dispatchAside(channel, Events{channel::newAskForPStateEvent("x")});
}

Error Handler::AskShellCommandExecution(const Device& device, const std::string& script,
                                        const std::vector<std::string>& args, const std::string& callerToken) {
  auto [channel, err] = channels(gidDidOf(device));
  if (err || !channel) return err ? err : Error("dispatcher identified by " + gidDidOf(device) + " does not exist");
  auto [event, sealErr] = SealedShellEvent(script, JsonList<std::string>(args), callerToken);
  if (sealErr) return sealErr;
  channel->Dispatch(Events{std::move(event)});
  return Error();
}

void Handler::CloseQRWindow(const Device& device) {
  auto [channel, err] = channels(gidDidOf(device));
  if (err || !channel) return;
  dispatchAside(channel, Events{channel::newCloseUrl("x", channel::Clu{kQRWindowId})});
}

}  // namespace zelvoh::fleets
