// Program entry: the first argument chooses the mode.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/auxv.h>
#include <unistd.h>

#include "com/core/file_system.h"
#include "com/core/random.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/utf8.h"
#include "com/core/version.h"
#include "helper/daemon.h"
#include "helper/helper.h"
#include "service/published_vars.h"
#include "start_again.h"

namespace {

using namespace zelvoh;
using namespace zelvoh::com;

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

// The file the code of this program was loaded from, as the process's memory map names it.
std::string fileHoldingThisCode() {
  const auto here = reinterpret_cast<uintptr_t>(&fileHoldingThisCode);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) != 2 || here < from || here >= to) continue;
    const size_t slash = line.find('/');
    return slash == std::string::npos ? std::string() : line.substr(slash);
  }
  return {};
}

void applyEnvironment(const std::vector<app::envChange>& changes) {
  for (const auto& [name, value] : changes) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// glibc keeps a small cache of freed blocks per thread, and no call empties it: after a
// burst of connections, the blocks left in the I/O threads' caches lie scattered over the
// heap and keep pages resident that malloc_trim would otherwise hand back (some 10 MB after
// a thousand TLS-forwarding connections). The cache can only be turned off before the
// process starts, so a program that serves for long starts itself once more with it off;
// the second start puts the caller's setting back, so that the programs it starts run as
// the caller asked. A cache setting the caller made is kept; the sanitizers bring their
// own allocator.
void startAgainWithoutThreadCaches(int argc, char** argv) {
  app::startFacts facts;
  facts.args.assign(argv, argv + argc);
  facts.tunables = environmentValue(app::kTunablesVariable);
  facts.given = environmentValue(app::kTunablesGivenVariable);
  facts.secure = ::getauxval(AT_SECURE) != 0;
  std::error_code ec;
  facts.exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  facts.program = fileHoldingThisCode();
  const app::startPlan plan = app::PlanStart(facts);
  applyEnvironment(plan.now);
  if (!plan.restart) return;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  ::execv("/proc/self/exe", argv);
#endif
  // Not started again (no /proc, or a sanitizer's allocator): the program goes on as it is.
  applyEnvironment(plan.ifNoStart);
}

}  // namespace

int main(int argc, char** argv) {
  startAgainWithoutThreadCaches(argc, argv);
  std::vector<std::string> args(argv, argv + argc);
  return Main(args);
}
