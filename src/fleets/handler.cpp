#include "fleets/handler.h"

#include "channel/canary.h"
#include "channel/facts.h"
#include "com/core/log.h"
#include "com/lists/public_runtime.h"
#include "com/web/responders.h"
#include "com/web/access_gates.h"
#include "com/web/write_room.h"
#include "fleets/dependencies.h"
#include "http/request.h"
#include "programs/test_service.h"

namespace zelvoh::fleets {

namespace {

// The process's own stores, with the runtime told of every subscription.
channel::DispatcherStorageOptions channelOptions(std::function<void(const com::Did&)> resetLastSelector) {
  channel::DispatcherStorageOptions options;
  options.resetLastSelector = std::move(resetLastSelector);
  return options;
}

}  // namespace

Handler::Handler() : dispatchers(channelOptions(LastSelectorResetHook())) {
  router.RedirectTrailingSlash = true;
  router.RedirectFixedPath = true;
  router.HandleMethodNotAllowed = true;
  router.HandleOPTIONS = true;
  channels = [this](const com::GidDidString& gidDid) -> Result<std::shared_ptr<com::Dispatcher>> {
    auto [channel, err] = dispatchers.GetDispatcher(gidDid);
    return {channel, err};
  };
  // Below the floor of free space, a route that stores records is refused before it starts.
  router.BeforeHandle = com::RoomGuard(Rights());
  router.SetHeadCheck(com::TokenRefusedAtHead(Rights()));
  // A route that reads a body declares its limit where it is registered; the others take a small one.
  router.SetUndeclaredBodyRule(http::NoBodyRule());
  registerRoutes();
}

Handler::~Handler() {
  // A slot never outlives what it points to.
  if (&com::SharedDispatcherMonitor() == this) com::SetSharedDispatcherMonitor(nullptr);
  if (&com::SharedPublicRuntime() == runtime.get()) com::SetSharedPublicRuntime(nullptr);
  if (&com::SharedDependenciesManager() == dependencies.get()) com::SetSharedDependenciesManager(nullptr);
  // The file dependencies read the runtime: they go before it.
  dependencies.reset();
  // The runtime goes first, while the channels its rings on deadline look up still
  // exist: its end waits for a ring under way.
  runtime.reset();
}

void Handler::WriteEntryHeaders(http::ResponseWriter& w, http::Request& r) {
  com::WipeOutCacheHeader(w, r);
  com::WriteAllowCrossOriginHeaders(w, r);
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  WriteEntryHeaders(w, r);
  router.ServeHTTP(w, r);
}

std::shared_ptr<Handler> NewHandler() {
  auto handler = std::make_shared<Handler>();
  com::SetSharedDispatcherMonitor(handler.get());
  channel::FillFactsSlot(channel::SharedFactsStorage());
  channel::FillHealthReportsSlot(channel::SharedCanary());
  return handler;
}

}  // namespace zelvoh::fleets
