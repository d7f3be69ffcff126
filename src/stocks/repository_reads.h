#pragma once
// Repository reads: any file of the repository handed to an authorised member, player
// or local helper, the members' own record files deciphered on request.
#include <string>
#include <string_view>

#include "com/core/error.h"
#include "com/core/sec.h"
#include "com/web/access_gates.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/work_pool.h"

namespace zelvoh::stocks {

// The route's "relativePath" cleaned as a path from the repository's root, so that ".."
// segments cannot lead a gate around its rule.
com::RouteText CleanedRelativePath();

// The full path of the repository file that relativePath names: the cleaned join must
// stay inside the repository by whole components and, its symbolic links followed, still
// lie inside it; else, and for a missing file or a folder, the error.
Result<std::string> ResolveRepositoryFile(std::string_view relativePath);

// Whether the member may read the repository file at the cleaned full path: internal
// members read everything; the others the catalogue ("stocks", but for the device
// packages), the client configurations, the public sites, the static files and the
// "authorities" files their gate admitted. A path outside the repository is not judged
// here: it reads as missing.
bool OpenForReading(const com::Sec& sec, const std::string& fullPath);

// GET "/repository/read/*relativePath", query "decode" and "ifMissing"; a record is
// deciphered on the pool, never on the I/O thread that read the request.
com::GuardedBody ReadRepFile(http::WorkPool& deciphering);

}  // namespace zelvoh::stocks
