#include "fleets/handler.h"

#include "com/core/log.h"
#include "com/lists/public_runtime.h"
#include "com/web/responders.h"

namespace zelvoh::fleets {

Handler::Handler() {
  router.RedirectTrailingSlash = true;
  router.RedirectFixedPath = true;
  router.HandleMethodNotAllowed = true;
  router.HandleOPTIONS = true;
  channels = [](const com::GidDidString& gidDid) -> Result<std::shared_ptr<com::Dispatcher>> {
    return {nullptr, Error("dispatcher identified by " + gidDid + " does not exist")};
  };
  registerRoutes();
}

Handler::~Handler() {
  // A slot never outlives what it points to.
  if (&com::SharedDispatcherMonitor() == this) com::SetSharedDispatcherMonitor(nullptr);
  if (&com::SharedPublicRuntime() == runtime.get()) com::SetSharedPublicRuntime(nullptr);
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  com::WipeOutCacheHeader(w, r);
  com::WriteAllowCrossOriginHeaders(w, r);
  router.ServeHTTP(w, r);
}

std::shared_ptr<Handler> NewHandler() {
  auto handler = std::make_shared<Handler>();
  com::SetSharedDispatcherMonitor(handler.get());
  return handler;
}

}  // namespace zelvoh::fleets
