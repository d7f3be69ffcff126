/*
 * Delivers a batch of events to a device's channel, or writes it back in the HTTP response when
 * the client asks for that. The request headers "Respond" and "Invoke" choose between the two in
 * handleEvents, which the per-device entry point reaches once it has found a receiver.
 * iterateOnBrothers makes the same search for a receiver for each brother of the requesting
 * device, but leaves the delivery to its callback.
 */
#include "channel/delivery.h"

#include "channel/dispatchers.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/activities.h"
#include "com/accounts/navigation.h"
#include "com/core/log.h"
#include "com/core/utf8.h"
#include "com/web/responders.h"
#include "com/web/sec_context.h"

namespace zelvoh::channel {

namespace {

bool headerIsTrue(const http::Request& r, const char* name) { return com::ToLowerUnicode(r.Header.Get(name)) == "true"; }

// The operating system as the warning shows it.
std::string shownOS(const std::string& goos) { return goos == "darwin" ? "macOs" : goos; }

}  // namespace

bool shouldRespondEvents(const http::Request& r) { return headerIsTrue(r, "Respond"); }

// Without "Respond" the batch is dispatched; with "Respond" alone it is only returned as text;
// with both it is dispatched.
bool shouldTriggerEvents(const http::Request& r) { return !shouldRespondEvents(r) || headerIsTrue(r, "Invoke"); }

void handleEvents(http::ResponseWriter& w, http::Request& r, const Events& batch, com::Dispatcher& receiver,
                  const com::Sec& sec) {
  // An empty batch has no first event to inspect, so it records no activity, but it is still
  // answered below. Only the first event decides: a batch that opens with SetVolume is not
  // recorded, whatever follows.
  if (!batch.empty()) {
    const Inst inst = Instruction(batch.front());
    // Reports of what a player does are not a member's activity.
    if (inst != InstS.Infos && inst != InstS.SetVolume && inst != InstS.Seek) {
      com::SharedMembersActivitiesStorage().StoreActivityFromSec(sec);
    }
  }
  if (shouldTriggerEvents(r)) {
    receiver.Dispatch(batch);
    com::RespondStatus(w, r, 201);
    return;
  }
  // The receiver is not used on this path; the events travel in the body.
  com::RespondBytes(w, r, SharedEventsSerializer().EventsBytes(batch, 0), "text/plain", 201);
}

void handleEventsForGidDidString(http::ResponseWriter& w, http::Request& r, const Events& batch,
                                 const com::GidDidString& gidDid, const com::Sec& sec, const ChannelLookup& channels) {
  if (auto [channel, err] = channels(gidDid); !err && channel) {
    handleEvents(w, r, batch, *channel, sec);
    return;
  }
  // With no channel, a client that asked for the events still gets them: the response itself
  // stands in as the receiver.
  if (shouldRespondEvents(r)) {
    HttpTextDispatcher text(w, r);
    handleEvents(w, r, batch, text, sec);
    return;
  }
  // The registry tells an unknown device, answered with 404, from a known one that is not
  // connected, which is logged and answered with 205.
  const auto& registry = com::SharedAccountStorage();
  auto [device, missing] = registry.GetDevice(com::NewGidDidFromString(gidDid));
  if (missing) {
    com::RespondErrorAsAMessage(w, r, missing, 404);
    return;
  }
  // A missing ensemble only leaves its id blank in the warning.
  auto [ensemble, noEnsemble] = registry.GetEnsemble(device.Gid, device.Eid);
  const com::Proof proof = device.LastProof();
  com::Log("WARNING The Dispatcher for", gidDid, noEnsemble ? std::string() : ensemble.ExternalId, "(",
           proof.HelperVersion, shownOS(proof.System.GoOS), proof.ArchBits, ")",
           "is not available. The client may be disconnected");
  com::LogRequestWithSec(r, "Concerned request:", sec);
  com::RespondMessage(w, r, "The dispatcher is not available", 205);
}

void iterateOnBrothers(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                       const deviceBrotherIterator& each, const ChannelLookup& channels) {
  std::string layer = params.ByName("layer");
  // g++ 12 warns -Wrestrict on the plain form here (a known false positive).
  if (layer.empty()) layer.assign(1, 'x');
  auto [dids, err] = com::BrothersIds(com::GidDid{sec.ReqGid, sec.ReqDid});
  if (err) {
    com::RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  for (const auto& did : dids) {
    const com::GidDidString gidDid = sec.ReqGid + "-" + did;
    auto [channel, missing] = channels(gidDid);
    // A lookup may also give no error and a null channel; both cases count as missing, and the 404
    // below then makes up its own message.
    if (!missing && channel) {
      each(gidDid, layer, *channel);
      continue;
    }
    // A brother without a channel does not end the loop; the remaining ones still get their turn.
    if (shouldRespondEvents(r)) {
      HttpTextDispatcher text(w, r);
      each(gidDid, layer, text);
    } else {
      com::RespondErrorAsAMessage(w, r, missing ? missing : Error("dispatcher identified by " + gidDid +
                                                                         " does not exist"),
                                  404);
    }
    com::LogJoined("No dispatcher for: ", gidDid);
  }
}

}  // namespace zelvoh::channel
