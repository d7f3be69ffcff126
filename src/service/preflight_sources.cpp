/*
 * Gives the preflight its source of program parsing and configuration paths. Calls go to a default
 * object that forwards to the public runtime and the fleets code, unless another object has been
 * installed through an atomic pointer.
 */
#include "service/preflight_sources.h"

#include <atomic>

#include "com/core/settings.h"
#include "com/lists/public_runtime.h"
#include "fleets/configuration.h"

namespace zelvoh::service {

namespace {

class NoSources : public PreflightSources {
 public:
  Error ParseProgram(const com::Pid& pid) override {
    return com::SharedPublicRuntime().ParseMainProgramFile(com::RepositoryPath,
                                                           com::RepositoryPath + "/stocks/programs" + pid);
  }
  Result<std::string> ConfigurationPath(const com::Gid& gid, const std::string& clientClass,
                                        const std::string& name) override {
    return fleets::ConfigurationPath(gid, clientClass, name);
  }
};

NoSources noSources;
// Only the pointer is kept, so an installed object must outlive its use here.
std::atomic<PreflightSources*> installed{nullptr};

}  // namespace

PreflightSources& SharedPreflightSources() {
  PreflightSources* sources = installed.load();
  return sources != nullptr ? *sources : noSources;
}

void SetSharedPreflightSources(PreflightSources* sources) { installed.store(sources); }

}  // namespace zelvoh::service
