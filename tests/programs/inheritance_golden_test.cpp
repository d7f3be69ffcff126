// Inheritance over chains, diamonds, cycles and includes, and the reports of programs
// with many faults, against a golden text: the selectors each channel ends with, in
// order, the full text report with the summary, and each file's error text.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "parser_fixture.h"

namespace zelvoh::programs {
namespace {

// Parses a set of hard programs and compares the outcome with one stored text, then checks sorting
// and long chains separately. goldenCases() writes the programs, and the golden test gives each
// one a fresh parser and joins the selector digests and reports in case order. A change in
// inheritance order, issue wording or report layout therefore shows up as a difference in the
// stored text. The cases and their order are part of that text, so adding or moving one changes
// what the file has to contain.
class InheritanceGoldenTest : public ParserTest {};

struct goldenCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // the main file first
};

// The default action uses a1, so a program built with it has to declare that actor.
std::string selector(const std::string& head, const std::string& action = "a1 -> pause()") {
  return head + " {\n" + action + "\n}\n";
}

std::vector<goldenCase> goldenCases() {
  const std::string actors = "#actors:\na1 = audio\n";
  std::vector<goldenCase> cases;

  std::string chain = actors;
  for (int i = 0; i < 7; i++) {
    // c4 names two parents, c3 and a "ghost" that is declared nowhere. The references cycle
    // through $r0, $r1 and $r2, so c3 reuses the name $r0 that c0 already gave and inheritance has
    // to settle the clash.
    chain += "#channel: c" + std::to_string(i) + (i == 0 ? "" : i == 4 ? "<c3<ghost" : "<c" + std::to_string(i - 1)) + "\n";
    chain += selector("$r" + std::to_string(i % 3) + " = * * * 0" + std::to_string(i) + ":00:00>0" + std::to_string(i) +
                      ":30:00");
    chain += selector("* * * 1" + std::to_string(i) + ":00:00>1" + std::to_string(i) + ":30:00");
    // c5 already has $r2 from the line above. This second reference, $r1, has the same name as
    // those of c1 and c4, further up its chain.
    if (i == 5) chain += selector("$r1 = * sat * *");
  }
  cases.push_back({"chain", {{"/g/chain.grid", chain}}});

  // d and e are written before or apart from their shared ancestor a, which they reach along
  // several paths. $x and $y are redefined on the way, so the result shows which definition wins
  // and that a's unnamed selector is handled along each path.
  cases.push_back({"diamond",
                   {{"/g/diamond.grid",
                     actors + "#channel: d<b<c\n" + selector("$z = * * * 20:00:00>21:00:00") +
                         "#channel: b<a\n" + selector("$x = * mon * *") + "#channel: c<a\n" +
                         selector("$y = * tue * *") + selector("$x = * wed * *") + "#channel: a\n" +
                         selector("$x = * * * 01:00:00>02:00:00") + selector("$y = * * * 03:00:00>04:00:00") +
                         selector("* * * 05:00:00>06:00:00") + "#channel: e<d<a<c\n" + selector("* fri * *")}}});

  // Three kinds of cycle: the pair a and b, c as its own parent, and the ring p, q, r. d, e and s
  // stand outside and inherit from a cycle, s from two of them, so the walk has to end from every
  // start.
  cases.push_back({"cycles",
                   {{"/g/cycles.grid",
                     actors + "#channel: a<b\n" + selector("* * * 01:00:00>02:00:00") + "#channel: b<a\n" +
                         selector("* * * 02:00:00>03:00:00") + "#channel: c<c\n" + selector("* mon * *") +
                         "#channel: d<a\n" + selector("* tue * *") + "#channel: e<d\n" + selector("* wed * *") +
                         "#channel: p<q\n" + selector("$v = * thu * *") + "#channel: q<r\n" +
                         selector("$v = * fri * *") + "#channel: r<p\n" + selector("* sat * *") +
                         "#channel: s<p<e\n" + selector("* sun * *")}}});

  // kid names mid before the include that declares it, and mid's parent base arrives only with the
  // last include. Parents can thus be resolved only once all the files are read.
  cases.push_back({"includes",
                   {{"/g/main.grid", actors + "#channel: kid<mid\n" + selector("$k = * * * 01:00:00>02:00:00") +
                                         "include parts/mid.grid\n#channel: late<kid\n" + selector("* sun * *") +
                                         "include parts/base.grid\n"},
                    {"/g/parts/mid.grid", "#channel: mid<base\n" + selector("$k = * mon * *") +
                                              selector("* * * 01:00:00>02:00:00")},
                    {"/g/parts/base.grid", "#channel: base\n" + selector("$k = * tue * *") + selector("* wed * *") +
                                               selector("* * * 01:00:00>02:00:00")}}});

  std::string faults = actors + "#lists:\nmorning = *:/lists/o/L1.json\n#channel: main\n";
  for (int i = 0; i < 6; i++) {
    // The same faults are repeated six times to show how the report and its summary treat
    // repetition: an unknown action, an undeclared object, and one reference name used again in
    // the same channel with other hours.
    faults += selector("* sat * *", "a1 -> dance()");
    faults += selector("$dup = * * * 0" + std::to_string(i) + ":00:00>0" + std::to_string(i) + ":10:00",
                       "a1 -> play(object:nothing)\na1 -> idle()");
  }
  for (int i = 0; i < 6; i++) {
    // Each round adds an unknown section, a channel that inherits the faulty main, hours beyond
    // 24, an undeclared channel, a dosage that stops at 70 and a sequence item without a number.
    faults += "#bogus" + std::to_string(i) + "\n#channel: main" + std::to_string(i) + "<main\n";
    faults += selector("* * * 25:00:00>26:00:00", "a1 -> use(channel:promo)");
    faults += selector("* sat * *");
    faults += "#dosage: blend" + std::to_string(i) + "\n(70/100) morning\n#sequence: s" + std::to_string(i) +
              "\nx morning\n";
  }
  cases.push_back({"faults", {{"/g/faults.grid", faults}}});

  // Twenty actors: selectors acting for many of them, with repeats early and late,
  // missing keys and unknown parameters, unknown objects and channels, in channels read in another
  // order than they are written, one inheriting the faulty ones.
  auto actor = [](int k) { return std::string(1, static_cast<char>('a' + (k - 1) / 9)) + std::to_string(1 + (k - 1) % 9); };
  std::string wide = "#actors:\n";
  // Identifiers are a letter and a digit from 1 to 9, so twenty actors run a1 to a9, b1 to b9, c1
  // and c2. Actor 10 is b1 and actor 20 is c2.
  for (int a = 1; a <= 20; a++) wide += actor(a) + " = audio\n";
  wide += "#lists:\nmorning = *:/lists/o/L1.json\n";
  // a1 takes the given action and the other nineteen stay idle. A skip of 0 leaves nobody out,
  // while 20 leaves out c2, and extra adds lines at the end, where repeats can be placed.
  auto everyone = [&actor](const std::string& first, int skip, const std::string& extra) {
    std::string out = "a1 -> " + first + "\n";
    for (int a = 2; a <= 20; a++)
      if (a != skip) out += actor(a) + " -> idle()\n";
    return out + extra;
  };
  wide += "#channel: zulu\n" + selector("* mon * *", everyone("play(object:morning, colour:red)", 0, "c1 -> idle()\na3 -> pause()")) +
          selector("* tue * *", everyone("play()", 20, "")) +
          selector("* * * 01:00:00>02:00:00", everyone("use(channel:nowhere)", 0, ""));
  wide += "#channel: alpha\n" + selector("* mon * *", "a2 -> idle()\na2 -> idle()\na1 -> play(object:evening)") +
          selector("* * * 01:00:00>02:00:00", everyone("use(channel:zulu, cut:now, speed:2)", 0, ""));
  // a7 is left out of its usual place and then added twice at the end, so it is both late and
  // repeated.
  wide += "#channel: heir<zulu<alpha\n" + selector("* sun * *", everyone("pause()", 7, "a7 -> idle()\na7 -> idle()"));
  cases.push_back({"actions", {{"/g/actions.grid", wide}}});

  // A tangle: cycles sharing channels, a self-parent, diamonds into and out of cycles,
  // references shared and overridden; channels are walked again and again from
  // different starts.
  std::string tangle = actors;
  // t0 to t3, t5, t6, t9 and t10 all reach one another, and so do t4, t8 and t11. t7 has no
  // parent, and t12 and t13 inherit from both groups. The loop below runs to 14, the number of
  // entries here.
  const char* heads[] = {"t0<t3<t7", "t1<t0", "t2<t1<t9", "t3<t2<t5", "t4<t4<t8", "t5<t6", "t6<t5<t0",
                         "t7", "t8<t7<t11", "t9<t10", "t10<t3", "t11<t8<t4", "t12<t11<t6<t1", "t13<t12"};
  for (int i = 0; i < 14; i++) {
    tangle += std::string("#channel: ") + heads[i] + "\n";
    tangle += selector("$r" + std::to_string(i % 4) + " = * * * " + (i < 10 ? "0" : "") + std::to_string(i) +
                       ":00:00>" + (i < 10 ? "0" : "") + std::to_string(i) + ":30:00");
    if (i % 3 == 0) tangle += selector("* " + std::string(i % 2 == 0 ? "sat" : "sun") + " * *");
  }
  cases.push_back({"tangle", {{"/g/tangle.grid", tangle}}});
  return cases;
}

TEST_F(InheritanceGoldenTest, ChannelsAndReportsMatchTheGoldenText) {
  std::string actual;
  for (const auto& c : goldenCases()) {
    VirtualFiles refs;
    // The main file is put among the references too, and its text is also passed to ParseBytes
    // directly.
    for (const auto& [path, text] : c.files) refs.References[path].Bytes = text;
    Parser parser = NewParser(tmp.Path(), "pid", &store);
    ASSERT_FALSE(parser.ParseBytes(c.files[0].second, c.files[0].first, &refs));
    actual += "=== " + c.name + "\n" + SelectorsDigest(parser) + parser.TextualRepresentation(false, true);
  }
  std::ifstream in(std::string(ZELVOH_FIXTURES) + "/programs_inheritance_golden.txt", std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  // If the golden file can't be opened, the stream gives an empty text and the comparison fails,
  // since the actual text is never empty.
  EXPECT_EQ(actual, golden.str());
}

// Sorting on keys resolved once gives the order of the pairwise comparison, which is not
// an order: selectors mixing days, dates and times, some equal.
TEST_F(InheritanceGoldenTest, SortingOnResolvedKeysKeepsThePairwiseOrder) {
  std::string text = "#actors:\na1 = audio\n#channel: mixed\n";
  const char* days[] = {"*", "mon", "sat", "[1:15]", "[10:20] sun"};
  // Weekday pattern, hours and dates repeat with different periods, so most mixes occur. Some
  // selectors are equal: i = 2 and i = 32 both give sat, any date and 02:00:00>12:00:00.
  for (int i = 0; i < 60; i++) {
    const std::string day = days[i % 5];
    // A bracketed range belongs in the first field and a weekday in the second. "mon" becomes "*
    // mon", "[1:15]" becomes "[1:15] *", and "[10:20] sun" already fills both.
    const std::string head = day.front() == '[' ? day + (day.find(' ') == std::string::npos ? " *" : "") : "* " + day;
    const std::string dates = i % 7 == 0 ? "2024/01/01>2024/12/31" : i % 7 == 1 ? "****/06/01>****/08/31" : "*";
    text += selector(head + " " + dates + " " + (i % 3 == 0 ? "*" : "0" + std::to_string(i % 10) + ":00:00>1" +
                                                             std::to_string(i % 10) + ":00:00"));
  }
  auto parser = Parse(text);
  selectors list = parser.Program->channels.at("mixed").selectors;
  ASSERT_EQ(list.size(), 60u);
  // Both sorts get the same reversed input. As the comparison is not a true order, the result may
  // depend on the starting sequence, so the two must start alike.
  std::reverse(list.begin(), list.end());
  selectors pairwise = list;
  // The time is read once, so that every pairwise comparison is made for the same moment.
  const WallTime now = LocalWallNow(com::RealClock());
  pairwise.SortBy([now](const Selector& a, const Selector& b) { return startsBeforeAt(a, b, now); });
  list.Sort();
  EXPECT_EQ(list, pairwise);
}

// A long chain is inherited whole: the last channel holds every selector once.
TEST_F(InheritanceGoldenTest, LongChainsAreInheritedWhole) {
  std::string text = "#actors:\na1 = audio\n";
  // Each channel adds one selector with its own reference and start time, so none can replace
  // another. For i = 399 the start is 10 + 6 hours and 39 minutes, 16:39:00.
  for (int i = 0; i < 400; i++)
    text += "#channel: c" + std::to_string(i) + (i == 0 ? "" : "<c" + std::to_string(i - 1)) + "\n" +
            selector("$r" + std::to_string(i) + " = * * * " + std::to_string(10 + i / 60) + ":" +
                     (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":00>23:00:00");
  auto parser = Parse(text);
  EXPECT_TRUE(parser.ProgramIsValid()) << parser.TextualRepresentation(true, false);
  const auto& last = parser.Program->channels.at("c399").selectors;
  ASSERT_EQ(last.size(), 400u);
  // The size alone could hide one selector taken twice and another lost, so the distinct pointers
  // are counted as well.
  std::set<const Selector*> distinct;
  for (const auto& s : last) distinct.insert(s.get());
  EXPECT_EQ(distinct.size(), 400u);
  // c199 holds only its own selector and those of c0 to c198: nothing flows back from its
  // descendants.
  EXPECT_EQ(parser.Program->channels.at("c199").selectors.size(), 200u);
}

}  // namespace
}  // namespace zelvoh::programs
