// Requests to players that are not playback: synchronise, reload the configuration,
// open or close a window, purge files, update, change central servers, send a proof,
// take a piece of information. Each becomes one event for every device of the
// addressed device's ensemble.
#include <cstdint>
#include <map>
#include <string>

#include "channel/event_builders.h"
#include "com/core/json_fields.h"
#include "com/core/safe_path.h"
#include "com/core/storage.h"
#include "com/core/times.h"
#include "com/web/access_gates.h"
#include "com/web/responders.h"
#include "fleets/handler.h"
#include "fleets/player_requests.h"
#include "http/url.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

// The id and url are written even when empty, while the other settings are left out when unset.
// askOpenURL decodes and encodes through this same list, so a setting must be added here to reach
// the players.
void JsonFields(JsonIo& io, opuPayload& v) {
  io("id", v.Id);
  io("url", v.Url);
  io.OmitEmpty("recycle", v.Recycle);
  io.OmitEmpty("width", v.Width);
  io.OmitEmpty("height", v.Height);
  io.OmitEmpty("modal", v.Modal);
  io.OmitEmpty("frame", v.Frame);
  io.OmitEmpty("alwaysOnTop", v.AlwaysOnTop);
  io.OmitEmpty("fullscreen", v.Fullscreen);
}

void JsonFields(JsonIo& io, purgePayload& v) { io("relativePaths", v.RelativePaths); }

namespace {

constexpr int64_t kDefaultProofSize = 500000;

}  // namespace

// Calls the event builder once per device reached, with that device's layer, so devices on
// different layers get an event made for their own. The builders passed in below often capture the
// handler's locals by reference, so they must not be kept beyond this call.
void Handler::sendToBrothers(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec,
                             const std::function<Event(const std::string& layer)>& event) {
  channel::iterateOnBrothers(
      w, r, p, sec,
      [&](const GidDidString&, const std::string& layer, Dispatcher& receiver) {
        channel::handleEvents(w, r, Events{event(layer)}, receiver, sec);
      },
      channels);
}

void Handler::sendInfos(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  const std::string& body = r.Body();
  // A body that cannot be read counts as empty.
  const std::string payload = r.BodyError() ? std::string() : body;
  const std::string key = p.ByName("key");
  sendToBrothers(w, r, p, sec, [&](const std::string& layer) { return channel::newInfos(layer, key, payload); });
}

void Handler::askSynchronization(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  sendToBrothers(w, r, p, sec, [](const std::string& layer) { return channel::newAskForSynchronization(layer, 0); });
}

void Handler::askReloadConfiguration(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                     const Sec& sec) {
  sendToBrothers(w, r, p, sec, [](const std::string& layer) { return channel::newConfigure(layer); });
}

void Handler::askOpenURL(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  opuPayload payload;
  if (Error err = DecodeJson(r.Body(), payload)) {
    RespondMessage(w, r, "/fleets/open/url/" + sec.ReqGid + "-" + sec.ReqMid + " decoding did fail: " + err.Text(),
                   404);
    return;
  }
  // Encoded once, before the devices are visited: they share the same window text and differ in
  // the layer alone.
  auto [json, err] = CompactJson(payload);
  sendToBrothers(w, r, p, sec, [&](const std::string& layer) { return channel::newOpenUrlJson(layer, json); });
}

void Handler::askCloseURL(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  // A window is closed by its id, so WinId has to be the id that was given when the window was
  // opened.
  const channel::Clu window{p.ByName("WinId")};
  sendToBrothers(w, r, p, sec, [&](const std::string& layer) { return channel::newCloseUrl(layer, window); });
}

void Handler::askPurge(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  purgePayload payload;
  if (Error err = DecodeJson(r.Body(), payload)) {
    RespondMessage(w, r, "/fleets/ask/purge/" + sec.ReqGid + "-" + sec.ReqMid + " decoding fail: " + err.Text(), 404);
    return;
  }
  // Players delete what they are told under their repository: a path that climbs out
  // of it is refused before anything is sent.
  for (const auto& path : payload.RelativePaths) {
    if (Error err = CheckRelativePath(path)) {
      RespondErrorAsAMessage(w, r, err, 412);
      return;
    }
  }
  sendToBrothers(w, r, p, sec,
                 [&](const std::string& layer) { return channel::newPurge(layer, payload.RelativePaths); });
}

void Handler::askForProof(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  auto [size, err] = ParseInt64(p.ByName("ProofSize"));
  // A size that does not parse is not an error: "2000" asks for 2000, "abc" for the default
  // 500000.
  if (err) size = kDefaultProofSize;
  sendToBrothers(w, r, p, sec, [size](const std::string& layer) { return channel::newAskForProof(layer, size); });
}

void Handler::askForAutoUpdate(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  // The layer offered by sendToBrothers is ignored: this event is addressed to the fixed "x" on
  // each device, as is the server change below.
  sendToBrothers(w, r, p, sec, [](const std::string&) { return channel::newAutoUpdateEvent("x", true); });
}

void Handler::askForProxiesServerUpdate(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                        const Sec&) {
  // It moves players to other central servers, with their member token: internal
  // members only.
  ControlPayloadMemberIsInternal(w, r, p, [this](http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                                  const Sec& sec) {
    std::map<std::string, std::string> hosts;
    if (Error err = DecodeJson(r.Body(), hosts)) {
      RespondJsonEncodedObject(w, r, err.Text(), 412);
      return;
    }
    // Both keys must be present, or the received map is sent back with 417; an empty object ends
    // here. A key with an empty value gets past this test and meets the address check instead.
    // Testing with count also matters because operator[] below would quietly create a missing key.
    if (!hosts.count("mainHost") || !hosts.count("stocksHost")) {
      RespondJsonEncodedObject(w, r, hosts, 417);
      return;
    }
    const std::string mainHost = hosts["mainHost"], stocksHost = hosts["stocksHost"];
    // Both addresses are checked before anything is sent, and one event carries the pair, so
    // players are not told of one host when the other is refused.
    for (const auto& address : {mainHost, stocksHost}) {
      if (Error err = http::CheckHttpAddress(address)) {
        RespondErrorAsAMessage(w, r, err, 412);
        return;
      }
    }
    sendToBrothers(w, r, p, sec, [&](const std::string&) {
      return channel::newServerProxiesUpdateEvent("x", mainHost, stocksHost);
    });
  });
}

}  // namespace zelvoh::fleets
