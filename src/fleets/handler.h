#pragma once
// The player handler: the HTTP service of everything under "/fleets" and of the short
// links under "/s". Players, remote controls, appliances and staff tools reach the player
// channel, the program language and the player endpoints through its route table. It
// answers the dispatch monitor's calls of the lower subsystems.
#include <memory>
#include <string>
#include <vector>

#include "channel/delivery.h"
#include "channel/player_dispatcher.h"
#include "com/accounts/dispatcher_monitor.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "com/web/route_rights.h"
#include "http/router.h"
#include "programs/runtime.h"

namespace zelvoh::programs {
class TestService;
}  // namespace zelvoh::programs

namespace zelvoh::fleets {

class DependenciesManager;

class Handler : public com::DispatcherMonitor {
 public:
  Handler();
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The entry headers, then the router.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // The headers of every answer of the player endpoints: no-cache, and the cross-origin
  // headers of a qualifying origin.
  static void WriteEntryHeaders(http::ResponseWriter& w, http::Request& r);

  // The dispatch monitor: each operation finds the device's channel by its "gid-did".
  void AskForPlayerState(const com::Device& device) override;
  Error AskShellCommandExecution(const com::Device& device, const std::string& script,
                                 const std::vector<std::string>& args, const std::string& callerToken) override;
  void CloseQRWindow(const com::Device& device) override;
  bool DeviceIsConnectedToDispatcher(const com::Device& device) override;
  void SendDeviceDeactivationEvent(bool cancellable, const com::Sec& sec, com::Nanoseconds delay) override;
  void DeactivateInstance(const com::Eid& eid) override;

  const http::Router& Router() const { return router; }
  // Who may call each route the router registers (com/web/route_rights.h).
  static com::RouteRights Rights();
  // The program runtime of the process.
  programs::Runtime* Runtime() const { return runtime.get(); }
  // What the channel registry calls on every subscription: the runtime forgets the
  // device's last selector.
  std::function<void(const com::Did&)> LastSelectorResetHook();

 private:
  // The subscription: opens the device's event channel for the subscriber.
  void subscribe(http::ResponseWriter& w, http::Request& r, const http::Params& p);
  // Requests to players: one event for every device of the addressed ensemble.
  void sendInfos(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
  void askSynchronization(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
  void askReloadConfiguration(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
  void askOpenURL(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
  void askCloseURL(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
  void askPurge(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
  void askForProof(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
  void askForAutoUpdate(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
  void askForProxiesServerUpdate(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                 const com::Sec& sec);
  // iterateOnBrothers with the same event for every device, built from the layer.
  void sendToBrothers(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec,
                      const std::function<com::Event(const std::string& layer)>& event);

  void registerRoutes();
  // Creates the process's program runtime with this handler as its player service and
  // puts it in its slot, and the program test service over the same channels; both are
  // built by the program language. The file dependencies, which read the runtime's
  // programs, go in their slot.
  void createRuntime();

  http::Router router;
  // Before the runtime, which reaches the channels: it goes first.
  channel::DispatcherStorage dispatchers;
  std::unique_ptr<programs::Runtime> runtime;
  // The program test service, with its virtual instances and their channels.
  std::unique_ptr<programs::TestService> testService;
  // After the runtime it reads: it goes first.
  std::unique_ptr<DependenciesManager> dependencies;
  // The channel of a device, as the delivery operations look it up.
  channel::ChannelLookup channels;
};

// Builds the handler and puts it in the process-wide slots it fills; it leaves them
// when it is destroyed.
std::shared_ptr<Handler> NewHandler();

}  // namespace zelvoh::fleets
