/*
 * Runs real programs through the two command functions and checks what comes back: outputs, error
 * texts, exit status, and what the program inherits. Later tests cover the ways a run is cut
 * short, by a time-out, an output cap or an address-space limit, and check that child processes do
 * not outlive it. The helpers in the middle follow a child through a file holding its process id
 * and through /proc, so these tests need Linux and a POSIX shell.
 */
#include "com/core/exec.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  // The whole message is compared, so its wording, with the error output placed before the exit
  // status, is part of what callers may rely on.
  EXPECT_EQ(err.Text(), "sh ioutil.ReadAll.out: x cmd.Wait: - error: exit status 1");
}

TEST(Exec, CommandThatCannotStart) {
  auto [errOut, err] = ExecCommand("zelvoh-no-such-program", {});
  EXPECT_EQ(errOut, "");
  EXPECT_EQ(err.Text().rfind("zelvoh-no-such-programcmd.Start: - error: ", 0), 0u) << err.Text();
  // A name with a slash fails with the same form of message as one searched for in PATH.
  auto [_, pathErr] = ExecCommand("/nonexistent/prog", {});
  EXPECT_EQ(pathErr.Text().rfind("/nonexistent/progcmd.Start: - error: ", 0), 0u) << pathErr.Text();
}

TEST(Exec, ProgramsInheritOnlyTheirStandardStreams) {
  // A socket and a file opened the plain way (no close-on-exec), as a server's are.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  int file = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the standard streams, which a program does get, so the probe means
  // something only from 3 upwards.
  ASSERT_GE(sock, 3);
  ASSERT_GE(file, 3);
  for (int fd : {sock, file}) {
    std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
    auto [out, errOut, err] = ExecCommandWithStdIn(nullptr, "sh", {"-c", probe});
    // Exit status 1 is the wanted result: test found no such descriptor in the program.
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
  // Written without execute permission, so the search must pass over it, as it must pass over the
  // folder of the same kind of name below.
  std::ofstream(bin / "zelvoh-plain") << "not a program";
  std::filesystem::create_directories(bin / "zelvoh-folder");
  // Copied into a string because the pointer from getenv may not survive the setenv that follows.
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
  // A path with a slash is checked directly: PATH has been restored by now and no longer holds
  // this folder.
  EXPECT_FALSE(LookPath(tool.string()).second);
  EXPECT_TRUE(LookPath((bin / "zelvoh-plain").string()).second);
}

TEST(Exec, ArgumentsAreNeverAShellLine) {
  auto [out, errOut, err] = ExecCommandWithStdIn(nullptr, "printf", {"%s|", "a b", "$(echo no)", ";", "'q'"});
  EXPECT_FALSE(err);
  // The command substitution, the semicolon and the quotes come out as written, which shows that
  // no shell has read them.
  EXPECT_EQ(out, "a b|$(echo no)|;|'q'|");
}

TEST(Exec, WithStdInReturnsBothOutputsAndTheExitError) {
  std::istringstream input("line one\nline two\n");
  auto [out, errOut, err] = ExecCommandWithStdIn(&input, "sh", {"-c", "cat; echo warn >&2; exit 2"});
  EXPECT_EQ(out, "line one\nline two\n");
  EXPECT_EQ(errOut, "warn\n");
  EXPECT_EQ(err.Text(), "exit status 2");

  // Without an input the program sees an end of file at once; otherwise cat would wait forever.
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
  // tee sends the 3 MiB to both streams while input is still being fed. Reading one stream to its
  // end before the other, or writing all the input first, would block both sides on full pipes.
  auto [out, errOut, err] =
      ExecCommandWithStdIn(&input, "sh", {"-c", "tee /dev/stderr | tr z y"});
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(out, std::string(big.size(), 'y'));
  EXPECT_EQ(errOut, big);
}

TEST(Exec, ProgramThatStopsReadingItsInput) {
  std::string big(1 << 20, 'a');
  std::istringstream input(big);
  // head exits after 3 bytes with most of the 1 MiB unsent, so writing to a closed pipe must not
  // end the test process. The error is left unchecked.
  auto [out, errOut, err] = ExecCommandWithStdIn(&input, "head", {"-c", "3"});
  EXPECT_EQ(out, "aaa");
}

TEST(Exec, TimeOutKillsTheProgram) {
  auto [errOut, err] = ExecCommand("sh", {"-c", "echo started >&2; sleep 30"}, 300ms);
  // What the program wrote before it was killed is still returned.
  EXPECT_EQ(errOut, "started\n");
  EXPECT_NE(err.Text().find("signal: killed"), std::string::npos) << err.Text();
}

// The process id a program wrote into the file, 0 when none.
pid_t ExecPidIn(const std::string& file) {
  // A missing or empty file leaves the id at 0, which callers reject before using it.
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Whether the process still runs (not gone, and not a zombie nobody reaped yet).
bool ExecProcessRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself contain one, so the last is taken. In
  // "123 (sh) S" it is at position 7 and the state letter two further, at 9.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// A killed process has closed its files, which is what lets the run return, a moment
// before it turns into a zombie; on a busy machine that moment can be long.
bool ExecProcessEndsSoon(pid_t pid) {
  // A steady clock, so that a change of the system time cannot shorten or extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ExecProcessRunning(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Exec, ProgramsGetAMinimalEnvironment) {
  ::setenv("ZELVOH_TEST_SECRET_KEY", "do-not-leak", 1);
  ::setenv("ZELVOH_TEST_NAMED", "wanted", 1);
  ExecOptions options;
  // A bare name passes on the variable's current value, while NAME=value sets one directly.
  options.Environment = {"ZELVOH_TEST_NAMED", "EXTRA=set"};
  auto [out, errOut, err] = ExecCommandWithStdIn(nullptr, "sh", {"-c", "env"}, options);
  ::unsetenv("ZELVOH_TEST_SECRET_KEY");
  ::unsetenv("ZELVOH_TEST_NAMED");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out.find("do-not-leak"), std::string::npos) << out;
  EXPECT_NE(out.find("ZELVOH_TEST_NAMED=wanted\n"), std::string::npos) << out;
  EXPECT_NE(out.find("EXTRA=set\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PATH="), std::string::npos) << out;
  const std::vector<std::string> minimal = MinimalEnvironment();
  for (const auto& entry : minimal) {
    // Cuts the entry at the first equals sign, as a value may contain others.
    const std::string name = entry.substr(0, entry.find('='));
    EXPECT_TRUE(name == "PATH" || name == "LANG" || name == "HOME") << entry;
  }
}

TEST(Exec, OutputPastTheCapKillsTheProgramAndItsGroup) {
  zelvoh::testing::TempDir dir;
  const std::string pidFile = dir.Path("child.pid");
  ExecOptions options;
  options.MaxOutput = ScriptOutputLimit;
  // 10 MB on standard output, while a child in the same group waits.
  auto [out, errOut, err] = ExecCommandWithStdIn(
      nullptr, "sh", {"-c", "sleep 300 & echo $! > " + pidFile + "; head -c 10000000 /dev/zero; wait"}, options);
  // The cap is reported as the error in place of the signal that ended the program.
  EXPECT_EQ(err.Text(), "output larger than 65536 bytes");
  EXPECT_LE(out.size() + errOut.size(), ScriptOutputLimit);
  // The shell writes the id before it starts producing output, so the file is there even though
  // the shell was killed.
  const pid_t child = ExecPidIn(pidFile);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ExecProcessEndsSoon(child));
}

TEST(Exec, AChildThatLeftTheGroupHoldingTheOutputIsKilled) {
  zelvoh::testing::TempDir dir;
  const std::string pidFile = dir.Path("child.pid");
  ExecOptions options;
  // Shorter than the child's 300 seconds, so a run that waited for the child would end in a
  // time-out and not in the clean result expected below.
  options.Timeout = 120s;
  // The program ends at once; the child it set apart keeps the output open.
  auto [out, errOut, err] = ExecCommandWithStdIn(
      nullptr, "sh", {"-c", "setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 300' & sleep 1; echo done"}, options);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "done\n");
  const pid_t child = ExecPidIn(pidFile);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ExecProcessEndsSoon(child));
}

TEST(Exec, OutputExcerptIsShortAndEscaped) {
  EXPECT_EQ(OutputExcerpt("line\n\"x\""), "\"line\\n\\\"x\\\"\"");
  const std::string big = std::string(10000, 'a') + "end";
  // The excerpt keeps the end of the output, where a program usually states why it failed.
  const std::string excerpt = OutputExcerpt(big, 16);
  EXPECT_EQ(excerpt.rfind("...", 0), 0u);
  // The 16 bytes limit the excerpt's text; the dots and the two quotes account for the other 5.
  EXPECT_LE(excerpt.size(), 16u + 5u);
  EXPECT_NE(excerpt.find("end"), std::string::npos);
}

TEST(Exec, LimitsHoldInTheProgramItself) {
  struct Case {
    // The shell reports the limit in KiB: 512 << 20 bytes shows as 524288. One byte more than 256
    // MiB shows as 262145, so a partial KiB is rounded up.
    ExecLimits limits;
    std::string seen;  // "<address-space limit in KiB> <umask>"
  } cases[] = {
      {{}, "unlimited 0022"},
      {{.AddressSpaceBytes = 512 << 20}, "524288 0022"},
      {{.PrivateFiles = true}, "unlimited 0077"},
      {{.AddressSpaceBytes = (256 << 20) + 1, .PrivateFiles = true}, "262145 0077"},
  };
  // Programs inherit the mask, so it is fixed here to make the expected 0022 independent of how
  // the tests were started.
  const mode_t previousMask = ::umask(022);
  for (const auto& c : cases) {
    // The arguments reach the program as they are, a shell's words among them.
    ExecOptions options;
    options.Timeout = 5s;
    options.Limits = c.limits;
    // With sh -c, the first argument after the script becomes $0, hence the dash, and the next one
    // becomes $1.
    ExecOutput out =
        ExecCommandWithStdIn(nullptr, "sh", {"-c", "echo $(ulimit -v) $(umask) \"$1\"", "-", "a b;$x"}, options);
    EXPECT_FALSE(out.Err) << out.Err.Text();
    EXPECT_EQ(out.Stdout, c.seen + " a b;$x\n");
  }
  ::umask(previousMask);
  // A program that needs more than its limit fails instead of growing.
  ExecOptions limited;
  limited.Timeout = 60s;
  limited.Limits.AddressSpaceBytes = 64 << 20;
  // The shell has to hold 100 million characters in one variable, which cannot fit in 64 MiB of
  // address space.
  auto [errOut, err] = ExecCommand("sh", {"-c", "x=$(head -c 100000000 /dev/zero | tr '\\0' a); echo ${#x}"}, limited);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace zelvoh::com
