#include "stocks/offline_data.h"

#include <time.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/ids.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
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

// Removes the archive when the request ends, whatever the outcome.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() { (void)FS().Remove(path); }
};

}  // namespace

void handleOffLineData(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  r.SetBodyLimit(kOfflineArchiveLimit);
  auto [upload, uploadErr] = r.FormFileFor("file");
  if (uploadErr) {
    RespondMessage(w, r, "Error while extracting \"file\" " + uploadErr.Text(), 412);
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
  const std::string folder = StorageFolder(sec.ReqGid, sec.ReqDid, std::chrono::system_clock::now());
  const std::string archivePath = folder + "/" + NewUID("") + ".tar";

  auto [archive, createErr] = FS().Create(archivePath);
  if (createErr) {
    (void)FS().MkdirAll(folder, 0777);
    std::tie(archive, createErr) = FS().Create(archivePath);
  }
  if (createErr) {
    RespondRepositoryMessage(w, r, "Error while Creating  " + archivePath + " " + createErr.Text(), 412);
    return;
  }
  RemovedAtEnd removed{archivePath};
  Error copyErr = CopyUpload(*upload, archive);
  Error closeErr = archive.Close();
  if (copyErr || closeErr) {
    RespondRepositoryMessage(w, r, "Error while copying " + folder + (copyErr ? copyErr : closeErr).Text(), 412);
    return;
  }

  std::ifstream stream(FS().AdaptPath(archivePath), std::ios::binary);
  if (!stream) {
    RespondRepositoryMessage(w, r, "Error while opening " + folder + OsError("open", archivePath, errno).Text(), 412);
    return;
  }
  UntarLimits limits;
  limits.MaxEntries = kOfflineMaxEntries;
  limits.MaxBytes = static_cast<int64_t>(kOfflineArchiveLimit);
  auto [written, untarErr] = untar(stream, FS().AdaptPath(folder), false, limits);
  if (untarErr) {
    RespondRepositoryMessage(w, r, "handleOffLineData: tar.Untar" + untarErr.Text(), 417);
    return;
  }

  // The helper's durable key set never rests in plain on the service.
  const std::string keyFile = folder + "/c/.coder.durable";
  if (EncryptFile(keyFile, keyFile, DurableCoder)) (void)FS().Remove(keyFile);
  RespondMessage(w, r, fmt::format("added {} files", written.size()), 200);
}

}  // namespace zelvoh::stocks
