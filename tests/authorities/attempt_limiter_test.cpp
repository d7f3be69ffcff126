// The limit on failed secret checks, on a clock the test moves.
#include <gtest/gtest.h>

#include "authorities/attempt_limiter.h"

namespace zelvoh::authorities {
namespace {

class Attempts : public ::testing::Test {
 protected:
  com::ManualClock clock{com::TimePoint{} + std::chrono::hours(500000)};
  const std::string who = AttemptLimiter::Key("g-m", "192.0.2.1");
  void Fail(AttemptLimiter& limiter, int times, const std::string& key) {
    for (int i = 0; i < times; ++i) limiter.Failed(key);
  }
};

TEST_F(Attempts, TheFifthFailureWithinTheWindowLocksOutForTheLockout) {
  AttemptLimiter limiter(clock);
  Fail(limiter, 4, who);
  EXPECT_FALSE(limiter.Blocked(who));
  limiter.Failed(who);
  EXPECT_TRUE(limiter.Blocked(who));
  // Only this member from this address.
  EXPECT_FALSE(limiter.Blocked(AttemptLimiter::Key("g-m", "192.0.2.2")));
  EXPECT_FALSE(limiter.Blocked(AttemptLimiter::Key("g-n", "192.0.2.1")));
  clock.Advance(std::chrono::minutes(15) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(limiter.Blocked(who));
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(limiter.Blocked(who));
  // The lockout starts the count afresh.
  Fail(limiter, 4, who);
  EXPECT_FALSE(limiter.Blocked(who));
}

TEST_F(Attempts, FailuresOlderThanTheWindowDoNotCount) {
  AttemptLimiter limiter(clock);
  Fail(limiter, 3, who);
  clock.Advance(std::chrono::minutes(10));
  limiter.Failed(who);
  clock.Advance(std::chrono::minutes(5));  // the first three are 15 minutes old
  limiter.Failed(who);
  EXPECT_FALSE(limiter.Blocked(who));
  Fail(limiter, 3, who);
  EXPECT_TRUE(limiter.Blocked(who));
}

TEST_F(Attempts, CheckCountsWrongSecretsAndARightOneForgetsThem) {
  AttemptLimiter limiter(clock);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(limiter.Check(who, "0123456780", "0123456789"));
  EXPECT_TRUE(limiter.Check(who, "0123456789", "0123456789"));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(limiter.Check(who, "", "0123456789"));
  EXPECT_FALSE(limiter.Blocked(who));
  EXPECT_FALSE(limiter.Check(who, "012345678", "0123456789"));
  EXPECT_TRUE(limiter.Blocked(who));
}

TEST_F(Attempts, MemoryStaysBoundedAndLockedPairsStayLongest) {
  AttemptLimits limits;
  limits.MaxEntries = 100;
  AttemptLimiter limiter(clock, limits);
  Fail(limiter, 5, who);
  for (int i = 0; i < 1000; ++i) {
    clock.Advance(std::chrono::milliseconds(1));
    limiter.Failed(AttemptLimiter::Key("g-" + std::to_string(i), "192.0.2.9"));
  }
  EXPECT_TRUE(limiter.Blocked(who));
  // The latest failures are still counted; the oldest were forgotten.
  const std::string recent = AttemptLimiter::Key("g-999", "192.0.2.9");
  Fail(limiter, 4, recent);
  EXPECT_TRUE(limiter.Blocked(recent));
}

TEST_F(Attempts, AnIpv6ClientIsCountedByItsSlash64) {
  AttemptLimiter limiter(clock);
  for (int i = 1; i <= 5; ++i) limiter.Failed(AttemptLimiter::Key("g-m", "2001:db8:1:2::" + std::to_string(i)));
  EXPECT_TRUE(limiter.Blocked(AttemptLimiter::Key("g-m", "2001:db8:1:2:ffff::9")));
  EXPECT_FALSE(limiter.Blocked(AttemptLimiter::Key("g-m", "2001:db8:1:3::1")));
  EXPECT_EQ(AttemptLimiter::Key("g-m", "192.0.2.1"), "g-m 192.0.2.1");
}

// A guesser that rotates its addresses is slowed on the member, by a delay that grows
// with its failures and passes, without ever locking the member out.
TEST_F(Attempts, FailuresFromEveryAddressSlowTheMemberWithAGrowingDelay) {
  AttemptLimiter limiter(clock);
  int address = 0;
  auto next = [&] { return AttemptLimiter::Key("g-m", "198.51.100." + std::to_string(++address)); };
  for (int i = 0; i < 9; ++i) limiter.Failed(next());
  EXPECT_FALSE(limiter.Blocked(next()));
  limiter.Failed(next());  // the tenth
  const std::string fresh = next();
  EXPECT_TRUE(limiter.Blocked(fresh));
  EXPECT_FALSE(limiter.Blocked(AttemptLimiter::Key("g-n", "198.51.100.1")));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(limiter.Blocked(fresh));
  limiter.Failed(next());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(limiter.Blocked(next()));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(limiter.Blocked(next()));
  // The delay stops growing at a minute.
  for (int i = 0; i < 20; ++i) limiter.Failed(next());
  clock.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(limiter.Blocked(next()));
  // The right key from anywhere forgets the count.
  EXPECT_TRUE(limiter.Check(next(), "k", "k"));
  for (int i = 0; i < 9; ++i) limiter.Failed(next());
  EXPECT_FALSE(limiter.Blocked(next()));
}

}  // namespace
}  // namespace zelvoh::authorities
