#include "com/core/exec.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "support/temp_dir.h"

namespace zelvoh::com {
namespace {

using namespace std::chrono_literals;

TEST(Exec, CommandCollectsErrorOutputOnly) {
  auto [errOut, err] = ExecCommand("sh", {"-c", "echo out; echo err >&2"});
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(errOut, "err\n");
  auto [quiet, quietErr] = ExecCommand("sh", {"-c", "echo only stdout"});
  EXPECT_FALSE(quietErr);
  EXPECT_EQ(quiet, "");
}

TEST(Exec, CommandFailureCarriesTheErrorOutput) {
  auto [errOut, err] = ExecCommand("sh", {"-c", "printf x >&2; exit 1"});
  EXPECT_EQ(errOut, "x");
  EXPECT_EQ(err.Text(), "sh ioutil.ReadAll.out: x cmd.Wait: - error: exit status 1");
}

TEST(Exec, CommandThatCannotStart) {
  auto [errOut, err] = ExecCommand("zelvoh-no-such-program", {});
  EXPECT_EQ(errOut, "");
  EXPECT_EQ(err.Text().rfind("zelvoh-no-such-programcmd.Start: - error: ", 0), 0u) << err.Text();
  auto [_, pathErr] = ExecCommand("/nonexistent/prog", {});
  EXPECT_EQ(pathErr.Text().rfind("/nonexistent/progcmd.Start: - error: ", 0), 0u) << pathErr.Text();
}

TEST(Exec, ProgramsInheritOnlyTheirStandardStreams) {
  // A socket and a file opened the plain way (no close-on-exec), as a server's are.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(sock, 3);
  ASSERT_GE(file, 3);
  for (int fd : {sock, file}) {
    std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
    auto [out, errOut, err] = ExecCommandWithStdIn(nullptr, "sh", {"-c", probe});
    EXPECT_EQ(err.Text(), "exit status 1") << "descriptor " << fd << " reached the program";
  }
  ::close(sock);
  ::close(file);
}

TEST(Exec, LookPathSearchesThePathFolders) {
  testing::TempDir dir;
  auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  auto tool = bin / "zelvoh-tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  std::ofstream(bin / "zelvoh-plain") << "not a program";
  std::filesystem::create_directories(bin / "zelvoh-folder");
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", ("/nonexistent:" + bin.string() + ":" + oldPath).c_str(), 1);
  auto [found, err] = LookPath("zelvoh-tool");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(found, tool.string());
  for (const char* name : {"zelvoh-plain", "zelvoh-folder", "zelvoh-absent"}) {
    auto [none, missing] = LookPath(name);
    EXPECT_EQ(missing.Text(), "exec: \"" + std::string(name) + "\": executable file not found in $PATH");
  }
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(LookPath(tool.string()).second);
  EXPECT_TRUE(LookPath((bin / "zelvoh-plain").string()).second);
}

TEST(Exec, ArgumentsAreNeverAShellLine) {
  auto [out, errOut, err] = ExecCommandWithStdIn(nullptr, "printf", {"%s|", "a b", "$(echo no)", ";", "'q'"});
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "a b|$(echo no)|;|'q'|");
}

TEST(Exec, WithStdInReturnsBothOutputsAndTheExitError) {
  std::istringstream input("line one\nline two\n");
  auto [out, errOut, err] = ExecCommandWithStdIn(&input, "sh", {"-c", "cat; echo warn >&2; exit 2"});
  EXPECT_EQ(out, "line one\nline two\n");
  EXPECT_EQ(errOut, "warn\n");
  EXPECT_EQ(err.Text(), "exit status 2");

  auto [none, noneErr, okErr] = ExecCommandWithStdIn(nullptr, "cat", {});
  EXPECT_EQ(none, "");
  EXPECT_FALSE(okErr);

  auto [o, e, startErr] = ExecCommandWithStdIn(nullptr, "zelvoh-no-such-program", {});
  EXPECT_TRUE(startErr);
  EXPECT_EQ(o + e, "");
}

TEST(Exec, LargeOutputsOnBothStreamsDoNotStall) {
  // Each stream far beyond a pipe's buffer, written interleaved.
  std::string big(3 << 20, 'z');
  std::istringstream input(big);
  auto [out, errOut, err] =
      ExecCommandWithStdIn(&input, "sh", {"-c", "tee /dev/stderr | tr z y"});
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(out, std::string(big.size(), 'y'));
  EXPECT_EQ(errOut, big);
}

TEST(Exec, ProgramThatStopsReadingItsInput) {
  std::string big(1 << 20, 'a');
  std::istringstream input(big);
  auto [out, errOut, err] = ExecCommandWithStdIn(&input, "head", {"-c", "3"});
  EXPECT_EQ(out, "aaa");
}

TEST(Exec, TimeOutKillsTheProgram) {
  auto [errOut, err] = ExecCommand("sh", {"-c", "echo started >&2; sleep 30"}, 300ms);
  EXPECT_EQ(errOut, "started\n");
  EXPECT_NE(err.Text().find("signal: killed"), std::string::npos) << err.Text();
}

TEST(Exec, LimitsHoldInTheProgramItself) {
  struct Case {
    ExecLimits limits;
    std::string seen;  // "<address-space limit in KiB> <umask>"
  } cases[] = {
      {{}, "unlimited 0022"},
      {{.AddressSpaceBytes = 512 << 20}, "524288 0022"},
      {{.PrivateFiles = true}, "unlimited 0077"},
      {{.AddressSpaceBytes = (256 << 20) + 1, .PrivateFiles = true}, "262145 0077"},
  };
  const mode_t previousMask = ::umask(022);
  for (const auto& c : cases) {
    // The arguments reach the program as they are, a shell's words among them.
    ExecOutput out = ExecCommandWithStdIn(nullptr, "sh", {"-c", "echo $(ulimit -v) $(umask) \"$1\"", "-", "a b;$x"},
                                          5s, c.limits);
    EXPECT_FALSE(out.Err) << out.Err.Text();
    EXPECT_EQ(out.Stdout, c.seen + " a b;$x\n");
  }
  ::umask(previousMask);
  // A program that needs more than its limit fails instead of growing.
  auto [errOut, err] = ExecCommand("sh", {"-c", "x=$(head -c 100000000 /dev/zero | tr '\\0' a); echo ${#x}"}, 60s,
                                   {.AddressSpaceBytes = 64 << 20});
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace zelvoh::com
