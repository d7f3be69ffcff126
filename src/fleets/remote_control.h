#pragma once
// Remote control of a site's playback: each route addresses every player of the
// addressed device's ensemble.
#include <string>

#include "channel/delivery.h"
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::fleets {

void play(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
          const channel::ChannelLookup& channels);
void pause(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
           const channel::ChannelLookup& channels);
// A position that is not a decimal integer seeks to 0.
void seekPosition(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                  const channel::ChannelLookup& channels);
}  // namespace zelvoh::fleets
