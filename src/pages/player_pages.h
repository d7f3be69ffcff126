#pragma once
// The pages a member opens on a player or a phone: the web player, the list player, the
// remote control of a device, the page that draws a link as a QR code, the auto-remote
// QR page that hands a phone a remote-controller member of a device, and the
// identification page staff open on a device.
#include <string>

#include <nlohmann/json.hpp>

#include "com/core/clock.h"
#include "com/core/sec.h"
#include "com/web/access_gates.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/work_pool.h"

namespace zelvoh::pages {

// The model of the QR page.
struct QRValue {
  std::string L;
  std::string FullHost;
  std::string Payload;
};
void to_json(nlohmann::ordered_json& j, const QRValue& v);

// Bodies run after their route's gate.
com::GuardedBody PlayerPage(const com::Clock& clock);
com::GuardedBody ListPlayerPage();
com::GuardedBody RemotePage(const com::Clock& clock);
// The find-or-create runs on creating: never on an I/O thread.
com::GuardedBody AutoRemoteQrPage(http::WorkPool& creating, const com::Clock& clock);
com::GuardedBody IdentifyPage(const com::Clock& clock);

// "/e/qr/*Base64Payload": the payload as given (a base64 text may hold "/"), drawn as a
// QR image on drawing, never on an I/O thread; open to anybody.
http::Handle QRPage(http::WorkPool& drawing);

}  // namespace zelvoh::pages
