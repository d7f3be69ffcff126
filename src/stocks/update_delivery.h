#pragma once
// Update delivery: desktop players and appliances find the installer of the service's
// own version for their system and processor, appliances their system-update bundle,
// and the desktop player's automatic updater its releases index and package files.
// Everything lies below the repository's "static/assets" folder, by version.
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::stocks {

// GET "/stocks/app/last/:Os", queries "arch" and "appliance": 307 to the installer.
void lastApp(http::ResponseWriter& w, http::Request& r, const http::Params& p);
// GET "/stocks/rauc/last/:Gid-Did-Mid/:Flavour": 307 to the bundle, for appliances only.
void lastRauc(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
// GET "/stocks/app/update/:Os/:CurrentVersion/:Filename", query "arch".
void handleElectronUpdateRequests(http::ResponseWriter& w, http::Request& r, const http::Params& p);

}  // namespace zelvoh::stocks
