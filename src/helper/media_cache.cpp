// The media cache: repository files asked for under "/stocks" are served from the
// repository (deciphered when stored ciphered); a missing one is fetched from the central
// file service, either in the background for a player that can skip it, or within the
// request for one that waits.
#include <chrono>

#include "com/core/file_system.h"
#include "com/core/float_text.h"
#include "com/core/hash_storage.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/web/responders.h"
#include "helper/download.h"
#include "helper/helper.h"
#include "http/request.h"

namespace zelvoh::helper {

using namespace zelvoh::com;

namespace {

std::string SecondsSince(TimePoint since, TimePoint now) {
  return FormatFloat(std::chrono::duration<double>(now - since).count());
}

bool Present(const std::string& relativePath) { return FileExists(RepositoryPath + relativePath); }

// Where a cached file that no key set opens is kept, out of the way of the next fetch.
std::string SetAsidePath(const std::string& path) { return path + ".unopenable"; }

}  // namespace

bool download::unsafeFileExists() const { return Present(rel); }

void BackgroundTasks::Start(std::function<void()> task) {
  auto state = state_;
  {
    std::lock_guard lock(state->mu);
    ++state->running;
  }
  std::thread([state, task = std::move(task)] {
    task();
    std::lock_guard lock(state->mu);
    --state->running;
    state->cv.notify_all();
  }).detach();
}

void BackgroundTasks::WaitAll() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->running == 0; });
}

void Helper::cacheIfNecessaryThenServeFile(http::ResponseWriter& w, http::Request& r, const std::string& relativePath,
                                           bool forced) {
  // A link planted in the repository does not open the rest of the disk.
  if (!StoredPathResolvesInside(RepositoryPath + relativePath, RepositoryPath)) {
    http::HttpError(w, "Forbidden", 403);
    return;
  }
  if (!online) {
    if (Present(relativePath)) {
      servePossiblyEncryptedFile(w, r, relativePath);
    } else {
      RespondStatus(w, r, 404);
    }
    return;
  }
  configureProxyClientsForRequest(r);
  _cacheIfNecessaryThenServeFile(w, r, relativePath, forced);
}

void Helper::_cacheIfNecessaryThenServeFile(http::ResponseWriter& w, http::Request& r,
                                            const std::string& relativePath, bool forced) {
  {
    std::lock_guard lock(ppMu);
    if (pendingDownload && pendingDownload->unsafeFileExists()) {
      Log("Provisioning of: " + pendingDownload->rel +
          " has been completed, avoidance counter: " + std::to_string(pendingDownload->avoided) +
          " elapsed: " + SecondsSince(pendingDownload->ts, clock->Now()) + " seconds");
      pendingDownload.reset();
    }
  }
  if (Present(relativePath)) {
    servePossiblyEncryptedFile(w, r, relativePath);
    return;
  }
  if (!forced) {
    Log("Forced Download: " + relativePath);
    _downloadOrWaitBeforeServingFile(w, r, relativePath, forcedWaitTimeout);
    return;
  }
  std::unique_lock lock(ppMu);
  if (pendingDownload) {
    int counter = ++pendingDownload->avoided;
    if (counter > 20) {
      lock.unlock();
      _downloadOrWaitBeforeServingFile(w, r, relativePath, avoidedWaitTimeout);
      return;
    }
    std::string message = "Avoiding " + relativePath + ". Currently loading: " + pendingDownload->rel +
                          " since: " + SecondsSince(pendingDownload->ts, clock->Now()) + " seconds";
    lock.unlock();
    RespondMessage(w, r, message, 425);
    lock.lock();
    avoidance[relativePath] = clock->Now();
    return;
  }
  download started{clock->Now(), relativePath, 1};
  pendingDownload = started;
  lock.unlock();
  Log("Pending download: " + relativePath);
  background_.Start([this, started] {
    if (Error err = Download(started.rel); err) {
      Log(err.Text());
      // A failed download must not block the next ones: it is forgotten, and the next
      // interruptible miss starts a new one.
      std::lock_guard relock(ppMu);
      if (pendingDownload && pendingDownload->rel == started.rel && pendingDownload->ts == started.ts) {
        pendingDownload.reset();
      }
    }
  });
  RespondMessage(w, r, "Downloading" + relativePath + " in background", 404);
}

void Helper::_downloadOrWaitBeforeServingFile(http::ResponseWriter& w, http::Request& r,
                                              const std::string& relativePath, std::chrono::milliseconds timeout) {
  bool beingFetched = false;
  {
    std::lock_guard lock(ppMu);
    beingFetched = (pendingDownload && pendingDownload->rel == relativePath) || lastDownloads.count(relativePath) > 0;
  }
  if (beingFetched) {
    // Woken by every download's end and by the client leaving, instead of polling.
    w.OnClientGone([] { WakeDownloadWaiters(); });
    auto began = std::chrono::steady_clock::now();
    auto deadline = began + timeout;
    uint64_t seen = DownloadEndsSoFar();
    for (;;) {
      if (Present(relativePath)) {
        {
          std::lock_guard lock(ppMu);
          if (auto it = lastDownloads.find(relativePath); it != lastDownloads.end()) {
            Log("_downloadOrWaitBeforeServingFile " + relativePath + " has been provisioned, elapsed time:" +
                SecondsSince(it->second.ts, clock->Now()) + " seconds");
            lastDownloads.erase(it);
          }
          avoidance.erase(relativePath);
        }
        servePossiblyEncryptedFile(w, r, relativePath);
        return;
      }
      if (w.ClientGone()) {
        Log("_downloadOrWaitBeforeServingFile request for: " + relativePath + "has been cancelled");
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        RespondMessage(w, r, "_downloadOrWaitBeforeServingFile time out for: " + relativePath, 408);
        return;
      }
      seen = WaitForDownloadEnd(seen, deadline);
    }
  }

  Log("Calling synchro.Download(\"" + relativePath + "\"");
  {
    std::lock_guard lock(ppMu);
    lastDownloads[relativePath] = download{clock->Now(), relativePath, 0};
  }
  Error err = Download(relativePath);
  {
    std::lock_guard lock(ppMu);
    lastDownloads.erase(relativePath);
    avoidance.erase(relativePath);
  }
  std::string local = RepositoryPath + relativePath;
  if (!err && Present(relativePath)) {
    servePossiblyEncryptedFile(w, r, relativePath);
    return;
  }
  if (err) {
    Log(err.Text());
  } else {
    Log("[ERROR!] in _downloadOrWaitBeforeServingFile synchro.Download(\"" + relativePath + "\" did fail. " + local +
        " does not exist!");
  }
  RespondMessage(w, r, "synchro.Download(\"" + relativePath + "\" did fail. " + local, 404);
}

void Helper::servePossiblyEncryptedFile(http::ResponseWriter& w, http::Request& r, const std::string& relativePath) {
  std::string local = RepositoryPath + relativePath;
  if (!shouldCipher(relativePath, HelperCipheredTargets) || !SynchronizationSettings().CipherFiles) {
    FS().ServeFile(w, r, local);
    return;
  }
  std::vector<Coder> coders;
  {
    std::lock_guard lock(codersMu_);
    coders = rotatingDurableCoders;
  }
  if (coders.empty() || !DecryptAndServeFile(w, r, local, coders[0])) return;
  Error last = coders.size() > 1 ? DecryptAndServeFile(w, r, local, coders[1]) : Error("no key set");
  if (!last) {
    std::lock_guard lock(codersMu_);
    // Another request may have swapped them meanwhile: the one that worked goes first.
    if (rotatingDurableCoders.size() > 1 && rotatingDurableCoders[1] == coders[1]) {
      std::swap(rotatingDurableCoders[0], rotatingDurableCoders[1]);
    }
    return;
  }
  // Set aside rather than deleted: a key set loaded later may still open it, and off-line
  // the file could not be fetched again.
  if (online) {
    if (Error err = FS().Rename(local, SetAsidePath(local)); err) {
      Log("[servePossiblyEncryptedFile] Error while setting aside " + relativePath + " error: " + err.Text());
    } else {
      Log("Set aside faulting file " + relativePath);
      if (auto index = SharedHashMapStorage()) index->RemoveFileHashAt(relativePath);
    }
  }
  RespondErrorAsAMessage(w, r, last, 412);
}

void Helper::haveBeenAvoidedRecently(http::ResponseWriter& w, http::Request& r, const std::string& relativePath) {
  std::unique_lock lock(ppMu);
  auto it = avoidance.find(relativePath);
  if (it == avoidance.end()) {
    lock.unlock();
    RespondStatus(w, r, 404);
    return;
  }
  if (clock->Now() - it->second <= avoidanceLifetime) {
    lock.unlock();
    RespondStatus(w, r, 200);
    return;
  }
  avoidance.erase(it);
  lock.unlock();
  RespondStatus(w, r, 404);
}

}  // namespace zelvoh::helper
