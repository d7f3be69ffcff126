/*
 * Keeps the process-wide runtime in one atomic pointer and falls back to an inert default while it
 * is null.
 */
#include "com/lists/public_runtime.h"

#include <atomic>

namespace zelvoh::com {

Error PublicRuntime::ParseMainProgramFile(const std::string&, const std::string& programMainFilePath) {
  return Error("no program language in this build to parse the program " + programMainFilePath);
}

namespace {

class NoPublicRuntime final : public PublicRuntime {
 public:
  void ListHasBeenUpdated(const List&) override {}
  PidS ListIsReferencedBy(const List&) override { return {}; }
  Result<Lists> ListsForGroup(const Group&) override { return {Lists{}, {}}; }
};

NoPublicRuntime& defaultRuntime() {
  static NoPublicRuntime runtime;
  return runtime;
}

std::atomic<PublicRuntime*> installed{nullptr};

}  // namespace

PublicRuntime& SharedPublicRuntime() {
  // Loaded once, so the null test and the dereference see the same pointer.
  PublicRuntime* runtime = installed.load();
  return runtime ? *runtime : defaultRuntime();
}

// Ownership stays with the caller: the runtime must outlive its installation and references
// already handed out.
void SetSharedPublicRuntime(PublicRuntime* runtime) { installed.store(runtime); }

}  // namespace zelvoh::com
