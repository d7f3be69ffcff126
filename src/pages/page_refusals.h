#pragma once
// A refusal a browser meets on a page route is a page: the message page with the
// refusal's status, a title and a sentence in the visitor's locale, and a way back. The
// gates shared with the API answer JSON messages; on page routes their answers are
// caught and shown this way.
#include <string>

#include "com/web/access_gates.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::pages {

// The message page of a refusal with the status: who signed in (if anyone) reads the
// sentence of the status in its locale, with a link back to its page.
void ShowPageRefusal(http::ResponseWriter& w, http::Request& r, const http::Params& params, int status);

// Runs `gate` (a gate, or any check that answers a refusal with a JSON message) with a
// writer of its own: when it answers instead of calling on, that answer is shown as
// ShowPageRefusal's page with its status (a redirection goes through as it is). True when it
// answered. Nothing is parked or streamed there: `pass` runs with the real writer.
bool RefusedAsPage(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                   const std::function<void(http::ResponseWriter&, const std::function<void()>& pass)>& gate);

// The id-shape refusal of RefusedIdShape, as a page.
bool RefusedIdShapeAsPage(http::ResponseWriter& w, http::Request& r, const http::Params& params);

// A gated page route: the id shape and the gate's refusals answered as pages.
http::Handle PageGated(com::Gate gate, com::GuardedBody body);

}  // namespace zelvoh::pages
