#pragma once
// Delivering a route's events: to one receiver, to the channel of one device, or to
// every device of the addressed device's ensemble. Every outcome is written to the
// same reply: the first status written is the one sent, later bodies follow.
//
// The header "Respond: true" (any case) asks for the events back as text instead of
// delivering them; "Invoke: true" with it delivers them too.
#include <functional>
#include <memory>
#include <string>

#include "channel/events.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::channel {

// The channel of a "gid-did" text, or the registry's error ("dispatcher identified by
// <text> does not exist").
using ChannelLookup = std::function<Result<std::shared_ptr<com::Dispatcher>>(const com::GidDidString&)>;

// Builds and delivers a route's events for one device: its "gid-did" text, the layer
// of the events and the receiver.
using deviceBrotherIterator =
    std::function<void(const com::GidDidString& gidDid, const std::string& layer, com::Dispatcher& receiver)>;

bool shouldRespondEvents(const http::Request& r);
bool shouldTriggerEvents(const http::Request& r);

// Records the member's activity (unless the first event is "inf", "svl" or "sek"),
// then hands the batch to the receiver and answers 201, or answers 201 with the batch
// as text (id 0) when the events are only to be returned.
void handleEvents(http::ResponseWriter& w, http::Request& r, const Events& batch, com::Dispatcher& receiver,
                  const com::Sec& sec);

// handleEvents with the device's channel; without one: the batch as text when asked
// for, 404 with the lookup's error for a device the registry does not know, else 205
// "The dispatcher is not available".
void handleEventsForGidDidString(http::ResponseWriter& w, http::Request& r, const Events& batch,
                                 const com::GidDidString& gidDid, const com::Sec& sec, const ChannelLookup& channels);

// Calls `each` for every device of the ensemble of the requested device, in the
// ensemble's order, with its channel (or a text answer when the events are only to be
// returned); a device without channel answers 404 with the registry's error. 417 when
// the ensemble cannot be listed.
void iterateOnBrothers(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                       const deviceBrotherIterator& each, const ChannelLookup& channels);

}  // namespace zelvoh::channel
