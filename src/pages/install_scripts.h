#pragma once
// Installation scripts for the players' platforms, rendered from the templates folder's
// "install" folder with the address the request came to and the program's version, so
// that a script fetched from a server installs from that same server.
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::pages {

// GET "/install/:Platform/:Script", open to anybody: "install/<Platform>/<Script>"
// rendered with {Host, Version}. A segment that could leave the platform's folder, an
// unknown script and a file that is no template are answered with the not-found page.
void installScript(http::ResponseWriter& w, http::Request& r, const http::Params& params);

}  // namespace zelvoh::pages
