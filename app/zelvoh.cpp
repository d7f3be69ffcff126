// Program entry: the first argument chooses the mode.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/auxv.h>
#include <unistd.h>

#include "com/core/file_system.h"
#include "com/core/random.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/version.h"
#include "helper/daemon.h"
#include "helper/helper.h"
#include "service/published_vars.h"

namespace {

using namespace zelvoh;
using namespace zelvoh::com;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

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

int RunCleanup(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    Log("usage: zevloh cleanup <repositoryPath>");
    return 1;
  }
  const std::string& path = args[2];
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    Log("Unexisting repository path:", path);
    return 1;
  }
  CurrentRunningMode = "helper";
  RepositoryPath = path;
  // The repository's own names are stored scrambled: remove through the helper file system.
  HelperFileSystem& helper = HelperFS();
  helper.Log = true;
  std::filesystem::path repo = std::filesystem::absolute(path, ec).lexically_normal();
  std::string parent = repo.has_filename() ? repo.parent_path().string() : repo.parent_path().parent_path().string();
  // Failures of either removal are deliberately not reported.
  helper.RemoveAll(parent + "/c");
  helper.RemoveAll(path + "/authorities");
  return 0;
}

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
  std::string mode = Lower(args[1]);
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

// glibc keeps a small cache of freed blocks per thread, and no call empties it: after a
// burst of connections, the blocks left in the I/O threads' caches lie scattered over the
// heap and keep pages resident that malloc_trim would otherwise hand back (some 10 MB after
// a thousand TLS-forwarding connections). The cache can only be turned off before the
// process starts, so the program starts itself once more with it off. A cache setting the
// caller made is kept; the sanitizers bring their own allocator.
void startAgainWithoutThreadCaches(char** argv) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  constexpr std::string_view setting = "glibc.malloc.tcache_count";
  // A privileged start drops the variable: asking again would never end.
  if (::getauxval(AT_SECURE) != 0) return;
  const char* given = std::getenv("GLIBC_TUNABLES");
  std::string tunables = given ? given : "";
  if (tunables.find(setting) != std::string::npos) return;
  std::string with = tunables + (tunables.empty() ? "" : ":") + std::string(setting) + "=0";
  if (::setenv("GLIBC_TUNABLES", with.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not started again (no /proc): the program goes on as it is.
  if (given) {
    ::setenv("GLIBC_TUNABLES", given, 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
#else
  (void)argv;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  startAgainWithoutThreadCaches(argv);
  std::vector<std::string> args(argv, argv + argc);
  return Main(args);
}
