#include "fleets/command_runs.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string_view>

#include "channel/dispatchers.h"
#include "channel/event_builders.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/device_states.h"
#include "com/core/times.h"
#include "com/core/utils.h"
#include "com/lists/lists_storage.h"
#include "com/web/responders.h"
#include "fleets/deactivation.h"
#include "fleets/remote_control.h"
#include "programs/dosages.h"
#include "programs/test_service.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

namespace {

// The most tracks one command run may queue.
constexpr int64_t maxQuantity = 512;

// What the action words of a command run ask for, besides the one queue event.
struct runActions {
  bool reset = false;
  bool prepend = false;
  bool play = false;
  bool next = false;
};

// The route's "action" cut at every "-"; each piece compared exactly, others ignored.
runActions actionsFrom(std::string_view action) {
  runActions a;
  while (true) {
    const size_t dash = action.find('-');
    const std::string_view word = action.substr(0, dash);
    if (word == "reset") a.reset = true;
    if (word == "prepend") a.prepend = true;
    if (word == "play") a.play = true;
    if (word == "next") a.next = true;
    if (dash == std::string_view::npos) break;
    action.remove_prefix(dash + 1);
  }
  return a;
}

// The route's quantity, or false once the refusal is answered.
bool quantityFrom(http::ResponseWriter& w, http::Request& r, const http::Params& params, int64_t& quantity) {
  auto [value, err] = ParseInt64(GetParamTruncatingQueryString(params, "quantity"));
  if (err) {
    RespondMessage(w, r, "Invalid quantity", 400);
    return false;
  }
  if (value != -1 && value > maxQuantity) {
    RespondMessage(w, r, fmt::format("Invalid quantity. Quantity is limited to {}", maxQuantity), 400);
    return false;
  }
  quantity = value;
  return true;
}

// The batch of a run around its queue event.
Events batchOf(const runActions& actions, Event queue) {
  const std::string layer = LayerString(Layers.X);
  Events batch;
  if (actions.reset) batch.push_back(channel::newResetQueueEvent(layer));
  batch.push_back(std::move(queue));
  if (actions.play) batch.push_back(channel::newPlayEvent(layer));
  if (actions.next) batch.push_back(channel::newNextEvent(layer));
  return batch;
}

// The channel of the route's device when the batch may go; false once the refusal is
// answered (the batch is to be delivered and the device has no channel).
bool recipientFor(http::ResponseWriter& w, http::Request& r, const GidDidString& gidDid,
                  const channel::DispatcherStorage& dispatchers, std::shared_ptr<channel::Dispatcher>& recipient) {
  auto [dispatcher, missing] = dispatchers.GetDispatcher(gidDid);
  if (missing && channel::shouldTriggerEvents(r)) {
    RespondErrorAsAMessage(w, r, WithPrefix("SSE Recipient is not available: ", missing), 404);
    return false;
  }
  recipient = missing ? nullptr : dispatcher;
  return true;
}

// Pushes the batch straight onto the player's queue when asked to (no member activity
// is recorded), then answers: 201, or the batch as text when "Respond" asks for it.
void deliverRun(http::ResponseWriter& w, http::Request& r, const Events& batch,
                const std::shared_ptr<channel::Dispatcher>& recipient) {
  if (recipient && channel::shouldTriggerEvents(r)) recipient->Dispatch(batch);
  if (!channel::shouldRespondEvents(r)) {
    RespondStatus(w, r, 201);
    return;
  }
  if (recipient) {
    RespondBytes(w, r, channel::SharedEventsSerializer().EventsBytes(batch, recipient->LastEoiID()), "text/plain",
                 201);
    return;
  }
  channel::HttpTextDispatcher text(w, r);
  text.Dispatch(batch);
}

// The queue event of a run: its layer, whether it goes at the head of the queue, and the
// picking of the device's activity.
using QueueBuilder = std::function<Event(const std::string& layer, bool prepend, const PickingActivity& picking)>;

// A run on the route's device: its batch around the queue event, delivered and answered.
void runOnDevice(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                 const channel::DispatcherStorage& dispatchers, const QueueBuilder& queue) {
  const GidDidString gidDid = params.ByName("Gid-Did");
  std::shared_ptr<channel::Dispatcher> recipient;
  if (!recipientFor(w, r, gidDid, dispatchers, recipient)) return;
  const auto activity = SynthesisOfDevice(NewGidDidFromString(gidDid));
  const runActions actions = actionsFrom(params.ByName("action"));
  deliverRun(w, r, batchOf(actions, queue(LayerString(Layers.X), actions.prepend, channel::PickingOf(activity))),
             recipient);
}

}  // namespace

void useChannel(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                TimePoint arrival, programs::Runtime& runtime, const channel::DispatcherStorage& dispatchers,
                const channel::ChannelLookup& channels) {
  if (blockAndHandleRequestOnDeactivation(w, r, params, sec)) return;
  const Gid gid = sec.ReqGid;
  auto [ensemble, noEnsemble] = SharedAccountStorage().GetEnsemble(gid, params.ByName("Eid"));
  if (noEnsemble) {
    RespondMessage(w, r, "ensemble not found", 404);
    return;
  }
  auto [instance, noInstance] = runtime.Instances().GetInstance(ensemble.Eid);
  if (noInstance) {
    auto [program, invalid] = runtime.programForGid(gid);
    if (invalid) {
      RespondMessage(w, r, "invalid group", 417);
      return;
    }
    // Two first uses of one ensemble share the one instance.
    auto [made, err] =
        runtime.Instances().GetOrCreateInstance(program, std::make_shared<const Ensemble>(ensemble), gid);
    if (err) {
      RespondErrorAsAMessage(w, r, WithPrefix("Instance creation did fail with error: ", err), 417);
      return;
    }
    instance = made;
  }
  const std::string cid = params.ByName("channel");
  const std::string layer = LayerString(Layers.X);
  const auto current = instance->CurrentEnsemble();
  for (const auto& did : current->DevicesIds) {
    channel::handleEventsForGidDidString(w, r, {channel::newSelectChannelEvent(layer, cid, "")}, gid + "-" + did, sec,
                                         channels);
  }
  programs::ExeCtx ctx;
  ctx.Ts = arrival;
  ctx.ChannelId = cid;
  // The site's local time, from the recorded clock offset taken at the same instant as
  // Ts: the runtime then finds that offset again and leaves it as it is.
  ctx.Date = InUTC(arrival - std::chrono::duration_cast<TimePoint::duration>(current->TimeOffset)).DateTimeString();
  ctx.Locale = ensemble.Locale;
  ctx.Constraint = "quantity";
  auto [value, notANumber] = ParseInt64(GetParamTruncatingQueryString(params, "numberOfCommand"));
  ctx.Value = notANumber ? 10 : value;
  ctx.Echo = false;
  ctx.Variant = params.ByName("variant");
  if (Error err = programs::executeWithInstance(w, r, runtime, *instance, ctx, sec, dispatchers)) {
    RespondErrorAsAMessage(w, r, WithPrefix("Execution did fail with error: ", err), 417);
  }
}

void runCommandsFromList(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                         const channel::DispatcherStorage& dispatchers) {
  if (blockAndHandleRequestOnDeactivation(w, r, params, sec)) return;
  const bool shuffle = r.Query().Get("shuffle") == "true";
  int64_t quantity = 0;
  if (!quantityFrom(w, r, params, quantity)) return;
  auto [list, err] = SharedListsStorage().GetListVariant(params.ByName("Lid"), params.ByName("variant"));
  if (err) {
    RespondErrorAsAMessage(w, r, err, 404);
    return;
  }
  if (quantity == -1) quantity = list.Count();
  runOnDevice(w, r, params, dispatchers, [&](const std::string& layer, bool prepend, const PickingActivity& picking) {
    return prepend ? channel::newPrependToQueueEventFromList(layer, list, quantity, shuffle, picking)
                   : channel::newAppendToQueueEventFromList(layer, list, quantity, shuffle, picking);
  });
}

void runCommandsFromSequence(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                             programs::Runtime& runtime, const channel::DispatcherStorage& dispatchers) {
  if (blockAndHandleRequestOnDeactivation(w, r, params, sec)) return;
  const std::string name = params.ByName("SequenceName");
  const bool shuffle = r.Query().Get("shuffle") == "true";
  int64_t quantity = 0;
  if (!quantityFrom(w, r, params, quantity)) return;
  const auto& registry = SharedAccountStorage();
  auto [device, missing] = registry.GetDevice(GidDid{sec.ReqGid, sec.ReqDid});
  if (missing) {
    RespondMessage(w, r, fmt::format("Device :\"{{{} {}}}\" not found", sec.ReqGid, sec.ReqDid), 404);
    return;
  }
  auto [ensemble, noEnsemble] = registry.GetEnsemble(device.Gid, device.Eid);
  if (noEnsemble) ensemble = NoEnsemble();
  auto [instance, noInstance] = runtime.Instances().GetInstance(ensemble.Eid);
  if (noInstance) {
    RespondMessage(w, r, fmt::format("Error on GetInstance :\"{}\"", noInstance.Text()), 417);
    return;
  }
  auto sequence = instance->program->sequences.find(name);
  if (sequence == instance->program->sequences.end()) {
    RespondMessage(w, r, fmt::format("Sequence :\"{}\" not found", name), 404);
    return;
  }
  // The stored lists: the route's variant is not read.
  const programs::SequencePayloadSource source(sequence->second, programs::ListsInVariant{SharedListsStorage(), "o"});
  runOnDevice(w, r, params, dispatchers, [&](const std::string& layer, bool prepend, const PickingActivity& picking) {
    return prepend ? channel::newPrependToQueueEventFromSequence(layer, source, quantity, shuffle, picking)
                   : channel::newAppendToQueueEventFromSequence(layer, source, quantity, shuffle, picking);
  });
}

}  // namespace zelvoh::fleets
