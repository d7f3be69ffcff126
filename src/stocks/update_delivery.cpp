/*
 * Answers download and update requests with files of the version this process carries. The
 * operating system and processor come from the route and query, are cleaned up and must be
 * supported before a folder is derived from them. The two "last" handlers ask CurrentVersion for a
 * relative path and redirect to it, the bundle one after looking at the device's stored record
 * instead of a processor. The updater's handler builds the folder itself and sends the file's
 * content in its own reply.
 */
#include "stocks/update_delivery.h"

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "com/accounts/account_storage.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/version.h"
#include "com/web/request_helpers.h"
#include "com/web/request_log.h"
#include "com/web/responders.h"

namespace zelvoh::stocks {

using namespace zelvoh::com;

namespace {

// Update packages may be kept by caches for a minute.
constexpr auto kUpdateFilesLifetime = std::chrono::seconds(60);

void RespondUnsupported(http::ResponseWriter& w, const http::Request& r, const OS& os, const Arch& arch) {
  RespondMessage(w, r, fmt::format("Unsupported OS:{} arch:{}", os.String(), arch.String()), 412);
}

bool Supported(const OS& os, const Arch& arch) { return os.IsSupported() && arch.IsSupported(); }

// An empty path means that no matching file was found and gives 404. A 307 is temporary, so a
// client comes back here the next time and can be sent to a newer file.
void RedirectToAsset(http::ResponseWriter& w, http::Request& r, const std::string& relativePath) {
  if (relativePath.empty()) {
    RespondMessage(w, r, "File not found", 404);
    return;
  }
  http::Redirect(w, r, FullHostFrom(r) + relativePath, 307);
}

}  // namespace

void lastApp(http::ResponseWriter& w, http::Request& r, const http::Params& p) {
  LogRequest(r, "[lastApp]");
  const OS os = OS{p.ByName("Os")}.CleanUp();
  const Arch arch = Arch{r.Query().Get("arch")}.CleanUp();
  const bool appliance = r.Query().Get("appliance") == "true";
  if (!Supported(os, arch)) {
    RespondUnsupported(w, r, os, arch);
    return;
  }
  RedirectToAsset(w, r, CurrentVersion.GetLastReleaseRelativePath(os, arch, appliance));
}

void lastRauc(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  // The device is looked up by the ids in sec, and the route supplies just the flavour of the
  // bundle. A failed lookup gives 412, a device whose last proof has no flavour 403.
  auto [device, err] = SharedAccountStorage().GetDevice(GidDid{sec.ReqGid, sec.ReqDid});
  if (err) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }
  if (device.LastProof().Flavour.empty()) {
    RespondMessage(w, r, "Only appliances can use Rauc", 403);
    return;
  }
  RedirectToAsset(w, r, CurrentVersion.GetLastRaucRelativePath(Flavour{p.ByName("Flavour")}));
}

void handleElectronUpdateRequests(http::ResponseWriter& w, http::Request& r, const http::Params& p) {
  LogRequest(r, "[handleElectronUpdateRequests]");
  const OS os = OS{p.ByName("Os")}.CleanUp();
  Arch arch = Arch{r.Query().Get("arch")}.CleanUp();
  // The updater names its processor in the file name; the files themselves carry none.
  std::string fileName = p.ByName("Filename");
  // A processor found in the name wins over the "arch" query and is cut out, so a name with "-x64"
  // after the product name is looked up without it, in the x64 folder.
  for (const char* processor : {"ia32", "x64"}) {
    const std::string named = std::string("Orvanta-") + processor;
    if (fileName.find(named) != std::string::npos) {
      fileName = ReplaceAll(fileName, named, "Orvanta");
      arch = Arch{processor};
      break;
    }
  }
  // The file is looked up in one folder, never elsewhere.
  if (!Supported(os, arch) || CheckPathPart(fileName)) {
    RespondUnsupported(w, r, os, arch);
    return;
  }
  std::string folder = CurrentVersion.GetLastReleaseFolderPath(os, arch);

  const Version client = VersionFromString(p.ByName("CurrentVersion"));
  // A release-candidate client older than this version's candidate gets the candidate folder, but
  // just when that folder exists; otherwise the release folder chosen above stays.
  if (client.Variant.find("rc") != std::string::npos &&
      CurrentVersion.ReleaseCandidateSubVersion().Greater(client.ReleaseCandidateSubVersion())) {
    const std::string candidates =
        RepositoryPath + "/static/assets/bin/" + CurrentVersion.String() + "/" + os.String() + "/" + arch.String();
    if (DirExists(candidates)) {
      folder = candidates;
      Log("[handleElectronUpdateRequests] using Sub Version", CurrentVersion.String(), "for update");
    }
  }

  const std::string path = folder + "/" + fileName;
  if (std::string_view("RELEASES").find(fileName) != std::string_view::npos) {
    auto [index, err] = FS().ReadFile(path);
    if (err) {
      RespondUnsupported(w, r, os, arch);
      return;
    }
    // The index on disk lists names without a processor. It is put in here, so that the updater
    // asks for a name from which the loop above can read it back.
    RespondSafeAttachment(w, r, ReplaceAll(index, "Orvanta", "Orvanta-" + arch.String()), "text/plain", 200, fileName);
    return;
  }
  ServeFileWithCacheControl(w, r, path, kUpdateFilesLifetime);
}

}  // namespace zelvoh::stocks
