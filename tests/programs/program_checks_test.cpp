// Selector and action lines, inherited selectors and the checks of a whole program, and
// the stores of programs and instances.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "com/core/log.h"
#include "parser_fixture.h"
#include "programs/program_stores.h"

namespace zelvoh::programs {
namespace {

// Feeds short program texts, written inline, to the parser and compares the issues, records and
// report text that come out. Most parser tests go through Parse, which files its text as
// "/p/main.grid" unless told otherwise, then ask IssuesOn for what was raised on one line number,
// so adding or removing a line in a test text shifts the numbers expected below it. Tests with
// included files fill a VirtualFiles and call ParseBytes on a parser of their own. The store tests
// at the end skip parsing: they build programs and ensembles by hand and check how instances and
// programs are created, shared, looked up and removed.
class ProgramChecksTest : public ParserTest {};

// Left margin of a report's marker and message lines. Its bar stands under the X of the source
// line above: five digits, one no-break space and a line type padded to thirteen characters make
// nineteen columns.
const std::string row = "                   |";

// One rejected verb gives two issues: the action line reports the verb, and the selector reports
// that a1 is left without an action. The underscores place the arrow: one for column 1, five for
// column 5, where "stop" begins in "a1->stop()" once the spaces are gone.
TEST_F(ProgramChecksTest, AFailingProgramGivesItsCompactReport) {
  // The text has six written lines, yet the report counts 7, because the empty piece after the
  // final newline is a line too.
  auto parser = Parse("#actors:\na1 = audio\n#channel: base\n* * * * {\na1 -> stop()\n}\n", "/srv/p/shop.grid");
  EXPECT_FALSE(parser.ProgramIsValid());
  EXPECT_EQ(parser.TextualRepresentation(true, false),
            "\nfile:///srv/p/shop.grid\nParserLine(s): 7\nIssue(s): 2\n\n"
            "00004" + nbsp + "selector     X * * * *\n" +
            row + "_\u2b06\n" +
            row + " Each actor must have an action: \"a1\"\n"
            "\n"
            "00005" + nbsp + "selAction    X a1->stop()\n" +
            row + "_____\u2b06\n" +
            row + " Unsupported action. Valid verb list is: \"idle\", \"play\", \"use\", \"pause\"\n"
            "\n");
}

TEST_F(ProgramChecksTest, ValidProgramsAndTheirSummary) {
  auto small = Parse("#actors:\na1 = audio\n\n#channel: main\n$all = * * * * {\na1 -> pause()\n}\n");
  EXPECT_TRUE(small.ProgramIsValid()) << small.TextualRepresentation(false, false);
  // Seven lines, the blank one included, plus the empty one after the last newline make 8.
  EXPECT_EQ(small.Program->lines.at("/p/main.grid").size(), 8u);
  EXPECT_TRUE(small.Report.at("/p/main.grid").Issues.empty());

  auto example = Parse(
      "// Opening hours of the shop\n"
      "#lists:\n"
      "morning = [*:/lists/o/L1.json, fr_FR:/lists/o/L2.json]\n"
      "evening = [*:/lists/o/L3.json]\n"
      "\n"
      "#actors:\n"
      "a1 = audio\n"
      "v1 = video\n"
      "\n"
      "#dosage: blend\n"
      "(70/100) morning\n"
      "(30/100) evening\n"
      "\n"
      "#sequence: opening\n"
      "2 morning\n"
      "1 evening\n"
      "\n"
      "#channel: base\n"
      "$day = * * * 08:00:00>19:59:59 {\n"
      "a1 -> play(object:blend)\n"
      "v1 -> idle()\n"
      "}\n"
      "\n"
      "#channel: weekend<base\n"
      "$day = * sat * 10:00:00>18:00:00 {\n"
      "a1 -> play(object:opening, shuffle:false)\n"
      "v1 -> pause()\n"
      "}\n");
  EXPECT_TRUE(example.ProgramIsValid()) << example.TextualRepresentation(false, false);
  const std::string summary = example.TextualRepresentation(true, true);
  // The sequence counts 3 items because its quantities are added up, 2 morning and 1 evening.
  // Channel weekend inherits from base but still has 1 selector, since its own $day takes the
  // place of the parent's.
  for (const char* part : {"#Actors: 2\n", "#Lists: 2\n", "- blend 2 dose(s)\n", "- base 1 selector(s)\n",
                           "- weekend 1 selector(s)\n", "- opening 3 items(s)\n"})
    EXPECT_NE(summary.find(part), std::string::npos) << part << "\n" << summary;

  const Selector& day = *example.Program->channels.at("weekend").selectors.at(0);
  EXPECT_EQ(day.Reference, "day");
  EXPECT_EQ(day.WeekDay, "sat");
  EXPECT_EQ(day.TimeRange.String(), "10:00:00>18:00:00");
  ASSERT_EQ(day.Actions.size(), 2u);
  const Action& play = day.Actions[0];
  EXPECT_EQ(play.verb, "play");
  // Only the parameters written in the action get a position, counted from 0. The params map below
  // also holds the defaults, so it has seven entries for two written ones.
  EXPECT_EQ(play.order, (std::map<int64_t, pKey>{{0, "object"}, {1, "shuffle"}}));
  EXPECT_EQ(play.params, (std::map<pKey, pValue>{{"object", "opening"},
                                                  {"shuffle", "false"},
                                                  {"cut", "false"},
                                                  {"append", "true"},
                                                  {"reset", "false"},
                                                  {"quantity", "256"},
                                                  {"id", "auto"}}));
  EXPECT_EQ(play.actionLine, day.ActionLines.at(0));
}

// One source line and what it must raise, shared by the selector and action tables.
struct LineCase {
  std::string line;
  // Each entry is "column:message". The whole list is compared, order included, so an empty list
  // means that the line must raise nothing.
  std::vector<std::string> issues;
};

// Checks two separate things for a selector line: the issues it raises, and what its record holds
// afterwards. A line with an issue still leaves a selector in the channel, so later checks work on
// whatever was read.
TEST_F(ProgramChecksTest, SelectorLinesRaiseTheirIssuesAtTheirColumns) {
  const std::vector<LineCase> cases = {
      {"$day = * * * * {", {}},
      {"day = * * * * {", {"3:Invalid Reference. Correct syntax: \"$varName=...\""}},
      {"* * * * * {", {"1:Syntax Error. The number of fields is not correct."}},
      {"* *  * * {", {}},
      {"[0:10] * * * {", {"2:0 is not valid."}},
      {"[1:40] * * * {", {"4:40 is not valid."}},
      {"[20:10] * * * {", {"2:The min value should be smaller than the max."}},
      {"5 * * * {", {"2:Syntax Error. Should be for example \"[4:8]\" or \"* \" to designate all the days."}},
      {"* Mon * * {", {"4:Invalid. Possible values: \"*\", \"mon\", \"tue\", \"wed\", \"thu\", \"fri\", \"sat\", \"sun\""}},
      {"* * 2024/12/24>2024/12/01 * {", {"17:Date: 2024/12/24 is superior to 2024/12/01"}},
      {"* * * 20:00:00>08:00:00 {", {"15:20:00:00 is superior to 08:00:00"}},
      {"* * * 08:00:00 > 19:59:59 {", {}},
      {"* * * 08:00 {",
       {"5:Range is invalid. The correct syntax is \"HH:MM:SS>HH:MM:SS\" or \"*\" or \"HH:10:SS>HH:20:SS\""}},
      {"* * 2024/12/01 * {",
       {"14:Date range is invalid. The correct syntax is \"YYYY/MM/DD>YYYY/MM/DD\" or \"*\""}},
  };
  // The three lines put in front make the tested line number 4. The actor gets a valid action so
  // that the selector raises no issue about a missing one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parser = Parse("#actors:\na1 = audio\n#channel: main\n" + c.line + "\na1 -> pause()\n}\n");
    EXPECT_EQ(IssuesOn(parser, "/p/main.grid", 4), c.issues);
  }

  // Returns a copy of the selector, since the parser that holds the program is destroyed when the
  // lambda ends. No actor is declared here, because only the fields that were read matter.
  auto read = [&](const std::string& line) {
    auto parser = Parse("#channel: main\n" + line + "\n");
    return *parser.Program->channels.at("main").selectors.at(0);
  };
  EXPECT_EQ(read("day = * * * * {").Reference, "day");
  // The 0 raises an issue but the range is kept as written, whereas the reversed [20:10] is
  // replaced by the full month [1:31]. Reversed dates and times, further down, are kept reversed.
  EXPECT_EQ(read("[0:10] * * * {").RangeDaysInMonth.String(), "[0:10]");
  EXPECT_EQ(read("[20:10] * * * {").RangeDaysInMonth.String(), "[1:31]");
  EXPECT_EQ(read("[3:9] * * * {").RangeDaysInMonth.String(), "[3:9]");
  // A rejected week day leaves the field empty and does not turn it into "*".
  EXPECT_EQ(read("* Mon * * {").WeekDay, "");
  // A range is set from what was read, even after an issue.
  EXPECT_EQ(read("* * 2024/12/24>2024/12/01 * {").DateRange.String(), "2024/12/24>2024/12/01");
  EXPECT_EQ(read("* * * 20:00:00>08:00:00 {").TimeRange.String(), "20:00:00>08:00:00");
  EXPECT_EQ(read("* * * 08:00:00 > 19:59:59 {").TimeRange.String(), "08:00:00>19:59:59");
  // Neither the word "override" nor the "$" becomes part of the reference.
  EXPECT_EQ(read("override $night = * * * * {").Reference, "night");
}

// Does for action lines what the previous test does for selectors. Columns count in the text
// without spaces: in "a1->play(object:nothing)" the arrow ends at column 4, the parenthesis is at
// 9 and "object:" ends at 16, so the unknown name is reported at 17.
TEST_F(ProgramChecksTest, ActionLinesRaiseTheirIssuesAndKeepWhatTheyRead) {
  const std::string head =
      "#lists:\nmorning = *:/lists/o/L1.json\n#actors:\na1 = audio\n#channel: main\n* * * * {\n";
  // The issues of one line are not sorted by column: "Missing keys" at column 1 comes after those
  // at column 5. Text between the parentheses of pause is accepted without an issue, and
  // parameters may come in another order than object first.
  const std::vector<LineCase> cases = {
      {"a1->play()",
       {"5:Action parameters and values must be separated by \":\"",
        "5:Invalid signature mandatory parameter: object is missing.", "1:Missing keys: object\n"}},
      {"A1 -> pause()", {"2:Undeclared actor. actors must be declared before their usage!"}},
      {"a1 -> stop()", {"5:Unsupported action. Valid verb list is: \"idle\", \"play\", \"use\", \"pause\""}},
      {"a1 -> play(object:morning, object:evening)",
       {"5:Invalid signature: object as been declared multiple time."}},
      {"a1 -> use(object:weekend)",
       {"5:object is not a valid parameter name", "5:Invalid signature mandatory parameter: channel is missing.",
        "1:Missing keys: channel\n"}},
      {"a1 -> pause(anything)", {}},
      {"a1 -> play(append:false, object:morning)", {}},
      {"a1 -> play(object:nothing)",
       {"17:Un-identified object: \" nothing \". Should be the name of a list, a dosage or a sequence\n"}},
      {"a1 -> use(channel:promo)", {"1:Unexisting channel promo"}},
      {"a1 -> use(channel:main)", {}},
      {"a1 pause()", {"1:No \"->\" sign found: A list should be composed of \"actor->action(...)\"."}},
      {"a1->x->y", {"5:Multiple arrows signs."}},
      {"abc -> pause()", {"2:Invalid actor identification. Correct examples: \"a1\",\"v2\",\"x3\"..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parser = Parse(head + c.line + "\n}\n");
    EXPECT_EQ(IssuesOn(parser, "/p/main.grid", 7), c.issues);
  }

  // Expects one recorded action even for a line that raises issues. The action is copied out
  // because the parser ends with the lambda, and an empty Action stands in when none was recorded,
  // so the test fails without indexing an empty vector.
  auto actionOf = [&](const std::string& line) {
    auto parser = Parse(head + line + "\n}\n");
    const auto& actions = parser.Program->channels.at("main").selectors.at(0)->Actions;
    EXPECT_EQ(actions.size(), 1u) << line;
    return actions.empty() ? Action{} : actions[0];
  };
  const Action defaults = actionOf("a1->play()");
  EXPECT_TRUE(defaults.order.empty());
  // These are the six defaults of play. The mandatory object has none, so it stays absent and is
  // not stored as an empty value.
  EXPECT_EQ(defaults.params.size(), 6u);
  EXPECT_EQ(defaults.params.count("object"), 0u);
  EXPECT_EQ(defaults.params.at("quantity"), "256");
  // When a parameter is repeated, the first value wins.
  EXPECT_EQ(actionOf("a1 -> play(object:morning, object:evening)").params.at("object"), "morning");
  EXPECT_EQ(actionOf("a1 -> play(append:false, object:morning)").order,
            (std::map<int64_t, pKey>{{0, "append"}, {1, "object"}}));
  const Action pause = actionOf("a1 -> pause(anything)");
  EXPECT_EQ(pause.verb, "pause");
  EXPECT_TRUE(pause.params.empty());
  // The unknown parameter name is dropped, while the default of use is still filled in. That
  // default is cut "true", where play has "false".
  EXPECT_EQ(actionOf("a1 -> use(object:weekend)").params, (std::map<pKey, pValue>{{"cut", "true"}}));
}

// A child channel takes over its parent's selectors, except those whose reference it declares
// itself. Inherited selectors keep the line number of the place where they were written.
TEST_F(ProgramChecksTest, ChannelsInheritTheirParentsSelectors) {
  const std::string actors = "#actors:\na1 = audio\n";
  auto parser = Parse(actors +
                      "#channel: base\n"                           // 3
                      "$day = * * * 08:00:00>11:59:59 {\na1 -> pause()\n}\n"   // 4
                      "$night = * * * 20:00:00>23:59:59 {\na1 -> pause()\n}\n"  // 7
                      "* sun * * {\na1 -> idle()\n}\n"               // 10
                      "#channel: weekend<base\n"                     // 13
                      "$day = * sat * * {\na1 -> idle()\n}\n");      // 14
  EXPECT_TRUE(parser.ProgramIsValid()) << parser.TextualRepresentation(false, false);
  const auto& weekend = parser.Program->channels.at("weekend").selectors;
  ASSERT_EQ(weekend.size(), 3u);
  std::set<std::string> lines;
  for (const auto& s : weekend) lines.insert(s->Reference + "@" + std::to_string(s->SelectorLine->Nb));
  EXPECT_EQ(lines, (std::set<std::string>{"day@14", "night@7", "@10"}));
  // The same records as the parent's, and each once however many files end.
  EXPECT_EQ(parser.Program->channels.at("base").selectors.size(), 3u);

  VirtualFiles refs;
  // The two includes make three files end during one parse: a.grid, b.grid and the main one. If
  // inheritance added the parent's selector again at each end, kid would hold more than one.
  refs.References["/v/main.grid"].Bytes = "#channel: base\n* * * * {\n#channel: kid<base\ninclude a.grid\ninclude b.grid\n";
  refs.References["/v/a.grid"].Bytes = "#channel: x\n";
  refs.References["/v/b.grid"].Bytes = "#channel: y\n";
  Parser repeated = NewParser(tmp.Path(), "pid", &store);
  ASSERT_FALSE(repeated.ParseBytes(refs.References["/v/main.grid"].Bytes, "/v/main.grid", &refs));
  EXPECT_EQ(repeated.Program->channels.at("kid").selectors.size(), 1u);
}

// Each channel in a cycle is reported on its own line under its own name, and a channel that is
// its own parent counts as a cycle.
TEST_F(ProgramChecksTest, BrokenInheritanceChainsAreReported) {
  auto cycle = Parse("#channel: a<b\n#channel: b<a\n#channel: c<c\n");
  EXPECT_EQ(IssuesOn(cycle, "/p/main.grid", 1),
            std::vector<std::string>{"1:Multiple inclusions of: \"a\". Please revise the inheritance chain!"});
  EXPECT_EQ(IssuesOn(cycle, "/p/main.grid", 2),
            std::vector<std::string>{"1:Multiple inclusions of: \"b\". Please revise the inheritance chain!"});
  EXPECT_EQ(IssuesOn(cycle, "/p/main.grid", 3),
            std::vector<std::string>{"1:Multiple inclusions of: \"c\". Please revise the inheritance chain!"});

  auto missing = Parse("#channel: weekend<promo\n#channel: empty<\n");
  // Column 9 counts from the start of "weekend<promo", not from the start of the line: seven
  // letters and the "<" come before the parent's name.
  EXPECT_EQ(IssuesOn(missing, "/p/main.grid", 1),
            std::vector<std::string>{"9:Un-existing parent channel: \"promo\""});
  EXPECT_EQ(IssuesOn(missing, "/p/main.grid", 2), std::vector<std::string>{"1:Un-existing parent channel: \"\""});
}

// Covers the checks that compare records with each other, which no single line can fail alone:
// actions against actors, selectors against selectors, shares against their total, and names
// across lists and dosages.
TEST_F(ProgramChecksTest, WholeProgramChecks) {
  const std::string p = "/p/main.grid";
  auto actions = Parse(
      "#actors:\na1 = audio\nv1 = video\n"
      "#channel: main\n"           // 4
      "* * * * {\n"                // 5
      "a1 -> pause()\n"            // 6
      "a1 -> idle()\n"             // 7
      "}\n");
  EXPECT_EQ(IssuesOn(actions, p, 7), std::vector<std::string>{"1:Duplicated action for the actor: a1"});
  // The message names a1 as well as v1, although a1 has two actions and only v1 has none.
  EXPECT_EQ(IssuesOn(actions, p, 5), std::vector<std::string>{"1:Each actor must have an action: \"a1\", \"v1\""});

  // Two selectors of one channel with the same four fields clash even if their actions differ. The
  // count in the message leaves out the selector it is filed on, hence 1, and each of the two
  // points to the other's line.
  auto equal = Parse(
      "#actors:\na1 = audio\n#channel: main\n"
      "* sat * * {\na1 -> pause()\n}\n"   // 4
      "* sat * * {\na1 -> idle()\n}\n");  // 7
  EXPECT_EQ(IssuesOn(equal, p, 4),
            std::vector<std::string>{"1:We have found 1 occurrences of this selector in \"main\" runtime action would "
                                     "be undecidable. Check also line: 7\n"});
  EXPECT_EQ(IssuesOn(equal, p, 7),
            std::vector<std::string>{"1:We have found 1 occurrences of this selector in \"main\" runtime action would "
                                     "be undecidable. Check also line: 4\n"});

  // A line with the wrong number of fields reads nothing, so it equals no valid selector.
  auto miscounted = Parse(
      "#actors:\na1 = audio\n#channel: main\n"
      "* * * * * {\na1 -> pause()\n}\n"  // 4
      "* * * * {\na1 -> idle()\n}\n");   // 7
  EXPECT_EQ(IssuesOn(miscounted, p, 4), std::vector<std::string>{"1:Syntax Error. The number of fields is not correct."});
  EXPECT_TRUE(IssuesOn(miscounted, p, 7).empty());

  // The time ranges differ on purpose: with equal ones the lines would also raise the issue about
  // identical selectors.
  auto references = Parse(
      "#actors:\na1 = audio\n#channel: main\n"
      "$day = * * * 12:00:00>13:00:00 {\na1 -> pause()\n}\n"  // 4
      "$day = * * * 08:00:00>09:00:00 {\na1 -> idle()\n}\n");  // 7
  const std::string twice =
      "1:We have found 2 occurrences of \"$day\". Each variable should have a unique name or override a parent.\n";
  const auto& sorted = references.Program->channels.at("main").selectors;
  // The issue is filed once, on the selector that comes last in the channel's stored order, which
  // need not be the last one written. The line is therefore read from the record and not fixed at
  // 7. Here the count includes every occurrence, hence 2.
  const uint64_t last = sorted.back()->SelectorLine->Nb;
  EXPECT_EQ(IssuesOn(references, p, last), std::vector<std::string>{twice});
  EXPECT_TRUE(IssuesOn(references, p, last == 4 ? 7 : 4).empty());

  auto dosages = Parse(
      "#lists:\nmorning = *:/lists/o/L1.json\nevening = *:/lists/o/L3.json\n"
      "#dosage: blend\n(70/100) morning\n(20/100) evening\n"  // 4
      "#dosage: morning\n(100/100) evening\n"                  // 7
      "#sequence: none\n0 morning\n");                         // 9
  // The proposition scales the shares by their sum of 90: 70/90 gives 78 and 20/90 gives 22 after
  // rounding, which makes 100 again.
  EXPECT_EQ(IssuesOn(dosages, p, 4),
            std::vector<std::string>{"1:The sum of the part should be equal to 100. Current value is 90\n"
                                     "Proposition:\n#dosage:blend\n(78/100) morning\n(22/100) evening\n"});
  // After the checks the stored dosage no longer sums to the written 90, though the issue stays in
  // the report.
  EXPECT_EQ(dosages.Program->dosages.at("blend").sum(), 100);
  EXPECT_EQ(IssuesOn(dosages, p, 7),
            std::vector<std::string>{"1:\"morning\" is used by another list or another sequence"});
  EXPECT_EQ(IssuesOn(dosages, p, 9), std::vector<std::string>{"1:This sequence is not valid"});
  EXPECT_FALSE(dosages.ProgramIsValid());
}

// The checks also run when an included file ends, at a point where the including file may be half
// read. Here the include stands inside a selector, before its only action.
TEST_F(ProgramChecksTest, ChecksAtTheEndOfAnIncludedFileFileTheirIssuesThere) {
  VirtualFiles refs;
  refs.References["/v/main.grid"].Bytes = "#actors:\na1 = audio\n#channel: main\n* * * * {\ninclude x.grid\na1 -> pause()\n}\n";
  refs.References["/v/x.grid"].Bytes = "// nothing\n";
  Parser parser = NewParser(tmp.Path(), "pid", &store);
  ASSERT_FALSE(parser.ParseBytes(refs.References["/v/main.grid"].Bytes, "/v/main.grid", &refs));
  // Found when x.grid ended, before the action was read; it stays in x.grid's report.
  EXPECT_EQ(IssuesOn(parser, "/v/main.grid", 4, "/v/x.grid"),
            std::vector<std::string>{"1:Each actor must have an action: \"a1\""});
  EXPECT_TRUE(IssuesOn(parser, "/v/main.grid", 4).empty());
  const std::string text = parser.TextualRepresentation(true, false);
  EXPECT_NE(text.find("file:///v/x.grid\nParserLine(s): 2\nIssue(s): 1\n\n"), std::string::npos) << text;
  EXPECT_FALSE(parser.ProgramIsValid());
}

// ---- stores

std::shared_ptr<Program> ProgramWithActors(const std::string& pid, std::vector<std::string> aids) {
  auto program = std::make_shared<Program>();
  program->Pid = pid;
  for (const auto& aid : aids) program->actors[aid] = std::make_shared<const Actor>(Actor{aid, com::Layers.Audio});
  return program;
}

// The map from actor to device and the list of devices are separate arguments, so a test can tie
// an actor to a device that the ensemble does not have.
EnsembleRef EnsembleWith(const std::string& eid, std::map<std::string, com::Did> actors, com::JsonList<com::Did> dids) {
  auto e = std::make_shared<com::Ensemble>();
  e->Eid = eid;
  e->DidByActor = com::JsonMap<com::Did>(std::move(actors));
  e->DevicesIds = std::move(dids);
  return e;
}

// Collects log lines for as long as it lives. The hook receives a pointer to this object, so the
// destructor must clear it before the memory goes away. It is set to null and not to an earlier
// hook, so two captures must not overlap.
struct CapturedLog {
  CapturedLog() { com::SetLogHook(&Hook, this); }
  ~CapturedLog() { com::SetLogHook(nullptr, nullptr); }
  static void Hook(std::string_view line, void* self) {
    auto* log = static_cast<CapturedLog*>(self);
    // The hook runs on whichever thread logs, so appending to the shared vector needs the lock.
    std::lock_guard lock(log->mu);
    log->lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(ProgramStores, InstancesAreMadeOnlyWhenTheActorsMatch) {
  // The counts differ, 2 against 3, and the message speaks of that alone: the unknown x1 is not
  // named.
  auto [none, countErr] = NewInstance(ProgramWithActors("p", {"a1", "v1"}),
                                      EnsembleWith("e", {{"a1", "d1"}, {"v1", "d2"}, {"x1", "d3"}}, {"d1", "d2", "d3"}),
                                      "g");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(countErr.Text(),
            "the ensemble and the program should have the same number of actors. Program: 2 actor(s) Ensemble: 3 "
            "found");

  // With one actor on each side the count passes and the entries are checked. Both faults of the
  // single entry are gathered in one message: x9 is unknown to the program, and d2 is not among
  // the devices.
  auto [mismatch, entryErr] =
      NewInstance(ProgramWithActors("p", {"a1"}), EnsembleWith("e", {{"x9", "d2"}}, {"d1"}), "g");
  EXPECT_EQ(mismatch, nullptr);
  EXPECT_EQ(entryErr.Text(), "\"x9\" is not required by the program.\nThe device:\"d2\" does not exist!\n");

  // No actors on either side is a match, not an error.
  auto [empty, emptyErr] = NewInstance(ProgramWithActors("p", {}), EnsembleWith("e", {}, {}), "g");
  ASSERT_FALSE(emptyErr) << emptyErr.Text();
  EXPECT_EQ(empty->GridGid(), "g");
}

// The ensemble's id is the key. A second creation is refused and leaves the first instance in
// place, and only after deactivation can the same id be used again.
TEST(ProgramStores, OneInstancePerEnsemble) {
  InstancesStorage instances;
  auto program = ProgramWithActors("p", {"a1"});
  auto ensemble = EnsembleWith("e1", {{"a1", "d1"}}, {"d1"});
  {
    // The inner block limits the capture to the first creation, so the count of one log line is
    // not disturbed by the calls after it.
    CapturedLog log;
    auto [first, err] = instances.CreateInstance(program, ensemble, "g1");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("Creating a new Runtime Instance for e1 counting 1 instance(s)"), std::string::npos);
  }
  auto [again, dupErr] = instances.CreateInstance(program, ensemble, "g2");
  EXPECT_EQ(dupErr.Text(), "duplicated instantiation attempt of an Instance identified by: e1");
  EXPECT_EQ(instances.GetInstance("e1").first->GridGid(), "g1");
  instances.DeactivateInstance("e1");
  EXPECT_EQ(instances.GetInstance("e1").second.Text(), "unexisting instance with identified by: e1");
  EXPECT_FALSE(instances.CreateInstance(program, ensemble, "g2").second);
  EXPECT_EQ(instances.Count(), 1);
  // Deactivating an unknown id changes nothing, so the instance of e1 is still counted.
  instances.DeactivateInstance("unknown");
  EXPECT_EQ(instances.Count(), 1);
}

// Unlike CreateInstance, GetOrCreateInstance hands back the existing instance when the ensemble
// already has one. Looking up and creating must act as one step, or two threads could both find
// nothing and create two.
TEST(ProgramStores, FirstHellosOfOneEnsembleShareOneInstance) {
  InstancesStorage instances;
  auto program = ProgramWithActors("p", {"a1"});
  auto ensemble = EnsembleWith("e1", {{"a1", "d1"}}, {"d1"});
  std::vector<InstanceRef> got(16);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so the results need no lock. The index is captured by value because the loop goes on
  // changing it.
  for (size_t i = 0; i < got.size(); i++)
    threads.emplace_back([&, i] { got[i] = instances.GetOrCreateInstance(program, ensemble, "g").first; });
  // All threads must have ended before the results and the count are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(instances.Count(), 1);
  for (const auto& instance : got) {
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance, got[0]);
  }
  // A mismatch is still refused.
  EXPECT_TRUE(instances.GetOrCreateInstance(program, EnsembleWith("e2", {}, {}), "g").second);
}

// A program is stored under its Pid, and a list is matched to programs by its path, not by its id.
TEST(ProgramStores, ProgramsAreSharedAndFoundByTheirDeclaredLists) {
  ProgramsStorage programs;
  EXPECT_EQ(programs.GetProgram("/shop/main.grid").second.Text(),
            "unexisting program with identified by: /shop/main.grid");
  auto program = ProgramWithActors("/shop/main.grid", {});
  // The list object itself is left at its defaults, so the match below comes from the path used as
  // the key of the map.
  program->lists["/lists/o/L1.json"] = std::make_shared<const com::List>();
  programs.StoreProgram(program);
  EXPECT_EQ(programs.GetProgram("/shop/main.grid").first, program);  // the same object
  EXPECT_EQ(programs.Count(), 1);

  com::List declared;
  declared.Lid = "L1";
  declared.Access = "/lists/o/L1.json";
  EXPECT_EQ(programs.ListIsReferencedBy(declared), com::PidS{"/shop/main.grid"});
  com::List elsewhere = declared;
  elsewhere.Access = "/other/o/L1.json";  // same id, another path
  EXPECT_TRUE(programs.ListIsReferencedBy(elsewhere).empty());

  programs.RemoveProgram("/shop/main.grid");
  EXPECT_EQ(programs.Count(), 0);
}

}  // namespace
}  // namespace zelvoh::programs
