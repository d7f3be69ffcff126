// The process log as a process sees it on its standard error: every line, in order,
// also when the process ends at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace zelvoh::http {
namespace {

// Logs from several threads at once, then a few numbered lines from this one.
void logNumbered(int threads, int perThread) {
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([=] {
      for (int i = 0; i < perThread; ++i) base::Logf("writer {} line {}", t, i);
    });
  }
  for (auto& l : loggers) l.join();
  for (int i = 0; i < 3; ++i) base::Logf("tail {}", i);
}

TEST(LogLinesDeathTest, LinesLoggedBeforeANormalExitAreAllWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        logNumbered(4, 2000);
        base::LogLine("the last line");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "writer 0 line 1999\n(.|\n)*tail 0\n[0-9/: ]*tail 1\n[0-9/: ]*tail 2\n[0-9/: ]*the last line\n$");
}

TEST(LogLinesDeathTest, AFatalLineComesLastAfterEveryLineBeforeIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        logNumbered(3, 2000);
        base::Fatal("the end");
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} writer(.|\n)*writer 2 line 1999\n(.|\n)*tail 2\n[0-9/: ]*the end\n$");
}

TEST(LogLinesDeathTest, TheWriterWakesForALineAfterAnotherThreadWroteOutWhatWokeIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Each line wakes the writer, and the caller writes it out before the writer
        // runs: the writer must still wake for the next line.
        for (int i = 0; i < 50; ++i) {
          base::Logf("woken {}", i);
          base::WritePendingLog();
        }
        base::LogLine("written by the writer");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::_Exit(0);  // no exit handler writes it out
      },
      ::testing::ExitedWithCode(0), "written by the writer\n$");
}

}  // namespace
}  // namespace zelvoh::http
