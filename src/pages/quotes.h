#pragma once
// The quote simulation, where a salesperson reads the monthly bill per player of a
// quote whose parameters are in the page's URL, and the suggestion page of a player.
#include "channel/quote_model.h"
#include "com/core/clock.h"
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::pages {

// GET and POST "/e/a/simulate/quote": the parameters come from the URL query only.
void SimulateQuote(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                   const com::Clock& clock);
// GET "/e/suggestion/:Gid-Did-Mid": the member page model pointed at the route's device.
void Suggestion(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                const com::Clock& clock);

// The default quote with every parameter the query gives (one that does not read keeps
// its default; a staggering of no month or less keeps 36), computed.
channel::QuoteModel QuoteFromQuery(const http::Request& r);

}  // namespace zelvoh::pages
