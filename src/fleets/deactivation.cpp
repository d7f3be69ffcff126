/*
 * Refuses service to deactivated members and devices, and carries a device through activation, a
 * deactivation request and the player's answer to it. Two states decide: the Deactivated flag of
 * the token's member and the ActiveBilling flag of the device record. A route calls the gate
 * before its body and must stop when it returns true, because the response is then already
 * written. A deactivation request sends the event and records it on the device; the later
 * acknowledgement either discards it or completes it.
 */
#include "fleets/deactivation.h"

#include "channel/delivery.h"
#include "channel/dispatchers.h"
#include "channel/event_builders.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/accounts/device_states.h"
#include "com/accounts/dispatcher_monitor.h"
#include "com/accounts/member.h"
#include "com/core/ids.h"
#include "com/core/log.h"
#include "com/web/responders.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

namespace {

// The registry holds the requested device and its billing is off.
bool requestedDeviceIsOff(const Sec& sec) {
  auto [device, err] = sec.Device();
  return !err && !device.ActiveBilling;
}

}  // namespace

// The tests run from plain to costly: a deactivated member settles it without a device lookup, and
// the rights are looked at only when neither member nor device is off.
bool sendImmediateNonCancellableDedIfNecessary(const Sec& sec) {
  const Member payloadMember = sec.PayloadMember();
  bool needed = payloadMember.Deactivated || requestedDeviceIsOff(sec);
  // Internal members and multi-account administrators may act on any group. For others, a token of
  // group A used on a request for group B needs the CanUseVirtualInstances right, or the event is
  // sent.
  if (!needed && !payloadMember.IsInternal && !payloadMember.HasPermission(rights::MultiAccountAdmin) &&
      sec.Payload.Gid != sec.ReqGid) {
    needed = !sec.Member().HasPermission(rights::CanUseVirtualInstances);
  }
  if (needed) SharedDispatcherMonitor().SendDeviceDeactivationEvent(false, sec, Nanoseconds(0));
  return needed;
}

bool blockAndHandleRequestOnDeactivation(http::ResponseWriter& w, http::Request& r, const http::Params&,
                                         const Sec& sec) {
  const Member member = sec.PayloadMember();
  if (!member.Deactivated) {
    // An active member is held back only by the device, and this path sends no event to the
    // player.
    if (!requestedDeviceIsOff(sec)) return false;
    RespondMessage(w, r, "This device is deactivated", 403);
    return true;
  }
  if (channel::shouldRespondEvents(r)) {
    // The player is told to stop, and nothing of the route is served to a deactivated
    // member after that.
    const std::string x = LayerString(Layers.X);
    // The reset comes before the pause in the batch. This answer replaces the deactivation event,
    // which is not sent on this path.
    channel::HttpTextDispatcher(w, r).Dispatch({channel::newResetQueueEvent(x), channel::newPauseEvent(x)});
    return true;
  }
  // The member is known to be deactivated here, which alone makes the call send the event and
  // return true, so the 403 follows.
  if (!sendImmediateNonCancellableDedIfNecessary(sec)) return false;
  RespondMessage(w, r, "This Member is deactivated", 403);
  return true;
}

void activateDevice(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
  auto [device, err] = sec.Device();
  if (err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  device.Activate(sec);
  RespondMessage(w, r, "ok", 201);
}

void sendDeviceDeactivation(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
  // Other spellings such as "True" or "1" make the event non-cancelable.
  const bool cancelable = params.ByName("cancelable") == "true";
  SharedDispatcherMonitor().SendDeviceDeactivationEvent(cancelable, sec, Nanoseconds(0));
  auto [device, err] =
      SharedAccountStorage().GetDeviceOfGroup(NewGidDidMidFromString(params.ByName("Gid-Did-Mid")).GidDid());
  if (err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  device.SendDED(sec);
  RespondMessage(w, r, "ok", 201);
}

void acknowledgeDeviceDeactivation(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                   const Sec& sec) {
  const GidDidMid gdm = NewGidDidMidFromString(params.ByName("Gid-Did-Mid"));
  auto [device, err] = SharedAccountStorage().GetDeviceOfGroup(gdm.GidDid());
  if (err) {
    // The line names the gid-did of an empty device record: "-".
    const std::string message = "Attempt the acknowledge did fail-error:" + err.Text();
    LogLine(message);
    RespondMessage(w, r, message, 400);
    return;
  }
  // The guard lets a member answer for itself: the device must also be one it uses or
  // controls, or one that the member of the token may edit.
  const AccTid accTid = AccTidOf(device.Gid);
  // This is the member named by the request, while PayloadMember below is the one the token was
  // issued for.
  const Member named = sec.Member();
  // One match is enough: the refusal needs all three tests to fail.
  if (!named.IsNamedIn(device.Authorized, accTid) && !named.IsNamedIn(device.RemoteControllers, accTid) &&
      !sec.PayloadMember().CanEditDevice(device)) {
    RespondMessage(w, r, "member " + gdm.Mid + "is not allowed to remote control or use the device " + gdm.Did, 403);
    return;
  }
  // Withdrawing comes before the billing check, so it is accepted whether billing is on or off.
  if (params.ByName("deactivate") != "true") {
    device.DiscardDED(sec);
    RespondMessage(w, r, "done", 201);
    return;
  }
  // Once billing is off, a repeated "true" ends here with 412 and AcknowledgeDED is not run again.
  if (!device.ActiveBilling) {
    const std::string message =
        "Attempt to acknowledge the deactivation of a device that was already deactivated" + device.GidDidString();
    LogLine(message);
    RespondMessage(w, r, message, 412);
    return;
  }
  device.AcknowledgeDED(sec, true);
  RespondMessage(w, r, "done", 201);
}

}  // namespace zelvoh::fleets
