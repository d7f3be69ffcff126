#pragma once
// Remote controls that go beyond one instruction: switching a site's players to a
// channel of the group's program, and sending one player a batch of queue commands built
// from a track list or from a sequence of the program, optionally preceded by a queue
// reset and followed by play and next.
#include "channel/delivery.h"
#include "channel/player_dispatcher.h"
#include "com/core/clock.h"
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "programs/runtime.h"

namespace zelvoh::fleets {

// "/fleets/useChannel/:Eid/:channel/:variant/:numberOfCommand": a select-channel event
// to every device of the ensemble of the token's group (the first outcome is the answer's
// status), then the channel's events as the program runtime computes them at the site's
// local time. The ensemble's instance is made when it has none.
void useChannel(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                com::TimePoint arrival, programs::Runtime& runtime, const channel::DispatcherStorage& dispatchers,
                const channel::ChannelLookup& channels);

// "/fleets/run/commands/from/list/:Lid/:variant/in/:Gid-Did/:action/:quantity".
void runCommandsFromList(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                         const channel::DispatcherStorage& dispatchers);

// "/fleets/run/commands/from/sequence/:SequenceName/:variant/in/:Gid-Did/:action/:quantity":
// the sequence of the ensemble's running program; never makes an instance.
void runCommandsFromSequence(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                             const com::Sec& sec, programs::Runtime& runtime,
                             const channel::DispatcherStorage& dispatchers);

}  // namespace zelvoh::fleets
