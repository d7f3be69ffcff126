// Tracks and the list model: derived names, payload text, orders, merges, descendants.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

using std::chrono::hours;

// Sets only the access and the title, so the other fields keep their defaults. The expected
// payload in the escape test, with range 0 to -1 and three zeros, rests on that.
ListTrack T(const std::string& access, const std::string& title = "t") {
  ListTrack t;
  t.Access = access;
  t.Line1 = title;
  return t;
}

// Numbers the tracks 0, 1, 2 and on without gaps. The id goes into the access as its file name, so
// ID() gives the same id back to IdsOf.
Tracks Of(std::initializer_list<std::string> ids) {
  Tracks tracks;
  int64_t i = 0;
  for (const auto& id : ids) tracks[i++] = T("/cat/o/" + id + ".mp3");
  return tracks;
}

// Tracks at the given positions, holes between them (as removals leave them).
Tracks AtPositions(std::initializer_list<std::pair<int64_t, std::string>> placed) {
  Tracks tracks;
  for (const auto& [position, id] : placed) tracks[position] = T("/cat/o/" + id + ".mp3");
  return tracks;
}

// Collects the ids in iteration order and drops the positions. A test that cares about the
// positions has to check them separately.
std::vector<std::string> IdsOf(const Tracks& tracks) {
  std::vector<std::string> ids;
  for (const auto& [i, t] : tracks) ids.push_back(t.ID());
  return ids;
}

TEST(Track, DerivedNamesAndPaths) {
  // This is a global that later tests in the same process also see, so it is emptied again at the
  // end. The checks in between are EXPECTs, which don't leave the test early, so the reset is
  // reached even after a failure.
  RepositoryPath = "/srv/repo";
  // An id loses only its last extension, so take.one.mp3 gives take.one. The access under /pop/n/
  // expects its metadata under o, beside the catalog's other metadata.
  struct Case {
    std::string access, id, catalog, metadata;
  } cases[] = {
      {"/cat/o/take.one.mp3", "take.one", "cat", "/srv/repo/stocks/catalogs/cat/o/take.one.json"},
      {"/pop/n/abc.m4a", "abc", "pop", "/srv/repo/stocks/catalogs/pop/o/abc.json"},
      {"", "", "undefined", "/srv/repo/stocks/catalogs.json"},
      {"abc", "abc", "undefined", "/srv/repo/stocks/o/abc.json"},
  };
  for (const auto& c : cases) {
    Track t;
    t.Access = c.access;
    EXPECT_EQ(t.ID(), c.id) << c.access;
    EXPECT_EQ(t.Catalog(), c.catalog) << c.access;
    if (!c.access.empty() && c.access[0] == '/') { EXPECT_EQ(t.MetadataFilePath(), c.metadata) << c.access; }
  }
  Track t;
  t.Access = "/cat/o/abc.mp3";
  EXPECT_EQ(t.AbsolutePath(), "/srv/repo/stocks/catalogs/cat/o/abc.mp3");
  EXPECT_EQ(NewTrack().DurationInSeconds(), 0);
  // 2999 - 500 = 2499 milliseconds, which counts as 2 seconds.
  t.Range = {500, 2999};
  EXPECT_EQ(t.DurationInSeconds(), 2);
  RepositoryPath = "";
}

TEST(Track, StringRepresentationCutsLongLines) {
  Track t;
  // The cut falls after 50 characters: 60 are shortened and get three dots, exactly 50 stay whole,
  // and 51 are shortened again below. The second line comes first in the text, and the title
  // follows in quotes.
  t.Line1 = std::string(60, 'a');
  t.Line2 = std::string(50, 'b');
  EXPECT_EQ(t.StringRepresentation(), std::string(50, 'b') + " \"" + std::string(50, 'a') + "...\"");
  t.Line1 = "short";
  t.Line2 = std::string(51, 'b');
  EXPECT_EQ(t.StringRepresentation(), std::string(50, 'b') + "... \"short\"");
}

TEST(ListTrack, PayloadEscapesEveryJsonSpecialCharacter) {
  // The title holds a quote, a backslash, a newline and a control byte, each of which JSON allows
  // inside a string only as an escape. Parsing the payload back must return the same bytes.
  ListTrack t = T("/cat/o/abc.mp3", "Say \"hi\" \\ now\n\x01");
  t.Line2 = "Plain";
  t.Range = {1000, 2000};
  t.Loops = 2;
  t.Interruptible = 1;
  t.Intensity = 3;
  const std::string payload = t.EventPayLoad();
  auto parsed = nlohmann::json::parse(payload);
  ASSERT_TRUE(parsed.is_array());
  EXPECT_EQ(parsed[0], "/cat/o/abc.mp3");
  EXPECT_EQ(parsed[1], "Say \"hi\" \\ now\n\x01");
  EXPECT_EQ(parsed[2], "Plain");
  // The track's own range is 1000 to 2000, yet the payload is expected to carry 0 and -1 in its
  // place.
  EXPECT_EQ(parsed[3], nlohmann::json::array({0, -1}));
  // The bracket that opens the payload has no comma before it, so the first ",[" is the start of
  // the range. The rest pins the order of the numbers: loops 2, interruptible 1, intensity 3.
  EXPECT_EQ(payload.substr(payload.find(",[")), ",[0,-1],2,1,3]");
  EXPECT_EQ(T("/c/o/x.mp3", "x").EventPayLoad(), R"(["/c/o/x.mp3","x","",[0,-1],0,0,0])");
}

TEST(ListTrack, OutOfRangeNumbersAreDecodingErrors) {
  // The limits are those of int64_t: 9223372036854775807 still fits and 9223372036854775808 is one
  // too many. A fraction is accepted if its value is whole, as 2.0 is, but 9.3e18 lies above the
  // maximum of about 9.22e18 and must give an error instead of a wrapped number.
  struct Case {
    std::string json;
    bool ok;
    int64_t loops;
  } cases[] = {
      {R"({"loops": 3})", true, 3},
      {R"({"loops": 2.0})", true, 2},
      {R"({"loops": -9223372036854775808})", true, std::numeric_limits<int64_t>::min()},
      {R"({"loops": 9223372036854775807})", true, std::numeric_limits<int64_t>::max()},
      {R"({"loops": 1e300})", false, 0},
      {R"({"loops": -1e300})", false, 0},
      {R"({"loops": 9223372036854775808})", false, 0},
      {R"({"loops": 9.3e18})", false, 0},
      {R"({"interruptible": 1e19})", false, 0},
  };
  for (const auto& c : cases) {
    ListTrack t;
    Error err = DecodeJson(c.json, t);
    EXPECT_EQ(!err, c.ok) << c.json << " " << err.Text();
    // After a failed decode the value of Loops is left unchecked; the test asks only for the
    // error.
    if (c.ok) { EXPECT_EQ(t.Loops, c.loops) << c.json; }
  }
}

TEST(ListTrack, FreshnessAndJson) {
  // Time moves only through Advance, so the exact edge of freshness can be tested without waiting.
  ManualClock clock(TimePoint{} + hours(24 * 1000));
  ListTrack t = NewManagedListTrackWithAccess("/cat/o/a.mp3", "L1", "g-m", clock);
  EXPECT_EQ(t.Line1, "unknown?");
  EXPECT_EQ(t.Loops, 1);
  EXPECT_TRUE(t.IsFresh(clock));
  // At an age of exactly 45 days the track is no longer fresh. One second less, after the clock is
  // turned back, makes it fresh again, so the limit itself is excluded.
  clock.Advance(hours(24 * 45));
  EXPECT_FALSE(t.IsFresh(clock));
  clock.Advance(-std::chrono::seconds(1));
  EXPECT_TRUE(t.IsFresh(clock));

  // Zero loops are left out of the JSON, as is the untouched interruptible, while the range is
  // written. Reading the text back must still give an equal track, so a missing key has to mean
  // zero.
  t.Loops = 0;
  nlohmann::ordered_json j = t;
  EXPECT_FALSE(j.contains("loops"));
  EXPECT_FALSE(j.contains("interruptible"));
  EXPECT_TRUE(j.contains("range"));
  // ordered_json keeps the keys in the order they were added, so its first key is the first one
  // written.
  EXPECT_EQ(j.begin().key(), "access");
  ListTrack back = j.get<ListTrack>();
  EXPECT_EQ(back, t);
}

TEST(Tracks, MergeWithInterleavesAndKeepsEachIdOnce) {
  // The merge goes position by position, taking the list's own track first and then that of each
  // child. With a, b and child c, d, position 0 gives a, c and position 1 gives b, d; a limit of 3
  // stops after b, and a limit of 0 means no limit. In "holes in both", position 0 gives c, 1
  // gives a, 4 gives b and d, and the a at 9 is dropped as a repeat.
  struct Case {
    const char* name;
    Tracks own;
    std::vector<Tracks> children;
    int64_t limit;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty", {}, {}, 0, {}},
      {"limit 3", Of({"a", "b"}), {Of({"c", "d"})}, 3, {"a", "c", "b"}},
      {"no limit", Of({"a", "b"}), {Of({"c", "d", "e", "f", "g"})}, 0, {"a", "c", "b", "d", "e", "f", "g"}},
      {"duplicate", Of({"a", "b"}), {Of({"b", "a", "c"})}, 0, {"a", "b", "c"}},
      {"limit 3 of 7", Of({"a", "b"}), {Of({"c", "d", "e", "f", "g"})}, 3, {"a", "c", "b"}},
      // A hole contributes nothing in its pass, and the tracks past it are still merged.
      {"own holes, no child", AtPositions({{0, "a"}, {1, "b"}, {5, "c"}}), {}, 0, {"a", "b", "c"}},
      {"child with a hole", Of({"a", "b"}), {AtPositions({{0, "c"}, {2, "d"}, {3, "e"}})}, 0, {"a", "c", "b", "d", "e"}},
      {"child with a hole, limit 4", Of({"a", "b"}), {AtPositions({{0, "c"}, {2, "d"}, {3, "e"}})}, 4, {"a", "c", "b", "d"}},
      {"past every size", {}, {AtPositions({{7, "x"}}), Of({"y"})}, 0, {"y", "x"}},
      {"holes in both", AtPositions({{1, "a"}, {4, "b"}}), {AtPositions({{0, "c"}, {4, "d"}, {9, "a"}})}, 0, {"c", "a", "b", "d"}},
  };
  for (auto& c : cases) {
    TracksMap sources;
    // Children get the keys 0, 1 and on, which fixes their turn within each position.
    for (size_t i = 0; i < c.children.size(); i++) sources[static_cast<int64_t>(i)] = c.children[i];
    Tracks merged = c.own.MergeWith(sources, c.limit);
    EXPECT_EQ(IdsOf(merged), c.expected) << c.name;
    // The call changes the map it is given: afterwards there is an entry under -1, below the
    // children's keys, even when the list and its children are empty.
    EXPECT_TRUE(sources.contains(-1)) << c.name;
    // Merged tracks are numbered anew from 0 without gaps, whatever holes the sources had.
    int64_t expectedIndex = 0;
    for (const auto& [i, t] : merged) EXPECT_EQ(i, expectedIndex++) << c.name;
  }
}

// Lookups before, between, at and past the positions, placed in any order.
TEST(Tracks, LookupsAndPlacesWhateverTheOrderOfInsertion) {
  // The positions are given out of order, but iteration must go by rising position.
  Tracks tracks = AtPositions({{4, "c"}, {1, "a"}, {9, "d"}, {2, "b"}});
  tracks.insert_or_assign(12, Of({"e"}).at(0));
  EXPECT_EQ(IdsOf(tracks), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // A position that is present is its own lower bound, and the next one is its upper bound: 9
  // gives 9 and 12. In a hole the two agree: 3 lies between 2 and 4, so both give 4.
  struct Case {
    int64_t key;
    int64_t lower;  // the position found at or after key, -1 for none
    int64_t upper;  // the position found after key, -1 for none
    bool found;
  };
  const Case cases[] = {
      {-3, 1, 1, false}, {1, 1, 2, true}, {3, 4, 4, false}, {9, 9, 12, true},
      {12, 12, -1, true}, {13, -1, -1, false}, {INT64_MAX, -1, -1, false},
  };
  // The end iterator must not be dereferenced, so it is turned into -1, which can't be mistaken
  // for a result because the positions here are all positive.
  auto positionOf = [&](Tracks::const_iterator it) { return it == tracks.end() ? int64_t(-1) : it->first; };
  for (const auto& c : cases) {
    EXPECT_EQ(positionOf(tracks.lower_bound(c.key)), c.lower) << c.key;
    EXPECT_EQ(positionOf(tracks.upper_bound(c.key)), c.upper) << c.key;
    EXPECT_EQ(tracks.contains(c.key), c.found) << c.key;
  }
  EXPECT_EQ(Tracks().lower_bound(0), Tracks().end());
  EXPECT_FALSE(Tracks().contains(0));
}

TEST(StatTracks, AppreciationSplitsByBalance) {
  StatTracks tracks;
  // Likes and dislikes are split by the sign of the balance. 5 and 2 come back as liked, highest
  // first, -3 and -1 as disliked, lowest first, and the track with balance 0 is in neither group.
  for (int64_t balance : {2, -1, 5, 0, -3}) {
    StatTrack t;
    // Adding 10 keeps the number in the name positive, so -3 becomes b7 and each track gets its
    // own id.
    t.Access = "/c/o/b" + std::to_string(balance + 10) + ".mp3";
    if (balance > 0) t.Likes = balance;
    else t.Dislikes = -balance;
    tracks.push_back(t);
  }
  auto [liked, disliked] = tracks.AppreciationStatTracks(2);
  auto balances = [](const StatTracks& s) {
    std::vector<int64_t> out;
    for (const auto& t : s) out.push_back(t.LikesBalance());
    return out;
  };
  EXPECT_EQ(balances(disliked), (std::vector<int64_t>{-3, -1}));
  EXPECT_EQ(balances(liked), (std::vector<int64_t>{5, 2}));
  EXPECT_EQ(liked[0].StatusImage(), "/assets/images/like-heart-selected.svg");
  EXPECT_EQ(disliked[0].StatusImage(), "/assets/images/dislike-heart-selected.svg");
  EXPECT_EQ(ImageFromLikeBalance(0), "/assets/images/like-heart.svg");

  StatTrack a, b;  // equal balances: more dislikes first
  // 1 - 3 and 0 - 2 both give -2, so the 3 dislikes against 2 decide. The reverse check matters
  // because a sort needs an order in which two tracks can't each come before the other.
  a.Likes = 1, a.Dislikes = 3;
  b.Likes = 0, b.Dislikes = 2;
  EXPECT_TRUE(a.LessThan(b));
  EXPECT_FALSE(b.LessThan(a));
}

// ---- the list model, on a store in a temporary repository

class ListModelTest : public ::testing::Test {
 protected:
  // The repository paths are global. gtest builds a new fixture for each test, so each gets its
  // own directory and store, and TearDown clears the paths before that directory object is
  // destroyed.
  void SetUp() override { SetRepositoryPaths(tmp.Path()); }
  void TearDown() override { SetRepositoryPaths(""); }

  // Builds the list in memory only; a test has to pass it to StoreList before others can find it.
  // Children are numbered from 0 in the order given, and AllTracksLimit keeps its default unless
  // the test changes it.
  List Make(const std::string& lid, Tracks tracks, std::vector<std::string> children = {}) {
    List l;
    l.Lid = lid;
    l.Access = "/rock/" + lid + ".json";
    l.Name = lid;
    l.Tracks = std::move(tracks);
    for (size_t i = 0; i < children.size(); i++) l.Children[static_cast<int64_t>(i)] = children[i];
    return l;
  }
  // Reads the list from the store, so a test sees what was saved and not what its own copy holds.
  // The error is dropped, so ask only for lists that were stored.
  List Get(const std::string& lid) { return store.GetListVariant(lid, "o").first; }

  // Declared before the store so that it is destroyed after it: the directory object outlives the
  // store that works in it.
  testing::TempDir tmp;
  ListsStorage store;
};

TEST_F(ListModelTest, DiamondCountsEachDescendantOnce) {
  // C is reached both directly and through B, but its tracks may count only once. Position 0 gives
  // a1, b1 and c1, and position 1 gives c2.
  store.StoreList(Make("A", Of({"a1"}), {"B", "C"}));
  store.StoreList(Make("B", Of({"b1"}), {"C"}));
  store.StoreList(Make("C", Of({"c1", "c2"})));
  List a = Get("A");
  EXPECT_EQ(a.ChildrenLidS(store), (LidS{"B", "C"}));
  a.ComputeAndStoreAllTracks(store);
  a = Get("A");
  EXPECT_EQ(IdsOf(a.AllTracks), (std::vector<std::string>{"a1", "b1", "c1", "c2"}));
  // Only tracks that come from a descendant are marked as nested; the list's own track at 0 is
  // not.
  EXPECT_FALSE(a.AllTracks.at(0).Nested);
  EXPECT_TRUE(a.AllTracks.at(1).Nested);
  EXPECT_EQ(a.CommaSeparatedChildrenIds(), "B,C");
}

TEST_F(ListModelTest, CyclesEndEveryWalk) {
  store.StoreList(Make("A", Of({"a1"}), {"B"}));
  store.StoreList(Make("B", Of({"b1"}), {"A"}));
  List a = Get("A");
  // The two walks treat the starting list differently in a cycle. The ids include A, since B names
  // it as a child, while the track sets leave A out and hold only B's.
  EXPECT_EQ(a.ChildrenLidS(store), (LidS{"B", "A"}));
  TracksMap sets = a.ChildrenTracksMap(store);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(IdsOf(sets[0]), std::vector<std::string>{"b1"});
  a.ComputeAndStoreAllTracks(store);
  EXPECT_EQ(IdsOf(Get("A").AllTracks), (std::vector<std::string>{"a1", "b1"}));
  // A track that is nowhere in the cycle gives the starting list's id with -1, and the search must
  // still end after going round.
  EXPECT_EQ(a.LidAndIndexOf(T("/c/o/zz.mp3"), store), (std::pair<Lid, int64_t>{"A", -1}));
  // The track is found by its id: the stored access is /cat/o/b1.mp3, so neither the folder nor
  // the extension has to match. The index is the position within B, not within A.
  EXPECT_EQ(a.LidAndIndexOf(T("/cat/n/b1.m4a"), store), (std::pair<Lid, int64_t>{"B", 0}));
}

// Every route to a descendant walked on its own (ancestors and the siblings already
// handled on the path), as the merge was first defined: the reference the one-visit walk
// must agree with.
TracksMap EveryRouteSets(ListsStorage& store, const List& list, LidS path) {
  TracksMap sets;
  for (const auto& [position, childId] : list.Children) {
    auto [child, err] = store.GetListVariant(childId, "o");
    // A child that can't be read is skipped, and so is one already on the path, which is what ends
    // the recursion in a cycle.
    if (err || std::find(path.begin(), path.end(), childId) != path.end()) continue;
    sets[static_cast<int64_t>(sets.size())] = child.tracksMarkedAsNested();
    // The path is passed by value, so what a deeper call adds to it is lost on return. If A
    // includes B and C, and both include D, D is collected twice, once through each.
    path.push_back(childId);
    // The deeper sets are renumbered to follow the child's own set, so a list comes before its
    // descendants and the merge gives them their turns in that order.
    for (auto& [key, set] : EveryRouteSets(store, child, path)) sets[static_cast<int64_t>(sets.size())] = set;
  }
  return sets;
}

TEST_F(ListModelTest, OneVisitPerDescendantMergesAsEveryRouteDoes) {
  // The fixed seed repeats the same lists on each run, so the round and list named in a failure
  // can be reached again.
  std::mt19937 random(20261214);
  const std::vector<std::string> names = {"A", "B", "C", "D", "E", "F"};
  for (int round = 0; round < 300; round++) {
    for (const auto& name : names) {
      Tracks tracks;
      int count = int(random() % 5);
      // Up to four tracks are drawn from only ten ids, which makes repeats within a list and
      // between lists frequent.
      for (int i = 0; i < count; i++) tracks[i] = T("/cat/o/t" + std::to_string(random() % 10) + ".mp3");
      std::vector<std::string> children;
      int childCount = int(random() % 4);
      // Children are drawn from all six names, so a list can include itself, name a child twice or
      // be part of a cycle. About one in nine gets an x at the end and names a list that isn't
      // stored.
      for (int i = 0; i < childCount; i++) children.push_back(names[random() % names.size()] + (random() % 9 ? "" : "x"));
      store.StoreList(Make(name, tracks, children));
    }
    // The comparison waits until all six lists of the round are stored, because a list can include
    // one that is written after it.
    for (const auto& name : names) {
      List list = Get(name);
      const int64_t limit = int64_t(random() % 4);
      // The path starts with the list itself, so a cycle back to it adds no set.
      TracksMap reference = EveryRouteSets(store, list, {name});
      TracksMap once = list.ChildrenTracksMap(store);
      // The one-visit walk may return fewer sets, because a repeated set adds no new id to the
      // merge. Only the merged results have to be equal.
      EXPECT_LE(once.size(), reference.size());
      const Tracks expected = list.Tracks.MergeWith(reference, limit);
      const Tracks merged = list.Tracks.MergeWith(once, limit);
      // This must stop the test on a difference: the loop below looks up the same positions in
      // expected, which works only if both merges have the same length.
      ASSERT_EQ(IdsOf(merged), IdsOf(expected)) << "round " << round << " list " << name;
      for (const auto& [i, t] : merged) EXPECT_EQ(t.Nested, expected.at(i).Nested);
    }
  }
}

TEST_F(ListModelTest, AChainOfDiamondsCollectsEachListOnce) {
  // L0 includes A0 and B0, both include L1, and so on: 2^18 routes reach L18.
  constexpr int kDiamonds = 18;
  for (int d = 0; d < kDiamonds; d++) {
    const std::string next = "L" + std::to_string(d + 1);
    store.StoreList(Make("L" + std::to_string(d), Of({"l" + std::to_string(d)}),
                         {"A" + std::to_string(d), "B" + std::to_string(d)}));
    store.StoreList(Make("A" + std::to_string(d), Of({"a" + std::to_string(d)}), {next}));
    store.StoreList(Make("B" + std::to_string(d), Of({"b" + std::to_string(d)}), {next}));
  }
  store.StoreList(Make("L" + std::to_string(kDiamonds), Of({"end"})));
  List top = Get("L0");
  // Each diamond adds three lists, 54 in all. With the last list that makes 55, and leaving out L0
  // itself gives 54 descendants.
  EXPECT_EQ(top.ChildrenTracksMap(store).size(), size_t(3 * kDiamonds));
  EXPECT_EQ(top.ChildrenLidS(store).size(), size_t(3 * kDiamonds));
  top.ComputeAndStoreAllTracks(store);
  // Each list holds one track, so the 54 descendants and L0 give 55. Make doesn't set
  // AllTracksLimit, so its default has to let that many through.
  EXPECT_EQ(Get("L0").AllTracks.size(), size_t(3 * kDiamonds + 1));
}

TEST_F(ListModelTest, MissingChildIsLoggedAndSkipped) {
  // Has to exist before the tracks are computed, since the message is logged during that call.
  testing::LogCapture logs;
  List a = Make("A", Of({"a1"}), {"ghost"});
  a.AllTracksLimit = 0;
  store.StoreList(a);
  a.ComputeAndStoreAllTracks(store);
  EXPECT_EQ(IdsOf(Get("A").AllTracks), std::vector<std::string>{"a1"});
  bool found = false;
  // Other lines may be logged as well, so one exact match is enough and later lines don't undo it.
  for (const auto& line : logs.Lines())
    found = found || line == "List ChildrenTracksMap error unexisting list with identified by: ghost";
  EXPECT_TRUE(found);
}

TEST_F(ListModelTest, LimitBoundsMergedTracks) {
  // The own 2 tracks and the child's 5 make 7. A limit of 3 cuts the stored result to 3, and 0
  // keeps all 7. The second round stores both lists again over the first.
  for (int64_t limit : {3, 0}) {
    List a = Make("A", Of({"a1", "a2"}), {"B"});
    a.AllTracksLimit = limit;
    store.StoreList(a);
    store.StoreList(Make("B", Of({"b1", "b2", "b3", "b4", "b5"})));
    a.ComputeAndStoreAllTracks(store);
    EXPECT_EQ(Get("A").AllTracks.size(), limit == 3 ? 3u : 7u);
  }
}

TEST_F(ListModelTest, FoldersCatalogsAndOrder) {
  List l;
  // Only the first part of the path counts as the folder, so 2024 is ignored, and the catalog is
  // that folder in capitals. Without a slash both are empty.
  l.Access = "/rock/2024/spring.json";
  EXPECT_EQ(l.Folder(), "rock");
  EXPECT_EQ(l.Catalog(), "ROCK");
  l.Access = "spring.json";
  EXPECT_EQ(l.Folder(), "");
  EXPECT_EQ(l.Catalog(), "");

  Lists lists;
  for (auto [folder, name] : {std::pair{"b", "x"}, {"a", "z"}, {"a", "y"}}) {
    List x;
    x.Access = std::string("/") + folder + "/l.json";
    x.Name = name;
    lists.push_back(x);
  }
  lists.Sort();
  // The folder decides first and the name only within a folder: a/y, a/z, then b/x, although x was
  // added first.
  EXPECT_EQ(lists[0].Name + lists[1].Name + lists[2].Name, "yzx");
  EXPECT_EQ(NoList().Lid, "NoUID");
}

TEST_F(ListModelTest, UpdateOnUploadFillsOnlyMissingUploaders) {
  List l = Make("A", Of({"a", "b"}));
  // The second track already has an uploader, which must survive; the first has none and gets the
  // new one. LastEditor changes in either case.
  l.Tracks[1].Uploader = "g2-m2";
  l.UpdateOnUpload("g1-m1");
  EXPECT_EQ(l.Tracks[0].Uploader, "g1-m1");
  EXPECT_EQ(l.Tracks[1].Uploader, "g2-m2");
  EXPECT_EQ(l.LastEditor, "g1-m1");
}

TEST_F(ListModelTest, AggregateChildrenAddsDirectChildrenOnly) {
  store.StoreList(Make("A", {}, {"B"}));
  store.StoreList(Make("B", {}, {"C"}));
  store.StoreList(Make("C", {}));
  // Joins the ids in list order, so a single comparison checks the order, the count and the
  // absence of repeats.
  auto ids = [](const Lists& ls) {
    std::string out;
    for (const auto& l : ls) out += l.Lid;
    return out;
  };
  // B is already in the input and is not added again, while C comes in as its child. With A alone
  // only B is added, since the children of an added list are not followed.
  EXPECT_EQ(ids(Lists{Get("A"), Get("B")}.AggregateChildrenLists(store)), "ABC");
  EXPECT_EQ(ids(Lists{Get("A")}.AggregateChildrenLists(store)), "AB");
}

TEST_F(ListModelTest, OriginalsPointToTheMediaAsUploaded) {
  // An ofstream doesn't create missing directories, so they have to be there first.
  std::filesystem::create_directories(tmp / "stocks/catalogs/pop/o");
  // The temporary stream is closed at the end of the statement, so the file is on disk before
  // Originals looks for it. It is the only media file here: abc takes its wav extension whatever
  // its access said, while def and live keep their own and change only the folder.
  std::ofstream(tmp / "stocks/catalogs/pop/o/abc.wav") << "RIFF....";
  List l = Make("A", {});
  l.Tracks[0] = T("/pop/n/abc.mp3");
  l.Tracks[1] = T("/pop/n/def.mp3");
  l.Tracks[2] = T("/pop/n/live.url");
  l.AllTracks[0] = T("/pop/n/abc.m4a");
  List o = l.Originals();
  EXPECT_EQ(o.Tracks[0].Access, "/pop/o/abc.wav");
  EXPECT_EQ(o.Tracks[1].Access, "/pop/o/def.mp3");
  EXPECT_EQ(o.Tracks[2].Access, "/pop/o/live.url");
  EXPECT_EQ(o.AllTracks[0].Access, "/pop/o/abc.wav");
}

TEST_F(ListModelTest, JsonKeysAndOptionalFields) {
  List l = Make("A", Of({"a"}));
  nlohmann::ordered_json j = l;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Both the order and the omissions are pinned: children and parents are empty and absent,
  // whereas notes is written even when empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"lid", "access", "name", "tracks", "_", "allTracksLimit",
                                            "lastChange", "notes"}));
  l.Children[0] = "B";
  l.Parents = {"P"};
  j = l;
  // The positions become text keys, as JSON objects require, and reading turns "0" back into the
  // number 0.
  EXPECT_EQ(j["children"], nlohmann::ordered_json({{"0", "B"}}));
  List back = j.get<List>();
  EXPECT_EQ(back.Children.at(0), "B");
  EXPECT_EQ(back.Parents, LidS{"P"});
  EXPECT_EQ(back.Tracks.at(0).ID(), "a");
}

}  // namespace
}  // namespace zelvoh::com
