// The media cache's entry. Fetching missing files from the central service belongs to
// the media cache and download engine, which are not part of this build: a file present
// in the repository is served (deciphered when the helper stores it ciphered), a missing
// one is not found.
#include "com/core/file_system.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/web/responders.h"
#include "helper/helper.h"

namespace zelvoh::helper {

using namespace zelvoh::com;

void Helper::cacheIfNecessaryThenServeFile(http::ResponseWriter& w, http::Request& r, const std::string& relativePath,
                                           bool) {
  configureProxyClientsForRequest(r);
  std::string path = RepositoryPath + relativePath;
  // A link planted in the repository does not open the rest of the disk.
  if (!ResolvesInside(path, RepositoryPath)) {
    http::HttpError(w, "Forbidden", 403);
    return;
  }
  if (!FileExists(path)) {
    RespondMessage(w, r, "The \"media cache\" endpoints are not available in this build", 404);
    return;
  }
  if (!shouldCipher(relativePath, HelperCipheredTargets)) {
    FS().ServeFile(w, r, path);
    return;
  }
  Error last;
  for (const auto& coder : rotatingDurableCoders) {
    if (!(last = DecryptAndServeFile(w, r, path, coder))) return;
  }
  RespondErrorAsAMessage(w, r, last, 417);
}

}  // namespace zelvoh::helper
