// Where the player handler meets the program runtime: creating the one runtime of the
// process and deactivating an ensemble's running instance. The program language is not
// part of this build yet, so there is no runtime: the public-runtime slot keeps its
// default (no program uses any list) and there is no instance to deactivate.
#include "com/core/log.h"
#include "fleets/handler.h"

namespace zelvoh::fleets {

void Handler::createRuntime() {}

void Handler::DeactivateInstance(const com::Eid& eid) {
  com::LogJoined("[DeactivateInstance] no program runtime in this build: nothing to deactivate for ", eid);
}

}  // namespace zelvoh::fleets
