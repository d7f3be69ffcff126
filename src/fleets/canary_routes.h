#pragma once
// Staff run the device-health canary on demand ("/fleets/canary/report"); once its
// report has been mailed, the players it lists with issues are relaunched when their
// helper is recent enough to come back on its own.
#include <functional>
#include <memory>

#include "channel/canary.h"
#include "channel/delivery.h"
#include "com/core/error.h"
#include "com/core/events.h"
#include "com/core/ids.h"
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::fleets {

// Records that the anomaly's player was relaunched.
using RelaunchRecorder = std::function<void(const channel::Anomaly&)>;
// Records that a member relaunched the players of the request's device.
using MemberRelaunchRecorder = std::function<void(const com::Sec&)>;

// Helpers above this version restart their player when told to.
bool HelperCanBeRelaunched(const com::Proof& lastProof);

void canaryReport(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                  channel::Canary& canary, const channel::ChannelLookup& channels, const RelaunchRecorder& recordRelaunch);

// "/fleets/relaunch/:Gid-Did": the relaunch event to every player of the device's
// ensemble, then one record for the addressed device, however many players it has.
void relaunch(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
              const channel::ChannelLookup& channels, const MemberRelaunchRecorder& recordRelaunch);

}  // namespace zelvoh::fleets
