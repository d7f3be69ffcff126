/*
 * Fetches repository files from the central service and puts them in place, one through Download
 * or many through Provision. Both read the settings once, queue sessions on a Channel, let worker
 * threads run downloadJob, and collect the outcomes from a second Channel. A job writes beside its
 * target and moves or encrypts the result into place only when no error was met. Bodies pass one
 * at a time under jobIOLocker, and the end of each job raises a counter that waiters sleep on.
 */
#include "helper/download.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/accounts/member_keys.h"
#include "com/core/coder.h"
#include "com/core/encoding.h"
#include "com/core/file_system.h"
#include "com/core/hash_storage.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/utils.h"

namespace zelvoh::helper {

using namespace zelvoh::com;

namespace {

// One answer body is received and placed at a time across the whole process, so that
// the central link and the disk serve one file after the other.
std::mutex jobIOLocker;

// Progress of Provision across the process, guarded by mu. Single files fetched through Download
// are not counted.
struct provisioningManager {
  std::shared_mutex mu;
  ProvisionStat stats;
};
provisioningManager pm;

std::mutex endsMu;
std::condition_variable endsCv;
// Only ever raised. A waiter compares it with the value it saw earlier, so an end that falls
// between its look and its wait is not lost.
uint64_t endsCount = 0;

void signalJobEnd() {
  {
    std::lock_guard lock(endsMu);
    ++endsCount;
  }
  // Called after the mutex is released, so that woken waiters do not at once block on it.
  endsCv.notify_all();
}

// A queue shared by the workers and their caller; Pop returns nothing once closed and empty.
template <typename T>
class Channel {
 public:
  void Push(T value) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    // Items queued before Close are still handed out, which lets callers close the queue right
    // after their last push.
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

downloadSession sessionWithSubstitute(const std::string& relativePath) {
  downloadSession session = newDownloadSessionFrom(relativePath);
  // For an artwork the default picture's path goes along, and downloadJob sends it as ifMissing.
  if (HasPrefix(session.Path, "/stocks/artworks")) session.MissingPath = com::DefaultArtworkPath;
  return session;
}

// Each job taken gives one result, failed or not, so callers can count results instead of watching
// threads. The settings and both channels are shared by reference and must outlive the thread.
void DownloadWorker(const Settings& settings, Channel<downloadSession>& jobs, Channel<downloadSession>& results) {
  while (auto session = jobs.Pop()) {
    downloadJob(settings, *session);
    results.Push(std::move(*session));
  }
}

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Whole kilobytes per second; 0 for a job too quick to time.
double RateKBs(int64_t contentLength, std::chrono::nanoseconds d) {
  // The division by 1000 drops the remainder first: 1,999 bytes in half a second count as 1 KB and
  // give 2 KB/s.
  double seconds = Seconds(d);
  return seconds > 0 ? static_cast<double>(contentLength / 1000) / seconds : 0;
}

}  // namespace

downloadSession newDownloadSessionFrom(const std::string& relativePath) {
  downloadSession session;
  session.Path = SlashPath(relativePath);
  // Nothing is refused here; downloadJob checks the path before it fetches or writes.
  session.DestinationAbs = CleanPath(RepositoryPath + "/" + session.Path);
  return session;
}

// Reports only through the session: Err, ContentLength and Duration. Both ways out call finish,
// which waiters depend on.
void downloadJob(const Settings& settings, downloadSession& session) {
  session.StartedAt = std::chrono::system_clock::now();
  auto began = std::chrono::steady_clock::now();
  session.ContentLength = 0;
  // Lies in the target's own folder, so that the rename stays within one file system and replaces
  // the target in one step. The key keeps two jobs for the same target apart.
  std::string temporary = session.DestinationAbs + "_downloading_" + RandomKey("");
  // Not locked yet: it is taken when a good answer begins, so waiting for the server does not hold
  // up other files.
  std::unique_lock<std::mutex> ioLock(jobIOLocker, std::defer_lock);
  // The signal comes last, so that a woken waiter finds the target placed and the temporary file
  // dealt with. After a successful rename the temporary file no longer exists, which is why that
  // error is not logged.
  auto finish = [&] {
    // Covers the whole job, including the wait for the lock.
    session.Duration = std::chrono::steady_clock::now() - began;
    if (ioLock.owns_lock()) ioLock.unlock();
    if (Error err = FS().Remove(temporary); err && !IsNotExist(err)) Log("Could not remove", temporary, err.Text());
    signalJobEnd();
  };
  // A path that climbs out of the repository is never fetched.
  if (Error err = CheckRelativePath(session.Path); err || settings.Client == nullptr) {
    session.Err = err ? err : Error("no central file service");
    finish();
    return;
  }

  bool authorities = HasPrefix(session.Path, "/authorities");
  std::string url = settings.Host + "/repository/read" + session.Path;
  if (!session.MissingPath.empty()) {
    url += "?ifMissing=" + Base64Encode(session.MissingPath);
    if (authorities) url += "&decode=true";
  } else if (authorities) {
    url += "?decode=true";
  }

  int status = 0;
  // Without a usable Content-Length this stays -1 and the length check is skipped.
  int64_t announced = -1;
  int64_t received = 0;
  std::string errorBody;
  Error writeErr;
  File file;
  http::ClientRequest request;
  request.Url = url;
  request.OnHead = [&](int s, const http::Headers& header) {
    status = s;
    if (std::string length = header.Get("Content-Length"); !length.empty()) {
      try {
        announced = std::stoll(length);
      } catch (const std::exception&) {
        announced = -1;
      }
    }
    // A refusal opens no file and takes no lock; its body becomes the error text.
    if (status != 200 && status != 201) return true;
    if (Error err = FS().MkdirAll(ParentOf(temporary), 0777)) {
      writeErr = err;
      return false;
    }
    // Below the floor of free space a download, plain or sealed, fails on its own.
    auto [opened, err] = OpenForWriting(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (err) {
      writeErr = err;
      return false;
    }
    file = std::move(opened);
    // Held until finish, so placing the file and updating the index also happen one job at a time.
    ioLock.lock();
    return true;
  };
  request.OnData = [&](std::string_view data) {
    if (status != 200 && status != 201) {
      // The size is tested before the append, so the last piece may carry the text past 1 MiB.
      if (errorBody.size() < (1 << 20)) errorBody.append(data);
      return true;
    }
    if (Error err = file.Write(data)) {
      writeErr = err;
      return false;
    }
    // Counts bytes written, to be held against the announced length: 900 of 1,000 fails the job.
    received += static_cast<int64_t>(data.size());
    return true;
  };
  auto [answer, err] = settings.Client->Do(std::move(request));
  // Closed before it is renamed or encrypted, so that an error that shows only on closing still
  // keeps the file from being placed.
  Error closeErr = file.IsOpen() ? file.Close() : Error();

  if (writeErr) {
    // Comes first because a failed write also breaks off the transfer, and the write is the real
    // cause.
    session.Err = writeErr;
  } else if (err) {
    session.Err = err;
  } else if (status != 200 && status != 201) {
    session.Err = Error(errorBody);
  } else if (closeErr) {
    session.Err = closeErr;
  } else if (announced >= 0 && received != announced) {
    // Never place a body that ended early, whatever the transport said.
    session.Err = Errorf("unexpected EOF: {} of {} bytes received", received, announced);
  } else {
    Error placeErr;
    if (settings.CipherFiles && shouldCipher(session.Path, HelperCipheredTargets)) {
      // Unlike the rename, this leaves the plain temporary file behind, and finish removes it.
      placeErr = EncryptFile(temporary, session.DestinationAbs, DurableCoder);
    } else {
      placeErr = FS().Rename(temporary, session.DestinationAbs);
    }
    if (placeErr) {
      session.Err = placeErr;
    } else {
      // May be -1 when no length was announced; the division by 1000 turns that into 0 in rates
      // and totals.
      session.ContentLength = announced;
      // Follows the placing, since the index is given the path and not the bytes.
      if (auto index = SharedHashMapStorage()) index->ComputeHashFile(session.Path, false);
    }
  }
  finish();
}

Error Download(const std::string& relativePath) {
  Settings settings = CurrentDefiner().SynchronizationSettings();
  if (settings.Client == nullptr || settings.Client->GetToken().empty()) {
    return Error("[syncro.Download] synchro.Download : no token");
  }
  Channel<downloadSession> jobs, results;
  std::thread worker([&] { DownloadWorker(settings, jobs, results); });
  jobs.Push(sessionWithSubstitute(relativePath));
  jobs.Close();
  // One job was pushed and each job gives a result, so this waits for the outcome and holds a
  // value.
  auto result = results.Pop();
  worker.join();
  if (result->Err) {
    return Errorf("[syncro.Download] Attempt to download {}  did fail: {}", result->Path, result->Err);
  }
  Logf("[syncro.Download] Downloaded  {} at: {:.2f} KB/s", result->Path,
       RateKBs(result->ContentLength, result->Duration));
  return {};
}

// Returns when all paths have been tried. Failures are only logged, and one does not stop the
// rest.
void Provision(const FPathS& relativePaths, int nbOfWorkers) {
  if (relativePaths.empty()) return;
  Settings settings = CurrentDefiner().SynchronizationSettings();
  if (settings.Client == nullptr || settings.Client->GetToken().empty()) {
    Log("Provision : no token!");
    return;
  }
  size_t n = relativePaths.size();
  Channel<downloadSession> jobs, results;
  // At least one worker and no more than there are paths: 3 paths with 8 workers asked for start
  // 3, and 10 paths with 0 start 1.
  size_t workers = std::min<size_t>(n, static_cast<size_t>(std::max(nbOfWorkers, 1)));
  std::vector<std::thread> pool;
  for (size_t i = 0; i < workers; ++i) pool.emplace_back([&] { DownloadWorker(settings, jobs, results); });
  for (const auto& path : relativePaths) jobs.Push(sessionWithSubstitute(path));
  jobs.Close();
  {
    std::unique_lock lock(pm.mu);
    // Workers may already be running, but their results are counted only in the loop below, so
    // Total rises first.
    pm.stats.Total += static_cast<int>(n);
  }
  int64_t runKb = 0;
  std::chrono::nanoseconds runDuration{0};
  for (size_t j = 1; j <= n; ++j) {
    auto result = results.Pop();
    std::unique_lock lock(pm.mu);
    // Failures count too, so that Completed can reach Total.
    pm.stats.Completed += 1;
    if (result->Err) {
      lock.unlock();
      Logf("[synchro.Provision] {}/{} Attempt to download {}  did fail: {}", j, n, result->Path, result->Err.Text());
      continue;
    }
    runKb += result->ContentLength / 1000;
    // Adds up the time of each job. Jobs overlap when there are several workers, so the sum can
    // exceed the time that really passed.
    runDuration += result->Duration;
    // Replaced with this run's figures, whereas Total and Completed keep adding up over runs.
    pm.stats.TotalKb = runKb;
    pm.stats.DurationInSec = Seconds(runDuration);
    lock.unlock();
    Logf("[synchro.Provision] {}/{} Downloaded  {} at: {:.2f} KB/s", j, n, result->Path,
         RateKBs(result->ContentLength, result->Duration));
  }
  // The queue is closed and the results are all in, so the workers are on their way out.
  for (auto& worker : pool) worker.join();
}

// The rate is in bytes per second: 5,000 KB in 2 seconds gives 2,500,000.
std::string ProvisionStat::toString() const {
  // Before any timed download of a run the rate is unknown: shown as zero.
  int64_t rate = DurationInSec > 0 ? static_cast<int64_t>(static_cast<double>(TotalKb) * 1000 / DurationInSec) : 0;
  return fmt::format("{} - {} | {}/s", Completed, Total, BytesToHumanReadableExpr(rate));
}

void to_json(nlohmann::ordered_json& j, const ProvisionStat& s) {
  j = nlohmann::ordered_json{{"completed", s.Completed},
                             {"total", s.Total},
                             {"totalKb", s.TotalKb},
                             {"durationInSec", s.DurationInSec},
                             {"string", s.String}};
}

ProvisionStat GetDownloadStats() {
  // An exclusive lock, because the text is written into the shared record before the copy is made.
  std::unique_lock lock(pm.mu);
  pm.stats.String = pm.stats.toString();
  return pm.stats;
}

uint64_t DownloadEndsSoFar() {
  std::lock_guard lock(endsMu);
  return endsCount;
}

// Returns the current count also when the deadline passes; a result equal to seen means that
// nothing ended. The value returned can serve as seen in the next call.
uint64_t WaitForDownloadEnd(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(endsMu);
  endsCv.wait_until(lock, deadline, [&] { return endsCount != seen; });
  return endsCount;
}

// Counted as an end, so that waiters look again at what they wait for.
void WakeDownloadWaiters() { signalJobEnd(); }

}  // namespace zelvoh::helper
