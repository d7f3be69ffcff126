// The media payload text: writing, parsing both writers' output, and the shuffle.
#include "channel/media_payload.h"

#include <gtest/gtest.h>

#include <map>

#include "com/lists/track.h"

namespace zelvoh::channel {
namespace {

// Range stays at its default here, so a test that compares against parsed text, where the range is
// always present, has to set it itself.
MediaPayload P(std::string access, std::string line1, std::string line2, int64_t loops = 1, int64_t interruptible = 0,
               int64_t intensity = 0) {
  MediaPayload p;
  p.Access = std::move(access);
  p.Line1 = std::move(line1);
  p.Line2 = std::move(line2);
  p.Loops = loops;
  p.Interruptible = interruptible;
  p.Intensity = intensity;
  return p;
}

TEST(MediaPayload, WriterText) {
  MediaPayload ranged = P("/c/o/a.mp3", "A", "B", 2, 1, -3);
  // The 5 to 10 range is expected to come out as [0,-1] all the same: the writer's text doesn't
  // carry an entry's own Range.
  ranged.Range = {5, 10};
  struct Case {
    MediaPayloads payloads;
    std::string text;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{ranged}, R"([["/c/o/a.mp3","A","B",[0,-1],2,1,-3]])"},
      {{P("/a", "x", "y"), P("/b", "z", "w", 0, 0, 7)},
       R"([["/a","x","y",[0,-1],1,0,0] ,["/b","z","w",[0,-1],0,0,7]])"},
      // Quotes and backslashes of the lines become blanks; the access is written as it is.
      {{P("/q\"\\", "say \"hi\\", "\"")}, "[[\"/q\"\\\",\"say  hi \",\" \",[0,-1],1,0,0]]"},
      // Line breaks become blanks too, and no text carries the batch separator.
      {{P("/a\nb", "t\r\nx", "y\xC2\xA1|!0 x sup")},
       "[[\"/a b\",\"t  x\",\"y\\u00a1|!0 x sup\",[0,-1],1,0,0]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.payloads.EventPayLoads(), c.text);
}

TEST(MediaPayload, ParsesBothWriters) {
  // The list side writes texts as JSON strings and joins entries with a bare comma.
  com::ListTrack quoted;
  quoted.Access = "/cat/o/q.mp3";
  quoted.Line1 = "She said \"no\" \\ then\tleft";
  quoted.Line2 = "Émile Zoë 東京";
  quoted.Loops = 200;
  quoted.Interruptible = 1;
  quoted.Intensity = -300;
  com::ListTrack plain;
  plain.Access = "/cat/o/p.mp3";
  plain.Line1 = "P";
  plain.Line2 = "Q";
  // The brackets and the bare comma are put in by hand, as EventPayLoad of a track gives one entry
  // only; MediaPayloads joins its entries with " ," instead, and the parser has to take both.
  const std::string listSide = "[" + quoted.EventPayLoad() + "," + plain.EventPayLoad() + "]";

  // The quotes, backslash and tab of Line1 are expected back unchanged, since the list side
  // escapes them where the other writer would blank them.
  MediaPayload back1 = P(quoted.Access, quoted.Line1, quoted.Line2, 200, 1, -300);
  back1.Range = {0, -1};
  // The zero loops must be spelled out, because P defaults to 1 while the track left unset is read
  // back as 0.
  MediaPayload back2 = P("/cat/o/p.mp3", "P", "Q", 0, 0, 0);
  back2.Range = {0, -1};
  MediaPayload written = P("/m/a.mp3", "Ünïcode ✓", "B", 3, 1, 127);
  written.Range = {0, -1};

  struct Case {
    std::string name;
    std::string text;
    MediaPayloads entries;
  };
  const Case cases[] = {
      {"list side", listSide, {back1, back2}},
      {"writer", MediaPayloads{written, back2}.EventPayLoads(), {written, back2}},
      {"no closing bracket", listSide.substr(0, listSide.size() - 1), {back1, back2}},
      {"empty array", "[]", {}},
      {"empty text", "", {}},
      {"incomplete entry", R"([["/a","b","c",[0,-1],1,1)", {}},
      {"numbers that do not read", R"([["/a","b","c",[x,],,+4,z]])",
       {[] {
         // Fields in order: x and the empty bound give range {0, 0}, the empty loops field gives
         // 1, +4 reads as 4, and z gives 0.
         MediaPayload p = P("/a", "b", "c", 1, 4, 0);
         p.Range = {0, 0};
         return p;
       }()}},
      {"unicode escapes", R"([["/a","\u00e9\ud83d\ude00\u0041","\q\/",[0,-1],1,1,1]])",
       {[] {
         // The surrogate pair d83d de00 joins into one character; the unknown escape \q keeps its
         // backslash, while \/ loses it.
         MediaPayload p = P("/a", "é😀A", "\\q/", 1, 1, 1);
         p.Range = {0, -1};
         return p;
       }()}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseMediaPayloadsFromString(c.text), c.entries) << c.name << ": " << c.text;
  }
}

TEST(MediaPayload, ShuffleIsUniform) {
  MediaPayloads none;
  EXPECT_TRUE(none.Shuffle().empty());
  MediaPayloads one{P("/a", "", "")};
  EXPECT_EQ(one.Shuffle()[0].Access, "/a");

  // Three entries have 3! = 6 orders, so each is expected 10000 times; the 5% tolerance allows 500
  // either way, over five standard deviations (about 91).
  constexpr int rounds = 60000;
  std::map<std::string, int> seen;
  const MediaPayloads start{P("a", "", ""), P("b", "", ""), P("c", "", "")};
  for (int k = 0; k < rounds; k++) {
    MediaPayloads p = start;
    MediaPayloads& same = p.Shuffle();
    ASSERT_EQ(&same, &p);
    seen[p[0].Access + p[1].Access + p[2].Access]++;
  }
  // Checked before the counts, because an order that never came up has no key in the map and the
  // loop would pass over it.
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& [order, count] : seen) {
    EXPECT_NEAR(count, rounds / 6, rounds / 6 * 0.05) << order;
  }
}

TEST(MediaPayload, JsonKeys) {
  MediaPayload p = P("/a", "b", "c", 0, 0, 5);
  // The unset range and the zero loops and interruptible leave no key; only the non-zero intensity
  // is written.
  EXPECT_EQ(com::OJson(p).dump(), R"({"access":"/a","line1":"b","line2":"c","intensity":5})");
  p.Range = {0, -1};
  p.Loops = 2;
  EXPECT_EQ(com::OJson(p).dump(),
            R"({"access":"/a","line1":"b","line2":"c","range":{"startTs":0,"endTs":-1},"loops":2,"intensity":5})");
  // Interruptible has no key in this text, so reading must leave it at 0 for the two to be equal.
  EXPECT_EQ(com::OJson(p).get<MediaPayload>(), p);
}

}  // namespace
}  // namespace zelvoh::channel
