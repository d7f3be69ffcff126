#pragma once
// What the player handler's route bodies share: handing events to the players of a target,
// and the most body bytes each kind of route reads.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "channel/events.h"
#include "com/core/storage.h"
#include "http/request.h"
#include "http/router.h"
#include "http/whole_body.h"

namespace zelvoh::fleets {

// Hands a batch to the players of a target (","-separated patterns over "gid-did"), all
// at once, in the background: the caller does not wait for the delivery.
using TargetSender = std::function<void(const std::string& target, const com::Events& events)>;

// Body caps, set before the route's guard runs (the guard may read a form body for the
// token). A larger body is refused once its declared length is known, without reading it.
// A few texts and numbers: a player's state, playing report or consigned context, a like,
// a canary request, the infos or the page to open sent to players, a virtual run's context.
inline constexpr uint64_t ReportBodyLimit = 64ull << 10;
// A shell or patch acknowledgement: the script with its outputs.
inline constexpr uint64_t AcknowledgementBodyLimit = 8ull << 20;
// An installation proof: the machine's description and a summary of its repository.
inline constexpr uint64_t ProofBodyLimit = 1ull << 20;
// A selection of track positions to send.
inline constexpr uint64_t SelectionBodyLimit = 1ull << 20;
// A shell script or a batch of event texts sent as the body: the appliances' daemon takes
// a script of about this size once sealed.
inline constexpr uint64_t ScriptBodyLimit = 1ull << 20;
// A program's files, to parse or to run as a virtual instance.
inline constexpr uint64_t ProgramBodyLimit = 1ull << 20;
// Repository paths to delete: those players are told to purge, or a player's own helper.
inline constexpr uint64_t PathListBodyLimit = 1ull << 20;
// A player's report of how its index differs from the master's: both whole indexes.
inline constexpr uint64_t HashDiffReportBodyLimit = 32ull << 20;
// A form carrying a file: a script to run, an appliance's installation archive.
inline constexpr uint64_t FileFormBodyLimit = 32ull << 20;

// The rule a route declares at registration for its body cap: the server then refuses a
// larger declared length before reading the body or running the route's guard.
inline http::BodyRule BodyCap(uint64_t limit) {
  http::BodyRule rule;
  rule.Limit = limit;
  return rule;
}

// The route with its body capped at limit bytes.
inline http::Handle WithBodyLimit(uint64_t limit, http::Handle handle) {
  return [limit, handle = std::move(handle)](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
    r.SetBodyLimit(limit);
    handle(w, r, p);
  };
}

// The body read as the record; a body that could not be read whole (too large, cut
// short) gives its read error rather than a parse of its first bytes.
template <typename T>
Error DecodeJsonBody(http::Request& r, T& record) {
  auto [body, err] = http::ReadWholeBody(r);
  if (err) return err;
  return com::DecodeJson(body, record);
}

}  // namespace zelvoh::fleets
