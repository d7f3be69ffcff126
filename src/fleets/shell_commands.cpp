/*
 * Answers four routes that push events to the players of a target. Each handler passes
 * refusedSender first, then gathers its input, and calls the SpreadSender it was given only once
 * nothing is left that can fail. Raw event texts go straight to that sender, while the three
 * script routes meet in sendShellCommandsBySSE, which seals script, arguments and token into one
 * event. Every failure answers the request and returns, so an error response means that nothing
 * was sent.
 */
#include "fleets/shell_commands.h"

#include <cmath>
#include <limits>

#include "channel/event_builders.h"
#include "channel/player_dispatcher.h"
#include "channel/shell_acknowledgement.h"
#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/utils.h"
#include "com/web/responders.h"
#include "fleets/deactivation.h"
#include "fleets/patch_store.h"
#include "com/core/json_parse.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

namespace {

constexpr std::string_view NotAllowedToSend = "The current user is not allowed to send SSE event.";

// The opening of the token-gated routes: the deactivation block, then internal members
// only. True when the request has been answered.
bool refusedSender(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  // On true the response is already written, so a route must return at once and not touch it
  // again.
  if (blockAndHandleRequestOnDeactivation(w, r, p, sec)) return true;
  if (sec.PayloadMember().IsInternal) return false;
  RespondMessage(w, r, NotAllowedToSend, 403);
  return true;
}

std::string targetOf(const http::Params& p) { return GetParamTruncatingQueryString(p, "Target"); }

Nanoseconds queryInterval(const http::Request& r) { return IntervalFromText(r.Query().Get("interval")); }

// Seals the command and hands it to the target's players but the excluded ones.
void sendShellCommandsBySSE(http::ResponseWriter& w, http::Request& r, const std::string& target,
                            const GidDidStrings& excluded, Nanoseconds interval, const std::string& script,
                            const JsonList<std::string>& args, const std::string& callerToken,
                            const SpreadSender& send) {
  // Sealing comes before the log line and the send, so a failed seal answers 412 and no player
  // gets a partial command.
  auto [event, err] = SealedShellEvent(script, args, callerToken);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }
  Log("[Shell] sending", channel::ScriptIdentity(script), "to", target, "but", std::to_string(excluded.size()),
      "excluded device(s)");
  send(target, excluded, Events{std::move(event)}, interval);
  // The sender returns before a spaced batch has reached everyone, so 201 says that the event was
  // handed over, not that a script ran.
  RespondMessage(w, r, "Done!", 201);
}

}  // namespace

Nanoseconds IntervalFromText(std::string_view seconds) {
  auto [value, err] = ParseFloatText(seconds);
  // Infinity and NaN parse as numbers but count as no pause; NaN would also pass through the clamp
  // and make the integer cast undefined.
  if (err || !std::isfinite(value)) return Nanoseconds(0);
  // Whole milliseconds toward zero, kept within what a duration can hold.
  constexpr double most = static_cast<double>(std::numeric_limits<int64_t>::max() / 1'000'000);
  // "1.2345" becomes 1234.5 and is cut to 1234 ms. The clamp comes before the cast, and its bound
  // of 9223372036854 ms still fits in 64 bits once turned into nanoseconds.
  const double ms = std::trunc(std::clamp(value * 1000, -most, most));
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

Result<Event> SealedShellEvent(const std::string& script, const JsonList<std::string>& args,
                               const std::string& callerToken) {
  const channel::CommandBody command{args, script};
  // The two seals use different key sets and must not be swapped: the device daemon has to open
  // the body, but only carries the token back.
  auto [body, bodyErr] = SharedDurableCoder.EncryptJsonBtoaString(command);
  if (bodyErr) {
    Log("Unable to cipher the command body:", bodyErr.Text());
    return {"", bodyErr};
  }
  auto [token, tokenErr] = DurableCoder.EncryptHexString(callerToken);
  if (tokenErr) {
    Log("Unable to cipher the callerToken:", tokenErr.Text());
    return {"", tokenErr};
  }
  return {channel::newSheEvent(body, token), Error()};
}

void sendCommands(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec,
                  const SpreadSender& send) {
  if (refusedSender(w, r, p, sec)) return;
  const std::string& body = r.Body();
  if (r.BodyError()) {
    RespondErrorAsAMessage(w, r, r.BodyError(), 403);
    return;
  }
  // No device is excluded here, and the texts go out as given, without the sealing that scripts
  // get.
  send(targetOf(p), {}, channel::SplitCommands(body), queryInterval(r));
  RespondMessage(w, r, "Done!", 201);
}

void sendShellCommand(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec,
                      const SpreadSender& send) {
  if (refusedSender(w, r, p, sec)) return;
  const std::string& script = r.Body();
  if (r.BodyError()) {
    RespondErrorAsAMessage(w, r, r.BodyError(), 403);
    return;
  }
  sendShellCommandsBySSE(w, r, targetOf(p), {}, queryInterval(r), script, JsonList<std::string>::Empty(), sec.Token,
                         send);
}

void sendShellFile(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec,
                   const SpreadSender& send) {
  if (refusedSender(w, r, p, sec)) return;
  const std::string target = targetOf(p);
  const Nanoseconds interval = queryInterval(r);
  auto [file, fileErr] = r.FormFileFor("file");
  if (fileErr) {
    RespondErrorAsAMessage(w, r, fileErr, 412);
    return;
  }
  auto [script, readErr] = file->ReadAll();
  if (readErr) {
    RespondErrorAsAMessage(w, r, readErr, 412);
    return;
  }
  JsonList<std::string> args;
  const OJson given = ParseJsonOrDiscarded(r.FormValue("args"));
  // The list is taken whole or not at all: ["a","b"] gives two arguments, while ["a",1] gives none
  // and the script is still sent. The array test is needed as well, since an object such as
  // {"a":"b"} also holds only texts.
  if (given.is_array() && std::all_of(given.begin(), given.end(), [](const OJson& a) { return a.is_string(); }))
    args = given.get<JsonList<std::string>>();
  sendShellCommandsBySSE(w, r, target, {}, interval, script, args, sec.Token, send);
}

void applyPatch(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec,
                const SpreadSender& send) {
  const std::string patchType = p.ByName("PatchType");
  const std::string target = targetOf(p);
  // The pause comes from the path here, not from the query; "0" or a text that is no number
  // reaches all players at once.
  const Nanoseconds interval = IntervalFromText(p.ByName("Interval"));
  // The script runs as root on every appliance of the target: the type names one
  // folder below "patches", nothing else.
  auto [path, pathErr] = JoinPartsUnder(RepositoryPath + "/patches", {patchType, "linux", "x64", "patch.bash"});
  if (pathErr) {
    RespondErrorAsAMessage(w, r, pathErr, 412);
    return;
  }
  auto [script, readErr] = FS().ReadFile(path);
  if (readErr) {
    RespondErrorAsAMessage(w, r, readErr, 417);
    return;
  }
  const JsonList<std::string> args{SharedMainHost};
  // A failed lookup must end the request: going on with an empty list would run the patch on the
  // very devices meant to be left out.
  auto [excluded, excludedErr] =
      SharedPatcher().DevicesExcludedFromPatch(SharedAccountStorage().GetDevices(target), patchType);
  if (excludedErr) {
    RespondErrorAsAMessage(w, r, excludedErr, 404);
    return;
  }
  sendShellCommandsBySSE(w, r, target, excluded, interval, script, args, sec.Token, send);
}

}  // namespace zelvoh::fleets
