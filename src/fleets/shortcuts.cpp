/*
 * Answers short links and the contact form, and turns a selection of a list's tracks into channel
 * events for whole groups of players. On the track path, the request body is decoded into a map of
 * positions, the list is loaded from shared storage, the map picks its tracks, and the batch goes
 * to the sender passed in by the caller. A failure to read, decode or load answers 412 before
 * anything is sent.
 */
#include "fleets/shortcuts.h"

#include <charconv>
#include <tuple>

#include <nlohmann/json.hpp>

#include "channel/event_builders.h"
#include "com/accounts/device_states.h"
#include "com/core/credentials.h"
#include "com/core/json_fields.h"
#include "com/core/utf8.h"
#include "com/core/utils.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/web/responders.h"
#include "com/web/mail.h"
#include "com/web/page_messages.h"
#include "com/web/page_messenger.h"
#include "com/web/request_helpers.h"
#include "com/web/request_log.h"
#include "com/web/shortener.h"
#include "com/core/json_parse.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

void resolveShortCut(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  auto [url, err] = SharedShortener().GetUrl(params.ByName("shortcutSegment"));
  if (!err) {
    // A 307 makes the client repeat its method and body at the target.
    http::Redirect(w, r, url.String(), 307);
    return;
  }
  // Every other lookup error, whatever its cause, falls through to the 404.
  if (err == ErrStTooLate) {
    PageMessage page;
    page.Connected = RequestIsConnected(r);
    page.Title = "Too late";
    page.Subtitle = "So sorry!";
    page.Message = "This shortcut is not valid anymore.";
    SharedPageMessenger().DisplayPageMessage(w, r, 410, page);
    return;
  }
  Display404(w, r, LocaleFromRequest(r));
}

void sendMail(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec&) {
  HttpHandleFormMessage(w, r);
}

namespace {

// The body of a track sending: an object of decimal selection positions to positions
// in the list's merged tracks.
Result<std::map<int64_t, int64_t>> decodePositions(const std::string& body) {
  std::map<int64_t, int64_t> chosen;
  auto j = ParseJsonOrDiscarded(body);
  if (j.is_discarded()) return {chosen, Error("invalid JSON")};
  if (!j.is_object()) return {chosen, Error("cannot read " + std::string(j.type_name()) + " as an object of positions")};
  for (const auto& [key, value] : j.items()) {
    int64_t at = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), at);
    // Parsing stops at the first character that is no digit, so the end check is what refuses
    // "1a"; an empty key or one beyond int64_t sets ec.
    if (ec != std::errc() || end != key.data() + key.size()) return {chosen, Error("invalid position key " + key)};
    if (!value.is_number_integer()) return {chosen, Error("invalid position value for key " + key)};
    // 2^63 and above parse as unsigned: read as int64_t they would wrap.
    try {
      CheckIntegerRange<int64_t>(value, key);
    } catch (const OJson::exception&) {
      return {chosen, Error("invalid position value for key " + key)};
    }
    // Keys such as "1" and "01" parse to the same position, and the one visited later wins.
    chosen[at] = value.get<int64_t>();
  }
  return {chosen, Error()};
}

}  // namespace

// The number of entries, not the highest key, sets the length: {0:5, 2:7} gives two slots, the
// track at 5 and an empty one, and key 2 is never looked up.
std::vector<ListTrack> TracksSelection(const Tracks& allTracks, const std::map<int64_t, int64_t>& chosen) {
  std::vector<ListTrack> selection(chosen.size());
  for (size_t i = 0; i < selection.size(); i++) {
    auto entry = chosen.find(int64_t(i));
    if (entry != chosen.end()) {
      if (auto track = allTracks.find(entry->second); track != allTracks.end()) selection[i] = track->second;
    }
    selection[i].Interruptible = 1;
  }
  return selection;
}

void sendTracksToTarget(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec&,
                        const TargetSender& send) {
  const bool deferred = ToLowerAscii(r.Query().Get("defer")) == "true";
  const std::string& body = r.Body();
  Error err = r.BodyError();
  std::map<int64_t, int64_t> chosen;
  if (!err) std::tie(chosen, err) = decodePositions(body);
  if (err) {
    RespondErrorAsAMessage(w, r, WithPrefix("sendTracksToTarget error:", err), 412);
    return;
  }
  // An empty object succeeds before the list is loaded, so an unknown list id goes unreported
  // here.
  if (chosen.empty()) {
    RespondMessage(w, r, "Done!", 200);
    return;
  }
  auto [list, listErr] = SharedListsStorage().GetListVariant(params.ByName("Lid"), "n");
  if (listErr) {
    RespondErrorAsAMessage(w, r, WithPrefix("sendTracksToTarget error:", listErr), 412);
    return;
  }
  // The "Layer" segment does not choose the layer: the whole player is addressed.
  const std::string x = LayerString(Layers.X);
  Events batch{channel::newPrependToQueueEventFromTracks(x, TracksSelection(list.AllTracks, chosen))};
  // This must follow the prepend in the batch, so that the skip lands on the first chosen track.
  if (!deferred) batch.push_back(channel::newNextEvent(x));
  send(WholeGroupsTarget(params.ByName("Target")), batch);
  RespondMessage(w, r, "Done!", 200);
}

}  // namespace zelvoh::fleets
