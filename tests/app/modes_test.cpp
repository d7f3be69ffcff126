// The program's modes, run on the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/temp_dir.h"
#include "support/zelvoh_binary.h"
#include "com/core/file_system.h"
#include "support/run_program.h"

namespace fs = std::filesystem;
using zelvoh::testing::LogMessages;
using zelvoh::testing::RunProgram;

namespace {

// Runs the real binary as a child process and checks what a caller can see: the exit status,
// standard output, the log on standard error and, for cleanup, the folders left on disk. Each test
// starts its own processes and shares only this path, so the tests can run in any order. Log
// checks go through LogMessages, which gives the lines without their date, so index 0 is the
// echoed command line and a mode's own messages start at index 1. Here a mode that fails exits
// with 1 and a bad option with 2.
const std::string kBin = zelvoh::testing::ZelvohBinary();

using zelvoh::testing::TempDir;

// Even the echoed command line, which the other modes log first, must be absent here.
TEST(Modes, NoArgumentDoesNothing) {
  auto run = RunProgram({kBin});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST(Modes, VersionPrintsOneLineAndLogsTheArguments) {
  for (std::string word : {"version", "Version", "VERSION"}) {
    auto run = RunProgram({kBin, word});
    EXPECT_EQ(run.status, 0) << word;
    // Compared whole, newline included: the log goes to standard error, so a caller can capture
    // the bare version.
    EXPECT_EQ(run.out, "1.3.1-r\n") << word;
    // Every log line carries the local date and time to the second.
    EXPECT_TRUE(std::regex_search(run.err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[)")));
    auto lines = LogMessages(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[" + kBin + " " + word + "]");
  }
}

TEST(Modes, InfosLogsTheVersionRecord) {
  for (std::string word : {"infos", "INFOS"}) {
    auto run = RunProgram({kBin, word});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    auto lines = LogMessages(run.err);
    std::vector<std::string> expected = {"[" + kBin + " " + word + "]", "Version: 1.3.1-r",
                                         "Released: 2022-03-21 09:01:09", "Code name: Brisk Heron", "Notes: Release"};
    // Comparing the whole list also fails on an added line or a changed order.
    EXPECT_EQ(lines, expected);
  }
}

TEST(Modes, CleanupUsageAndPathErrors) {
  TempDir tmp;
  auto file = tmp.path() / "a-file";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // binary runs.
  std::ofstream(file) << "x";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{kBin, "cleanup"}, "usage: zevloh cleanup <repositoryPath>"},
      {{kBin, "cleanup", file.string()}, "Unexisting repository path: " + file.string()},
      {{kBin, "cleanup", (tmp.path() / "missing").string()},
       "Unexisting repository path: " + (tmp.path() / "missing").string()},
  };
  for (const auto& c : cases) {
    auto run = RunProgram(c.args);
    EXPECT_EQ(run.status, 1);
    auto lines = LogMessages(run.err);
    // Stops the test here, since reading index 1 of a shorter list would be undefined.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.line);
  }
  EXPECT_TRUE(fs::exists(file));
}

TEST(Modes, CleanupRemovesOnlyTheTwoFolders) {
  // The repository named by its full path, or relative to the working folder as typed.
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative" : "absolute");
    TempDir tmp;
    // Cleanup also removes "c" beside the repository, so the repository sits one level down to
    // keep its siblings inside the scratch folder.
    const fs::path base = tmp.path() / "var";
    auto repo = base / "repository";
    // Below the repository the helper stores every name scrambled.
    auto authorities = repo / zelvoh::com::ScrambleName("authorities");
    // Were the name left unscrambled, the test could not show that cleanup looks for the stored
    // name.
    ASSERT_NE(authorities.filename(), "authorities");
    fs::create_directories(authorities / zelvoh::com::ScrambleName("accounts"));
    fs::create_directories(repo / zelvoh::com::ScrambleName("stocks"));
    // The inner folder makes "c" non-empty, so its removal has to be recursive.
    fs::create_directories(base / "c" / "inner");
    fs::create_directories(base / "other");
    // The relative form resolves against the working folder given to the child: "var/repository"
    // under the scratch folder is the same repository.
    const std::string given = relative ? "var/repository" : repo.string();
    auto run = RunProgram({kBin, "cleanup", given}, {}, "", tmp.path().string());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(fs::exists(authorities));
    EXPECT_FALSE(fs::exists(base / "c"));
    EXPECT_TRUE(fs::exists(repo / zelvoh::com::ScrambleName("stocks")));
    // Each path adaptation is logged.
    EXPECT_NE(run.err.find("[HelperFileSystem] AdaptPath("), std::string::npos);
    EXPECT_TRUE(fs::exists(base / "other"));
    // Nothing left to remove is still a success.
    EXPECT_EQ(RunProgram({kBin, "cleanup", given}, {}, "", tmp.path().string()).status, 0);
  }
}

// Values come after a space or "=", and names with one dash or two; "--port=-1" is still reported
// as -port.
TEST(Modes, HelperOptionErrorsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port=-1"}, "invalid value \"-1\" for flag -port: parse error"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-off-line=maybe"}, "invalid boolean value \"maybe\" for -off-line: parse error"},
      {{"-conf"}, "flag needs an argument: -conf"},
      // A port the system cannot listen on is not cut down to one it can.
      {{"-port", "83536"}, "invalid value \"83536\" for flag -port: out of range 1..65535"},
      {{"-port=0"}, "invalid value \"0\" for flag -port: out of range 1..65535"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {kBin};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = RunProgram(args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_NE(run.err.find(c.message + "\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Usage of"), std::string::npos);
  }
}

TEST(Modes, HelpPrintsUsageAndExitsZero) {
  for (std::string flag : {"-h", "--help", "-help"}) {
    auto run = RunProgram({kBin, flag});
    EXPECT_EQ(run.status, 0) << flag;
    for (std::string name : {"-hosts", "-port", "-repository", "-conf", "-proxy", "-stocks-proxy", "-off-line",
                             "-x-forwarded-proto", "-cache-url"}) {
      // The two leading spaces matter: a bare "-proxy" would also be found inside "-stocks-proxy".
      EXPECT_NE(run.err.find("  " + name), std::string::npos) << name;
    }
    EXPECT_NE(run.err.find("(default 8972)"), std::string::npos);
  }
}

TEST(Modes, UnreadableSettingsFileIsFatal) {
  TempDir tmp;
  auto settings = tmp.path() / "settings.json";
  std::ofstream(settings) << "not json";
  // The same mode exits 0 without this variable, so the failure comes from the settings file.
  auto run = RunProgram({kBin, "infos"}, {{"ZELVOH_SETTINGS", settings.string()}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("is not a JSON object"), std::string::npos);
}

}  // namespace
