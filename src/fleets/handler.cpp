#include "fleets/handler.h"

#include "com/core/log.h"
#include "com/web/responders.h"

namespace zelvoh::fleets {

Handler::Handler() {
  router.RedirectTrailingSlash = true;
  router.RedirectFixedPath = true;
  router.HandleMethodNotAllowed = true;
  router.HandleOPTIONS = true;
  registerRoutes();
}

Handler::~Handler() {
  // A slot never outlives what it points to.
  if (&com::SharedDispatcherMonitor() == this) com::SetSharedDispatcherMonitor(nullptr);
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  com::WipeOutCacheHeader(w, r);
  com::WriteAllowCrossOriginHeaders(w, r);
  router.ServeHTTP(w, r);
}

// Until the channel registry exists no device has a channel: nothing is connected and
// nothing can be sent.
bool Handler::DeviceIsConnectedToDispatcher(const com::Device&) { return false; }

void Handler::SendDeviceDeactivationEvent(bool, const com::Sec& sec, com::Nanoseconds) {
  com::LogJoined("[SendDeviceDeactivationEvent] No dispatcher for: ", sec.ReqGid, "-", sec.ReqDid, " not connected");
}

std::shared_ptr<Handler> NewHandler() {
  auto handler = std::make_shared<Handler>();
  com::SetSharedDispatcherMonitor(handler.get());
  return handler;
}

}  // namespace zelvoh::fleets
