#pragma once
// Identification of the shop where a player plays: the player opens the identification
// page in a window of its own; the details posted from that page are mailed to the
// recipients of identification confirmations and the window is closed.
#include <functional>
#include <string>

#include "channel/event_builders.h"
#include "com/accounts/contact.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/sec.h"
#include "fleets/route_bodies.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::fleets {

// The body of a confirmation, as the identification page posts it.
struct identificationConfirmation {
  com::ExternalId ExternalId;
  std::string AddressLine1;
  std::string AddressLine2;
  std::string City;
  std::string ZipCode;
  std::string Country;
  com::Phone Phone;
  com::Email Email;
  std::string Comment;

  // What the shop typed is mailed and kept in the mail's copy within bounds: each field
  // cut to TextLimit bytes, the comment to CommentLimit, on a character boundary.
  static constexpr size_t TextLimit = 512;
  static constexpr size_t CommentLimit = 4096;
  void KeepWithinBounds();
};
ZELVOH_JSON_RECORD(identificationConfirmation)

// "window-identify" followed by the route's "Gid-Did-Mid" text.
std::string IdentificationWindowId(const std::string& gidDidMid);
// The window that shows the identification page of the device.
channel::Opu IdentificationWindow(const std::string& fullHost, const std::string& gidDidMid, const com::Locale& locale);
// The mail's message: the confirmation as tab-indented JSON and the device's edition
// link. The form mail escapes it whole in its HTML part, so what the shop typed (and
// the message's own markup) is shown there as text.
std::string IdentificationMessage(const std::string& fullHost, const std::string& gidDidMid,
                                  const identificationConfirmation& confirmation);

// "/fleets/identify/:Gid-Did-Mid": the identification window to the route's device
// exactly; 200 "Done!" without waiting for the delivery.
void identify(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
              const TargetSender& send);
// "/fleets/i/confirm/identification/:Gid-Did-Mid": the details mailed as a contact-form
// message, the window closed; 404 for a body that does not decode.
void confirmIdentification(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                           const com::Sec& sec, const TargetSender& send);

}  // namespace zelvoh::fleets
