// Picking order, the shuffle and queue payloads of a list's merged tracks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "com/core/random.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/lists/picking.h"

namespace zelvoh::com {
namespace {

constexpr int64_t kNow = 1'700'000'000;

// A list whose merged tracks are /cat/o/t<first>.mp3 ... under the keys 0 to count - 1.
List ListOf(int count, int first = 0) {
  List list;
  list.Lid = "L";
  list.Name = "Picks";
  for (int i = 0; i < count; i++) {
    ListTrack t;
    t.Access = "/cat/o/t" + std::to_string(first + i) + ".mp3";
    t.Line1 = "title " + std::to_string(first + i);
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

TEST_F(PickingTest, ShufflePrefixDrawsItsPlacesUniformly) {
  BatchRandom random(20261215);
  for (int i = 0; i < 100; i++) EXPECT_EQ(random.Below(1), 0u);
  std::map<int64_t, int> first, second;
  const int draws = 50000;
  for (int i = 0; i < draws; i++) {
    std::vector<int64_t> values = Range(0, 5);
    ShufflePrefix(values.data(), values.size(), 2, random);
    ASSERT_EQ(Bag(values, 0, 5), Bag(Range(0, 5), 0, 5));
    first[values[0]]++;
    second[values[1]]++;
  }
  for (int64_t v = 0; v < 5; v++) {
    EXPECT_GT(first[v], draws / 5 * 9 / 10) << v;
    EXPECT_LT(first[v], draws / 5 * 11 / 10) << v;
    EXPECT_GT(second[v], draws / 5 * 9 / 10) << v;
    EXPECT_LT(second[v], draws / 5 * 11 / 10) << v;
  }
  std::vector<int64_t> kept = Range(0, 4);
  ShufflePrefix(kept.data(), kept.size(), 0, random);
  EXPECT_EQ(kept, Range(0, 4));
  ShufflePrefix(kept.data(), 0, 3, random);  // nothing to draw from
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

// A queue shorter than the better half takes only some of it: when several tracks score
// as much as the half's boundary, the places left are drawn among all of them.
TEST_F(PickingTest, ShortQueuesDrawAmongEveryTrackTiedAtTheBoundary) {
  PickingActivity activity;
  activity.Banned["t0"] = 1;  // t1, t2 and t3, never played, score alike
  std::map<int64_t, int> seen;
  const int rounds = 600;
  for (int round = 0; round < rounds; round++) {
    const auto keys = KeysOf(ListOf(4).EventsPayLoad(2, true, "", activity, clock));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NE(keys[0], keys[1]);
    for (int64_t k : keys) seen[k]++;
  }
  EXPECT_EQ(seen.count(0), 0u);
  for (int64_t k : {1, 2, 3}) {
    EXPECT_GT(seen[k], rounds * 2 / 3 * 8 / 10) << k;
    EXPECT_LT(seen[k], rounds * 2 / 3 * 12 / 10) << k;
  }
  // One place, scores all apart: any of the three longest unplayed (t5 never played).
  PickingActivity played;
  for (int i = 0; i < 5; i++) played.LastReadings["t" + std::to_string(i)] = kNow - 600 * (i + 1);
  std::set<int64_t> firsts;
  for (int round = 0; round < 100; round++) {
    const auto keys = KeysOf(ListOf(6).EventsPayLoad(1, true, "", played, clock));
    ASSERT_EQ(keys.size(), 1u);
    firsts.insert(keys[0]);
  }
  EXPECT_EQ(firsts, (std::set<int64_t>{3, 4, 5}));
}

// A stored list is picked from in place, with what the store keeps for it; what is picked
// must always be the list as it stands in the store.
class StoredPickingTest : public PickingTest {
 protected:
  // The keys' track numbers of a shuffled queue of the whole stored list.
  std::vector<int64_t> Picked(const Lid& lid = "L", const std::string& variant = "o") {
    std::string payload;
    EXPECT_FALSE(store.ReadListVariant(
        lid, variant, [&](const List& list) { payload = list.EventsPayLoad(-1, true, "", none, clock); }));
    return KeysOf(payload);
  }
  std::multiset<int64_t> Numbers(int from, int to) {
    const auto r = Range(from, to);
    return {r.begin(), r.end()};
  }
  ListsStorage store{clock};
};

TEST_F(StoredPickingTest, PicksFollowTheStoredList) {
  store.StoreList(ListOf(6));
  const auto first = Picked();
  EXPECT_EQ(Bag(first, 0, first.size()), Numbers(0, 6));
  // Its queue elements are the tracks' own, written the same as for a copy of the list.
  std::string stored;
  ASSERT_FALSE(store.ReadListVariant("L", "o", [&](const List& list) {
    stored = list.EventsPayLoad(-1, true, "", none, clock);
  }));
  std::multiset<std::string> storedElements, ownElements;
  for (const auto& e : nlohmann::json::parse(stored)) storedElements.insert(e.dump());
  for (const auto& [key, track] : ListOf(6).AllTracks) ownElements.insert(nlohmann::json::parse(track.EventPayLoad()).dump());
  EXPECT_EQ(storedElements, ownElements);

  // Replaced: the new tracks only, in either variant.
  store.StoreList(ListOf(4, 10));
  const auto second = Picked();
  EXPECT_EQ(Bag(second, 0, second.size()), Numbers(10, 14));
  EXPECT_EQ(Picked("L", "n").size(), 4u);
  store.StoreList(ListOf(3, 20));
  EXPECT_EQ(Picked("L", "n").size(), 3u);
}

TEST_F(StoredPickingTest, PicksFollowMergedTracksRecomputedInPlace) {
  List child = ListOf(0);
  child.Lid = "C";
  child.Tracks = ListOf(2, 50).AllTracks;
  child.AllTracks = child.Tracks;
  List parent = ListOf(0);
  parent.Tracks = ListOf(2).AllTracks;
  parent.Children[0] = "C";
  store.StoreList(child);
  store.StoreList(parent);
  const auto recompute = [&] {
    std::unique_lock lock(store.Mutex());
    store._unsafeAddAllChildren();
  };
  recompute();
  const auto before = Picked();
  EXPECT_EQ(Bag(before, 0, before.size()), (std::multiset<int64_t>{0, 1, 50, 51}));

  // As many tracks as before, one of them another.
  child.Tracks[1] = ListOf(1, 52).AllTracks.at(0);
  child.AllTracks = child.Tracks;
  store.StoreList(child);
  recompute();
  const auto after = Picked();
  EXPECT_EQ(Bag(after, 0, after.size()), (std::multiset<int64_t>{0, 1, 50, 52}));
}

// Pickings of one stored list from several threads while it is replaced over and over:
// each queue holds the tracks of one version of the list, never a mix or freed tracks.
TEST_F(StoredPickingTest, ConcurrentPickingsWhileTheListIsReplaced) {
  const List a = ListOf(40), b = ListOf(30, 100);
  store.StoreList(a);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, picked{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++)
    readers.emplace_back([&] {
      while (!stop) {
        const auto keys = Picked();
        const bool allA = std::all_of(keys.begin(), keys.end(), [](int64_t k) { return k < 100; });
        const bool allB = std::all_of(keys.begin(), keys.end(), [](int64_t k) { return k >= 100; });
        if (!(allA && keys.size() == 40) && !(allB && keys.size() == 30)) mixed++;
        picked++;
      }
    });
  for (int i = 0; i < 300; i++) store.StoreList(i % 2 ? a : b);
  while (picked < 200) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed, 0);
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
