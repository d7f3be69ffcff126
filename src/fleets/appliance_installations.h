#pragma once
// Appliance installations report twice: when they start, and at the end with a tar
// archive of the installation and a status. The installers' team is mailed, the member
// may be, the archive is kept under "fleets/installations" and the journal records it.
// Only internal members and the one installer member of the deployment may report.
#include <cstddef>

#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::fleets {

// The most bytes read from the archive's "activation" entry: a device's activation
// record is a few hundred bytes.
inline constexpr size_t MaxActivationEntrySize = 64 * 1024;

// "/fleets/appliance/installation/report/:Gid-Did-Mid/:Status" (multipart file "file",
// query "email"): 201 once the archive is stored and the transaction recorded.
void collectApplianceInstallationReport(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                        const com::Sec& sec);
// "/fleets/appliance/installation/did/start/for/:Gid-Did-Mid": 200.
void applianceInstallationDidStart(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                   const com::Sec& sec);

}  // namespace zelvoh::fleets
