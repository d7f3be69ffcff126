// The run command's arguments, with the command copied into a tree whose build, seed
// step, sample tool and helper are stand-ins that print what they are given.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/support.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using zelvoh::testing::ProgramRun;
using zelvoh::testing::RunProgram;
using zelvoh::testing::TempDir;

namespace {

struct StandInTree {
  TempDir tmp;
  fs::path root = tmp.path() / "project";
  fs::path caller = tmp.path() / "caller";

  StandInTree() {
    fs::create_directories(root / "scripts");
    fs::create_directories(root / "build-release/app");
    fs::create_directories(root / "bin");
    fs::create_directories(caller);
    fs::copy_file(fs::path(ZELVOH_SOURCE_DIR) / "scripts/run.sh", root / "scripts/run.sh");
    Write("scripts/install-deps.sh", "true\n");
    Write("scripts/seed-repository.sh", "echo \"seed $*\"\n");
    Write("build-release/app/sample_estate", "#!/bin/sh\necho \"tool $*\"\n");
    Write("build-release/app/zelvoh", "#!/bin/sh\necho \"helper $*\"\n");
    Write("bin/cmake", "#!/bin/sh\nexit 0\n");
  }
  void Write(const std::string& relative, const std::string& text) {
    std::ofstream(root / relative) << text;
    fs::permissions(root / relative, fs::perms::owner_all);
  }
  // The command run from the caller's folder.
  ProgramRun Run(std::vector<std::string> args) const {
    std::vector<std::string> command = {"/bin/bash", "-c",
                                        "cd \"$0\" && PATH=\"$1:$PATH\" exec bash \"$2\" \"${@:3}\"",
                                        caller.string(), (root / "bin").string(),
                                        (root / "scripts/run.sh").string()};
    command.insert(command.end(), args.begin(), args.end());
    return RunProgram(command);
  }
};

// The line the stand-in printed that starts with name.
std::string LineOf(const std::string& out, const std::string& name) {
  size_t at = out.find(name + " ");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

TEST(RunCommand, PortRepositoryAndConfigurationReachEveryStepAlike) {
  StandInTree t;
  ProgramRun run = t.Run({"-port", "9123", "-repository", "shop", "--conf=../conf", "-hosts", "127.0.0.1",
                          "-off-line"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string repository = (t.caller / "shop").string();
  const std::string conf = (t.tmp.path() / "conf").string();
  EXPECT_EQ(LineOf(run.out, "seed"), "seed " + repository);
  EXPECT_EQ(LineOf(run.out, "tool"), "tool -repository " + repository + " -conf " + conf +
                                         " -token-file ./var/player-token -address http://localhost:9123");
  EXPECT_EQ(LineOf(run.out, "helper"),
            "helper -conf " + conf + " -repository " + repository + " -port 9123 -off-line -hosts=127.0.0.1");

  ProgramRun defaults = t.Run({});
  ASSERT_EQ(defaults.status, 0) << defaults.err;
  EXPECT_EQ(LineOf(defaults.out, "helper"), "helper -conf " + (t.root / "var/conf").string() + " -repository " +
                                                (t.root / "var/repository").string() + " -port 8972 -off-line");
}

TEST(RunCommand, StrayArgumentsBadPortsAndABusyPortAreRefusedBeforeAnyStep) {
  StandInTree t;
  // A listener standing for a helper already running.
  uint16_t port = 0;
  const int busy = zelvoh::http::testing::ListenOnLoopback(port);
  const std::string busyPort = std::to_string(port);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;
  } cases[] = {
      {{"28973"}, 2, "unexpected argument \"28973\""},
      {{"-port", "9123", "extra"}, 2, "unexpected argument \"extra\""},
      {{"-port"}, 2, "the option -port needs a value"},
      {{"-port", "http"}, 2, "invalid port \"http\""},
      {{"-port", "70000"}, 2, "invalid port \"70000\""},
      {{"-port", busyPort}, 1, "port " + busyPort + " is in use"},
  };
  for (const auto& c : cases) {
    ProgramRun run = t.Run(c.args);
    EXPECT_EQ(run.status, c.status) << c.said << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << c.said;
  }
  ::close(busy);
  EXPECT_FALSE(fs::exists(t.root / "var"));
}

}  // namespace
