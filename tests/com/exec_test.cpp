#include "com/core/exec.h"

#include <gtest/gtest.h>

#include <sstream>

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

}  // namespace
}  // namespace zelvoh::com
