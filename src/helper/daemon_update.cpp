// The daemon's routes that change the machine as a whole: updates, reboot, halt and restart.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "channel/flavour.h"
#include "com/core/exec.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/web/responders.h"
#include "helper/daemon.h"
#include "helper/daemon_package.h"
#include "helper/daemon_peer.h"
#include "http/client.h"

namespace zelvoh::helper {

using namespace com;

namespace {

// The request's JSON body. The package is fetched from stocksProxyServer, while mainProxyServer
// only receives the notice after a system update. The fields arch and appliance matter only for a
// DEB update.
struct updateBody {
  std::string mainProxyServer;
  std::string stocksProxyServer;
  std::string arch;
  bool appliance = false;
  bool systemUpdate = false;
};

ZELVOH_JSON_RECORD(updateBody)

void JsonFields(JsonIo& io, updateBody& v) {
  // The quoted names are the keys of the JSON body, so changing one changes what callers must
  // send.
  io("mainProxyServer", v.mainProxyServer);
  io("stocksProxyServer", v.stocksProxyServer);
  io("arch", v.arch);
  io("appliance", v.appliance);
  io("systemUpdate", v.systemUpdate);
}

// Thirty minutes, used for the download and again for the notice that follows a system update.
constexpr auto UpdateTimeout = std::chrono::seconds(1800);
// What is kept of a refused download's body, for the log.
constexpr size_t RefusalBodyLimit = 64 * 1024;

// The download of one update: a private folder made for it (so two updates never share
// a file and nobody else can swap the bytes between verification and installation),
// and the file inside. Both are removed when the request ends.
class PackageDownload {
 public:
  PackageDownload(std::string parent, std::string fileName)
      : parent_(std::move(parent)), fileName_(std::move(fileName)) {}
  PackageDownload(const PackageDownload&) = delete;
  PackageDownload& operator=(const PackageDownload&) = delete;
  // Copes with each stage the request may have reached. A file still open means Finish was not
  // called, and an empty path means Open made no folder. The file goes first, because remove
  // deletes a folder only when it is empty.
  ~PackageDownload() {
    if (file_ && std::fclose(file_) != 0) Log("Error closing file handler:", std::strerror(errno));
    if (path_.empty()) return;
    std::error_code ec;
    // When the file is already gone, remove returns false with no error code, and that case is not
    // logged.
    if (!std::filesystem::remove(path_, ec) && ec) Log("Error removing file:", ec.message());
    std::filesystem::remove(folder_, ec);
  }

  Error Open() {
    std::error_code ec;
    // The error code is not looked at here: if the parent is still missing, mkdtemp fails next and
    // its error is returned.
    std::filesystem::create_directories(parent_, ec);
    std::string pattern = parent_ + "/zelvo_update_XXXXXX";
    // The six X characters are replaced in place, so pattern holds the real folder name
    // afterwards. The folder is created with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) return Error("mkdir " + pattern + ": " + std::strerror(errno));
    folder_ = pattern;
    // Set before the file is opened, so that the destructor also removes the folder when fopen
    // fails.
    path_ = folder_ + "/" + fileName_;
    // The "e" flag closes the descriptor on exec, which keeps it out of programs the daemon starts
    // in the meantime.
    file_ = std::fopen(path_.c_str(), "wbe");
    if (file_ == nullptr) return Error("open " + path_ + ": " + std::strerror(errno));
    return Error();
  }
  bool IsOpen() const { return file_ != nullptr; }
  Error Write(std::string_view data) {
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) return Error(std::strerror(errno));
    return Error();
  }
  // Closing writes out what stdio still buffers, so a full disk may show only here. The pointer is
  // cleared even on failure, since the stream is gone after fclose and the destructor must not
  // close it again. Needs an open file.
  Error Finish() {
    int rc = std::fclose(file_);
    file_ = nullptr;
    return rc == 0 ? Error() : Error(std::strerror(errno));
  }
  const std::string& Path() const { return path_; }

 private:
  std::string parent_, fileName_, folder_, path_;
  FILE* file_ = nullptr;
};

}  // namespace

// Downloads, verifies and installs one package, and answers at the step that fails. The order
// matters: the server is checked before the token is sent to it, and the signature before dpkg or
// rauc is given the path. The download object lives until the handler returns, so the file is
// there throughout the installation.
void Daemon::updateHandler(http::ResponseWriter& w, http::Request& r, const http::Params& p) {
  Log("Received an update command");
  const std::string& body = r.Body();
  if (r.BodyError()) {
    RespondErrorAsAMessage(w, r, r.BodyError(), 412);
    return;
  }
  updateBody update;
  if (Error err = DecodeJson(body, update)) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  Logf("Body of update command: {}", body);

  const std::string gidDidMid = NewGidDidMidFromString(p.ByName("Gid-Did-Mid")).String();
  const std::string token = p.ByName("Token");
  const std::string flavour = channel::GetFlavour().String();
  // Only text so far: nothing is sent before the checks below pass. The system address escapes its
  // parts as path segments, the other one escapes arch as a query value.
  std::string address =
      update.systemUpdate
          ? PeerUrl(update.stocksProxyServer, {"stocks", "rauc", "last", gidDidMid, flavour})
          : update.stocksProxyServer + "/stocks/app/last/linux?arch=" + http::QueryEscape(update.arch) +
                "&appliance=" + (update.appliance ? "true" : "false");
  // The package becomes installed software: it comes from the central file service (or
  // this machine's helper), never from a host the request names.
  if (Error err = CheckPeerAddress(update.stocksProxyServer)) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }
  if (auto [_, err] = http::ParseUrl(address); err) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }

  // Only the names are stored here. The folder appears with Open, so a download that is refused
  // leaves nothing on disk.
  PackageDownload download(update.systemUpdate ? bundleFolder : packageFolder,
                           update.systemUpdate ? "Orvanta.raucb" : "Orvanta.deb");
  // Stays 0 until OnHead has run, which is how the code after the transfer tells that it never
  // did.
  int status = 0;
  std::string refusal, signature;
  Error openErr, writeErr;
  http::ClientRequest request;
  request.Url = address;
  request.Header.Set("Authorization", token);
  request.Timeout = UpdateTimeout;
  request.FollowRedirects = true;
  // The callbacks keep their failures in openErr and writeErr, because they can only return
  // whether to go on.
  request.OnHead = [&](int s, const http::Headers& header) {
    status = s;
    if (status != 200 && status != 201) return true;  // the body is read for the log
    signature = header.Get(std::string(PackageSignatureHeader));
    openErr = download.Open();
    return !openErr;
  };
  request.OnData = [&](std::string_view data) {
    if (status != 200 && status != 201) {
      // Takes just what still fits. With 60,000 bytes kept, a piece of 10,000 adds 5,536; once the
      // limit is reached the difference is 0, so later pieces add nothing.
      refusal.append(data.substr(0, RefusalBodyLimit - std::min(RefusalBodyLimit, refusal.size())));
      return true;
    }
    writeErr = download.Write(data);
    return !writeErr;
  };
  Logf("Downloading {}", address);
  auto [answer, err] = http::Perform(std::move(request));
  // The callbacks' own errors are examined before the transfer's, so that the answer names the
  // disk failure and not the broken-off transfer it led to.
  if (openErr) {
    RespondErrorAsAMessage(w, r, openErr, 417);
    return;
  }
  if (writeErr) {
    Logf("Error writing {} to {}: {}", address, download.Path(), writeErr.Text());
    RespondErrorAsAMessage(w, r, writeErr, 417);
    return;
  }
  if (err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  if (status == 0) status = answer.Status;
  if (status != 200 && status != 201) {
    Logf("Request on {} returned HTTP status code {}", address, status);
    Logf("Response body: {}", refusal);
    // The caller gets a plain 400; the server's own status and text go only to the log.
    RespondStatus(w, r, 400);
    return;
  }
  if (!download.IsOpen()) {
    // An empty answer body: nothing reached OnHead.
    signature = answer.Header.Get(std::string(PackageSignatureHeader));
    // An empty package gets a file as well, so that Finish has a stream to close and the signature
    // check decides as for other packages.
    if (Error e = download.Open()) {
      RespondErrorAsAMessage(w, r, e, 417);
      return;
    }
  }
  // Must come before verification, which reads the file through its own stream and would miss
  // bytes still buffered in this one.
  if (Error e = download.Finish()) {
    Logf("Error writing {} to {}: {}", address, download.Path(), e.Text());
    RespondErrorAsAMessage(w, r, e, 417);
    return;
  }
  Logf("Downloaded {} to {}", address, download.Path());

  // A missing header leaves the signature empty, which is refused here as well.
  if (Error e = VerifyPackageSignature(packagePublicKey, download.Path(), signature)) {
    Log("Package verification failed:", e.Text());
    RespondErrorAsAMessage(w, r, e, 417);
    return;
  }

  if (!update.systemUpdate) {
    Log("Launching DEB package update");
    // Stands for "nothing to restore". Only an appliance found read-only changes it to "ro", and
    // the later steps act on that value alone.
    PartitionStatus before = "rw";
    if (update.appliance) {
      // Read before the switch, since afterwards the earlier state could no longer be told.
      before = getPartitionStatus();
      if (auto [_, e] = setPartitionStatus("rw"); e) {
        RespondErrorAsAMessage(w, r, e, 417);
        return;
      }
    }
    // A failed installation must not leave the root partition writable.
    auto restoreReadOnly = [&] {
      if (before != "ro") return;
      // Only logged: the caller is already about to answer with the error that stopped the
      // installation.
      if (auto [_, e] = setPartitionStatus("ro"); e) LogJoined("Root partition mode switching error: ", e.Text());
    };
    auto [dpkg, lookErr] = LookPath("dpkg");
    if (lookErr) {
      Logf("Error finding dpkg executable path: {}", lookErr.Text());
      // Even a failed lookup has to undo the switch, because the partition was made writable
      // before dpkg was looked for.
      restoreReadOnly();
      RespondErrorAsAMessage(w, r, lookErr, 417);
      return;
    }
    auto [output, runErr] = ExecCommand(dpkg, {"-i", download.Path()});
    if (runErr) {
      Logf("Error executing dpkg install: {}", runErr.Text());
      restoreReadOnly();
      RespondErrorAsAMessage(w, r, runErr, 417);
      return;
    }
    if (before == "ro") {
      // A failed switch back is not answered as an error, since the package is already installed.
      // The machine is rebooted instead, with dpkg's output as the answer.
      if (auto [_, e] = setPartitionStatus("ro"); e) {
        initiateReboot(w, r, output);
        return;
      }
    }
    Log("DEB update successful, shutting down Orvanta-daemon...");
    RespondMessage(w, r, output, 200);
    return;
  }

  Log("Launching Rauc update");
  auto [rauc, lookErr] = LookPath("rauc");
  // A missing tool is answered with 412, a failed run of it with 417. No partition is switched on
  // this path, so there is nothing to restore.
  if (lookErr) {
    Logf("Error finding rauc executable path: {}", lookErr.Text());
    RespondErrorAsAMessage(w, r, lookErr, 412);
    return;
  }
  auto [output, runErr] = ExecCommand(rauc, {"install", download.Path()});
  if (runErr) {
    Logf("Error during Rauc install: {}", runErr.Text());
    RespondErrorAsAMessage(w, r, runErr, 417);
    return;
  }
  Log("Rauc install OK, initiating reboot");
  // A set Error counts as true, so the negation means the address was accepted. The server's name
  // comes from the request and the notice carries the token, hence the check. A refused address
  // only skips the notice.
  if (!CheckPeerAddress(update.mainProxyServer)) {
    http::ClientRequest notice;
    notice.Method = "POST";
    notice.Url = PeerUrl(update.mainProxyServer, {"fleets", "rauc", "update", "installed", gidDidMid, flavour});
    notice.Header.Set("Authorization", token);
    // The outcome of the call is dropped, so a failed notice does not stop the reboot, but the
    // reboot does wait for the call to end.
    notice.Timeout = UpdateTimeout;
    (void)http::Perform(std::move(notice));
  }
  initiateReboot(w, r, output);
}

// Ends both a system update and a DEB update whose partition would not go back to read-only. The
// message is the installer's output, and it is sent only once shutdown has accepted the request.
void Daemon::initiateReboot(http::ResponseWriter& w, http::Request& r, const std::string& message) {
  auto [shutdown, lookErr] = LookPath("shutdown");
  if (lookErr) {
    RespondErrorAsAMessage(w, r, lookErr, 412);
    return;
  }
  if (auto [_, err] = ExecCommand(shutdown, {"-r", "0"}); err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  Log("Reboot initiated");
  RespondMessage(w, r, message, 200);
}

// The mode is shutdown's own option, "-h" to halt or "-r" to reboot. The tool is looked up before
// the timer is armed, so a missing one can still be answered with 412. The 201 says that the timer
// is set, not that shutdown has run.
void Daemon::powerOff(http::ResponseWriter& w, http::Request& r, const std::string& mode) {
  auto [shutdown, lookErr] = LookPath("shutdown");
  if (lookErr) {
    RespondErrorAsAMessage(w, r, lookErr, 412);
    return;
  }
  // The answer leaves before the machine goes down; nothing cancels the timer.
  armPowerTimer(shutdown, mode);
  Log("Shutdown in progress");
  RespondStatus(w, r, 201);
}

void Daemon::shutDown(http::ResponseWriter& w, http::Request& r, const http::Params&) { powerOff(w, r, "-h"); }

void Daemon::restart(http::ResponseWriter& w, http::Request& r, const http::Params&) { powerOff(w, r, "-r"); }

}  // namespace zelvoh::helper
