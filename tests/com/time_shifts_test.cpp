// Clock offsets of ensembles, cached from a registry built in memory.
#include <gtest/gtest.h>

#include <chrono>

#include "com/accounts/account_storage.h"
#include "com/lists/time_shifts.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* gid = "acc.one.g1";

// Starts each test with one group whose device d1 belongs to ensemble e1, offset by 1.5 s. The
// registry is declared before the cache that points to it, so it is built first and destroyed
// last.
class TimeShiftsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetOffset(milliseconds(1500)); }

  // Replaces the account in the registry without touching the cache, which is how the tests tell a
  // cached offset from a fresh one. Without the ensemble, the device still refers to e1, which
  // gives a dangling reference to look up.
  void SetOffset(Nanoseconds offset, bool withEnsemble = true) {
    Account account;
    account.AccTid = "acc.one";
    Group group;
    group.Gid = gid;
    std::vector<Ensemble> ensembles;
    if (withEnsemble) {
      Ensemble e;
      e.Gid = gid;
      e.Eid = "e1";
      e.TimeOffset = offset;
      ensembles.push_back(e);
    }
    Device d;
    d.Gid = gid;
    d.Did = "d1";
    d.Eid = "e1";
    auto [data, err] = NewAccountDataFrom(account, {group}, ensembles, {}, {d});
    ASSERT_FALSE(err) << err.Text();
    registry.StoreAccountData(data);
  }

  AccountsDataStorage registry;
  // Time moves only through Advance, so expiry is tested without waiting.
  ManualClock clock{TimePoint{} + std::chrono::hours(500000)};
  TimeShiftsStorage shifts{&registry, clock};
};

TEST_F(TimeShiftsTest, CachedUntilReset) {
  EXPECT_EQ(shifts.TimeShiftForGidDid(gid, "d1"), milliseconds(1500));
  SetOffset(seconds(7));
  // The first lookup went through the device, this one through the ensemble, and it still gets the
  // old value: both share one cache entry.
  EXPECT_EQ(shifts.TimeShiftForEnsemble(gid, "e1"), milliseconds(1500));
  shifts.Reset("e1");
  EXPECT_EQ(shifts.TimeShiftForGidDid(gid, "d1"), seconds(7));
  SetOffset(seconds(9));
  // Drain needs no ensemble id, while Reset forgets the one it is given.
  shifts.Drain();
  EXPECT_EQ(shifts.TimeShiftForGidDid(gid, "d1"), seconds(9));
}

// An unknown device or group gives a zero shift rather than an error, so callers cannot tell it
// from a clock that is exact.
TEST_F(TimeShiftsTest, UnknownDeviceGivesZero) {
  EXPECT_EQ(shifts.TimeShiftForGidDid(gid, "nope"), Nanoseconds{0});
  EXPECT_EQ(shifts.TimeShiftInSecondsForGidDid("x.y.z", "d1"), 0);
}

TEST_F(TimeShiftsTest, UnknownEnsembleIsLoggedOnceAndReadAgainAfterAWhile) {
  SetOffset(Nanoseconds{0}, false);
  testing::LogCapture logs;
  for (int i = 0; i < 5; i++) EXPECT_EQ(shifts.TimeShiftForGidDid(gid, "d1"), Nanoseconds{0});
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0], "TimeShiftForEnsemble error:  unexisting ensemble");
  // The miss is remembered for a while: the ensemble created meanwhile is not seen yet.
  SetOffset(seconds(4));
  EXPECT_EQ(shifts.TimeShiftForGidDid(gid, "d1"), Nanoseconds{0});
  // Advancing by exactly the lifetime is enough for the miss to expire.
  clock.Advance(TimeShiftsStorage::MissLifetime);
  EXPECT_EQ(shifts.TimeShiftForGidDid(gid, "d1"), seconds(4));
  // Still missing after the lifetime: asked again, not logged again.
  EXPECT_EQ(shifts.TimeShiftForEnsemble(gid, "e2"), Nanoseconds{0});
  clock.Advance(TimeShiftsStorage::MissLifetime);
  EXPECT_EQ(shifts.TimeShiftForEnsemble(gid, "e2"), Nanoseconds{0});
  // One line for e1 and one for e2: the log is limited per ensemble, not overall.
  EXPECT_EQ(logs.Lines().size(), 2u);
  // A reset forgets the miss at once.
  SetOffset(seconds(6));
  shifts.Reset("e1");
  EXPECT_EQ(shifts.TimeShiftForGidDid(gid, "d1"), seconds(6));
}

// Whole seconds are cut toward zero, so -1500 ms gives -1. The reversed shift flips the sign and
// raises an odd count of those seconds to the next even one: 1500 ms gives 1, then -2; 2999 ms
// gives 2, then -2; 3 s gives -4.
TEST_F(TimeShiftsTest, Rounding) {
  struct Case {
    Nanoseconds offset;
    int64_t seconds;
    Nanoseconds reversed;
  };
  const Case cases[] = {
      {milliseconds(1500), 1, seconds(-2)},  {seconds(-3), -3, seconds(4)},
      {seconds(3), 3, seconds(-4)},          {milliseconds(999), 0, Nanoseconds{0}},
      {milliseconds(-999), 0, Nanoseconds{0}}, {milliseconds(-1500), -1, seconds(2)},
      {milliseconds(2999), 2, seconds(-2)},  {Nanoseconds{0}, 0, Nanoseconds{0}},
      {seconds(3600), 3600, seconds(-3600)}, {milliseconds(-1000), -1, seconds(2)},
  };
  for (const auto& c : cases) {
    SetOffset(c.offset);
    // The previous case's offset is still cached and would be returned again without this.
    shifts.Drain();
    EXPECT_EQ(shifts.TimeShiftInSecondsForGidDid(gid, "d1"), c.seconds) << c.offset.count();
    EXPECT_EQ(shifts.ReversedTimeShiftForGidDid(gid, "d1"), c.reversed) << c.offset.count();
  }
}

}  // namespace
}  // namespace zelvoh::com
