// The HTTP text answer and the process log as receivers of batches.
#include "channel/dispatchers.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "captured_log.h"
#include "channel/event_builders.h"
#include "com/core/log.h"
#include "http/request.h"
#include "http/response_recorder.h"

namespace zelvoh::channel {
namespace {

// Both events of the batch carry number 0, and LastEoiID still reads 0 after the dispatch. The
// bytes C2 A1 | ! stand between events, with none behind the last one.
TEST(Dispatchers, HttpTextAnswersTheBatchUnderZero) {
  http::Request request;
  request.Method = "GET";
  http::ResponseRecorder w;
  HttpTextDispatcher dispatcher(w, request);
  dispatcher.Dispatch({"x rsq", "x ply"});
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain");
  EXPECT_EQ(w.Body(), "0 x rsq\xC2\xA1|!0 x ply");
  EXPECT_EQ(dispatcher.LastEoiID(), 0);
}

// A new logger numbers its batches from 0. The empty batch prints an empty line and still takes
// number 1, while Print takes none, so the 400 batches of the workers get 2 to 401.
TEST(Dispatchers, LogLoggerNumbersBatchesOnceEach) {
  CapturedLog log;
  LogLogger logger;
  logger.Dispatch({"x rsq", "x ply"});
  logger.Dispatch({});
  logger.Print("hello there");
  {
    // The lock ends with this block: the hook takes the same mutex for each line the workers log,
    // and joining them while holding it would deadlock.
    std::lock_guard lock(log.mu);
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0], "0 x rsq 0 x ply");
    EXPECT_EQ(log.lines[1], "");
    EXPECT_EQ(log.lines[2], "hello there");
    log.lines.clear();
  }
  EXPECT_EQ(&logger.EventsSerializer(), &SharedStringEventSerializer());

  // Batches logged from several tasks never share a number.
  constexpr int threads = 8, perThread = 50;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++)
    workers.emplace_back([&] {
      for (int k = 0; k < perThread; k++) logger.Dispatch({"x nxt"});
    });
  for (auto& w : workers) w.join();
  std::set<std::string> numbers;
  std::lock_guard lock(log.mu);
  // The text before the first blank is the batch number. A number used twice would leave the set
  // smaller than 400.
  for (const auto& line : log.lines) numbers.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(numbers.size(), size_t{threads * perThread});
  EXPECT_TRUE(numbers.count("2"));
  EXPECT_TRUE(numbers.count(std::to_string(threads * perThread + 1)));
}

TEST(Dispatchers, LogNeverShowsAShellCommand) {
  CapturedLog log;
  LogLogger logger;
  const Event she = newSheEvent("a1b2c3d4e5", "f6f7f8");
  logger.Dispatch({"x ply", she});
  std::lock_guard lock(log.mu);
  ASSERT_EQ(log.lines.size(), 1u);
  // The 24 bytes are what follows "x she": the blank, two parentheses, a comma and the quoted
  // texts of 12 and 8 bytes.
  EXPECT_EQ(log.lines[0], "0 x ply 0 x she [24 bytes]");
  EXPECT_EQ(log.lines[0].find("a1b2"), std::string::npos);
  EXPECT_EQ(LoggableEvent("x inf(she) a"), "x inf(she) a");
}

TEST(Dispatchers, FatalEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Lines still buffered from earlier tests would be written into the captured stderr.
  base::WritePendingLog();
  // The pattern "^$" asks for an empty stderr, so this receiver ends the process without printing
  // its message.
  EXPECT_EXIT(NoLogs().Fatal("quiet"), ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(LogLogger().Fatal("the last words"), ::testing::ExitedWithCode(1), "the last words");
}

}  // namespace
}  // namespace zelvoh::channel
