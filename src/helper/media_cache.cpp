// The media cache: repository files asked for under "/stocks" are served from the
// repository (deciphered when stored ciphered); a missing one is fetched from the central
// file service, either in the background for a player that can skip it, or within the
// request for one that waits. No I/O thread waits for any of it: a request that waits
// for another's download is parked without a thread, a download made for a request runs
// on the media download pool and the deciphering of a stored file on the sealed media pool.
#include <chrono>
#include <future>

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
#include "http/content_type.h"
#include "http/request.h"
#include "http/serve_file.h"

namespace zelvoh::helper {

using namespace zelvoh::com;

namespace {

std::string SecondsSince(TimePoint since, TimePoint now) {
  return FormatFloat(std::chrono::duration<double>(now - since).count());
}

bool Present(const std::string& relativePath) { return FileExists(RepositoryPath + relativePath); }

// Where a cached file that no key set opens is kept, out of the way of the next fetch.
std::string SetAsidePath(const std::string& path) { return path + ".unopenable"; }

// A stored file deciphered: by the key set at `coder` of the list tried.
struct openedCopy {
  std::shared_ptr<const std::string> plain;
  TimePoint modified{};
  int coder = -1;
  Error err;
  bool made = false;  // deciphered by this call rather than shared with another
};

// The deciphered copies being read now, one per file whatever the number of readers:
// a copy lives as long as an answer sends it, and readers that come meanwhile (several
// byte ranges of one file) share it; readers that come while it is being made wait for it.
class sealedCopies {
 public:
  openedCopy Open(const std::string& path, const std::vector<Coder>& coders) {
    auto [info, statErr] = FS().Stat(path);
    std::unique_lock lock(mu_);
    std::erase_if(entries_, [](const auto& e) { return e.second.plain.expired() && !e.second.making.valid(); });
    auto& entry = entries_[path];
    if (auto plain = entry.plain.lock(); plain && !statErr && entry.modified == info.ModTime && entry.size == info.Size) {
      return {plain, entry.modified, entry.coder, {}, false};
    }
    if (entry.making.valid()) {
      auto making = entry.making;
      lock.unlock();
      auto shared = making.get();
      shared.made = false;
      return shared;
    }
    std::promise<openedCopy> promise;
    entry.making = promise.get_future().share();
    lock.unlock();
    openedCopy got = open(path, coders);
    lock.lock();
    auto& done = entries_[path];
    done.making = {};
    if (!got.err) {
      done.plain = got.plain;
      done.modified = got.modified;
      done.size = info.Size;
      done.coder = got.coder;
    }
    lock.unlock();
    promise.set_value(got);
    return got;
  }

 private:
  static openedCopy open(const std::string& path, const std::vector<Coder>& coders) {
    openedCopy out;
    out.made = true;
    out.err = Error("no key set");
    for (size_t i = 0; i < coders.size() && i < 2; ++i) {
      auto [file, err] = DecryptFileToBytes(path, coders[i]);
      out.err = err;
      if (err) continue;
      out.plain = std::make_shared<const std::string>(std::move(file.Plain));
      out.modified = file.Info.ModTime;
      out.coder = int(i);
      break;
    }
    return out;
  }

  struct entry {
    std::weak_ptr<const std::string> plain;
    TimePoint modified{};
    int64_t size = -1;
    int coder = -1;
    std::shared_future<openedCopy> making;
  };
  std::mutex mu_;
  std::map<std::string, entry> entries_;
};

sealedCopies& SealedCopies() {
  static sealedCopies copies;
  return copies;
}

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
  bool placedMeanwhile = false;
  {
    std::lock_guard lock(ppMu);
    beingFetched = (pendingDownload && pendingDownload->rel == relativePath) || lastDownloads.count(relativePath) > 0;
    // The caller found no file, but a download may have ended since: it places the file
    // before it is forgotten here, so a second look now tells, and nothing is fetched twice.
    if (!beingFetched) placedMeanwhile = Present(relativePath);
  }
  if (placedMeanwhile) {
    servePossiblyEncryptedFile(w, r, relativePath);
    return;
  }
  if (beingFetched) {
    parkUntilPresent(w, r, relativePath, timeout);
    return;
  }
  Log("Calling synchro.Download(\"" + relativePath + "\"");
  {
    std::lock_guard lock(ppMu);
    lastDownloads[relativePath] = download{clock->Now(), relativePath, 0};
  }
  if (!http::RunOn(media_, w, r, [this, &w, &r, relativePath] { downloadThenServeFile(w, r, relativePath); })) {
    // Refused for want of a thread: nothing fetches it for the others.
    std::lock_guard lock(ppMu);
    lastDownloads.erase(relativePath);
  }
}

void Helper::downloadThenServeFile(http::ResponseWriter& w, http::Request& r, const std::string& relativePath) {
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

void Helper::parkUntilPresent(http::ResponseWriter& w, http::Request& r, const std::string& relativePath,
                              std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto hold = w.Park();
  if (!hold) {
    // A writer that cannot be parked (an in-memory one): the wait is made here.
    uint64_t seen = DownloadEndsSoFar();
    for (;;) {
      if (Present(relativePath)) return serveWaitedFile(w, r, relativePath);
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
  // The client going ends the wait at once.
  w.OnClientGone([] { WakeDownloadWaiters(); });
  {
    std::lock_guard lock(parkedMu_);
    parked_.push_back(parkedWait{relativePath, deadline, &w, &r, std::move(hold)});
    if (!watcher_.joinable() && !parkedStopping_) watcher_ = std::thread([this] { watchParked(); });
  }
  parkedCv_.notify_all();
  WakeDownloadWaiters();
}

void Helper::watchParked() {
  std::unique_lock lock(parkedMu_);
  for (;;) {
    parkedCv_.wait(lock, [&] { return parkedStopping_ || !parked_.empty(); });
    if (parkedStopping_) return;
    // Counted before the waits are looked at: a download that ends after this (even one
    // that ended before this thread first ran is looked at now) wakes the wait below.
    uint64_t seen = DownloadEndsSoFar();
    std::vector<parkedWait> waits;
    waits.swap(parked_);
    lock.unlock();
    std::vector<parkedWait> still;
    auto now = std::chrono::steady_clock::now();
    for (auto& p : waits) {
      auto& w = *p.w;
      auto& r = *p.r;
      if (Present(p.rel)) {
        // Served on a pool: deciphering is no work for this thread.
        auto hold = p.hold;
        std::string rel = p.rel;
        if (!sealed_.Post([this, hold, &w, &r, rel] { serveWaitedFile(w, r, rel); })) {
          http::HttpError(w, "Service Unavailable", 503);
        }
      } else if (w.ClientGone()) {
        Log("_downloadOrWaitBeforeServingFile request for: " + p.rel + "has been cancelled");
      } else if (now >= p.deadline) {
        RespondMessage(w, r, "_downloadOrWaitBeforeServingFile time out for: " + p.rel, 408);
      } else {
        still.push_back(std::move(p));
      }
    }
    // The holds of the answered ones go here, which ends their answers.
    waits.clear();
    lock.lock();
    for (auto& p : still) parked_.push_back(std::move(p));
    if (parked_.empty() || parkedStopping_) continue;
    auto until = parked_.front().deadline;
    for (const auto& p : parked_) until = std::min(until, p.deadline);
    lock.unlock();
    // Woken by every download's end, a client going, a new wait, or the nearest deadline.
    WaitForDownloadEnd(seen, until);
    lock.lock();
  }
}

void Helper::stopWatchingParked() {
  std::vector<parkedWait> left;
  {
    std::lock_guard lock(parkedMu_);
    parkedStopping_ = true;
    left.swap(parked_);
  }
  parkedCv_.notify_all();
  WakeDownloadWaiters();
  if (watcher_.joinable()) watcher_.join();
  left.clear();
}

void Helper::serveWaitedFile(http::ResponseWriter& w, http::Request& r, const std::string& relativePath) {
  {
    std::lock_guard lock(ppMu);
    if (auto it = lastDownloads.find(relativePath); it != lastDownloads.end()) {
      Log("_downloadOrWaitBeforeServingFile " + relativePath +
          " has been provisioned, elapsed time:" + SecondsSince(it->second.ts, clock->Now()) + " seconds");
      lastDownloads.erase(it);
    }
    avoidance.erase(relativePath);
  }
  servePossiblyEncryptedFile(w, r, relativePath);
}

void Helper::servePossiblyEncryptedFile(http::ResponseWriter& w, http::Request& r, const std::string& relativePath) {
  std::string local = RepositoryPath + relativePath;
  if (!shouldCipher(relativePath, HelperCipheredTargets) || !SynchronizationSettings().CipherFiles) {
    FS().ServeFile(w, r, local);
    return;
  }
  http::RunOn(sealed_, w, r, [this, &w, &r, relativePath] { serveSealedFile(w, r, relativePath); });
}

void Helper::serveSealedFile(http::ResponseWriter& w, http::Request& r, const std::string& relativePath) {
  std::string local = RepositoryPath + relativePath;
  std::vector<Coder> coders;
  {
    std::lock_guard lock(codersMu_);
    coders = rotatingDurableCoders;
  }
  openedCopy copy = SealedCopies().Open(local, coders);
  if (!copy.err) {
    if (copy.made && copy.coder == 1) {
      std::lock_guard lock(codersMu_);
      // Another request may have swapped them meanwhile: the one that worked goes first.
      if (rotatingDurableCoders.size() > 1 && rotatingDurableCoders[1] == coders[1]) {
        std::swap(rotatingDurableCoders[0], rotatingDurableCoders[1]);
      }
    }
    w.Header().Add("Content-Type", http::DetectContentType(*copy.plain));
    http::ServeContent(w, r, local, copy.modified, copy.plain);
    return;
  }
  // Set aside rather than deleted: a key set loaded later may still open it, and off-line
  // the file could not be fetched again. Only the request that tried does it.
  if (online && copy.made) {
    if (Error err = FS().Rename(local, SetAsidePath(local)); err) {
      Log("[servePossiblyEncryptedFile] Error while setting aside " + relativePath + " error: " + err.Text());
    } else {
      Log("Set aside faulting file " + relativePath);
      if (auto index = SharedHashMapStorage()) index->RemoveFileHashAt(relativePath);
    }
  }
  RespondErrorAsAMessage(w, r, copy.err, 412);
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
