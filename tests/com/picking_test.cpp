// Picking order, the shuffle and queue payloads of a list's merged tracks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "com/core/random.h"
#include "com/lists/list.h"
#include "com/lists/picking.h"

namespace zelvoh::com {
namespace {

constexpr int64_t kNow = 1'700'000'000;

// A list whose merged tracks are /cat/o/t0.mp3 ... under the keys 0 to count - 1.
List ListOf(int count) {
  List list;
  list.Lid = "L";
  list.Name = "Picks";
  for (int i = 0; i < count; i++) {
    ListTrack t;
    t.Access = "/cat/o/t" + std::to_string(i) + ".mp3";
    t.Line1 = "title " + std::to_string(i);
    t.Line2 = "artist";
    t.Loops = 1;
    list.AllTracks[i] = t;
  }
  return list;
}

// The keys of the payload's entries, read back from their accesses.
std::vector<int64_t> KeysOf(const std::string& payload) {
  std::vector<int64_t> keys;
  for (const auto& entry : nlohmann::json::parse(payload)) {
    const std::string access = entry.at(0).get<std::string>();
    keys.push_back(std::stoll(access.substr(access.find("/t") + 2)));
  }
  return keys;
}

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t k = from; k < to; k++) out.push_back(k);
  return out;
}

std::vector<int64_t> Concat(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::multiset<int64_t> Bag(const std::vector<int64_t>& keys, size_t from, size_t to) {
  return std::multiset<int64_t>(keys.begin() + from, keys.begin() + to);
}

class PickingTest : public ::testing::Test {
 protected:
  void SetUp() override { SeedRandom(20261214); }
  ManualClock clock{TimePoint{} + std::chrono::seconds(kNow)};
  PickingActivity none;
};

TEST_F(PickingTest, ListOrderPayloads) {
  struct Case {
    const char* name;
    int count;
    int64_t n;
    std::string from;
    std::vector<int64_t> keys;
  };
  const std::vector<Case> cases = {
      {"all tracks once", 10, -1, "", Range(0, 10)},
      {"n larger than the list repeats it", 2, 3, "", {0, 1, 0}},
      {"n = 0", 10, 0, "", {}},
      {"n below -1", 10, -2, "", {}},
      {"start track, whole list", 10, -1, "/cat/o/t3.mp3", Concat(Range(3, 10), Range(0, 3))},
      {"start track, n above the list", 10, 15, "/cat/o/t3.mp3", Concat(Range(3, 10), Range(0, 8))},
      {"start by a normalized access", 5, 3, "/cat/n/t2.m4a", {2, 3, 4}},
      {"unknown start track", 4, -1, "/cat/o/nothere.mp3", Range(0, 4)},
      {"empty list", 0, 5, "", {}},
      {"empty list, whole", 0, -1, "/cat/o/t1.mp3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = ListOf(c.count).EventsPayLoad(c.n, false, c.from, none, clock);
    EXPECT_EQ(KeysOf(payload), c.keys);
    if (c.keys.empty()) {
      EXPECT_EQ(payload, "[]");
    }
  }
}

TEST_F(PickingTest, PayloadEntriesAreTheTracksOwnPayloads) {
  List list = ListOf(2);
  EXPECT_EQ(list.EventsPayLoad(-1, false, "", none, clock),
            "[" + list.AllTracks[0].EventPayLoad() + "," + list.AllTracks[1].EventPayLoad() + "]");
}

TEST_F(PickingTest, ShuffledPayloadTakesEveryTrackOncePerPass) {
  for (int count : {1, 2, 5, 8}) {
    SCOPED_TRACE(count);
    const size_t c = static_cast<size_t>(count);
    const auto keys = KeysOf(ListOf(count).EventsPayLoad(3 * count + 1, true, "", none, clock));
    ASSERT_EQ(keys.size(), 3 * c + 1);
    const auto all = Bag(Range(0, count), 0, c);
    // Every pass is a permutation of the list...
    EXPECT_EQ(Bag(keys, 0, c), all);
    EXPECT_EQ(Bag(keys, c, 2 * c), all);
    EXPECT_EQ(Bag(keys, 2 * c, 3 * c), all);
    // ...and each later pass keeps the previous pass's better half in front.
    const size_t half = c / 2;
    EXPECT_EQ(Bag(keys, c, c + half), Bag(keys, 0, half));
    EXPECT_EQ(Bag(keys, 2 * c, 2 * c + half), Bag(keys, c, c + half));
  }
  EXPECT_EQ(ListOf(5).EventsPayLoad(0, true, "", none, clock), "[]");
  EXPECT_EQ(ListOf(0).EventsPayLoad(-1, true, "", none, clock), "[]");
}

TEST_F(PickingTest, ShuffledPayloadPutsLongUnplayedFirstAndBannedLast) {
  // t0 banned, t1 played an hour ago, t2 two hours ago, t3 never: the better half is
  // {t3, t2} in some order, the rest {t1, t0}.
  PickingActivity activity;
  activity.Banned["t0"] = 1;
  activity.LastReadings["t1"] = kNow - 3600;
  activity.LastReadings["t2"] = kNow - 7200;
  activity.Counters["t1"] = 4;
  activity.Counters["t2"] = 9;
  for (int round = 0; round < 20; round++) {
    const auto keys = KeysOf(ListOf(4).EventsPayLoad(-1, true, "", activity, clock));
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(Bag(keys, 0, 2), (std::multiset<int64_t>{2, 3}));
    EXPECT_EQ(Bag(keys, 2, 4), (std::multiset<int64_t>{0, 1}));
  }
  // Of two tracks, the one never played goes first.
  PickingActivity played;
  played.LastReadings["t0"] = kNow - 3600;
  for (int round = 0; round < 10; round++)
    EXPECT_EQ(KeysOf(ListOf(2).EventsPayLoad(-1, true, "", played, clock)), (std::vector<int64_t>{1, 0}));
  // A banned track never played stays behind one that was played.
  PickingActivity banned;
  banned.Banned["t1"] = 1;
  banned.LastReadings["t0"] = kNow - 60;
  for (int round = 0; round < 10; round++)
    EXPECT_EQ(KeysOf(ListOf(2).EventsPayLoad(-1, true, "", banned, clock)), (std::vector<int64_t>{0, 1}));
}

// Last-play times far from now (a device's clock gone wrong, a corrupt record) must not
// overflow the score: they count as the longest possible absence.
TEST_F(PickingTest, FarOffLastPlayTimesScoreWithoutOverflow) {
  PickingActivity activity;
  activity.LastReadings["t0"] = std::numeric_limits<int64_t>::min();
  activity.LastReadings["t1"] = std::numeric_limits<int64_t>::max();
  activity.LastReadings["t2"] = kNow - 3600;
  activity.LastReadings["t3"] = -4'000'000'000'000'000'000;
  for (int round = 0; round < 10; round++) {
    const auto keys = KeysOf(ListOf(4).EventsPayLoad(-1, true, "", activity, clock));
    ASSERT_EQ(keys.size(), 4u);
    // The three far-off tracks score the most; the one played an hour ago is in the rest.
    EXPECT_EQ(Bag(keys, 2, 4).count(2), 1u);
  }
}

TEST_F(PickingTest, WithoutActivityTheBetterHalfIsHalfTheList) {
  List list = ListOf(5);
  std::set<int64_t> seenFirst;
  for (int round = 0; round < 200; round++) {
    const auto order = list.PickingSpaceIndexes(-1, true, "", {}, false, 0, none, clock);
    EXPECT_EQ(Bag(order, 0, 5), Bag(Range(0, 5), 0, 5));
    seenFirst.insert(order.front());
  }
  // Every score is 0, so any track may lead.
  EXPECT_EQ(seenFirst.size(), 5u);
  // With a previous order, its first half stays the first half.
  const std::vector<int64_t> previous = {4, 2, 0, 1, 3};
  for (int round = 0; round < 20; round++) {
    const auto order = list.PickingSpaceIndexes(-1, true, "", previous, false, 1, none, clock);
    EXPECT_EQ(Bag(order, 0, 2), (std::multiset<int64_t>{4, 2}));
  }
  EXPECT_EQ(list.PickingSpaceIndexes(-1, false, "", previous, false, 0, none, clock), Range(0, 5));
}

TEST_F(PickingTest, ShuffleIsAUniformPermutation) {
  std::vector<int64_t> one = {7};
  EXPECT_EQ(Shuffle(one), std::vector<int64_t>{7});
  std::vector<int64_t> empty;
  EXPECT_TRUE(Shuffle(empty).empty());

  // Each of the 6 orders of three values comes out about as often as the others, and
  // every value reaches every position (the last one included).
  std::map<std::vector<int64_t>, int> seen;
  const int draws = 60000;
  for (int i = 0; i < draws; i++) {
    std::vector<int64_t> values = {0, 1, 2};
    seen[Shuffle(values)]++;
  }
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& [order, times] : seen) {
    EXPECT_GT(times, draws / 6 * 9 / 10);
    EXPECT_LT(times, draws / 6 * 11 / 10);
  }
  // Two values stay in place about half of the time.
  int kept = 0;
  for (int i = 0; i < 10000; i++) {
    std::vector<int64_t> two = {0, 1};
    kept += Shuffle(two)[0] == 0;
  }
  EXPECT_GT(kept, 4500);
  EXPECT_LT(kept, 5500);
}

TEST_F(PickingTest, DebugTableOnStandardError) {
  List list = ListOf(2);
  PickingActivity activity;
  activity.LastReadings["t0"] = kNow - 100;
  activity.Counters["t0"] = 3;
  ::testing::internal::CaptureStderr();
  const auto order = list.PickingSpaceIndexes(7, true, "/cat/o/t1.mp3", {}, true, 2, activity, clock);
  const std::string table = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(order, (std::vector<int64_t>{1, 0}));
  EXPECT_NE(table.find("\n-- \"Picks\" Picking Space.\nLoop number: 2\nPrevious space length: 0\nShuffle: true\n"
                       "Number: 7\nFrom: /cat/o/t1.mp3\nElapsed: "),
            std::string::npos)
      << table;
  EXPECT_NE(table.find(" Microseconds\nIndex\tScrRnk\tScore\t   RCount\t  Elapsed\tLine1\tLine2\n"), std::string::npos);
  // t1 was never played: its elapsed time is now, its score now x 10^9 / 100.
  EXPECT_NE(table.find("000#\t000\t17000000000000000\t000\t -1700000000\ttitle 1 artist\n"), std::string::npos)
      << table;
  EXPECT_NE(table.find("001#\t001\t0001000000000\t003\t -0000000100\ttitle 0 artist\n"), std::string::npos) << table;

  ::testing::internal::CaptureStderr();
  ListOf(0).PickingSpaceIndexes(1, true, "", {}, true, 0, activity, clock);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(PickingTest, TrackWithAccess) {
  List list = ListOf(3);
  auto [track, err] = list.TrackWithAccess("/cat/o/t1.mp3");
  EXPECT_FALSE(err);
  EXPECT_EQ(track.Line1, "title 1");
  auto [missing, merr] = list.TrackWithAccess("/cat/n/t1.mp3");
  EXPECT_EQ(merr.Text(), "track not found");
  EXPECT_EQ(missing, ListTrack{});
}

}  // namespace
}  // namespace zelvoh::com
