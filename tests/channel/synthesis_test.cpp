// Activity syntheses: what each verb does, the reading rule, the history and the figures
// the pages and the canary read.
#include "channel/synthesis.h"

#include <gtest/gtest.h>

#include "channel/device_synthesis.h"
#include "com/core/times.h"
#include "com/lists/tracks_storage.h"
#include "support/time_text.h"

namespace zelvoh::channel {
namespace {

using namespace std::chrono_literals;

using zelvoh::testing::TimeAt;

// Feeds activity verbs into one Synthesis through Apply and checks the counters, history and
// figures read back from it. Played readings build the history and the elapsed times, the other
// verbs move counters of their own, and the consecutive-reading analysis (CRA, CRAS, SeqQA) is
// worked out from the stored history. Googletest builds a new fixture for each test, so s and
// tracks start fresh, and the tests that replay several scenarios replace s themselves. Tracks
// must be registered before the readings that should find them. The last two tests need no fixture
// and check repetition ratios and device order on hand-made lists.
class SynthesisTest : public ::testing::Test {
 protected:
  Synthesis s = NewSynthesis(500, {"acc.one.g1", "d1"});
  com::TracksStorage tracks;
  const com::TimePoint t0 = TimeAt("2026-03-01 12:00:00");

  void Play(const std::string& uid, com::TimePoint t) { s.Apply("played", uid, t, tracks); }
  // The range is in milliseconds while callers give seconds: Register("long", 200) stores {0,
  // 200000}, and the analysis reads back an expected duration of 200. The uid has to sit in the
  // middle of Access, as it is the only place where the track carries it.
  void Register(const std::string& uid, int64_t seconds) {
    com::Track track = com::NewTrack();
    track.Access = "/pop/o/" + uid + ".mp3";
    track.Line1 = "Title " + uid;
    track.Line2 = "Artist";
    track.Range = {0, seconds * 1000};
    tracks.AddTrack(track);
  }
  // Readings of the uids, the first at t0, each `gap` seconds after the one before.
  void PlaySequence(const std::vector<std::string>& uids, const std::vector<int64_t>& gaps) {
    // The time accumulates across the loop, so gaps of 60, 60 and 60 put the fourth reading at
    // 12:03:00. gaps needs at least one entry fewer than uids, since gaps[i - 1] is not
    // bounds-checked.
    com::TimePoint t = t0;
    for (size_t i = 0; i < uids.size(); ++i) {
      if (i > 0) t += std::chrono::seconds(gaps[i - 1]);
      Play(uids[i], t);
    }
  }
};

TEST_F(SynthesisTest, NewSynthesisKnowsNothing) {
  // A manual clock stopped at the fixture's t0 keeps the activity checks independent of the
  // machine's time.
  com::ManualClock clock(TimeAt("2026-03-01 12:00:00"));
  EXPECT_EQ(s.UID.substr(0, 4), "acc.");
  EXPECT_EQ(s.GidDid, (com::GidDid{"acc.one.g1", "d1"}));
  // -1 means no volume seen yet. It is not silence: SoundIsMuted stays false here and turns true
  // only once a volume of 0 is set.
  EXPECT_EQ(s.CurrentVolume, -1);
  EXPECT_FALSE(s.SoundIsMuted());
  EXPECT_EQ(s.NumberOfSkips, 0);
  EXPECT_EQ(s.LastChangeString, "-");
  EXPECT_FALSE(s.HasBeenActive(clock));
  EXPECT_FALSE(s.LastChangeIsRecent(clock));
  EXPECT_EQ(s.LastChangeDateString(clock), "-");
  EXPECT_TRUE(s.History(3).empty());
  EXPECT_FALSE(s.HistoryFront());
  // With no track read there is no mean, so the counter answers -1 and the time figures answer
  // "-".
  EXPECT_EQ(s.AverageCounter(), -1);
  EXPECT_EQ(s.AverageElapsedTime(), "-");
  EXPECT_EQ(s.AverageMinElapsedTime(), "-");
}

TEST_F(SynthesisTest, ReadingRule) {
  Play("a", t0);
  EXPECT_EQ(s.Counters.at("a"), 1);
  EXPECT_EQ(s.LastReadings.at("a"), com::UnixSeconds(t0));
  // An elapsed time needs two readings of the same uid, so the first one leaves no entry at all in
  // these maps, not even a zero.
  for (const auto* map : {&s.cumulatedElapsedTimes, &s.minElapsedTimes, &s.maxElapsedTimes, &s.elapsedTimesCounter})
    EXPECT_FALSE(map->contains("a")) << "first reading";

  Play("a", t0 + 30s);
  EXPECT_EQ(s.cumulatedElapsedTimes.at("a"), 30);
  EXPECT_EQ(s.elapsedTimesCounter.at("a"), 1);
  EXPECT_EQ(s.minElapsedTimes.at("a"), 30);
  EXPECT_EQ(s.maxElapsedTimes.at("a"), 30);

  // Eight days later: the read count and the extremes change, the sum and count do not.
  Play("a", t0 + 30s + std::chrono::days(8));
  // Three readings make two gaps, but only the 30 s one enters the sum and its count. Both must
  // skip the same gap, or the mean of 30 / 1 would be wrong.
  EXPECT_EQ(s.Counters.at("a"), 3);
  EXPECT_EQ(s.cumulatedElapsedTimes.at("a"), 30);
  EXPECT_EQ(s.elapsedTimesCounter.at("a"), 1);
  EXPECT_EQ(s.minElapsedTimes.at("a"), 30);
  EXPECT_EQ(s.maxElapsedTimes.at("a"), 8 * 86400);
  EXPECT_EQ(s.LastChange, t0 + 30s + std::chrono::days(8));
}

TEST_F(SynthesisTest, HistoryKeepsTheNewestReadings) {
  // The limit is lowered before any reading so that the fourth one pushes out the oldest, "a".
  s.MaxHistorySize = 3;
  Register("d", 180);
  PlaySequence({"a", "b", "c", "d"}, {60, 60, 60});
  ASSERT_EQ(s.history.size(), 3u);
  EXPECT_TRUE(s.HistoryIsFull());
  const auto all = s.History(5);
  // Asking for more entries than are held returns those there are, newest first.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (OccStringValue{"d", "2026-03-01 12:03:00"}));
  EXPECT_EQ(all[1].UID, "c");
  EXPECT_EQ(all[2].UID, "b");
  EXPECT_TRUE(s.History(0).empty());
  // The back is the oldest reading still kept, here "b" because "a" was dropped.
  EXPECT_EQ(s.HistoryBack()->UID, "b");
  EXPECT_EQ(s.LastTrack.Access, "/pop/o/d.mp3");
  // A uid without a registered track resets LastTrack to an empty one, so the title of "d" does
  // not linger.
  Play("unknown", t0 + 1h);
  EXPECT_EQ(s.LastTrack, com::NewTrack());
}

TEST_F(SynthesisTest, Verbs) {
  struct Case {
    std::string verb;
    int64_t volume;
  };
  // The number between the prefix and the last character, when it reads.
  for (const Case& c : std::vector<Case>{{"setVolume(35)", 35},
                                         {"setVolume(", 35},
                                         {"setVolume(x)", 35},
                                         {"setVolume()", 35},
                                         {"setVolume(-4)", -4},
                                         {"setVolume(0)", 0}}) {
    // The cases share one synthesis and run in order: the first sets 35, and the three unreadable
    // forms must leave that 35 in place. Moving a case changes what the next ones prove.
    s.Apply(c.verb, "a", t0, tracks);
    EXPECT_EQ(s.CurrentVolume, c.volume) << c.verb;
  }
  // Relies on "setVolume(0)" being the last case of the table.
  EXPECT_TRUE(s.SoundIsMuted());

  // Taking back a like that was never given creates an entry at -1; the count is not held at zero.
  s.Apply("removedLike", "never-liked", t0, tracks);
  EXPECT_EQ(s.Likes.at("never-liked"), -1);
  s.Apply("skipped", "a", t0, tracks);
  EXPECT_EQ(s.NumberOfSkips, 1);
  EXPECT_EQ(s.SkipCounterFor("a"), 1);
  // Likes and dislikes are counted apart: "a" gets one of each and its like count stays 1.
  s.Apply("liked", "a", t0, tracks);
  s.Apply("disliked", "a", t0, tracks);
  s.Apply("disliked", "b", t0, tracks);
  s.Apply("removedDislike", "b", t0, tracks);
  EXPECT_EQ(s.LikesFor("a"), 1);
  EXPECT_EQ(s.DislikeFor("b"), 0);
  s.Apply("banned", "a", t0, tracks);
  s.Apply("banned", "b", t0, tracks);
  s.Apply("unBanned", "b", t0, tracks);
  // unBanned removes the entry of "b" altogether, as a leftover zero would make this comparison
  // fail.
  EXPECT_EQ(s.Banned, (com::Occurrences{{"a", 1}}));
  s.Apply("relaunched", "", t0, tracks);
  // All three comment verbs, the removal included, add one to the same counter, hence 3.
  for (const char* verb : {"addedComment", "removedComment", "updatedComment"}) s.Apply(verb, "c", t0, tracks);
  EXPECT_EQ(s.NumberOfRelaunch, 1);
  EXPECT_EQ(s.Commented.at("c"), 3);
  const Synthesis before = s;
  s.Apply("uploaded", "file", t0, tracks);
  EXPECT_EQ(s.Counters, before.Counters);
  // None of the verbs applied so far is a reading, so the history is still empty and LastChange
  // still has its default value, although each call carried t0.
  EXPECT_TRUE(s.history.empty());
  EXPECT_EQ(s.LastChange, com::TimePoint{});
}

TEST_F(SynthesisTest, ElapsedTimeFigures) {
  EXPECT_EQ(s.AverageElapsedTimeFor("a"), "-");
  // One gap is not enough for a mean, which shows as "∞" until a second gap is counted.
  PlaySequence({"a", "a"}, {7200});
  EXPECT_EQ(s.AverageElapsedTimeFor("a"), "∞");
  // Gaps are now 7200 and 7200 s. The mean is shown in hours, padded to four characters, which
  // explains the leading space in " 2.0".
  Play("a", t0 + 4h);
  EXPECT_EQ(s.AverageElapsedTimeFor("a"), " 2.0");
  EXPECT_EQ(s.MinElapsedTimeFor("a"), " 2.0");
  EXPECT_EQ(s.MaxElapsedTimeFor("a"), " 2.0");
  EXPECT_EQ(s.CumulatedElapsedTimeFor("a"), "04:00:00");
  EXPECT_EQ(s.ElapsedTimesCounterFor("a"), 2);
  EXPECT_EQ(s.MinElapsedTimeFor("b"), "-");
  EXPECT_EQ(s.CumulatedElapsedTimeFor("b"), "-");

  // Beyond a day the hours go on; a track read twice in the same second has no maximum.
  Play("b", t0);
  Play("b", t0 + 100h + 2min + 3s);
  EXPECT_EQ(s.CumulatedElapsedTimeFor("b"), "100:02:03");
  Play("c", t0);
  Play("c", t0);
  // A zero gap is treated differently by the two extremes: the maximum reads as unknown, the
  // minimum as a true 0.0.
  EXPECT_EQ(s.MaxElapsedTimeFor("c"), "-");
  EXPECT_EQ(s.MinElapsedTimeFor("c"), " 0.0");
  // Means of whole seconds: a (7200), b (360123), c (0).
  EXPECT_EQ(s.AverageElapsedTime(), fmt::format("{:4.1f}", (7200 + 360123 + 0) / 3 / 3600.0));
  // The integer division comes first: 367323 / 3 = 122441 s, then / 3600.0 gives "34.0".
  EXPECT_EQ(s.AverageMinElapsedTime(), fmt::format("{:4.1f}", (7200 + 360123 + 0) / 3 / 3600.0));
  // Three readings of a, two of b and two of c: 7 / 3 is cut down to 2.
  EXPECT_EQ(s.AverageCounter(), 7 / 3);
  EXPECT_EQ(s.ReadingsCountFor("a"), 3);
}

TEST_F(SynthesisTest, LikeFigures) {
  s.Apply("liked", "a", t0, tracks);
  s.Apply("disliked", "a", t0, tracks);
  s.Apply("liked", "b", t0, tracks);
  s.Apply("liked", "b", t0, tracks);
  s.Apply("disliked", "c", t0, tracks);
  // Counts in LikesCounter (1 + 2 + 1 = 4) but not in LikesBalance, which covers only uids that
  // have been read.
  s.Apply("liked", "never-read", t0, tracks);
  Play("a", t0);
  Play("b", t0);
  Play("c", t0);
  // The image follows the sign of likes minus dislikes: a is 1 - 1 = 0, b is +2, c is -1.
  EXPECT_EQ(s.LikeDislikeImageFor("a"), "/assets/images/like-heart.svg");
  EXPECT_EQ(s.LikeDislikeImageFor("b"), "/assets/images/like-heart-selected.svg");
  EXPECT_EQ(s.LikeDislikeImageFor("c"), "/assets/images/dislike-heart-selected.svg");
  EXPECT_EQ(s.LikesCounter(), 4);
  EXPECT_EQ(s.DislikesCounter(), 2);
  EXPECT_EQ(s.LikesBalance(), 1);  // over the tracks read: 0 + 2 - 1
  EXPECT_EQ(s.LikesBalanceFor("b"), 2);
  Register("b", 10);
  EXPECT_EQ(s.StringRepresentationFor("b", tracks), "Artist \"Title b\"");
}

TEST_F(SynthesisTest, PlayerIssues) {
  std::vector<std::string> uids;
  for (int i = 0; i < 20; ++i) uids.push_back(i % 2 ? "x" : "y");
  std::vector<int64_t> gaps(19, 10);
  PlaySequence(uids, gaps);
  CRAS cras = s.DefaultCRAS(tracks);
  ASSERT_EQ(cras.size(), 19u);
  // Index 1 is the newest pair. Twenty readings give 19 pairs, so the oldest has index 19.
  EXPECT_EQ(cras.front().Index, 1);
  EXPECT_EQ(cras.back().Index, 19);
  EXPECT_EQ(cras.front().LocalTimeElapsedMMSS(), "-");
  EXPECT_EQ(cras.back().LocalTimeElapsedMMSS(), "00:10");
  SeqQA qa = s.SeqQA(tracks);
  EXPECT_TRUE(qa.PlayerOnlyContainsIssues);
  EXPECT_TRUE(qa.PlayerEncountersIssues);
  // The uids alternate, so no pair repeats a track, and none is registered, so their duration of 0
  // s cannot be cut short.
  EXPECT_FALSE(qa.HasRepetitions);
  EXPECT_FALSE(qa.ContainsCuts);

  s = NewSynthesis(500, {"acc.one.g1", "d1"});
  // A single 12 s gap among the 10 s ones ends "only issues", while the remaining pairs are still
  // enough for "encounters issues".
  gaps[7] = 12;
  PlaySequence(uids, gaps);
  qa = s.SeqQA(tracks);
  EXPECT_FALSE(qa.PlayerOnlyContainsIssues);
  EXPECT_TRUE(qa.PlayerEncountersIssues);

  // Five possible issues are not yet "encountering issues".
  s = NewSynthesis(500, {"acc.one.g1", "d1"});
  PlaySequence({"a", "b", "c", "d", "e", "f"}, {20, 20, 20, 20, 20});
  qa = s.SeqQA(tracks);
  EXPECT_TRUE(qa.PlayerOnlyContainsIssues);
  EXPECT_FALSE(qa.PlayerEncountersIssues);
}

TEST_F(SynthesisTest, Cuts) {
  Register("long", 200);
  struct Case {
    std::vector<std::string> uids;
    std::vector<int64_t> gaps;
    bool cut;
  };
  const Case cases[] = {
      {{"long", "next"}, {100}, false},               // the newest pair (index 1) is never cut
      {{"long", "next", "last"}, {100, 300}, true},    // index 2: 100 s < 150 s
      {{"long", "next", "last"}, {150, 300}, false},   // exactly three quarters
      {{"other", "next", "last"}, {100, 300}, false},  // an unregistered track lasts 0 s
  };
  for (const Case& c : cases) {
    // A new synthesis per case, otherwise the readings of the previous case would form pairs with
    // these.
    s = NewSynthesis(500, {"acc.one.g1", "d1"});
    PlaySequence(c.uids, c.gaps);
    EXPECT_EQ(s.SeqQA(tracks).ContainsCuts, c.cut) << c.uids[0] << " " << c.gaps[0] << " " << c.uids.size();
  }
  // The newer reading comes first in both the uids and the dates. The expected duration is that of
  // the older track, "long", and 12:00:00 minus 11:58:20 gives 100 s, under the 150 s limit.
  const CRA cra = s.ContiguousReadingsAnalysis(2, "b", "long", "2026-03-01 12:00:00", "2026-03-01 11:58:20", tracks);
  EXPECT_EQ(cra.ExpectedDuration, 200);
  EXPECT_EQ(cra.ExpectedDurationMMSS(), "03:20");
  EXPECT_EQ(cra.LocalTimeElapsed, 100);
  EXPECT_TRUE(cra.HasBeenCut());
  // An unreadable date gives an elapsed time of 0 and an error quoting the text, while the uids
  // are still compared.
  const CRA bad = s.ContiguousReadingsAnalysis(2, "b", "b", "2026-03-01 12:00:00", "yesterday", tracks);
  EXPECT_EQ(bad.LocalTimeElapsed, 0);
  EXPECT_TRUE(bad.Repetition);
  EXPECT_NE(bad.ErrorString().find("yesterday"), std::string::npos);
  EXPECT_TRUE(s.ContiguousReadingsAnalysis(2, "b", "b", "now", "then", tracks).ErrorString().find("now") !=
              std::string::npos);
}

TEST(CRASTest, RepetitionThresholds) {
  auto pairs = [](int n, int repetitions) {
    CRAS cras(static_cast<size_t>(n));
    for (int i = 0; i < repetitions; ++i) cras[static_cast<size_t>(i)].Repetition = true;
    return cras;
  };
  // The threshold is a share of the pairs: 6 of 19 (about 32 %) is not enough, 7 of 19 (about 37
  // %) is.
  EXPECT_FALSE(pairs(19, 6).HasRepetitions());
  EXPECT_TRUE(pairs(19, 7).HasRepetitions());
  EXPECT_FALSE(pairs(2, 0).HasRepetitions());
  EXPECT_TRUE(pairs(2, 1).HasRepetitions());
  EXPECT_FALSE(pairs(0, 0).HasRepetitions());
  // An empty list must not count as "all pairs are issues", though that holds trivially when there
  // are none.
  EXPECT_FALSE(pairs(0, 0).ContainsOnlyPlayerIssue());
}

TEST(DevicesSynthesisTest, GreatestIdNumberFirst) {
  DevicesSynthesis list(3);
  list[0].Device.Did = "acc.d.22";
  list[1].Device.Did = "acc.d.zz";
  list[2].Device.Did = "acc.d.A2";
  // Less takes positions in the list, not values, and answers true when the first one sorts ahead:
  // "zz" before "22".
  EXPECT_TRUE(list.Less(1, 0));
  list.Sort();
  EXPECT_EQ(list[0].Device.Did, "acc.d.zz");
  EXPECT_EQ(list[1].Device.Did, "acc.d.A2");
  EXPECT_EQ(list[2].Device.Did, "acc.d.22");
}

}  // namespace
}  // namespace zelvoh::channel
