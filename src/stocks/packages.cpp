#include "stocks/packages.h"

#include <fcntl.h>

#include <chrono>
#include <thread>
#include <mutex>
#include <map>
#include <condition_variable>
#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "channel/dispatchers.h"
#include "base/path_text.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/member_links.h"
#include "com/core/coder.h"
#include "com/core/duration_text.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/tar.h"
#include "com/core/utils.h"
#include "com/lists/dependencies_manager.h"
#include "com/lists/lists_storage.h"
#include "com/web/responders.h"

namespace zelvoh::stocks {

using namespace zelvoh::com;

namespace {

constexpr auto PackageActivationValidity = std::chrono::hours(24 * 365);
// Threads that seal cache entries ahead of the archive, and how many entries ahead.
constexpr int kPrefetchThreads = 2;
constexpr size_t kPrefetchAhead = 4;
const char* const PackageKeyFiles[] = {".coder.durable", ".coder", ".coder.previous"};
// The repository roots the helper keeps below its "r" folder.
const char* const PackageRepositoryRoots[] = {"/authorities/", "/fleets/", "/sites/", "/static/", "/stocks/"};

// The first occurrence of `part` taken out of `text`.
std::string WithoutFirst(std::string text, const std::string& part) {
  if (part.empty()) return text;
  if (auto at = text.find(part); at != std::string::npos) text.erase(at, part.size());
  return text;
}

// Removes the folder when the build returns, whatever the outcome.
class BuildFolder {
 public:
  explicit BuildFolder(std::string path) : path_(std::move(path)) {}
  ~BuildFolder() {
    if (path_.empty()) return;
    if (Error err = FS().RemoveAll(path_)) Log("[package] working folder not removed:", path_, err.Text());
  }
  BuildFolder(const BuildFolder&) = delete;
  BuildFolder& operator=(const BuildFolder&) = delete;

 private:
  std::string path_;
};

// Media and artworks are sealed once into the cache; records are re-sealed per package.
bool SealedInCache(const std::string& rel) {
  return shouldCipher(rel, HelperCipheredTargets) && ExtensionOf(rel) != ".json" &&
         (HasPrefix(rel, "/stocks/catalog") || HasPrefix(rel, "/stocks/artworks"));
}

class CachePrefetch;

// What one build shares with its tasks.
struct PackageBuild {
  std::string cachesFolder;
  std::string workFolder;  // empty without activation or keys
  Coder destinationCoder;
  TarWriter* tar = nullptr;
  CachePrefetch* prefetch = nullptr;
};

// The file's bytes into the buffer, which keeps its capacity.
Error ReadWholeFileInto(const std::string& path, Bytes& buffer) {
  auto [file, openErr] = FS().Open(path);
  if (openErr) return openErr;
  auto [info, statErr] = file.Stat();
  if (statErr) return statErr;
  buffer.reserve(static_cast<size_t>(info.Size) + aesGcmAuthTagLen);
  buffer.resize(static_cast<size_t>(info.Size));
  size_t got = 0;
  while (got < buffer.size()) {
    auto [n, readErr] = file.Read(buffer.data() + got, buffer.size() - got);
    if (readErr) return readErr;
    if (n == 0) break;
    got += n;
  }
  buffer.resize(got);
  return {};
}

// The cache entry of a sealed media or artwork, made again when the repository file is
// newer, so that no package carries a media replaced since, or when its size is not the
// sealed size (an entry cut short by a crash: entries are not synced to disk, they can be
// made again). Written under a temporary name and renamed, so concurrent builds never
// read half an entry.
Error SealedCopyInCache(const std::string& source, const std::string& cachePath) {
  auto [original, originalErr] = FS().Stat(source);
  if (originalErr) return originalErr;
  auto [cached, cachedErr] = FS().Stat(cachePath);
  if (!cachedErr && cached.IsRegular() && original.ModTime <= cached.ModTime &&
      cached.Size == original.Size + static_cast<int64_t>(aesGcmAuthTagLen)) {
    return {};
  }
  // One buffer per thread serves every medium: fresh megabytes for each would be mapped,
  // faulted in and zeroed file after file.
  thread_local Bytes sealed;
  if (Error err = ReadWholeFileInto(source, sealed)) return err;
  if (Error err = SharedDurableCoder.EncryptInPlace(sealed)) return err;
  const std::string folder = ParentOf(cachePath);
  if (Error err = FS().MkdirAll(folder, 0700)) return err;
  const std::string temporary = folder + "/" + TemporaryName(BaseName(cachePath));
  auto [file, createErr] = OpenForWriting(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (createErr) return createErr;
  Error err = file.Write(sealed);
  if (Error closeErr = file.Close(); !err) err = closeErr;
  if (!err) err = FS().Rename(temporary, cachePath);
  if (err) {
    FS().Remove(temporary);
    return err;
  }
  Log("Caches: Ciphering " + cachePath);
  return {};
}

// Makes the cache entries of a build a few files ahead of the archive, on threads of
// their own: sealing and writing the entries then overlap with writing the archive,
// which still takes every file in its turn.
class CachePrefetch {
 public:
  // Jobs are (source, cache entry) in the order the archive takes them.
  CachePrefetch(std::vector<std::pair<std::string, std::string>> jobs, int threads, size_t ahead)
      : jobs_(std::move(jobs)), errors_(jobs_.size()), done_(jobs_.size(), false), ahead_(ahead) {
    for (size_t i = 0; i < jobs_.size(); ++i) index_[jobs_[i].first] = i;
    for (int t = 0; t < threads && !jobs_.empty(); ++t) workers_.emplace_back([this] { work(); });
  }
  ~CachePrefetch() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& worker : workers_) worker.join();
  }
  CachePrefetch(const CachePrefetch&) = delete;
  CachePrefetch& operator=(const CachePrefetch&) = delete;

  // Waits until the source's entry is made; its error.
  Error Wait(const std::string& source) {
    auto it = index_.find(source);
    if (it == index_.end()) return Error("no cache entry is made for " + source);
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return done_[it->second]; });
    taken_ = std::max(taken_, it->second + 1);
    changed_.notify_all();
    return errors_[it->second];
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || next_ >= jobs_.size() || next_ < taken_ + ahead_; });
      if (stopping_ || next_ >= jobs_.size()) return;
      const size_t i = next_++;
      lock.unlock();
      Error err = SealedCopyInCache(jobs_[i].first, jobs_[i].second);
      lock.lock();
      errors_[i] = err;
      done_[i] = true;
      changed_.notify_all();
    }
  }

  const std::vector<std::pair<std::string, std::string>> jobs_;
  std::map<std::string, size_t> index_;
  std::vector<Error> errors_;
  std::vector<bool> done_;
  const size_t ahead_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t next_ = 0;   // the next job a worker takes
  size_t taken_ = 0;  // jobs the archive has taken
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Adds the open file as one entry, with the failure texts of each step.
Error AddOpenFile(TarWriter& tar, const std::string& name, const std::string& shownPath, File& file) {
  auto [info, statErr] = file.Stat();
  if (statErr) return Errorf("Could not get stat for file '{}', got error '{}'", shownPath, statErr);
  if (Error err = tar.WriteHeader(name, info)) {
    return Errorf("Could not write header for file '{}', got error '{}'", shownPath, err);
  }
  if (Error err = tar.CopyData(file, info.Size)) {
    return Errorf("Could not copy the file '{}' data to the tarball, got error '{}'", shownPath, err);
  }
  return {};
}

Error AddBytesToPackage(TarWriter& tar, const std::string& name, const std::string& shownPath, std::string_view bytes,
                        const FileInfo& info) {
  if (Error err = tar.WriteHeader(name, info)) {
    return Errorf("Could not write header for file '{}', got error '{}'", shownPath, err);
  }
  if (Error err = tar.WriteData(bytes)) {
    return Errorf("Could not copy the file '{}' data to the tarball, got error '{}'", shownPath, err);
  }
  return {};
}

Error AddPathToPackage(TarWriter& tar, const std::string& name, const std::string& path) {
  auto [file, openErr] = FS().Open(path);
  if (openErr) return Errorf("Could not open file '{}', got error '{}'", path, openErr);
  return AddOpenFile(tar, name, path, file);
}

Error addToTheTarAndCacheIfNecessary(const std::string& fp, const PackageBuild& build) {
  const std::string rel = WithoutFirst(WithoutFirst(fp, build.workFolder), RepositoryPath);
  const std::string name = adaptRelPath(rel);
  if (!build.workFolder.empty() && IsInside(fp, build.workFolder)) {
    Error err = AddPathToPackage(*build.tar, name, fp);
    FS().Remove(fp);
    return err;
  }
  const bool covered = shouldCipher(rel, HelperCipheredTargets);
  if (SealedInCache(rel)) {
    const std::string cachePath = build.cachesFolder + rel;
    if (Error err = build.prefetch->Wait(fp)) return err;
    return AddPathToPackage(*build.tar, name, cachePath);
  }
  if (!covered) return AddPathToPackage(*build.tar, name, fp);
  // A record re-sealed for the device: held in memory, never left on disk.
  auto [info, statErr] = FS().Stat(fp);
  if (statErr) return Errorf("Could not open file '{}', got error '{}'", fp, statErr);
  auto [resealed, err] = ReEncryptToBytes(fp, DurableCoder, build.destinationCoder);
  if (err) return err;
  FileInfo resealedInfo = info;
  resealedInfo.Size = static_cast<int64_t>(resealed.size());
  resealedInfo.Mode = (info.Mode & ~0777u) | 0600;
  return AddBytesToPackage(*build.tar, name, fp, resealed, resealedInfo);
}

// The activation and the fresh key files, written in the build's own folder.
Error WriteCredentialFiles(const GidDidMid& gdm, const Ensemble& ensemble, bool includeActivation, bool createCoder,
                           const std::string& workFolder, std::vector<std::string>& sources, Coder& destination) {
  if (includeActivation) {
    auto [activation, err] = NewActivationWithCoder(gdm.Gid, gdm.Did, gdm.Mid, ensemble.Eid, "fr_FR",
                                                    PackageActivationValidity, SharedDurableCoder);
    if (err) return err;
    const std::string path = workFolder + "/activation";
    if (Error mkErr = FS().MkdirAll(workFolder, 0700)) return mkErr;
    if (Error writeErr = WriteFileAtomically(path, activation.Base64String(), 0600)) return writeErr;
    sources.push_back(path);
  }
  if (!createCoder) return {};
  for (const char* keyFile : PackageKeyFiles) {
    // A failing random source fails the build; the process goes on.
    auto [coder, err] = NewRandomCoder();
    if (err) {
      Log("[package] no fresh key set:", err.Text());
      return err;
    }
    const std::string path = workFolder + "/c/" + keyFile;
    if (Error mkErr = FS().MkdirAll(workFolder + "/c", 0700)) return mkErr;
    if (Error saveErr = SaveCoder(coder, path)) return saveErr;
    sources.push_back(path);
  }
  auto [loaded, loadErr] = LoadCoder(workFolder + "/c/.coder.durable");
  if (loadErr) return loadErr;
  destination = loaded;
  return {};
}

}  // namespace

std::string PackagePathFor(const GidDidMid& gdm) {
  return RepositoryPath + "/stocks/" + "packages" + "/" + gdm.String() + ".pack.tar";
}

std::string CachesFolder() { return ParentOf(RepositoryPath) + "/caches"; }

std::string adaptRelPath(const std::string& rel) {
  for (const char* root : PackageRepositoryRoots) {
    if (HasPrefix(rel, root)) return "/r" + WithoutFirst(HelperFS().AdaptPath(RepositoryPath + rel), RepositoryPath);
  }
  return rel;
}

bool GidDidMidNamesFiles(const GidDidMid& gdm) {
  return !CheckIdName(gdm.Gid) && !CheckIdName(gdm.Did) && !CheckIdName(gdm.Mid);
}

Result<Package> CreateEncryptedPackageFile(const GidDidMid& gdm, const std::vector<std::string>& paths,
                                           const std::string& destination, Dispatcher* dispatcher,
                                           bool includeActivation, bool createCoder) {
  Package package;
  package.tarFilePath = destination;
  package.paths = paths;
  PackageBuild build;
  build.cachesFolder = CachesFolder();
  if (Error err = FS().MkdirAll(build.cachesFolder, 0700)) return {package, err};

  AccountsDataStorage& registry = SharedAccountStorage();
  auto [device, deviceErr] = registry.GetDevice(gdm.GidDid());
  if (deviceErr) return {package, deviceErr};
  auto [ensemble, ensembleErr] = registry.GetEnsemble(device.Gid, device.Eid);
  if (ensembleErr) ensemble = NoEnsemble();

  build.destinationCoder = SharedDurableCoder;
  // Each build its own folder: two builds for one device never take each other's keys.
  if (includeActivation || createCoder) build.workFolder = build.cachesFolder + "/" + NewUID(gdm.String());
  BuildFolder removedAtEnd(build.workFolder);
  if (Error err = WriteCredentialFiles(gdm, ensemble, includeActivation, createCoder, build.workFolder,
                                       package.paths, build.destinationCoder)) {
    return {package, err};
  }

  // Written under a temporary name: a download never meets a package being built.
  const std::string folder = ParentOf(destination);
  const std::string temporary = folder + "/" + TemporaryName(BaseName(destination));
  auto couldNotCreate = [&](const Error& err) {
    return Errorf("Could not create tarball file '{}', got error '{}'", destination, err);
  };
  if (Error err = FS().MkdirAll(folder, 0700)) return {package, couldNotCreate(err)};
  FS().Remove(destination);
  auto [file, createErr] = OpenForWriting(temporary, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (createErr) return {package, couldNotCreate(createErr)};
  TarWriter tar(file);
  build.tar = &tar;
  // In the archive's order, each source once.
  std::vector<std::string> order = package.paths;
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  std::vector<std::pair<std::string, std::string>> cacheJobs;
  for (const auto& path : order) {
    const std::string rel = WithoutFirst(path, RepositoryPath);
    if (SealedInCache(rel)) cacheJobs.emplace_back(path, build.cachesFolder + rel);
  }
  CachePrefetch prefetch(std::move(cacheJobs), kPrefetchThreads, kPrefetchAhead);
  build.prefetch = &prefetch;

  // The completion closes the archive; it runs once, when the last file is added.
  bool closed = false;
  Error closeErr;
  auto closeArchive = [&] {
    if (closed) return;
    closed = true;
    closeErr = tar.Close();
    if (!closeErr) closeErr = file.Sync();
    if (!closeErr) closeErr = file.Close();
  };
  package.sequence = NewSequence([&closeArchive](const Error&) { closeArchive(); });
  channel::NoLogs silent;
  package.sequence->Dispatcher = dispatcher != nullptr ? dispatcher : &silent;
  for (const auto& path : package.paths) {
    package.sequence->Add(NewTask(path, [&build](const Bytes& input, ReportFunc report) {
      if (Error err = addToTheTarAndCacheIfNecessary(input, build)) {
        report(Bytes(), err);
        return;
      }
      report(ReplaceAll(input, RepositoryPath, ""), Error());
    }));
  }
  package.sequence->Run();
  closeArchive();
  // The sequence outlives this call: nothing of the build stays reachable from it.
  package.sequence->Dispatcher = nullptr;
  package.sequence->Done = [](const Error&) {};
  if (closeErr) {
    FS().Remove(temporary);
    return {package, couldNotCreate(closeErr)};
  }
  if (Error err = FS().Rename(temporary, destination)) {
    FS().Remove(temporary);
    return {package, couldNotCreate(err)};
  }
  return {package, Error()};
}

Result<std::vector<std::string>> ExistingDependenciesFor(const GidDidMid& gdm, bool addCredentials) {
  auto [paths, err] = SharedDependenciesManager().FileDependenciesForGidDidMid(gdm, {"n", "x"}, true, addCredentials);
  if (err) return {{}, err};
  FPathS kept = paths.Filter(
      [](const std::string& path) {
        // A file reached through a link that leads out of the repository is none of its files.
        auto [info, statErr] = FS().Stat(path);
        const bool kept = !statErr && info.IsRegular() && StoredPathResolvesInside(path, RepositoryPath);
        return std::pair<bool, std::string>(kept, "File does not exist.");
      },
      [](const std::string& path, const std::string& why) { Log("Rejected: " + path + " " + why); });
  return {std::vector<std::string>(kept.begin(), kept.end()), Error()};
}

void createPackageForGidDidMid(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec&) {
  const std::string value = GetParamTruncatingQueryString(p, "Gid-Did-Mid");
  const GidDidMid gdm = NewGidDidMidFromString(value);
  const bool addCredentials = r.Query().Get("credentials") == "true";
  if (!gdm.IsValid() || !GidDidMidNamesFiles(gdm)) {
    RespondMessage(w, r, "invalid GidDidMid" + value, 417);
    return;
  }
  auto [paths, depErr] = ExistingDependenciesFor(gdm, addCredentials);
  if (depErr) {
    RespondErrorAsAMessage(w, r, depErr, 417);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string destination = PackagePathFor(gdm);
  channel::NoLogs silent;
  auto [package, err] =
      CreateEncryptedPackageFile(gdm, paths, destination, &silent, addCredentials, addCredentials);
  if (err) {
    Log("CreateTarFile fatal Error: " + err.Text());
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  Log("Elapsed time: " + DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - start)));
  const auto errors = package.Errors();
  for (size_t i = 0; i < errors.size(); ++i) Log("Error " + std::to_string(i) + ": " + errors[i].Text());
  Log(errors.empty() ? "Tar packaging did succeed!" : "Tar time packaging did fail!");
  RespondMessage(w, r, "creation of: " + std::string(BaseName(destination)), 201);
}

void getPackage(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec&) {
  const GidDidMid gdm = NewGidDidMidFromString(p.ByName("Gid-Did-Mid"));
  if (!gdm.IsValid() || !GidDidMidNamesFiles(gdm)) {
    RespondMessage(w, r, "invalid GidDidMid" + p.ByName("Gid-Did-Mid"), 404);
    return;
  }
  const std::string path = PackagePathFor(gdm);
  SetAttachmentName(w, BaseName(path));
  FS().ServeFile(w, r, path);
}

void createArchiveForList(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec&) {
  const std::string lid = p.ByName("Lid");
  const bool addM3U = r.Query().Get("m3u") == "true";
  auto [list, err] = SharedListsStorage().GetListVariant(lid, "o");
  if (err) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }
  auto [archive, archiveErr] = list.CreateNormalizedArchive(addM3U);
  if (archiveErr) {
    RespondErrorAsAMessage(w, r, archiveErr, 417);
    return;
  }
  SetAttachmentName(w, BaseName(archive));
  FS().ServeFile(w, r, archive);
}

}  // namespace zelvoh::stocks
