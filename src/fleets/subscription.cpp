// The subscription: a player, remote control or viewer opens the live event channel of
// a device.
#include <string>
#include <vector>

#include "channel/events.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/activities.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/times.h"
#include "com/web/access_gates.h"
#include "com/web/responders.h"
#include "com/web/sec_context.h"
#include "fleets/handler.h"
#include "fleets/patch_store.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

namespace {

// The client classes a subscription may name ("i" is not one of them). Built on first
// use: the class table is another file's static.
const std::vector<channel::Cl>& ValidSubsClassifiers() {
  static const std::vector<channel::Cl> classes{channel::Cls.Player, channel::Cls.Remote, channel::Cls.Viewer};
  return classes;
}

// Re-sends nothing (no batch has a greater id).
constexpr channel::EoiID kNoResending = 2147483647;

bool holdsAValidClass(const std::string& classes) {
  for (const auto& cl : ValidSubsClassifiers()) {
    if (classes.find(cl) != std::string::npos) return true;
  }
  return false;
}

channel::EoiID lastEoiIDOf(const http::Request& r) {
  const auto* values = r.Query().All("lastEoiID");
  if (values == nullptr || values->empty()) return kNoResending;
  auto [id, err] = ParseInt64(values->front());
  if (err || id < 0) return kNoResending;
  return id;
}

}  // namespace

void Handler::subscribe(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  MemberCanRemoteControlOrUseDid(w, r, params, [this](http::ResponseWriter& w, http::Request& r,
                                                      const http::Params& params, const Sec& sec) {
    LogRequestWithSec(r, "[fleets.subscribe]", sec);
    const std::string classes = params.ByName("subs");
    if (classes.empty()) {
      RespondMessage(w, r, "No subscription classifier", 403);
      return;
    }
    if (!holdsAValidClass(classes)) {
      RespondMessage(w, r, "Invalid subscription classifiers" + classes, 403);
      return;
    }
    // The ids name the channel's archive folders: checked before anything is made.
    for (const auto& id : {sec.ReqGid, sec.ReqDid}) {
      if (Error err = CheckIdName(id)) {
        RespondErrorAsAMessage(w, r, WithPrefix("Dispatcher creation did fail: ", err), 403);
        return;
      }
    }
    const GidDidString gidDid = sec.ReqGid + "-" + sec.ReqDid;
    auto [channel, err] = dispatchers.GetOrCreateDispatcher(gidDid, false);
    if (err) {
      RespondErrorAsAMessage(w, r, WithPrefix("Dispatcher creation did fail: ", err), 403);
      return;
    }
    const channel::EoiID lastEoiID = lastEoiIDOf(r);
    SharedMembersActivitiesStorage().StoreActivityFromSec(sec);
    if (CurrentRunningMode == "server" && classes.find(channel::Cls.Player) != std::string::npos) {
      if (auto [device, err] = SharedAccountStorage().GetDevice(GidDid{sec.ReqGid, sec.ReqDid}); !err) {
        // Beside the subscription: nobody waits for it.
        dispatchers.Timers().After(Nanoseconds::zero(), [sec, device = device](TimePoint) {
          SharedPatcher().SyncDevicePatches(sec, device);
        });
      }
    }
    // The requested device's group: its archive folder and closing lines are the device's.
    channel->connect(w, r, classes, sec.ReqGid, lastEoiID, sec.ReqDid, sec.Payload.Mid, sec.Token);
  });
}

}  // namespace zelvoh::fleets
