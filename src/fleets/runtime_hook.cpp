// Where the player handler meets the program runtime: the one runtime of the process,
// built with the two program stores and the channel and play history of each device,
// put in the public-runtime slot and told when a subscriber connects to a device's
// channel. The file dependencies read the same runtime.
#include <memory>

#include "channel/facts.h"
#include "com/core/log.h"
#include "com/lists/public_runtime.h"
#include "fleets/handler.h"
#include "fleets/dependencies.h"
#include "programs/runtime.h"
#include "programs/test_service.h"

namespace zelvoh::fleets {

void Handler::createRuntime() {
  programs::RuntimeOptions options;
  options.dispatchers = [this](const com::GidDidString& gidDid) -> std::shared_ptr<com::Dispatcher> {
    auto [dispatcher, err] = channels(gidDid);
    return err ? nullptr : dispatcher;
  };
  // Tracks are picked for each device's own history.
  options.syntheses = [](const com::Gid& gid, const com::Did& did, com::Nanoseconds depth,
                         int historySize) -> std::shared_ptr<const channel::ActivitySynthesis> {
    return channel::SharedFactsStorage().SynthesisFor({gid, did}, depth, historySize, false);
  };
  runtime = std::make_unique<programs::Runtime>(std::move(options));
  com::SetSharedPublicRuntime(runtime.get());
  testService = std::make_unique<programs::TestService>(*runtime, dispatchers);
  dependencies = std::make_unique<DependenciesManager>(*runtime);
  com::SetSharedDependenciesManager(dependencies.get());
}

std::function<void(const com::Did&)> Handler::LastSelectorResetHook() {
  return [this](const com::Did& did) {
    if (runtime) runtime->resetLastSelector(did);
  };
}

void Handler::DeactivateInstance(const com::Eid& eid) {
  if (runtime) runtime->DeactivateInstance(eid);
}

}  // namespace zelvoh::fleets
