// Program entry: the first argument chooses the mode.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "com/core/file_system.h"
#include "com/core/random.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/utf8.h"
#include "com/core/version.h"
#include "com/web/refusal_log.h"
#include "helper/daemon.h"
#include "helper/helper.h"
#include "service/published_vars.h"

namespace {

using namespace zelvoh;
using namespace zelvoh::com;

// Turns the command line into one of the program's modes and its exit status. Main logs the
// arguments, loads the deployment settings and parameters, then compares the lowercased first
// argument with infos, daemon, cleanup and version; another word starts the helper with the whole
// argument list. The settings must load before a mode runs, since the daemon reads its port from
// them, and a failure there ends with status 1.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += " ";
    out += args[i];
  }
  return out + "]";
}

int RunInfos() {
  Log("Version:", CurrentVersion.String());
  Log("Released:", CurrentVersion.ReleaseDate);
  Log("Code name:", CurrentVersion.Name);
  Log("Notes:", CurrentVersion.Notes);
  return 0;
}

// Index 0 is the program and 1 the mode, so the folder is args[2]. For /srv/repo it removes
// /srv/c, beside the repository, and /srv/repo/authorities.
int RunCleanup(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    Log("usage: zevloh cleanup <repositoryPath>");
    return 1;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(args[2], ec)) {
    Log("Unexisting repository path:", args[2]);
    return 1;
  }
  // Absolute once, as the helper keeps it: stored names are taken below this path.
  const std::string path = ExpandAbsolute(args[2]);
  CurrentRunningMode = "helper";
  RepositoryPath = path;
  // The repository's own names are stored scrambled: remove through the helper file system.
  HelperFileSystem& helper = HelperFS();
  helper.Log = true;
  // Failures of either removal are deliberately not reported.
  helper.RemoveAll(ParentOf(path) + "/c");
  helper.RemoveAll(path + "/authorities");
  return 0;
}

// The whole text must be a number from 0 to 65535: "80x" stops from_chars before the end, "70000"
// exceeds the limit, and an empty or negative value fails to parse. Each returns an error before
// the daemon is made.
Error RunDaemon() {
  std::string port = DeploymentSettingOr(settings::DaemonPort, std::to_string(helper::DaemonDefaultPort));
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Error("invalid " + std::string(settings::DaemonPort) + ": " + port);
  }
  return helper::NewDaemon(value);
}

int Main(const std::vector<std::string>& args) {
  if (args.size() < 2) return 0;
  service::PublishCommandLine(args);
  Log(JoinArgs(args));
  if (auto err = LoadDeploymentSettings()) {
    Log(err.Text());
    return 1;
  }
  LoadParams();
  // The servers' own refusals are logged as the program's others, once a minute per loop.
  http::SetSharedServerRefusals(&com::ServerRefusalsLog());
  std::string mode = ToLowerAscii(args[1]);
  if (mode == "infos") return RunInfos();
  if (mode == "daemon") {
    CurrentRunningMode = "daemon";
    DefineRandomSet();
    Error err = RunDaemon();
    Logf("Helper Daemon {}", CurrentVersion.String());
    if (err) {
      Log(err.Text());
      return 1;
    }
    return 0;
  }
  if (mode == "cleanup") return RunCleanup(args);
  if (mode == "version") {
    CurrentRunningMode = "helper";
    std::fputs((CurrentVersion.String() + "\n").c_str(), stdout);
    return 0;
  }
  CurrentRunningMode = "helper";
  DefineRandomSet();
  // -1 means that NewCli chose no status. A value of 0 or more ends the program at once with it,
  // before the version line and the error are logged.
  int exitStatus = -1;
  Error err = helper::NewCli(args, exitStatus);
  if (exitStatus >= 0) return exitStatus;
  Logf("Helper {}", CurrentVersion.String());
  if (err) {
    Log(err.Text());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return Main(args);
}
