#pragma once
// Difference reports of a local helper's repository index: what re-hashing the
// service's own files cannot repair makes the installation synchronise again, counting
// the passes; on the first repeated pass the report is also mailed to the monitoring
// recipients and kept ciphered under "fleets/hashdiffs".
#include <cstdint>
#include <string_view>

#include "channel/delivery.h"
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::fleets {

// The route's pass counter: a decimal signed 8-bit integer. One that does not read or
// lies outside -128..127 counts as 1; a negative one is a pass like 1, asking for the
// pass after it.
int64_t HashDiffLoopCounter(std::string_view segment);

// "/fleets/player/hashmap/diff/report/:Gid-Did-Mid/:LoopCounter"; the device's channel
// must be connected before anything is mailed or stored.
void collectHashMapDiffReports(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                               const com::Sec& sec, const channel::ChannelLookup& channels);

}  // namespace zelvoh::fleets
