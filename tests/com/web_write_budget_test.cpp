// The write budget's buckets, and the bytes a request's work writes, counted on the
// thread that serves it and on the pools it posts to.
#include "com/web/write_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "com/core/clock.h"
#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/hash_index.h"
#include "http/work_pool.h"
#include "support/temp_dir.h"

namespace zelvoh::com {
namespace {

using std::chrono::seconds;

TEST(WriteBudget, RequestsAndBytesRefillOverTime) {
  ManualClock clock;
  WriteBudgetLimits limits;
  limits.RequestsPerMinute = limits.RequestBurst = 2;
  limits.BytesPerMinute = limits.ByteBurst = 600;
  WriteBudget budget(clock, limits);
  EXPECT_FALSE(budget.Take("member a", 100));
  EXPECT_FALSE(budget.Take("member a", 100));
  // Out of requests: half a minute brings one back.
  auto wait = budget.Take("member a", 0);
  ASSERT_TRUE(wait);
  EXPECT_EQ(std::chrono::duration_cast<seconds>(*wait).count(), 30);
  // Another requester has its own buckets.
  EXPECT_FALSE(budget.Take("member b", 0));
  clock.Advance(seconds(30));
  EXPECT_FALSE(budget.Take("member a", 0));
  // What the work wrote beyond what it brought takes the bytes below empty: the wait is
  // the time they take to come back, whatever requests are left.
  budget.Charge("member a", 1500);
  clock.Advance(seconds(60));
  wait = budget.Take("member a", 0);
  ASSERT_TRUE(wait);
  EXPECT_GT(*wait, seconds(29));
  EXPECT_LE(*wait, seconds(31));
  clock.Advance(*wait);
  EXPECT_FALSE(budget.Take("member a", 0));
}

TEST(WriteBudget, ForgetsRequestersWhoseBucketsAreFullAgain) {
  ManualClock clock;
  WriteBudgetLimits limits;
  limits.RequestsPerMinute = limits.RequestBurst = 1;
  limits.MaxRequesters = 2;
  WriteBudget budget(clock, limits);
  EXPECT_FALSE(budget.Take("a", 0));
  EXPECT_FALSE(budget.Take("b", 0));
  clock.Advance(seconds(60));
  EXPECT_FALSE(budget.Take("c", 0));
  // "a" was forgotten when "c" came, and starts full; "c" stays spent.
  EXPECT_FALSE(budget.Take("a", 0));
  EXPECT_TRUE(budget.Take("c", 0));
}

class CountingWrites final : public http::WriteCounter {
 public:
  void AddWritten(uint64_t bytes) override { written += bytes; }
  std::atomic<uint64_t> written{0};
};

TEST(WriteCounters, BytesWrittenOnAPoolCountForThePoster) {
  zelvoh::testing::TempDir dir;
  auto counter = std::make_shared<CountingWrites>();
  http::WorkPool pool("writes", 1, 4);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  {
    http::HoldingWriteCounter holding(counter);
    auto [file, err] = FS().OpenFile(dir.Path() + "/here", O_WRONLY | O_CREAT, 0600);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(file.Write("12345"));
    ASSERT_TRUE(pool.Post([&] {
      auto [there, thereErr] = FS().OpenFile(dir.Path() + "/there", O_WRONLY | O_CREAT, 0600);
      if (!thereErr) (void)there.Write("1234567");
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(30), [&] { return done; }));
  }
  pool.Stop();
  EXPECT_EQ(counter->written.load(), 12u);
  // Nothing is held once the scope has ended.
  auto [file, err] = FS().OpenFile(dir.Path() + "/after", O_WRONLY | O_CREAT, 0600);
  ASSERT_FALSE(err);
  ASSERT_FALSE(file.Write("123"));
  EXPECT_EQ(counter->written.load(), 12u);
  EXPECT_EQ(http::HeldWriteCounter(), nullptr);
}

// The index is the whole repository's: the request whose thread saves it is not billed
// for it, while its own writes on either side still count.
TEST(WriteCounters, AnIndexSaveIsNoRequestsWrite) {
  zelvoh::testing::TempDir dir;
  // The index is sealed with the installation's key set.
  const Coder installed = DurableCoder;
  auto [fresh, keyErr] = NewRandomCoder();
  ASSERT_FALSE(keyErr) << keyErr.Text();
  DurableCoder = fresh;
  struct putBack {
    const Coder& coder;
    ~putBack() { DurableCoder = coder; }
  } restore{installed};
  HashMap index = NewHashMap(dir.Path(), DefaultHashExclusions());
  for (int i = 0; i < 2000; ++i) index.UpsertFileHash({"stocks/lists/" + std::to_string(i) + ".json", uint64_t(i), Error()});
  auto counter = std::make_shared<CountingWrites>();
  {
    http::HoldingWriteCounter holding(counter);
    auto [file, err] = FS().OpenFile(dir.Path() + "/record", O_WRONLY | O_CREAT, 0600);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(file.Write("12345"));
    ASSERT_FALSE(index.SaveIfNecessary());
    ASSERT_FALSE(file.Write("67"));
    EXPECT_EQ(http::HeldWriteCounter(), counter);
  }
  auto [saved, statErr] = FS().Stat(dir.Path() + "/.hashmap.json");
  ASSERT_FALSE(statErr) << statErr.Text();
  EXPECT_GT(saved.Size, 2000);
  EXPECT_EQ(counter->written.load(), 7u);
}

}  // namespace
}  // namespace zelvoh::com
