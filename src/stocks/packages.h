#pragma once
// Device packages: one tar archive holding every repository file a player installation
// needs, each in the form and under the name the local helper keeps it, and on request
// the device's activation and fresh key files. The helper unpacks it beside its
// repository folder. Media and artworks are sealed once into a cache beside the
// repository and copied from there by every later package.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "com/core/error.h"
#include "com/core/events.h"
#include "com/core/ids.h"
#include "com/core/sec.h"
#include "com/core/sequence.h"
#include "com/core/storage.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::stocks {

// The result of a build: the archive is complete once it is returned.
struct Package {
  std::vector<std::string> paths;  // the sources, activation and key files last
  std::string tarFilePath;
  std::shared_ptr<com::Sequence> sequence;

  void DoneFunc(std::function<void(const Error&)> f) { sequence->DoneFunc(std::move(f)); }
  // One error per file that failed, in task order.
  std::vector<Error> Errors() const { return sequence->Errors(); }
};

// "<repository>/stocks/packages/<gid>-<did>-<mid>.pack.tar".
std::string PackagePathFor(const com::GidDidMid& gdm);
// The folder beside the repository that holds the sealed media cache and the builds'
// working folders.
std::string CachesFolder();
// The archive entry name of a repository-relative path: "/r" and the helper's stored
// form for the five repository roots, the path unchanged otherwise.
std::string adaptRelPath(const std::string& rel);

// Builds the archive at destination from existing files. `includeActivation` adds
// "/activation", `createCoder` three fresh key files under "/c/" and re-seals records
// with the fresh durable one. Errors before the first file is added mean no archive; a
// file that fails is recorded and left out. Concurrent builds share nothing but
// finished cache entries.
Result<Package> CreateEncryptedPackageFile(const com::GidDidMid& gdm, const std::vector<std::string>& paths,
                                           const std::string& destination, com::Dispatcher* dispatcher,
                                           bool includeActivation, bool createCoder);

// The files the device needs (normalized media, artworks), absolute, kept when they
// exist; each other one is logged "Rejected: <path> File does not exist.".
Result<std::vector<std::string>> ExistingDependenciesFor(const com::GidDidMid& gdm, bool addCredentials);

// Whether each id of the text could name a file: they all become parts of paths.
bool GidDidMidNamesFiles(const com::GidDidMid& gdm);

// POST "/stocks/create/package/for/:Gid-Did-Mid", query "credentials".
void createPackageForGidDidMid(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                               const com::Sec& sec);
// GET "/stocks/read/package/for/:Gid-Did-Mid".
void getPackage(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
// GET "/stocks/create/archive/for/:Lid", query "m3u".
void createArchiveForList(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);

}  // namespace zelvoh::stocks
