/*
 * Takes in what players report and passes it on as channel events and stored facts. A hello is
 * turned into a programs::hello for the runtime, and the events that come back are delivered per
 * device. Track and state reports are decoded, forwarded as one event to the route's device, then
 * used to update its facts: the played track, or a first volume. Reports that do not decode are
 * answered 404 and leave no event or fact behind.
 */
#include "fleets/player_reports.h"

#include <ctime>

#include "base/path_text.h"
#include "channel/event_builders.h"
#include "channel/facts.h"
#include "channel/gauges.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/activities.h"
#include "com/accounts/device_states.h"
#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/core/times.h"
#include "com/web/responders.h"
#include "fleets/deactivation.h"
#include "fleets/remote_control.h"
#include "fleets/route_bodies.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

void JsonFields(JsonIo& io, PlayingPayload& v) {
  io("relativePath", v.RelativePath);
  io("line1", v.Line1);
  io("line2", v.Line2);
  io("duration", v.Duration);
  io.OmitEmpty("position", v.Position);
}

void JsonFields(JsonIo& io, PlayerState& v) {
  io("selectedButtonId", v.SelectedButtonId);
  io("subTitle", v.SubTitle);
  io("queueSize", v.QueueSize);
  io("volume", v.Volume);
  io("relativePath", v.RelativePath);
  io("line1", v.Line1);
  io("line2", v.Line2);
  io("position", v.Position);
  io("duration", v.Duration);
  io("paused", v.Paused);
}

std::string PlayedObjectId(std::string_view mediaId) {
  // Both separators count, whichever comes last: "albums\live/track.01.mp3" is first cut to
  // "track.01.mp3", then loses its extension to give "track.01". An id without a separator is
  // taken whole.
  const size_t separator = mediaId.find_last_of("/\\");
  std::string_view base = separator == std::string_view::npos ? mediaId : mediaId.substr(separator + 1);
  base.remove_suffix(ExtensionOf(base).size());
  return std::string(base);
}

namespace {

// The server's local time in the hello layout.
std::string localHelloText(TimePoint now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // localtime_r fills the caller's own struct, whereas localtime shares one between threads. The
  // layout below needs 19 characters and a terminator for a four-digit year, so 32 bytes are
  // enough.
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return text;
}

// The play fact of the reported track, for the device's history and synthesis.
void storePlayedFact(const Sec& sec, const GidDid& gidDid, const std::string& objectId, const PlayingPayload& payload) {
  // The fact joins two identities: the member comes from the request's Sec, the device from the
  // route.
  const Member member = sec.Member();
  channel::Fact fact = channel::FactOf(member.Mid, member.Email, gidDid, "played");
  fact.ObjectId = objectId;
  fact.Access = payload.RelativePath;
  fact.Line1 = payload.Line1;
  fact.Line2 = payload.Line2;
  channel::SharedFactsStorage().StoreFact(std::move(fact));
}

}  // namespace

void hello(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
           TimePoint arrival, programs::Runtime& runtime, const channel::ChannelLookup& channels) {
  // When this returns true the request has been dealt with, so nothing more may be written to the
  // response.
  if (blockAndHandleRequestOnDeactivation(w, r, params, sec)) return;
  // A hello lacking a device or member id is logged instead of registered, but it still goes on to
  // the runtime below.
  if (IsNoUID(sec.ReqDid) || IsNoUID(sec.Payload.Mid)) {
    Log("Invalid Hello!", sec.RemoteAddr, sec.UserAgent);
  } else {
    SharedHellosStorage().RegisterHello(sec.Payload.Mid, sec.ReqDid);
  }
  programs::hello h;
  h.gid = sec.ReqGid;
  h.did = sec.ReqDid;
  h.rts = params.ByName("rts");
  // Only the exact text "-1" turns SSE off; other values, an empty one included, leave it on.
  h.usesSSE = h.rts != "-1";
  const std::string dateTime = params.ByName("dateTime");
  // The parsed time serves as a check alone: the player's text is passed on unchanged. An
  // unreadable time is replaced by the server's, while an unreadable qsize below ends the request
  // with 412.
  if (auto [local, err] = programs::ParseHelloDateTime(dateTime); err) {
    LogJoined("Local time extraction error using server time. Found: ", dateTime);
    h.dateTime = localHelloText(std::chrono::system_clock::now());
  } else {
    h.dateTime = dateTime;
  }
  auto [qsize, qsizeErr] = ParseInt64(params.ByName("qsize"));
  if (qsizeErr) {
    RespondErrorAsAMessage(w, r, qsizeErr, 412);
    return;
  }
  h.qsize = qsize;
  h.userAgent = sec.UserAgent;
  h.ip = sec.RemoteAddr;
  auto [events, err] = runtime.onHello(h, arrival, sec);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }
  if (events.empty()) {
    auto [device, missing] = sec.Device();
    // With nothing to play, the status code carries the answer: 205 for a known device whose
    // status is ActiveNoSSE, 201 otherwise. Testing missing first keeps the status of an absent
    // device from being read.
    RespondStatus(w, r, !missing && device.Status() == DS.ActiveNoSSE ? 205 : 201);
    return;
  }
  // Batches are keyed by did, and the gid comes from the Sec's payload, so one hello can bring
  // events to several devices of that gid.
  for (const auto& [did, batch] : events) {
    channel::handleEventsForGidDidString(w, r, batch, sec.Payload.Gid + "-" + did, sec, channels);
  }
}

void playing(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
             const channel::ChannelLookup& channels) {
  const GidDid gidDid = NewGidDidFromString(params.ByName("Gid-Did"));
  const std::string catalog = params.ByName("catalog");
  const std::string group = params.ByName("group");
  const std::string mediaId = params.ByName("mediaId");
  PlayingPayload payload;
  if (Error err = DecodeJsonBody(r, payload)) {
    RespondMessage(w, r, "PlayingPayload " + group + ":" + catalog + "/o/" + mediaId + " decoding Did fail: " + err.Text(),
                   404);
    return;
  }
  channel::handleEventsForGidDidString(w, r,
                                       {channel::newPlayingEvent(LayerString(Layers.X), payload.RelativePath,
                                                                 payload.Line1, payload.Line2, payload.Duration,
                                                                 payload.Position)},
                                       gidDid.GidDidString(), sec, channels);
  // Stored after the event is handed over, whatever became of the delivery. The catalog and group
  // of the route serve the error text above and are not part of the fact.
  storePlayedFact(sec, gidDid, PlayedObjectId(mediaId), payload);
}

void playerState(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                 const channel::ChannelLookup& channels) {
  const std::string gidDidText = params.ByName("Gid-Did");
  PlayerState state;
  if (Error err = DecodeJsonBody(r, state)) {
    RespondMessage(w, r, "/fleets/player state for " + gidDidText + " decoding Did fail: " + err.Text(), 404);
    return;
  }
  // The state is encoded again from the decoded record, so fields that PlayerState does not list
  // are not passed on.
  auto [json, jsonErr] = CompactJson(state);
  channel::handleEventsForGidDidString(w, r, {channel::newReceivePStateEvent(LayerString(Layers.X), json)}, gidDidText,
                                       sec, channels);
  // The player's own volume becomes the device's while no volume is known for it; once
  // one is, the device keeps it.
  const auto [device, missing] = SharedAccountStorage().GetDevice(NewGidDidFromString(gidDidText));
  // -1 stands for an unknown volume, and a device missing from the registry counts as unknown too.
  // If 40 is known, a report of 70 changes nothing; if -1 is found, 70 is stored. A known 0 is a
  // real volume and stays.
  const int64_t known = missing ? -1 : SynthesisOfDevice(device.GidDid())->CurrentVolume;
  if (known == -1) _storeSetVolumeFact(w, r, sec, gidDidText, std::to_string(state.Volume), state.Volume, channels);
}

void requestPlayerState(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                        const channel::ChannelLookup& channels) {
  // This sends just the question; the state itself comes in as a separate request, handled by
  // playerState.
  channel::handleEventsForGidDidString(w, r, {channel::newAskForPStateEvent(LayerString(Layers.X))},
                                       params.ByName("Gid-Did"), sec, channels);
}

void getMetrics(http::ResponseWriter& w, http::Request&, const http::Params&, const Sec&) {
  w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.WriteHeader(200);
  w.Write(channel::SharedGaugeRegistry().Text());
}

}  // namespace zelvoh::fleets
