// Repository synchronisation: the central master index of every file this installation
// needs is compared with the local index; extra files are deleted, missing and changed
// ones downloaded, and whatever still differs is reported to the central service.
#include <charconv>
#include <chrono>
#include <iostream>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "com/core/disk_usage.h"
#include "com/core/file_system.h"
#include "com/accounts/hash_report.h"
#include "com/core/hash_storage.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/web/responders.h"
#include "helper/download.h"
#include "helper/helper.h"
#include "http/url.h"

namespace zelvoh::helper {

using namespace zelvoh::com;

namespace {

// A whole number from -128 to 127; anything else counts as 1.
int8_t ParseLoopCounter(const std::string& text) {
  // The whole text must be the number: "3" gives 3 and "-1" gives -1, while "", "3x", "+3" and
  // "200" all give 1. That fallback is above zero, so an unreadable counter makes the
  // synchronisation recompute the local index.
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < -128 || value > 127) return 1;
  return static_cast<int8_t>(value);
}

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::chrono::system_clock::to_time_t(t)));
}

std::string WithoutRepository(const std::string& path) {
  return HasPrefix(path, RepositoryPath) ? path.substr(RepositoryPath.size()) : path;
}

// Removes one repository file named by outside input; the error of a refused path tells why.
Error RemoveRepositoryFile(const std::string& relativePath) {
  // The check comes before the path is joined to the repository, so a refused path never reaches
  // the file system.
  if (Error err = CheckRelativePath(relativePath)) return err;
  return FS().Remove(RepositoryPath + (HasPrefix(relativePath, "/") ? "" : "/") + relativePath);
}

}  // namespace

// The 200 says only that the task was handed over, not how the synchronisation ends; its failures
// go to the log. The request's token is put on the shared clients first, because the task asks for
// the master index with one of them. The task gets its own copies of the text and the counter, as
// it may outlive the request.
void Helper::synchronizeLocal(http::ResponseWriter& w, http::Request& r, const std::string& gdmStr,
                              const std::string& loopCounterText) {
  configureProxyClientsForRequest(r);
  int8_t loopCounter = ParseLoopCounter(loopCounterText);
  background_.Start([this, gdmStr, loopCounter] { _lockAndSynchronizeLocal(gdmStr, loopCounter); });
  RespondStatus(w, r, 200);
}

void Helper::downloadStats(http::ResponseWriter& w, http::Request& r) {
  RespondJsonEncodedObject(w, r, nlohmann::ordered_json(GetDownloadStats()), 200);
}

// Paths are handled one by one: a failed deletion is logged and the rest go on, so 201 does not
// mean that every file went. A body that does not decode as a list of strings is refused with 412
// before a file is touched.
void Helper::purgeLocalFile(http::ResponseWriter& w, http::Request& r) {
  std::vector<std::string> paths;
  if (Error err = DecodeJson(r.Body(), paths)) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }
  auto index = SharedHashMapStorage();
  for (const auto& path : paths) {
    if (Error err = RemoveRepositoryFile(path)) {
      Log("[Helper.purgeLocalFile] Error while deleting " + path + " error: " + err.Text());
      continue;
    }
    Log("[Helper.purgeLocalFile] Deleted " + path);
    // Reached only when the removal reported no error, so a file that could not be deleted keeps
    // its index entry. Without an index the files are deleted all the same.
    if (index) index->RemoveFileHashAt(path);
  }
  RespondStatus(w, r, 201);
}

void Helper::proceedToDeletion(const std::vector<std::string>& toBeDeleted) {
  auto index = SharedHashMapStorage();
  for (const auto& path : toBeDeleted) {
    // Joined to the repository, an empty path would name the repository folder itself.
    if (path.empty()) {
      Log("[_lockAndSynchronizeLocal] Helper synchro did attempt to delete void relative path");
      continue;
    }
    if (Error err = RemoveRepositoryFile(path)) {
      Log("[_lockAndSynchronizeLocal] Error while deleting " + path + " error: " + err.Text());
      continue;
    }
    Log("[_lockAndSynchronizeLocal] Deleted " + path);
    if (index) index->RemoveFileHashAt(path);
  }
}

// A failure before the master index is decoded ends the run with the repository files untouched:
// without a complete master, the comparison could not tell which files are extra.
void Helper::_lockAndSynchronizeLocal(const std::string& gdmStr, int8_t loopCounter) {
  // Held to the end of the run: a second request waits here, so two runs do not move, delete or
  // download side by side.
  std::lock_guard run(synchroMu);
  // The system clock gives the times written to the log; the steady clock below measures the
  // duration, which a change of the system time must not distort.
  auto started = std::chrono::system_clock::now();
  auto startedSteady = std::chrono::steady_clock::now();
  Log("Launching the synchronization process");
  auto index = SharedHashMapStorage();
  auto [client, proxyHost] = MainClientAndHost();
  if (index == nullptr || client == nullptr) {
    Log("[_lockAndSynchronizeLocal] hashmap endpoint call did fail:", "no repository index or central service");
    return;
  }

  // The segment arrives decoded: escaped again so that it cannot change what is asked.
  auto [answer, err] =
      client->Get(proxyHost + "/stocks/player/hashmap/dependencies/" + http::PathEscape(gdmStr) + "?credentials=true");
  if (err) {
    Log("[_lockAndSynchronizeLocal] hashmap endpoint call did fail:", err.Text());
    return;
  }
  HashMap master;
  if (answer.Status != 201) {
    Log("[_lockAndSynchronizeLocal] hashmap endpoint call did fail:", answer.Status, answer.Body);
    return;
  }
  if (Error decodeErr = DecodeJson(answer.Body, master)) {
    Log("[_lockAndSynchronizeLocal] error when un-marshaling the HashMap:", decodeErr.Text());
    return;
  }

  (void)SaveToCipheredJsonFileAndCreateFileTree(master, RepositoryPath + "/.master-hashmap.json", DurableCoder);

  // Files still at their legacy path are renamed to their current one before the comparison, so
  // that the diff need not count them as missing and have them downloaded again. What remains in
  // the legacy folder is then removed, and the index recomputed, since files have moved under it.
  std::string legacyFolder = RepositoryPath + "/" + CodeStringToAX("stocks");
  if (StdFS().Exists(legacyFolder, true)) {
    for (const auto& path : master.RelativePaths()) {
      if (CheckRelativePath(path)) continue;
      std::string legacy = LegacyObfuscateRelPath(path);
      if (!StdFS().Exists(legacy, false)) continue;
      std::string current = FS().AdaptPath(CleanPath(RepositoryPath + "/" + path));
      Error moveErr = StdFS().MkdirAll(ParentOf(current), 0777);
      if (!moveErr) moveErr = StdFS().Rename(legacy, current);
      if (moveErr) {
        Log("[_lockAndSynchronizeLocal] ERROR while Migrating legacy obfuscated path: ", WithoutRepository(legacy), "to",
            WithoutRepository(current), "Error:", moveErr.Text());
      } else {
        Log("[_lockAndSynchronizeLocal] Migrating legacy obfuscated path: ", WithoutRepository(legacy), "to",
            WithoutRepository(current));
      }
    }
    if (StdFS().Exists(legacyFolder, true)) {
      Log("Deleting ciphered folder ", legacyFolder);
      if (Error rmErr = StdFS().RemoveAll(legacyFolder)) {
        Log("[_lockAndSynchronizeLocal] Error on ciphered folder deletion /stocks/ error:", rmErr.Text());
      }
    }
    (void)index->Recompute(2);
  }

  // At zero or below this pass is skipped, and the index is compared as it stands.
  if (loopCounter > 0) {
    Log("[_lockAndSynchronizeLocal] Helper synchro starts Recomputing the hashMap");
    (void)index->Recompute(2);
  }

  HashMapDiff diff = index->DiffWithMaster(master);
  std::vector<std::string> toBeDeleted = diff.DeletionNeeded;

  bool deferred = false;
  auto [space, statErr] = StatDisk(RepositoryPath);
  if (statErr) {
    // With the free space unknown, the deletions go first, as they do when the disk is short of
    // room.
    Logf("[_lockAndSynchronizeLocal] Proceeding to deletion of {} file(s)  immediately Synchro StatDisk {}",
         toBeDeleted.size(), statErr.Text());
    proceedToDeletion(toBeDeleted);
  } else {
    int64_t freeMb = static_cast<int64_t>(space.Free / 1000000);
    // Reckons 10 MB for each media file not yet valid. With 120 media files of which 100 are
    // valid, 200 MB are needed: at 250 MB free the deletions wait until after the Provision call,
    // at 200 MB free they go first, because the comparison is strict.
    int64_t neededMb = (diff.MediaFileNb - diff.ValidMediaFileNb) * 10;
    if (neededMb < freeMb) {
      Logf("Deferring the deletions of {} file(s)", toBeDeleted.size());
      deferred = true;
    } else {
      Logf("Proceeding to deletion of {} file(s) immediately becase there is {} MB free. Possibly Needed: {} MB",
           toBeDeleted.size(), freeMb, neededMb);
      proceedToDeletion(toBeDeleted);
    }
  }

  FPathS downloadable;
  for (const auto& path : diff.CreationNeeded) downloadable.push_back(path);
  for (const auto& path : diff.UpdateNeeded) downloadable.push_back(path);
  // A path leading out of the repository is logged as a failed file and left alone.
  FPathS safe = downloadable.Filter(
      [](const std::string& path) {
        Error err = CheckRelativePath(path);
        return std::make_pair(!err, err ? err.Text() : std::string());
      },
      [](const std::string& path, const std::string& why) {
        Log("[_lockAndSynchronizeLocal] Refused to download", path, why);
      });
  Provision(safe, 1);

  if (deferred) proceedToDeletion(toBeDeleted);

  Log("Started the Synchro ", LocalTimeText(started));
  Log("Completed the downloads ", LocalTimeText(std::chrono::system_clock::now()));

  // Comes after the deletions on both branches, so that extra files already removed have left the
  // index before it is compared again.
  reportPostSynchronizationInconsistenciesIfNecessary(master, loopCounter);
  Logf("Synchro did end. Total Elapsed time {:4.4f} seconds",
       std::chrono::duration<double>(std::chrono::steady_clock::now() - startedSteady).count());
}

// Compares the index with the same master a second time and sends nothing when no operation is
// left. It only reports: what the service answers is printed and changes no file here.
void Helper::reportPostSynchronizationInconsistenciesIfNecessary(const HashMap& master, int8_t loopCounter) {
  auto index = SharedHashMapStorage();
  if (index == nullptr) return;
  Consign consign = ConsignedContext();
  HashMapDiffReport report = DiffWithMasterReport(*index, master, consign);
  if (report.Diff.OperationsCount() == 0) return;
  Logf("Synchro is reporting the  inconsistencies. Nb of operations: {}", report.Diff.OperationsCount());
  auto [client, proxyHost] = MainClientAndHost();
  if (client == nullptr) return;
  // Stays as it is if the conversion throws, for instance on text that is not valid UTF-8, so that
  // the report still goes out with the identifiers and the counter in its address.
  std::string body = "{}";
  try {
    body = nlohmann::ordered_json(report).dump();
  } catch (const std::exception&) {
  }
  std::string url = proxyHost + "/fleets/player/hashmap/diff/report/" +
                    http::PathEscape(consign.Gid + "-" + consign.Did + "-" + consign.Mid) + "/" +
                    std::to_string(loopCounter);
  auto [answer, err] = client->Post(url, "application/json", std::move(body));
  if (err) {
    Log("Error on POST ", url, err.Text());
    return;
  }
  std::cout << "POST " << url << " did respond: " << answer.Status << " " << answer.Body << std::endl;
}

}  // namespace zelvoh::helper
