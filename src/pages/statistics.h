#pragma once
// The staff's statistics pages: the most liked and most disliked tracks over the
// players a set of patterns selects, and the members' recent sign-in activities.
#include <cstdint>
#include <string>
#include <utility>

#include "com/accounts/member.h"
#include "com/core/clock.h"
#include "com/core/sec.h"
#include "com/core/utils.h"
#include "com/lists/track.h"
#include "com/web/access_gates.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/work_pool.h"

namespace zelvoh::pages {

// The longest target the likes page compiles.
inline constexpr size_t MaxStatisticsTargetLength = 1024;

// GET "/e/likes-dislike/:Target/:Quantity/:Base64Designation".
void LikesDislikes(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
// The same as a route body run on the pool: the ranking reads every selected device's
// facts from disk, never on an I/O thread.
com::GuardedBody LikesDislikesOn(http::WorkPool& ranking);
// GET "/e/activities/:gidOrAll": activities of less than 120 s on the clock are flagged
// currently active.
void Activities(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                const com::Clock& clock);

// The ranking over the devices the viewer may see (every device for an internal
// member, else those of the groups of its universe) whose "gid-did-first member" text a
// pattern matches: their year of plays, likes, dislikes and skips summed per track,
// tracks the registry does not know left out, then StatTracks::AppreciationStatTracks.
// Gives (likes, dislikes).
std::pair<com::StatTracks, com::StatTracks> TopLikesDislikes(const com::Regexps& patterns, const com::Member& viewer,
                                                             int64_t quantity);

}  // namespace zelvoh::pages
