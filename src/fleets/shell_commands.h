#pragma once
// Staff tools send work to players and appliances: raw event texts, a shell script given
// as the body or as an uploaded file, and a stored patch script. A script travels in one
// "she" event: its command body sealed with the shared durable key set (the appliances'
// device daemon opens it) and the sender's token sealed with the installation's durable
// key set (it comes back, unread, in the acknowledgement's path).
//
// The sealed format is what appliances read, so it carries no target, expiry or fresh
// nonce: only internal members may send, and logs name a script by its patch type and a
// digest, never by its text, the token or the sealed payload.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/events.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::fleets {

// Hands a batch to the players of a target ("gid-did" patterns) but the excluded ones:
// all at once under 1 ms of interval, else one player per interval. Returns at once.
using SpreadSender = std::function<void(const std::string& target, const com::GidDidStrings& excluded,
                                        const com::Events& events, com::Nanoseconds interval)>;

// The pause between two players: decimal seconds cut to whole milliseconds ("0.5" →
// 500 ms, "0.0004" → 0); 0 for a missing value or one that is not a number.
com::Nanoseconds IntervalFromText(std::string_view seconds);

// The "she" event running the script with its arguments. The sealing failures are
// logged ("Unable to cipher the command body:", "Unable to cipher the callerToken:").
Result<com::Event> SealedShellEvent(const std::string& script, const com::JsonList<std::string>& args,
                                    const std::string& callerToken);

// "/fleets/commands/send/:Target": the body cut at "¡|!" into event texts for the target.
void sendCommands(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec,
                  const SpreadSender& send);
// "/fleets/shell/send/cmd/to/:Target": the body is the script; no arguments.
void sendShellCommand(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec,
                      const SpreadSender& send);
// "/fleets/shell/send/file/to/:Target": the multipart file "file" is the script, the
// value "args" its arguments (a JSON list of texts; none when missing or not a list).
void sendShellFile(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec,
                   const SpreadSender& send);
// "/fleets/apply/patch/:PatchType/to/:Target/:Interval": patches/<type>/linux/x64/patch.bash
// with the main host as its one argument, to the devices the patch store does not leave out.
void applyPatch(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec,
                const SpreadSender& send);

}  // namespace zelvoh::fleets
