/*
 * Checks how member activities and hellos are recorded, listed and forgotten, on a clock moved by
 * hand so that ages are exact to the nanosecond. The fixture registers two members before a test
 * runs, because recording from a bare Sec has to find the member in the registry, while
 * StoreActivityForMember is handed the record. Tests build Sec values, store them and read
 * counters, doubt flags and order back from the storage. The hello test needs no account, so it
 * runs without the fixture.
 */
#include "com/accounts/activities.h"

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "com/core/settings.h"

namespace zelvoh::com {
namespace {

class Activities : public AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
    // Must be set before Store, which takes the group's member ids and the account data from this
    // list.
    members = {MakeMember("0.m1", "ann@shop.example"), MakeMember("0.m2", "bob@shop.example")};
    Store();
  }
  // An empty reqGid stands for the fixture's own group; a test passes another to file the activity
  // elsewhere.
  Sec SecFor(const Token& token, const Mid& mid, const Gid& reqGid = "") const {
    Sec sec;
    sec.Token = token;
    sec.ReqGid = reqGid.empty() ? gid : reqGid;
    sec.ReqMid = mid;
    sec.ReqDid = "0.d1";
    sec.UserAgent = "Agent";
    sec.RemoteAddr = "10.0.0.1";
    return sec;
  }
  // Starts 18250 days after the epoch, so a recorded time cannot be mistaken for the epoch
  // placeholder. Declared before store_, since members are built in this order and the store needs
  // the clock.
  ManualClock clock_{TimePoint{} + std::chrono::hours(24 * 365 * 50)};
  MembersActivitiesStorage store_{clock_};
};

TEST_F(Activities, CountersAndDoubtfulSignIns) {
  const Member ann = members[0];
  EXPECT_EQ(store_.StoreActivityForMember(ann, SecFor("t1", ann.Mid)).Counter, 0);
  EXPECT_EQ(store_.StoreActivityForMember(ann, SecFor("t1", ann.Mid)).Counter, 1);
  MemberActivity third = store_.StoreActivityForMember(ann, SecFor("t1", ann.Mid));
  EXPECT_EQ(third.Counter, 2);
  EXPECT_FALSE(third.Doubtful);

  // A new token while another one of the same member is stored.
  MemberActivity other = store_.StoreActivityForMember(ann, SecFor("t2", ann.Mid));
  EXPECT_TRUE(other.Doubtful);
  // The count belongs to the token, not the member: t1 had reached 2, yet t2 starts at 0.
  EXPECT_EQ(other.Counter, 0);
  EXPECT_TRUE(store_.StoreActivityForMember(ann, SecFor("t2", ann.Mid)).Doubtful);

  // An activity recorded from a request replaces the entry, not doubtful.
  store_.StoreActivityFromSec(SecFor("t2", ann.Mid));
  MemberActivity last = store_.GetLastActivityFor(ann.Mid);
  EXPECT_FALSE(last.Doubtful);
  // The two t2 records above had counters 0 and 1, so this one gives 2: replacing the entry does
  // not restart the count.
  EXPECT_EQ(last.Counter, 2);
  // The Sec carries no email; it comes from the registered member.
  EXPECT_EQ(last.Email, "ann@shop.example");
  EXPECT_EQ(last.GidDid, (GidDid{gid, "0.d1"}));
}

TEST_F(Activities, UnknownMemberIsLoggedAndNothingIsStored) {
  testing::LogCapture logs;
  store_.StoreActivityFromSec(SecFor("t9", "0.ghost"));
  ASSERT_EQ(logs.Lines().size(), 1u);
  // rfind from position 0 tests for a prefix, leaving the rest of the log line free.
  EXPECT_EQ(logs.Lines()[0].rfind("Unable to get member on StoreActivityFromSec ", 0), 0u) << logs.Lines()[0];
  EXPECT_TRUE(store_.MemberActivities("all").empty());
  EXPECT_EQ(store_.MembersMetrics().second, 0);
}

TEST_F(Activities, NeverSeenMemberHasTheEpochPlaceholder) {
  MemberActivity none = store_.GetLastActivityFor("0.nobody");
  EXPECT_EQ(none.LastTs, TimePoint{});
  EXPECT_TRUE(none.Mid.empty());
  EXPECT_EQ(none.Counter, 0);
  EXPECT_FALSE(none.IsRecent(clock_));
  EXPECT_FALSE(none.HasBeenActive(clock_));
  EXPECT_EQ(none.DateString(clock_), "-");
}

TEST_F(Activities, ListsByGroupNewestFirstAndRecency) {
  store_.StoreActivityForMember(members[0], SecFor("t1", "0.m1"));
  clock_.Advance(std::chrono::seconds(10));
  store_.StoreActivityForMember(members[1], SecFor("t2", "0.m2"));
  clock_.Advance(std::chrono::seconds(10));
  // The same member under another group: "all" shows this entry, the list for gid leaves it out.
  store_.StoreActivityForMember(members[1], SecFor("t3", "0.m2", "0.other.g"));

  auto all = store_.MemberActivities("all");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Sec.Token, "t3");
  EXPECT_EQ(all[2].Sec.Token, "t1");
  auto mine = store_.MemberActivities(gid);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].Sec.Token, "t2");
  EXPECT_EQ(mine[1].Sec.Token, "t1");
  EXPECT_TRUE(mine[1].CurrentlyActive);

  // 120 s exactly is no longer recent.
  clock_.Advance(std::chrono::seconds(100));
  // The clock now stands at 120 s: t1, stored at 0 s, is 120 s old, and t2, stored at 10 s, is 110
  // s old.
  mine = store_.MemberActivities(gid);
  EXPECT_TRUE(mine[0].CurrentlyActive);
  EXPECT_FALSE(mine[1].CurrentlyActive);
}

TEST_F(Activities, JsonHidesTheToken) {
  MemberActivity a = store_.StoreActivityForMember(members[0], SecFor("secret-token", "0.m1"));
  OJson j = a;
  EXPECT_EQ(j["sec"]["token"], "");
  EXPECT_EQ(j["gidDid"], (OJson{{"Gid", gid}, {"Did", "0.d1"}}));
  // The keys are compared as a list, so their order is checked too.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sec", "mid", "gidDid", "email", "lastTs", "counter", "currentlyActive",
                                            "doubtful"}));
  EXPECT_NE(a.Summary().find("Email: ann@shop.example, Mid: 0.m1, LocalTime: "), std::string::npos);
  EXPECT_NE(a.Summary().find(" +0000 UTC, Doubtful: false, Ip: 10.0.0.1, UserAgent: Agent"), std::string::npos);
}

TEST_F(Activities, OldEntriesAreForgotten) {
  for (int i = 0; i < 300; i++) store_.StoreActivityForMember(members[0], SecFor("old" + std::to_string(i), "0.m1"));
  EXPECT_EQ(store_.MembersMetrics().second, 300);
  clock_.Advance(ActivityRetention + std::chrono::seconds(1));
  // Many stores follow the clock step, so the test also holds if old entries are dropped only now
  // and then while storing.
  for (int i = 0; i < 600; i++) store_.StoreActivityForMember(members[1], SecFor("new" + std::to_string(i), "0.m2"));
  auto all = store_.MemberActivities("all");
  for (const auto& a : all) ASSERT_EQ(a.Mid, "0.m2");
  EXPECT_EQ(store_.GetLastActivityFor("0.m1").LastTs, TimePoint{});
}

TEST(Hellos, RecentHellosAndPlaceholders) {
  ManualClock clock{TimePoint{} + std::chrono::hours(24 * 365 * 50)};
  HellosStorage hellos(clock);
  EXPECT_EQ(hellos.LastDeviceHello("0.d"), TimeBirthOfUnix);
  EXPECT_EQ(hellos.LastMemberHello("0.m"), TimeBirthOfUnix);
  hellos.RegisterHello("0.m1", "0.d1");
  clock.Advance(std::chrono::seconds(1));
  hellos.RegisterHello("0.m2", "0.d2");
  EXPECT_EQ(hellos.LastDeviceHello("0.d2"), clock.Now());
  EXPECT_EQ(hellos.NumberOfRecentHellos(), 2);
  clock.Advance(std::chrono::seconds(119));  // 0.m1 is 120 s old exactly
  // Unlike an activity, a hello aged exactly 120 s still counts; one nanosecond more drops it.
  EXPECT_EQ(hellos.NumberOfRecentHellos(), 2);
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(hellos.NumberOfRecentHellos(), 1);

  clock.Advance(ActivityRetention);
  for (int i = 0; i < 600; i++) hellos.RegisterHello("0.x" + std::to_string(i), "0.dx" + std::to_string(i));
  EXPECT_EQ(hellos.LastDeviceHello("0.d1"), TimeBirthOfUnix);
}

}  // namespace
}  // namespace zelvoh::com
