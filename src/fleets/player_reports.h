#pragma once
// What players tell the service: their hello (which brings back what the group's
// program wants played now), the track they play and their whole state; the request
// that a player report its state; and the process's metrics for staff.
#include <string>

#include "channel/delivery.h"
#include "com/core/clock.h"
#include "com/core/json_fields.h"
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "programs/runtime.h"

namespace zelvoh::fleets {

struct PlayingPayload {
  std::string RelativePath;
  std::string Line1;
  std::string Line2;
  double Duration = 0;
  double Position = 0;  // left out when 0
};
ZELVOH_JSON_RECORD(PlayingPayload)

struct PlayerState {
  std::string SelectedButtonId;
  std::string SubTitle;
  int64_t QueueSize = 0;
  int64_t Volume = 0;
  std::string RelativePath;
  std::string Line1;
  std::string Line2;
  double Position = 0;
  double Duration = 0;
  bool Paused = false;
};
ZELVOH_JSON_RECORD(PlayerState)

// The media id without its extension ("track.01.mp3" gives "track.01").
std::string PlayedObjectId(std::string_view mediaId);

// arrival: when the request came in, before its guard ran.
void hello(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
           com::TimePoint arrival, programs::Runtime& runtime, const channel::ChannelLookup& channels);
void playing(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
             const channel::ChannelLookup& channels);
void playerState(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                 const channel::ChannelLookup& channels);
void requestPlayerState(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                        const channel::ChannelLookup& channels);
// The gauge registry in the Prometheus text format.
void getMetrics(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);

}  // namespace zelvoh::fleets
