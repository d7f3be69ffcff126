#include "stocks/offline_data.h"

#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/ids.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/tar.h"
#include "com/web/responders.h"

namespace zelvoh::stocks {

using namespace zelvoh::com;

namespace {

// The folder of one reception: the device's, then the local date and time.
std::string StorageFolder(const Gid& gid, const Did& did, std::chrono::system_clock::time_point at) {
  const time_t seconds = std::chrono::system_clock::to_time_t(at);
  struct tm local{};
  localtime_r(&seconds, &local);
  return RepositoryPath + fmt::format("/offline/{}/{}/{:04d}/{:02d}/{:02d}/{:02d}-{:02d}-{:02d}", gid, did,
                                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                      local.tm_min, local.tm_sec);
}

// A folder of its own for one reception: the dated folder, or the first free one of
// "<dated>-2", "<dated>-3"... when another upload of the same second holds it.
Result<std::string> FreshStorageFolder(const std::string& dated) {
  if (Error err = FS().MkdirAll(ParentOf(dated), 0777)) return {"", err};
  Error last;
  for (int n = 1; n <= 1000; ++n) {
    const std::string candidate = n == 1 ? dated : fmt::format("{}-{}", dated, n);
    last = FS().Mkdir(candidate, 0777);
    if (!last) return {candidate, Error()};
    if (!IsExist(last)) return {"", last};
  }
  return {"", last};
}

// Key files are named ".coder..." wherever a helper packed them.
bool IsKeyFileName(std::string_view entry) { return HasPrefix(BaseName(entry), ".coder"); }

// Seals every key file the unpacking wrote, in place, once however many entries of the
// archive named it; one that cannot be sealed is removed, and one that can be neither is
// the error.
Error SealKeyFiles(const std::string& folder, const std::vector<std::string>& written) {
  Error failure;
  std::set<std::string> sealed;
  for (const auto& entry : written) {
    if (!IsKeyFileName(entry)) continue;
    const std::string keyFile = CleanPath(folder + "/" + entry);
    if (!sealed.insert(keyFile).second) continue;
    Error sealErr = EncryptFile(keyFile, keyFile, DurableCoder);
    if (!sealErr) continue;
    Error removeErr = FS().Remove(keyFile);
    if (removeErr && !IsNotExist(removeErr) && !failure) {
      failure = Errorf("sealing {} did fail: {}", keyFile, sealErr);
    }
  }
  return failure;
}

// Removes the archive when the request ends, whatever the outcome.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() { (void)FS().Remove(path); }
};

}  // namespace

void handleOffLineData(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  auto [upload, uploadErr] = r.FormFileFor("file");
  if (uploadErr) {
    RespondErrorAsAMessage(w, r, WithPrefix("Error while extracting \"file\" ", uploadErr), 412);
    return;
  }
  // The route's own parts are judged too: an empty device part stands in the Sec as the
  // void id, which must not become a folder of its own.
  const GidDidMid route = NewGidDidMidFromString(p.ByName("Gid-Did-Mid"));
  for (const auto& id : {route.Gid, route.Did, sec.ReqGid, sec.ReqDid}) {
    if (Error err = CheckPathPart(id)) {
      RespondMessage(w, r, "Invalid group or device id " + QuoteText(id) + ": " + err.Text(), 412);
      return;
    }
  }
  auto [folder, folderErr] = FreshStorageFolder(StorageFolder(sec.ReqGid, sec.ReqDid, std::chrono::system_clock::now()));
  if (folderErr) {
    RespondErrorAsAMessage(w, r, WithPrefix("Error while Creating  " + folder + " ", folderErr), 412);
    return;
  }
  const std::string archivePath = folder + "/" + NewUID("") + ".tar";

  auto [archive, createErr] = OpenForWriting(archivePath, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (createErr) {
    RespondErrorAsAMessage(w, r, WithPrefix("Error while Creating  " + archivePath + " ", createErr), 412);
    return;
  }
  RemovedAtEnd removed{archivePath};
  Error copyErr = CopyUpload(*upload, archive);
  Error closeErr = archive.Close();
  if (copyErr || closeErr) {
    RespondErrorAsAMessage(w, r, WithPrefix("Error while copying " + folder, copyErr ? copyErr : closeErr), 412);
    return;
  }

  std::ifstream stream(FS().AdaptPath(archivePath), std::ios::binary);
  if (!stream) {
    RespondMessage(w, r, "Error while opening " + folder + OsError("open", archivePath, errno).Text(), 412);
    return;
  }
  auto [archiveInfo, statErr] = FS().Stat(archivePath);
  const UntarLimits limits = PlainArchiveLimits(
      statErr ? static_cast<int64_t>(kOfflineArchiveLimit) : archiveInfo.Size, kOfflineMaxEntries);
  // Unpacked under the names the process file system stores, so that the steps below
  // and every later read find the files.
  const std::string storedFolder = FS().AdaptPath(folder);
  auto storedName = [&](const std::string& relative) {
    const std::string below = RelativePathIn(FS().AdaptPath(folder + "/" + relative), storedFolder);
    return below.size() > 1 ? below.substr(1) : relative;
  };
  auto [written, untarErr] = untar(stream, storedFolder, false, limits, storedName);
  if (untarErr) {
    // Nothing of a reception that failed stays, a key file least of all.
    Error removeErr = FS().RemoveAll(folder);
    Error sealErr = removeErr ? SealKeyFiles(folder, written) : Error();
    const std::string sealed = sealErr ? "; " + sealErr.Text() : "";
    RespondErrorAsAMessage(w, r, untarErr.Rewritten("handleOffLineData: tar.Untar" + untarErr.Text() + sealed), 417);
    return;
  }

  // The helper's durable key set never rests in plain on the service.
  if (Error sealErr = SealKeyFiles(folder, written)) {
    RespondErrorAsAMessage(w, r, sealErr, 500);
    return;
  }
  RespondMessage(w, r, fmt::format("added {} files", written.size()), 200);
}

}  // namespace zelvoh::stocks
