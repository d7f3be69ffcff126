// Tracks grouped by the day of their insertion, and the lists that hold a track.
#include <gtest/gtest.h>

#include <chrono>

#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/core/time_text.h"
#include "com/lists/dated_tracks.h"
#include "com/lists/lists_storage.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

using namespace std::chrono_literals;

TimePoint At(const std::string& text) {
  auto [t, err] = ParseRFC3339(text);
  EXPECT_FALSE(err) << text;
  return t;
}

// An empty date leaves InsertionDate unset. The id shows up as the track's ID(), which the tests
// compare in place of whole tracks.
ListTrack Inserted(const std::string& id, const std::string& when) {
  ListTrack t;
  // Only the file name varies, so tracks built with the same id are the same track to the
  // grouping, whatever their dates.
  t.Access = "/cat/o/" + id + ".mp3";
  if (!when.empty()) t.InsertionDate = At(when);
  return t;
}

// Fills AllTracks, the merged tracks, directly, so the grouping can be tested without saving and
// loading lists.
List WithMerged(const std::string& lid, const std::vector<ListTrack>& tracks) {
  List l;
  l.Lid = lid;
  // The size before insertion is the key, so tracks are numbered 0, 1, 2 in the order given.
  for (const auto& t : tracks) l.AllTracks[static_cast<int64_t>(l.AllTracks.size())] = t;
  return l;
}

std::vector<std::string> Ids(const ListTrackSlice& tracks) {
  std::vector<std::string> ids;
  for (const auto& t : tracks) ids.push_back(t.ID());
  return ids;
}

TEST(DatedTracks, ByDayEarlierFirstEachTrackOnce) {
  // "ten" comes before "nine" although it was inserted an hour later, and appears again two days
  // on. This tests both the sorting within a day and the removal of repeats.
  const List l = WithMerged("L", {Inserted("ten", "2024-03-07T10:00:00Z"), Inserted("nine", "2024-03-07T09:00:00Z"),
                                  Inserted("next", "2024-03-08T08:00:00Z"), Inserted("ten", "2024-03-09T10:00:00Z")});
  DatedTracksInList days = l.DatedTracksInList();
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(Ids(days.ListTrackSliceFor("2024-03-07")), (std::vector<std::string>{"nine", "ten"}));
  EXPECT_EQ(Ids(days.ListTrackSliceFor("2024-03-08")), (std::vector<std::string>{"next"}));
  // The second "ten" was its day's only track and is already placed on the 7th, so the 9th does
  // not exist as a day. Asking for it gives an empty slice.
  EXPECT_TRUE(days.ListTrackSliceFor("2024-03-09").empty());
  EXPECT_EQ(days.ReversedKeys(), (std::vector<std::string>{"2024-03-08", "2024-03-07"}));
  // Ids run from the oldest day to the newest, the reverse of the order of ReversedKeys.
  EXPECT_EQ(days.UniqueAllTracksIds(), (std::vector<std::string>{"nine", "ten", "next"}));
  EXPECT_EQ(days.UniqueAllTracksCount(), 3);
}

TEST(DatedTracks, TheDayIsTheOneOfTheZoneTheTimeCarries) {
  // Read from a list file: 23:30 at +02:00 is 21:30 UTC, still the 7th where written.
  auto j = nlohmann::ordered_json::parse(R"({"access":"/cat/o/late.mp3","insertionDate":"2024-03-07T23:30:00+02:00"})");
  const ListTrack late = j.get<ListTrack>();
  // Compares instants: the offset does not take part.
  EXPECT_EQ(late.InsertionDate, At("2024-03-07T21:30:00Z"));
  // The offset is kept beside the instant, so writing the track gives back the text that was read
  // and not its UTC form.
  EXPECT_EQ(nlohmann::ordered_json(late)["insertionDate"], "2024-03-07T23:30:00+02:00");
  // Early on the 8th at -05:00 is already the 8th in UTC, and still the 7th where written.
  j["insertionDate"] = "2024-03-07T22:00:00-05:00";
  // 22:00 at -05:00 is 03:00 UTC on the 8th. Together with the first case this catches a shift of
  // the day in either direction.
  const ListTrack west = j.get<ListTrack>();

  LTList placed;
  placed.Track = late;
  EXPECT_EQ(placed.ShortInsertionDate(), "2024-03-07");
  struct Case {
    std::string date;
    bool same;
  };
  // The text must be a real date in full form: "2024-3-7" does not match although it names the
  // same day, and 30 February matches nothing.
  for (const auto& c : std::vector<Case>{{"2024-03-07", true}, {"2024-03-08", false}, {"yesterday", false},
                                         {"2024-3-7", false}, {"2024-02-30", false}, {"", false}})
    EXPECT_EQ(placed.WasInsertedAtTheSameDate(c.date), c.same) << c.date;
  placed.Track = west;
  EXPECT_EQ(placed.ShortInsertionDate(), "2024-03-07");

  // A date never set is year 1 in UTC.
  placed.Track = Inserted("never", "");
  EXPECT_EQ(placed.ShortInsertionDate(), "0001-01-01");
  EXPECT_TRUE(placed.WasInsertedAtTheSameDate("0001-01-01"));
}

TEST(DatedTracks, AcrossListsATrackIsUnderItsDayInTheFirstListHoldingIt) {
  // "shared" is in both lists under different days, and "b" was inserted an hour before it on the
  // day that A gives it.
  const Lists lists = {
      WithMerged("A", {Inserted("shared", "2024-03-01T10:00:00Z"), Inserted("a", "2024-03-02T10:00:00Z")}),
      WithMerged("B", {Inserted("shared", "2024-03-05T10:00:00Z"), Inserted("b", "2024-03-01T09:00:00Z")}),
  };
  DatedTracksInList days = lists.DatedTracksInLists();
  // "2024-03-05" held only the shared track, taken by A: it is absent.
  EXPECT_EQ(days.ReversedKeys(), (std::vector<std::string>{"2024-03-02", "2024-03-01"}));
  // Concatenated in list order, not sorted again.
  EXPECT_EQ(Ids(days["2024-03-01"]), (std::vector<std::string>{"shared", "b"}));
  // Ids follow the lists and not the days: "a" of 2 March comes before "b" of 1 March because A is
  // the first list.
  EXPECT_EQ(lists.UniqueAllTracksIds(), (std::vector<std::string>{"shared", "a", "b"}));
  EXPECT_EQ(lists.UniqueAllTracksCount(), 3);
}

TEST(DatedTracks, AgedKeepsTheDaysWhoseMidnightInUTCIsRecentEnough) {
  // Noon, so that a day's midnight never falls exactly on a limit.
  ManualClock clock(At("2024-03-10T12:00:00Z"));
  const Lists lists = {
      WithMerged("A", {Inserted("today", "2024-03-10T01:00:00Z"), Inserted("yesterday", "2024-03-09T23:00:00Z"),
                       Inserted("tomorrow", "2024-03-11T00:30:00Z"), Inserted("never", ""),
                       Inserted("moved", "2024-01-01T10:00:00Z")}),
      // An old day of A leaves its track free for a recent day of a later list.
      WithMerged("B", {Inserted("moved", "2024-03-10T02:00:00Z")}),
  };
  struct Case {
    int64_t limit;
    std::vector<std::string> days;
  };
  // The limit counts days back from now, and a day stays when its midnight is later than that
  // point. Limit 0 means 10 March 12:00, so the 10th itself is already too old and only the 11th
  // remains. Limit 1 means 9 March 12:00 and lets the 10th in; limit 2 adds the 9th. Limit 7 finds
  // no further day to add.
  for (const auto& c : std::vector<Case>{{0, {"2024-03-11"}},
                                         {1, {"2024-03-11", "2024-03-10"}},
                                         {2, {"2024-03-11", "2024-03-10", "2024-03-09"}},
                                         {7, {"2024-03-11", "2024-03-10", "2024-03-09"}}})
    EXPECT_EQ(lists.DatedTracksInListsAged(c.limit, clock).ReversedKeys(), c.days) << c.limit;
  // "moved" is dated January in A. That day is dropped before tracks are claimed, so B's entry of
  // 10 March counts.
  EXPECT_EQ(Ids(lists.DatedTracksInListsAged(1, clock)["2024-03-10"]), (std::vector<std::string>{"today", "moved"}));
  // The 0001-01-01 day goes with any ordinary limit and comes back without one.
  EXPECT_TRUE(lists.DatedTracksInLists().contains("0001-01-01"));
  // 100000 days are about 274 years, far from reaching back to year 1.
  EXPECT_FALSE(lists.DatedTracksInListsAged(100000, clock).contains("0001-01-01"));
}

TEST(DatedTracks, ListsHoldingATrackWithTheTrackAsPlacedThere) {
  testing::TempDir tmp;
  SetRepositoryPaths(tmp.Path());
  SharedDurableCoder = NewRandomCoder().first;
  ManualClock clock;
  ListsStorage store{clock};
  // Fills Tracks, the list's own tracks, and leaves AllTracks alone: here the merging of children
  // is left to the store.
  auto make = [](const std::string& lid, const std::string& access, const std::vector<ListTrack>& tracks) {
    List l;
    l.Lid = lid;
    l.Access = access;
    l.Name = lid;
    for (const auto& t : tracks) l.Tracks[static_cast<int64_t>(l.Tracks.size())] = t;
    return l;
  };
  List parent = make("P", "/rock/p.json", {Inserted("own", "2024-03-01T10:00:00Z")});
  // A child is named by its Lid, so P should come to hold the tracks of C as well as its own.
  parent.Children[0] = "C";
  const List child = make("C", "/pop/c.json", {Inserted("song", "2024-03-02T10:00:00Z")});
  const List other = make("O", "/jazz/o.json", {Inserted("own", "2024-03-03T10:00:00Z")});
  // Pointers avoid copying the lists into the initializer_list. All three are saved before Load,
  // which can then find the child that P names.
  for (const List* l : std::initializer_list<const List*>{&parent, &child, &other}) ASSERT_FALSE(store.Save(*l));
  ASSERT_FALSE(store.Load(false));

  // The track asked about has no date, so the dates checked below must come from the copies placed
  // in the lists.
  LTLists holding = Inserted("song", "").LTLists(store);
  // C holds the song itself and P through its child; O does not have it.
  ASSERT_EQ(holding.size(), 2u);
  EXPECT_EQ(holding[0].Lid, "C");  // "pop" before "rock"
  EXPECT_EQ(holding[1].Lid, "P");
  for (const auto& lt : holding) {
    EXPECT_EQ(lt.Track.ID(), "song");
    EXPECT_EQ(lt.ShortInsertionDate(), "2024-03-02");
    EXPECT_NE(lt.Track.Access.find("/n/"), std::string::npos);  // the normalized variant
  }
  // P and O hold it under different dates, and each list counts.
  EXPECT_EQ(Inserted("own", "").LTLists(store).size(), 2u);
  EXPECT_TRUE(Inserted("nowhere", "").LTLists(store).empty());
  // The temporary folder is removed when the test ends, so the global paths must stop pointing
  // into it.
  SetRepositoryPaths("");
}

}  // namespace
}  // namespace zelvoh::com
