/*
 * Opens and closes an identification window on one device. identify builds the window for the
 * route's Gid-Did-Mid and sends an open event to the device; confirmIdentification takes the
 * posted details, bounds them, mails them and sends the close event. The two requests share no
 * stored state: what ties them together is the window id, which both derive from the same route
 * text. Events leave through the send function passed in by the caller.
 */
#include "fleets/identification.h"

#include <fmt/format.h>

#include "com/accounts/device_states.h"
#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/core/utf8.h"
#include "com/core/utils.h"
#include "com/web/mail.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"

namespace zelvoh::fleets {

void JsonFields(com::JsonIo& io, identificationConfirmation& v) {
  io("externalId", v.ExternalId);
  io("addressLine1", v.AddressLine1);
  io("addressLine2", v.AddressLine2);
  io("city", v.City);
  io("zipCode", v.ZipCode);
  io("country", v.Country);
  io("phone", v.Phone);
  io("email", v.Email);
  io("comment", v.Comment);
}

void identificationConfirmation::KeepWithinBounds() {
  // Phone and Email are wrapper types, so their inner value is what gets cut. The list holds
  // pointers so that the loop changes the fields themselves rather than copies.
  for (std::string* text : {&ExternalId, &AddressLine1, &AddressLine2, &City, &ZipCode, &Country, &Phone.value,
                            &Email.value}) {
    *text = com::EllipsizeBytes(*text, TextLimit);
  }
  Comment = com::EllipsizeBytes(Comment, CommentLimit);
}

std::string IdentificationWindowId(const std::string& gidDidMid) { return "window-identify" + gidDidMid; }

channel::Opu IdentificationWindow(const std::string& fullHost, const std::string& gidDidMid,
                                  const com::Locale& locale) {
  channel::Opu opu;
  opu.Id = IdentificationWindowId(gidDidMid);
  opu.Url = fmt::format("{}/i/identify/{}?locale={}", fullHost, gidDidMid, locale);
  opu.Width = 800;
  opu.Height = 700;
  opu.Recycle = false;
  opu.Center = true;
  opu.Resizable = false;
  opu.Modal = true;
  opu.AlwaysOnTop = true;
  opu.FullScreen = false;
  return opu;
}

std::string IdentificationMessage(const std::string& fullHost, const std::string& gidDidMid,
                                  const identificationConfirmation& confirmation) {
  auto [json, err] = com::EncodeJson(nlohmann::ordered_json(confirmation), true);
  // A failed encoding still yields a message: the details shrink to an empty object, but the
  // device's edition link goes out.
  if (err) json = "{}";
  return "<br>Identification: <br><code>" + json + "</code><br><br>Gid-Did-Mid: " + fullHost + "/e/d/edit/" +
         gidDidMid;
}

namespace {

// The route's device, and only it.
std::string deviceTarget(const std::string& gidDidMid) {
  // The target is rebuilt from Gid and Did alone, because the Mid of the route text plays no part
  // in choosing the device.
  const com::GidDidMid gdm = com::NewGidDidMidFromString(gidDidMid);
  return com::ExactGidDidTarget(gdm.Gid + "-" + gdm.Did);
}

}  // namespace

void identify(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
              const TargetSender& send) {
  const std::string gidDidMid = params.ByName("Gid-Did-Mid");
  const channel::Opu window = IdentificationWindow(com::FullHostFrom(r), gidDidMid, sec.Locale);
  send(deviceTarget(gidDidMid), {channel::newOpenUrl(com::LayerString(com::Layers.X), window)});
  com::RespondMessage(w, r, "Done!", 200);
}

void confirmIdentification(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec&,
                           const TargetSender& send) {
  const std::string gidDidMid = params.ByName("Gid-Did-Mid");
  // The limit has to be set before the body is fetched on the next line, or it would not bear on
  // that read.
  r.SetBodyLimit(com::MaxFormMessageBody);
  const std::string& body = r.Body();
  identificationConfirmation confirmation;
  Error err = r.BodyError();
  // Decoding is tried only on a body that was read whole, so a read error is the one reported.
  if (!err) err = com::DecodeJson(body, confirmation);
  if (err) {
    com::RespondMessage(w, r, "/i/confirm/identification/" + gidDidMid + " decoding did fail: " + err.Text(), 404);
    return;
  }
  // Must come before the message is built: both the sender's address and the JSON text are taken
  // from the shortened fields.
  confirmation.KeepWithinBounds();
  com::FormMessage message;
  message.Email = confirmation.Email.value;
  message.Message = IdentificationMessage(com::FullHostFrom(r), gidDidMid, confirmation);
  message.Service = "Identification confirmation";
  message.SendCopy = false;
  // A mail failure is logged and goes no further: the window still closes and the page still gets
  // its 200.
  if (Error mailErr = com::SendFormMessageByEmail(r, message)) {
    com::LogJoined("[confirmIdentification] ", mailErr.Text());
  }
  send(deviceTarget(gidDidMid),
       {channel::newCloseUrl(com::LayerString(com::Layers.X), channel::Clu{IdentificationWindowId(gidDidMid)})});
  com::RespondMessage(w, r, "Done!", 200);
}

}  // namespace zelvoh::fleets
