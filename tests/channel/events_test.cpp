// Instruction codes, client classes, archiving and batch serialization.
#include "channel/events.h"

#include <gtest/gtest.h>

#include <set>

namespace zelvoh::channel {
namespace {

// The code is the third to fifth byte of the event, whatever they hold: "x zzzz" gives "zzz",
// although that is no known code. An event under five bytes has no full code and gives "noi".
TEST(Events, InstructionIsCutByBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"x ply", "ply"},
      {"x pl", "noi"},           // 4 bytes
      {"", "noi"},
      {"a atq [[\"a\"]]", "atq"},
      {"\xC3\xA9 ply", " pl"},  // a two-byte layer shifts the cut by one byte
      {"x \xE2\x82\xAC", "\xE2\x82\xAC"},                // the three bytes of one rune
      {"x zzzz", "zzz"},
  };
  for (const auto& [event, inst] : cases) EXPECT_EQ(Instruction(event), inst) << event;
}

TEST(Events, ClassesAcceptTheirCodes) {
  // The flags p, r, v and i hold the expected answer for the classes Player, Remote, Viewer and
  // Infos, in that order.
  struct Case {
    std::string inst;
    bool p, r, v, i;
  };
  const Case cases[] = {
      {"inf", true, true, true, false},  {"ply", true, false, false, false}, {"sek", true, false, false, false},
      {"plg", false, true, false, false}, {"rps", false, true, false, false}, {"err", false, true, false, false},
      {"sel", false, true, false, false}, {"noi", false, false, false, false}, {"she", true, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSupportedBy(c.inst, Cls.Player), c.p) << c.inst;
    EXPECT_EQ(IsSupportedBy(c.inst, Cls.Remote), c.r) << c.inst;
    EXPECT_EQ(IsSupportedBy(c.inst, Cls.Viewer), c.v) << c.inst;
    EXPECT_EQ(IsSupportedBy(c.inst, Cls.Infos), c.i) << c.inst;
    // A class without an entry in the triggers map accepts no code at all. The map has three
    // entries, p, r and v, so "z" is refused for each code here.
    EXPECT_FALSE(IsSupportedBy(c.inst, "z")) << c.inst;
  }
  // The table's sizes, and every code listed is a known code.
  EXPECT_EQ(triggersMap().size(), 3u);
  // The sizes are pinned: giving a class a new code, or taking one away, means changing these
  // numbers too.
  EXPECT_EQ(triggersMap().at("p").size(), 26u);
  EXPECT_EQ(triggersMap().at("r").size(), 14u);
  EXPECT_EQ(triggersMap().at("v"), std::vector<Inst>{"inf"});
  // Copied into a set, a code listed twice counts once, so 19 is the number of different codes.
  const std::set<Inst> significant(significantInstructions().begin(), significantInstructions().end());
  EXPECT_EQ(significant.size(), 19u);
  for (const char* code : {"sek", "rng", "err", "sel", "plg", "aps", "rps", "inf", "syn", "clu", "ref", "noi"})
    EXPECT_FALSE(significant.count(code)) << code;
}

// One significant event is enough to archive the whole batch: rng and inf alone are not kept, and
// adding a ply changes the answer. An empty batch has no such event.
TEST(Events, ArchivingFollowsTheMostSignificantEvent) {
  EXPECT_FALSE(ShouldBeArchived({"x rng(1700000000)", "x inf(k) v"}));
  EXPECT_TRUE(ShouldBeArchived({"x rng(1700000000)", "x inf(k) v", "x ply"}));
  EXPECT_FALSE(ShouldBeArchived({}));
  // The argument does not count, only the cut instruction.
  EXPECT_FALSE(ShouldBeArchived({"x inf(ply) ply"}));
  // EventContains looks past the cut code: this event is an inf, yet its text contains ply. It
  // cannot replace Instruction where the kind of event matters.
  EXPECT_TRUE(EventContains("x inf(ply) ply", "ply"));
  EXPECT_FALSE(EventContains("x rsq", "ply"));
  EXPECT_EQ(EventEvents("x ply"), Events{"x ply"});
  EXPECT_EQ(EventBytes("x ply"), "x ply");
}

// The batch number is repeated before each event, a negative one with its sign. The two
// serializers differ in what they put between events: the four separator bytes or a single blank.
// An empty batch gives no bytes, not even its number.
TEST(Events, SerializersNumberEveryEvent) {
  struct Case {
    const StringEventsSerializer& serializer;
    Events events;
    EoiID id;
    std::string bytes;
  };
  const Case cases[] = {
      {SharedEventsSerializer(), {"x rsq", "x ply"}, 7, "7 x rsq\xC2\xA1|!7 x ply"},
      {SharedEventsSerializer(), {}, 7, ""},
      {SharedEventsSerializer(), {"x ply"}, 0, "0 x ply"},
      {SharedEventsSerializer(), {"x ply", "x nxt"}, -12, "-12 x ply\xC2\xA1|!-12 x nxt"},
      {SharedStringEventSerializer(), {"x rsq", "x ply"}, 7, "7 x rsq 7 x ply"},
      {SharedEventsSerializer(), {"x inf(k) a\r\nb", "x atq(1\xC2\xA1|!2)", "x ply\xC2\xA1"}, 3,
       "3 x inf(k) a  b\xC2\xA1|!3 x atq(1\\u00a1|!2)\xC2\xA1|!3 x ply\xC2\xA1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.serializer.EventsBytes(c.events, c.id), c.bytes);
    // The same bytes from a batch shared between channels.
    EXPECT_EQ(c.serializer.BatchBytes(SharedBatch(c.events), c.id), c.bytes);
  }
  // C2 A1 is the UTF-8 form of one character, U+00A1; the bytes 7C and 21 are | and !.
  EXPECT_EQ(std::string(SharedEventsSerializer().EventSeparator), "\xC2\xA1\x7C\x21");
}

TEST(Events, NoEventTextCarriesALineBreakOrASeparator) {
  struct Case {
    std::string text, fit;
  } cases[] = {
      {"x inf(k) 75", "x inf(k) 75"},
      {"", ""},
      {"hello\n\ndata: 999 x sup [\"a\",\"b\"]", "hello  data: 999 x sup [\"a\",\"b\"]"},
      {"a\r\nb\rc\n", "a  b c "},
      {"t\xC2\xA1|!0 x sup", "t\\u00a1|!0 x sup"},
      {"\xC2\xA1|!\xC2\xA1|!", "\\u00a1|!\\u00a1|!"},
      // Other uses of the bytes stay, a separator cut short included.
      {"caf\xC2\xA1 \xC2\xA1| \xC2\xA1", "caf\xC2\xA1 \xC2\xA1| \xC2\xA1"},
      {"\xC2", "\xC2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EventText(c.text), c.fit) << c.text;
    // Written into a batch, each text stays one event on one line.
    const std::string bytes = SharedEventsSerializer().EventsBytes({c.text, "x ply"}, 3);
    // The second event shows where the first one ends. An empty text still takes its place in the
    // batch: "3 ", the separator, then "3 x ply".
    EXPECT_EQ(bytes, "3 " + c.fit + "\xC2\xA1|!3 x ply") << c.text;
    EXPECT_EQ(bytes.find_first_of("\r\n"), std::string::npos) << c.text;
  }
}

}  // namespace
}  // namespace zelvoh::channel
