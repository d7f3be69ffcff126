#pragma once
// Switching devices off and on through their players, and the deactivation gate that
// the player routes run before their body: a deactivated member, or a device whose
// billing is off, gets no service from them.
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::fleets {

// True when the request has been answered and the route must end:
// - a device whose billing is off: 403 "This device is deactivated";
// - a deactivated member asking for the events as text ("Respond: true"): the reset and
//   pause events as the answer (200, text/plain, batch 0), and the route does not run;
// - a deactivated member otherwise: a non-cancellable "ded" to the device, then 403
//   "This Member is deactivated".
bool blockAndHandleRequestOnDeactivation(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                         const com::Sec& sec);

// Sends a non-cancellable "ded" to the requested device when its member is deactivated,
// its billing is off, or the member acts on another group without the right to; true
// when it sent one.
bool sendImmediateNonCancellableDedIfNecessary(const com::Sec& sec);

// "/fleets/device/activate/:Gid-Did-Mid": billing on, 201 "ok".
void activateDevice(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
// "/fleets/device/send/deactivation/:Gid-Did-Mid/:cancelable": the "ded" to the player,
// recorded; 201 "ok". Cancelable only for the exact text "true".
void sendDeviceDeactivation(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                            const com::Sec& sec);
// "/fleets/acknowledge/deactivation/:Gid-Did-Mid/:deactivate": the player's answer; the
// exact text "true" deactivates, anything else withdraws. 201 "done".
void acknowledgeDeviceDeactivation(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                   const com::Sec& sec);

}  // namespace zelvoh::fleets
