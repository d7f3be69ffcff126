#pragma once
// Small services of the player handler: short links, the signed-in contact form and
// chosen tracks of a list sent to the head of players' queues.
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::fleets {

// "/s/:shortcutSegment": 307 to the link's target; the "Too late" page (410) past its
// deadline; the not-found page (404) for a key the shortener does not hold.
void resolveShortCut(http::ResponseWriter& w, http::Request& r, const http::Params& params);
// "/fleets/deliver/email": the contact form.
void sendMail(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);

}  // namespace zelvoh::fleets
