// Program entry: the first argument chooses the mode.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "com/core/file_system.h"
#include "com/core/flags.h"
#include "com/core/random.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/version.h"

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

Error RunDaemon() { return Error("the device daemon is not built yet"); }

// Helper options; start-up itself comes with the local helper.
Error RunHelper(const std::vector<std::string>& args, int& exitStatus) {
  FlagSet flags(args[0]);
  std::string hosts, repository, conf, proxy, stocksProxy, xForwardedProto, cacheUrl;
  uint64_t port = 0;
  bool offLine = false;
  std::string mainHost = DeploymentSettingOr(settings::MainHost, "");
  flags.String("hosts", "localhost", "comma separated hosts", &hosts);
  flags.Uint("port", 8972, "the port eg `8972`", &port);
  flags.String("repository", "/home/zelvo/repository", "the path of the repository root folder", &repository);
  flags.String("conf", "/home/zelvo/src/conf", "the path of configuration files folder", &conf);
  flags.String("proxy", mainHost, "the helper main proxy (may be reset on getMap) ignored when using --off-line",
               &proxy);
  flags.String("stocks-proxy", mainHost, "the helper stocks proxy (may be reset reset on getMap)", &stocksProxy);
  flags.Bool("off-line", false, "runs off line.", &offLine);
  flags.String("x-forwarded-proto", "https",
               "used to define the \"X-Forwarded-Proto\" header on reverse proxy handling. Possible values \"http\" "
               "or \"https\"",
               &xForwardedProto);
  flags.String("cache-url", "",
               "used to define the URL of the optional stocks cache (developers may use squid or any cache to "
               "accelerate the download time)",
               &cacheUrl);
  auto parsed = flags.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  if (parsed.outcome == FlagSet::Outcome::Help) {
    std::cerr << flags.Usage();
    exitStatus = 0;
    return Error();
  }
  if (parsed.outcome == FlagSet::Outcome::Failed) {
    std::cerr << parsed.message << "\n" << flags.Usage();
    exitStatus = 2;
    return Error();
  }
  exitStatus = -1;
  return Error("the local helper is not built yet");
}

int Main(const std::vector<std::string>& args) {
  if (args.size() < 2) return 0;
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
  Error err = RunHelper(args, exitStatus);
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
