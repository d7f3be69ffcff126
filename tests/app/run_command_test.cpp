// The run command's arguments, with the command copied into a tree whose build, seed
// step, sample tool and helper are stand-ins that print what they are given; and the run
// command over the real seed step, sample tool and helper, its build a stand-in.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/support.h"
#include "support/helper_process.h"
#include "support/relative_layout.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/zelvoh_binary.h"

namespace fs = std::filesystem;
using zelvoh::testing::CurlStatus;
using zelvoh::testing::HelperProcess;
using zelvoh::testing::PrintedValue;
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
                                         " -token-file " + repository + ".player-token -address http://localhost:9123");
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

// The project tree with the real seed step, sample tool and helper; only the build is a
// stand-in. Each start runs from the caller's folder with its output read as the helper's.
struct RealTree {
  TempDir tmp;
  fs::path root = tmp.path() / "project";
  fs::path caller = tmp.path() / "caller";
  uint16_t port = zelvoh::testing::FreePort();

  RealTree() {
    const fs::path source(ZELVOH_SOURCE_DIR);
    fs::create_directories(root / "scripts");
    fs::create_directories(root / "build-release/app");
    fs::create_directories(root / "bin");
    fs::create_directories(caller);
    for (const char* script : {"run.sh", "seed-repository.sh"}) {
      fs::copy_file(source / "scripts" / script, root / "scripts" / script);
    }
    fs::create_directory_symlink(source / "seed", root / "seed");
    fs::create_symlink(zelvoh::testing::AppBinary("sample_estate"), root / "build-release/app/sample_estate");
    fs::create_symlink(zelvoh::testing::ZelvohBinary(), root / "build-release/app/zelvoh");
    Write("scripts/install-deps.sh", "true\n");
    Write("bin/cmake", "#!/bin/sh\nexit 0\n");
  }
  void Write(const std::string& relative, const std::string& text) {
    std::ofstream(root / relative) << text;
    fs::permissions(root / relative, fs::perms::owner_all);
  }
  // The command started from the caller's folder, its standard output joined to its
  // standard error; the sample's and the helper's key sets drawn by the command itself.
  std::unique_ptr<HelperProcess> Start(std::vector<std::string> args) const {
    std::vector<std::string> command = {"/usr/bin/env", "-u", "ZELVOH_SETTINGS", "-u", "ZELVOH_SHARED_DURABLE_CODER",
                                        "/bin/bash", "-c",
                                        "cd \"$0\" && PATH=\"$1:$PATH\" exec bash \"$2\" \"${@:3}\" 1>&2",
                                        caller.string(), (root / "bin").string(),
                                        (root / "scripts/run.sh").string(), "-port", std::to_string(port),
                                        "-hosts", "127.0.0.1,localhost"};
    command.insert(command.end(), args.begin(), args.end());
    return std::make_unique<HelperProcess>(command, std::map<std::string, std::string>{{"HOME", tmp.path().string()}});
  }
};

// The printed player request, run from the caller's folder as printed, once the helper
// answers; its output ends with the status.
ProgramRun PlayedFrom(const fs::path& caller, const std::string& request) {
  ProgramRun played;
  for (int i = 0; i < 200; i++) {
    played = RunProgram({"/bin/bash", "-c", "cd \"$0\" && " + request + " -s -w '\\n%{http_code}'", caller.string()});
    if (CurlStatus(played) != "000") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return played;
}

// Two estates started in turn, each with the player request its start printed: each
// answers with its player's queue, whichever estate ran before; a token file that does
// not open for its estate (another estate's token, or no token at all) is written again.
TEST(RunCommand, EachEstateKeepsItsOwnPlayerTokenAndAStaleOneIsWrittenAgain) {
  RealTree t;
  const fs::path defaultToken = t.root / "var/repository.player-token";
  const fs::path otherToken = t.caller / "repo2.player-token";
  struct Start {
    std::vector<std::string> args;
    fs::path token;
    std::string stale;  // written into the token file before the start, when not empty
  };
  std::vector<Start> starts = {{{}, defaultToken, ""},
                               {{"-repository", "./repo2"}, otherToken, ""},
                               {{}, defaultToken, ""},
                               {{"-repository", "repo2"}, otherToken, "not a token\n"},
                               {{}, defaultToken, "<repo2>"}};
  std::map<fs::path, std::string> kept;
  for (size_t i = 0; i < starts.size(); i++) {
    const Start& s = starts[i];
    std::string stale = s.stale == "<repo2>" ? zelvoh::testing::ReadRaw(otherToken) : s.stale;
    if (!stale.empty()) std::ofstream(s.token, std::ios::trunc) << stale;
    auto run = t.Start(s.args);
    ASSERT_TRUE(run->WaitFor("HTTP server is listening")) << i << run->err;
    // The printed path is absolute, names the estate's own file and works from the caller's folder.
    EXPECT_EQ(PrintedValue(run->err, "player token"), s.token.string()) << i << run->err;
    const std::string request = PrintedValue(run->err, "player request");
    ASSERT_FALSE(request.empty()) << i << run->err;
    EXPECT_NE(request.find(s.token.string()), std::string::npos) << request;
    ProgramRun played = PlayedFrom(t.caller, request);
    EXPECT_EQ(CurlStatus(played), "201") << i << " " << played.out << played.err << run->err;
    const std::string token = zelvoh::testing::ReadRaw(s.token);
    if (!stale.empty()) {
      EXPECT_NE(token, stale) << i;
    } else if (kept.count(s.token) != 0) {
      EXPECT_EQ(token, kept[s.token]) << i << ": a token that opens is kept";
    }
    kept[s.token] = token;
    EXPECT_EQ(fs::status(s.token).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    run->Send("SHUKBP\n");
    EXPECT_EQ(run->Wait(), 1) << i;
  }
  // Nothing is written where one file served every estate.
  EXPECT_FALSE(fs::exists(t.root / "var/player-token"));
}

}  // namespace
