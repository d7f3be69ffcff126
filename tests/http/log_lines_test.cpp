// The process log as a process sees it on its standard error: every line, in order,
// also when the process ends at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Several threads log at once, some lines longer than the room a short line is made in;
// the log goes to a file that is then read back. Ends the process: 0 when each line came
// out once, whole, and each writer's lines in the order it made them.
[[noreturn]] void logFromManyWritersAndCheck() {
  char path[] = "/tmp/zelvoh-log-lines-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) std::_Exit(2);
  constexpr int kWriters = 6;
  constexpr int kLines = 3000;
  auto tail = [](int t, int i) { return std::string(i % 7 == 0 ? 700 : 10, char('a' + t)); };
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([t, &tail] {
      for (int i = 0; i < kLines; ++i) {
        base::LogLine("writer " + std::to_string(t) + " line " + std::to_string(i) + " " + tail(t, i));
      }
    });
  }
  for (auto& w : writers) w.join();
  base::FlushLog();
  std::FILE* in = std::fopen(path, "r");
  ::unlink(path);
  if (!in) std::_Exit(3);
  std::vector<int> next(kWriters, 0);
  bool whole = true;
  char line[2048];
  while (whole && std::fgets(line, sizeof line, in)) {
    int t = -1;
    int i = -1;
    int used = 0;
    // Each line opens with its stamp, "YYYY/MM/DD hh:mm:ss ".
    whole = std::strlen(line) > 20 && std::sscanf(line + 20, "writer %d line %d %n", &t, &i, &used) == 2 &&
            t >= 0 && t < kWriters && i == next[size_t(t)] && std::string(line + 20 + used) == tail(t, i) + "\n";
    if (whole) ++next[size_t(t)];
  }
  for (int n : next) whole = whole && n == kLines;
  std::_Exit(whole ? 0 : 1);
}

TEST(LogLinesDeathTest, EveryLineOfManyWritersComesOutOnceAndInItsWritersOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(logFromManyWritersAndCheck(), ::testing::ExitedWithCode(0), "");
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

// Replacing the hook from inside it, on one thread or on two at once: each replacement
// returns. A deadlock ends the child by its alarm and fails the test.
struct hookReplacement {
  std::atomic<int> entered{0};
  int expected = 1;
};

void replaceFromInside(std::string_view, void* context) {
  auto* self = static_cast<hookReplacement*>(context);
  self->entered.fetch_add(1);
  while (self->entered.load() < self->expected) std::this_thread::yield();
  base::SetLogHook(nullptr, nullptr);
}

TEST(LogLinesDeathTest, AHookReplacedFromInsideItselfReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int threads : {1, 2}) {
    EXPECT_EXIT(
        {
          ::alarm(10);
          hookReplacement replacement;
          replacement.expected = threads;
          base::SetLogHook(&replaceFromInside, &replacement);
          std::vector<std::thread> loggers;
          for (int t = 0; t < threads; ++t) loggers.emplace_back([] { base::LogLine("into the hook"); });
          for (auto& l : loggers) l.join();
          // And one made from outside after them still returns.
          base::SetLogHook(&replaceFromInside, &replacement);
          base::SetLogHook(nullptr, nullptr);
          std::fprintf(stderr, "replaced\n");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "replaced\n$")
        << threads << " thread(s)";
  }
}

}  // namespace
}  // namespace zelvoh::http
