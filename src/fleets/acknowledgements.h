#pragma once
// What appliances' device daemons report back: a system update installed, a shell
// script run (a journal transaction, a diagnostic file, or a patch run), a patch
// received and a patch run (the patch store). Every route answers 200 once the report
// is taken; 412 for a device the registry does not hold or an unreadable body, 417 for
// a body that is not an acknowledgement.
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::fleets {

// "/fleets/rauc/update/installed/:Gid-Did-Mid/:Flavour": "DidInstallRaucUpdate".
void raucUpdateInstalled(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
// "/fleets/shell/acknowledge/execution/:Gid-Did-Mid/:CallerToken".
void acknowledgeShellExecution(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                               const com::Sec& sec);
// "/fleets/patch/acknowledge/shell/reception/:Gid-Did-Mid/:PatchType".
void acknowledgeShellPatchReception(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                    const com::Sec& sec);
// "/fleets/patch/acknowledge/shell/execution/:Gid-Did-Mid/:PatchType".
void acknowledgeShellPatchApplication(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                      const com::Sec& sec);

}  // namespace zelvoh::fleets
