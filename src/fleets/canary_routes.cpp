/*
 * Sends relaunch events to players, either from a health report run by staff or on a member's
 * request. canaryReport passes its access and body checks, has the canary build and mail its
 * report, and only then walks the anomalies to relaunch the players that qualify. relaunch leaves
 * the walk over an ensemble's players to iterateOnBrothers. Channels and recorders are passed in
 * by the caller.
 */
#include "fleets/canary_routes.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "channel/event_builders.h"
#include "channel/proof_figures.h"
#include "com/accounts/device_states.h"
#include "com/accounts/member.h"
#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/core/version.h"
#include "com/web/responders.h"
#include "fleets/deactivation.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

// The limit is parsed once, on the first call, and kept. The comparison is strict, so a helper at
// exactly that version does not qualify.
bool HelperCanBeRelaunched(const Proof& lastProof) {
  static const Version oldest = VersionFromString("1.2.3-r");
  return channel::HelperNativeVersion(lastProof).Greater(oldest);
}

void canaryReport(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                  channel::Canary& canary, const channel::ChannelLookup& channels, const RelaunchRecorder& recordRelaunch) {
  // The deactivation check answers the request itself when it blocks, so nothing more may be
  // written here.
  if (blockAndHandleRequestOnDeactivation(w, r, params, sec)) return;
  if (!sec.PayloadMember().IsInternal) {
    RespondMessage(w, r, "The current user is not allowed to solicit our Canary.", 403);
    return;
  }
  const std::string& body = r.Body();
  if (const Error& err = r.BodyError()) {
    RespondErrorAsAMessage(w, r, err, 403);
    return;
  }
  channel::CanaryConfig config;
  if (Error err = DecodeJson(body, config)) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  // The outcomes are told apart below: an error, no notification at all, a notification whose mail
  // failed, and a mailed report. Only the last goes on to relaunch players.
  auto [notification, err] = canary.reportAnomalies(config.Locale, std::chrono::hours(1), config.Target, true,
                                                    config.Recipients, config.Simulate);
  if (err) {
    // The report's templates are missing or do not parse.
    RespondErrorAsAMessage(w, r, err, 500);
    return;
  }
  if (!notification) {
    RespondMessage(w, r, "No important anomalies", 201);
    return;
  }
  // The notification itself is the answer here, so the caller can see the report that was not
  // mailed.
  if (notification->SendErr) {
    RespondJsonEncodedObject(w, r, *notification, 412);
    return;
  }
  for (const channel::Anomaly& anomaly : notification->Report.Anomalies) {
    if (anomaly.Nature != channel::PlayerIssues) continue;
    // The anomaly's copy carries the proof without its token, which is all this reads.
    if (!HelperCanBeRelaunched(anomaly.Device.LastProof())) continue;
    const GidDidString gidDid = anomaly.Device.Gid + "-" + anomaly.Device.Did;
    // A player without a channel is logged and skipped, so it neither stops the others nor gets a
    // relaunch record.
    auto [dispatcher, lookupErr] = channels(gidDid);
    if (lookupErr || !dispatcher) {
      LogJoined("[canaryReport] Relaunch event not sent No dispatcher for: ", gidDid, lookupErr.Text());
      continue;
    }
    dispatcher->Dispatch({channel::newRelaunch(LayerString(Layers.X))});
    // Comes after the dispatch, so only players that had a channel are recorded.
    recordRelaunch(anomaly);
  }
  // Also the answer when no listed player qualified or had a channel.
  RespondMessage(w, r, "Done!", 201);
}

// Each player gets the event on the layer that iterateOnBrothers hands to the callback, whereas
// canaryReport always uses Layers.X.
void relaunch(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
              const channel::ChannelLookup& channels, const MemberRelaunchRecorder& recordRelaunch) {
  // One record of the addressed device for each player of its ensemble told to relaunch.
  channel::iterateOnBrothers(
      w, r, params, sec,
      [&](const GidDidString&, const std::string& layer, Dispatcher& receiver) {
        channel::handleEvents(w, r, Events{channel::newRelaunch(layer)}, receiver, sec);
        recordRelaunch(sec);
      },
      channels);
}

}  // namespace zelvoh::fleets
