#pragma once
// Small services of the player handler: short links, the signed-in contact form and
// chosen tracks of a list sent to the head of players' queues.
#include <cstdint>
#include <map>
#include <vector>

#include "com/core/sec.h"
#include "com/lists/track.h"
#include "fleets/route_bodies.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::fleets {

// "/s/:shortcutSegment": 307 to the link's target; the "Too late" page (410) past its
// deadline; the not-found page (404) for a key the shortener does not hold.
void resolveShortCut(http::ResponseWriter& w, http::Request& r, const http::Params& params);
// "/fleets/deliver/email": the contact form.
void sendMail(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);

// The tracks chosen by a track sending: for each selection position 0 to n-1 (n the
// number of entries), the track at the position the entry names, or an empty track;
// every one interruptible.
std::vector<com::ListTrack> TracksSelection(const com::Tracks& allTracks, const std::map<int64_t, int64_t>& chosen);
// "/fleets/tracks/from/:Lid/send/to/:Layer/:Target": the chosen tracks at the head of
// the queues of the target's players, then the next track unless "defer" is "true".
// The target's pieces are group ids, each taken whole.
void sendTracksToTarget(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                        const TargetSender& send);

}  // namespace zelvoh::fleets
