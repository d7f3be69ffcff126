#pragma once
// Remote control of a site's playback: play, pause, next, seek and list play address
// every player of the addressed device's ensemble, the volume the addressed device
// only. A skip and a volume change are also play facts of the addressed device.
#include <memory>
#include <string>

#include "channel/delivery.h"
#include "channel/synthesis.h"
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::fleets {

void play(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
          const channel::ChannelLookup& channels);
void pause(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
           const channel::ChannelLookup& channels);
// One skip fact for the addressed device, however many players were told.
void next(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
          const channel::ChannelLookup& channels);
// A position that is not a decimal integer seeks to 0.
void seekPosition(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                  const channel::ChannelLookup& channels);
// 412 "Invalid percent volume: <text>" outside 0..100.
void setVolume(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
               const channel::ChannelLookup& channels);
// Behind the deactivation gate: reset, the list from the chosen track, next, to every
// player of the site, each picked for that player's own activity; then 201.
void playTracksFromList(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                        const channel::ChannelLookup& channels);

// The device's activity synthesis as players and pages read it: a year of history, at
// most 500 readings, the cached one unless it was read less deep.
std::shared_ptr<const channel::Synthesis> SynthesisOfDevice(const com::GidDid& gidDid);

// Sends the volume to the device of the "gid-did" text and answers as the delivery
// does; when the volume reached the device's player, records it as a play fact whose
// verb carries the volume text as received ("050" gives "setVolume(050)").
void _storeSetVolumeFact(http::ResponseWriter& w, http::Request& r, const com::Sec& sec,
                         const com::GidDidString& gidDid, const std::string& volumeText, int64_t volume,
                         const channel::ChannelLookup& channels);

}  // namespace zelvoh::fleets
