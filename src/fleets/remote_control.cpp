/*
 * Turns remote-control requests into events for players and, for skips and volume changes, into
 * play facts. play(), pause(), next() and seekPosition() go through toBrothers(), which builds one
 * event per player from that player's layer; playTracksFromList() walks the players itself because
 * it sends each a batch of three. setVolume() addresses a single device. The facts take their
 * track from SynthesisOfDevice(), the same reading that guides the picking of a list's tracks.
 */
#include "fleets/remote_control.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "channel/activity_synthesis.h"
#include "channel/event_builders.h"
#include "channel/facts.h"
#include "com/accounts/member.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/device_states.h"
#include "com/accounts/synthesis.h"
#include "com/core/log.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/web/responders.h"
#include "fleets/deactivation.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

namespace {

// A decimal integer, sign allowed, and nothing else.
bool parseDecimal(const std::string& text, int64_t& value) {
  // from_chars takes a minus sign but no plus, so a leading '+' is skipped by hand: "+7" gives 7.
  // An empty text, trailing characters as in "12a" and a number beyond int64_t all fail. The value
  // may have been written even when the result is false.
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [stop, ec] = std::from_chars(begin, end, value);
  return ec == std::errc() && stop == end && begin != end;
}

// The same one-event batch to every player of the site; afterEach, when given, runs
// once per player served.
void toBrothers(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                const channel::ChannelLookup& channels, const std::function<Event(const std::string&)>& build,
                const std::function<void()>& afterEach = {}) {
  channel::iterateOnBrothers(
      w, r, params, sec,
      [&](const GidDidString&, const std::string& layer, Dispatcher& receiver) {
        // The event is built inside the walk because it carries the layer of the player being
        // served. The hook below runs once handleEvents() returns, whatever came of the delivery.
        channel::handleEvents(w, r, {build(layer)}, receiver, sec);
        if (afterEach) afterEach();
      },
      channels);
}

// The activity a device's picking reads.
std::shared_ptr<const channel::ActivitySynthesis> activityOf(const GidDidString& gidDid) {
  return SynthesisOfDevice(NewGidDidFromString(gidDid));
}

// A play fact about the route's device and its last played track, by the requesting
// member; nothing for a device the registry does not hold.
void storeDeviceFact(const Sec& sec, const GidDid& gidDid, const std::string& verb) {
  // The registry is asked only whether the device exists; the track comes from the synthesis.
  if (auto [device, missing] = SharedAccountStorage().GetDevice(gidDid); missing) return;
  // Copied out of the synthesis, because the pointer returned here lasts only to the end of this
  // line.
  const Track last = SynthesisOfDevice(gidDid)->LastTrack;
  const Member member = sec.Member();
  channel::Fact fact = channel::FactOf(member.Mid, member.Email, gidDid, verb);
  fact.ObjectId = last.UIDString();
  fact.Access = last.Access;
  fact.Line1 = last.Line1;
  fact.Line2 = last.Line2;
  channel::SharedFactsStorage()._storeFactImpl(std::move(fact));
}
}  // namespace

void play(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
          const channel::ChannelLookup& channels) {
  toBrothers(w, r, params, sec, channels, [](const std::string& layer) { return channel::newPlayEvent(layer); });
}

void next(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
          const channel::ChannelLookup& channels) {
  // One skip of the addressed device for each player of the site that was told.
  const GidDid addressed = NewGidDidFromString(params.ByName("Gid-Did"));
  // The facts name the addressed device, even when the player just told is another one of the
  // site.
  toBrothers(
      w, r, params, sec, channels, [](const std::string& layer) { return channel::newNextEvent(layer); },
      [&] { storeDeviceFact(sec, addressed, "skipped"); });
}

void pause(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
           const channel::ChannelLookup& channels) {
  toBrothers(w, r, params, sec, channels, [](const std::string& layer) { return channel::newPauseEvent(layer); });
}

void seekPosition(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                  const channel::ChannelLookup& channels) {
  int64_t position = 0;
  // The reset is needed: for "12x" the parser has already written 12 when it meets the x. A
  // negative position such as "-5" does parse and is sent on.
  if (!parseDecimal(params.ByName("position"), position)) position = 0;
  toBrothers(w, r, params, sec, channels,
             [position](const std::string& layer) { return channel::newSeekEvent(layer, position); });
}

void setVolume(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
               const channel::ChannelLookup& channels) {
  const std::string text = params.ByName("percentVolumeValue");
  int64_t volume = 0;
  // Both ends are allowed. "101" and "loud" are answered 412 before any event is sent or fact
  // stored, while "+50" passes as 50 and keeps its text for the fact.
  if (!parseDecimal(text, volume) || volume < 0 || volume > 100) {
    RespondMessage(w, r, "Invalid percent volume: " + text, 412);
    return;
  }
  _storeSetVolumeFact(w, r, sec, params.ByName("Gid-Did"), text, volume, channels);
}

std::shared_ptr<const channel::Synthesis> SynthesisOfDevice(const GidDid& gidDid) {
  return channel::SharedFactsStorage().SynthesisFor(gidDid, SynthesisDepth, SynthesisMaxHistorySize, false);
}

void _storeSetVolumeFact(http::ResponseWriter& w, http::Request& r, const Sec& sec, const GidDidString& gidDid,
                         const std::string& volumeText, int64_t volume, const channel::ChannelLookup& channels) {
  channel::handleEventsForGidDidString(w, r, {channel::newSetVolumeEvent(LayerString(Layers.X), volume)}, gidDid, sec,
                                       channels);
  // Whatever the answer, the volume asked for a registered device is its volume.
  storeDeviceFact(sec, NewGidDidFromString(gidDid), fmt::format("setVolume({})", volumeText));
}

void playTracksFromList(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                        const channel::ChannelLookup& channels) {
  // When this is true the gate has dealt with the request, so the list is not even looked up.
  if (blockAndHandleRequestOnDeactivation(w, r, params, sec)) return;
  // Only the exact text "true" turns shuffling on; "1", "TRUE" or a missing parameter leaves it
  // off.
  const bool shuffle = r.Query().Get("shuffle") == "true";
  auto [list, err] = SharedListsStorage().GetListVariant(params.ByName("Lid"), params.ByName("variant"));
  if (err) {
    RespondErrorAsAMessage(w, r, WithPrefix("List not found ", err), 404);
    return;
  }
  const std::string from = params.ByName("fromTrackRelativePath");
  // The three events travel in one batch and their order matters: the queue is reset, then filled,
  // and only then does the next event move the player on. A reset placed after the list would drop
  // what was just queued.
  channel::iterateOnBrothers(
      w, r, params, sec,
      [&](const GidDidString& gidDid, const std::string& layer, Dispatcher& receiver) {
        // Each player gets the list picked for its own activity.
        receiver.Dispatch({channel::newResetQueueEvent(layer),
                           channel::newPrependToQueueEventFromListTruncated(
                               layer, list, shuffle, from, channel::PickingOf(activityOf(gidDid))),
                           channel::newNextEvent(layer)});
      },
      channels);
  // Sent once for the request, after the walk, and not once per player.
  RespondStatus(w, r, 201);
}

}  // namespace zelvoh::fleets
