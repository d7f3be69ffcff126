// The program parser: line classification and filtering, declaration readers with their
// issues and columns, includes on disk and in memory, caught failures and the text report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "parser_fixture.h"

namespace zelvoh::programs {
namespace {

// ---- lines and their classification

TEST_F(ParserTest, LinesSplitAtLineFeedsOnlyAndAVoidLineEndsEveryFile) {
  // Three line feeds make four lines, the last one empty, so even a text that ends with a line
  // feed gets a closing void line.
  auto parser = Parse("// a\r\n#actors:\na1 = audio\n");
  const auto& lines = parser.Program->lines.at("/p/main.grid");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]->FilteredString, "// a\r");  // the carriage return stays
  EXPECT_EQ(lines[0]->Nature, ln.comment);
  EXPECT_EQ(lines[0]->SPos, 0u);
  // EPos is one past the last byte: "// a\r" takes bytes 0 to 4, the carriage return included.
  EXPECT_EQ(lines[0]->EPos, 5u);
  EXPECT_EQ(lines[3]->Nature, ln.void_);
  // The stored source is written back with a line feed after each line. The void last line adds
  // one, so it ends in two.
  EXPECT_EQ(parser.Program->sources.at("/p/main.grid"), "// a\r\n#actors:\na1 = audio\n\n");
  EXPECT_TRUE(parser.ProgramIsValid());

  auto empty = Parse("");
  ASSERT_EQ(empty.Program->lines.at("/p/main.grid").size(), 1u);
  EXPECT_EQ(Line(empty, "/p/main.grid", 1)->Nature, ln.void_);
}

// The table pairs each line with its nature and its filtered text. Filtering depends on the
// nature: a selector loses "override" and the brace but keeps single blanks between its fields,
// while an action line loses its blanks altogether. The braces, slashes and blanks are chosen to
// sit just on one side of a rule.
TEST_F(ParserTest, LinesAreClassifiedByTheirFirstBytesAndTheirSection) {
  const std::string text =
      "#lists:\n"                       // 1
      " #lists:\n"                      // 2 content of the lists section
      "#channel: main\n"                // 3
      "* * * * {\n"                     // 4
      "  // note\n"                     // 5 an indented comment: an action line
      "* * * * { \n"                    // 6 a blank after "{": an action line
      "}\n"                             // 7
      "/\n"                             // 8 one "/" is no comment
      "   \n"                           // 9 void
      "\t\n"                            // 10 a tab is not a blank
      "override $day  =  * mon  * * {\n"  // 11
      "include  x.grid\n"               // 12
      "# dosage : blend\n";             // 13
  auto parser = Parse(text);
  const std::string p = "/p/main.grid";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"lists", ""},           {"list", "#lists:"},    {"channel", "main"},      {"selector", "* * * *"},
      {"selAction", "//note"}, {"selAction", "****{"}, {"selEnd", ""},           {"selAction", "/"},
      {"void", " "},           {"selAction", ""},      {"selector", "$day=* mon * *"},
      {"include", "x.grid"},   {"dosage", "blend"},
  };
  // Line numbers start at one and the vector at zero, hence i + 1.
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(Line(parser, p, i + 1)->Nature, expected[i].first);
    EXPECT_EQ(Line(parser, p, i + 1)->FilteredString, expected[i].second);
  }
  ASSERT_EQ(parser.Program->dosages.count("blend"), 1u);
  // The program keeps the very line object of the file, not a copy, so comparing pointers is
  // enough.
  EXPECT_EQ(parser.Program->dosages.at("blend").dosageLine, Line(parser, p, 13));
}

// A wrong header costs one issue, on its own line. The lines under it become unknown without
// issues of their own, and the next valid header brings reading back to normal.
TEST_F(ParserTest, AnUnknownSectionLeavesItsLinesUnknownAndShowsTheirRawText) {
  auto parser = Parse("#notes:\nsome   text\n#actors:\na1 = audio\n", "/p/n.grid");
  EXPECT_EQ(IssuesOn(parser, "/p/n.grid", 1),
            std::vector<std::string>{
                "1:Section may be: \"#lists\", \"#actors\", \"#dosage\", \"#sequence\", \"#channel\"."});
  EXPECT_EQ(Line(parser, "/p/n.grid", 1)->Nature, ln.unknown);
  EXPECT_EQ(Line(parser, "/p/n.grid", 2)->Nature, ln.unknown);
  EXPECT_TRUE(IssuesOn(parser, "/p/n.grid", 2).empty());
  EXPECT_EQ(Line(parser, "/p/n.grid", 4)->Nature, ln.actor);
  EXPECT_FALSE(parser.ProgramIsValid());

  const std::string full = parser.TextualRepresentation(false, false);
  // An unknown line is printed raw, with its three blanks, because it was never filtered. The
  // actor line below appears in its filtered form, without blanks.
  EXPECT_NE(full.find("00002" + nbsp + "unknown      ? some   text\n"), std::string::npos) << full;
  EXPECT_NE(full.find("00004" + nbsp + "actor        | a1=audio\n"), std::string::npos) << full;
  // Compact: the unknown lines only (the header is unknown and carries its issue).
  EXPECT_EQ(parser.TextualRepresentation(true, false),
            "\nfile:///p/n.grid\nParserLine(s): 5\nIssue(s): 1\n\n"
            "00001" + nbsp + "unknown      X #notes:\n"
            "                   |_\u2b06\n"
            "                   | Section may be: \"#lists\", \"#actors\", \"#dosage\", \"#sequence\", \"#channel\".\n"
            "\n"
            "00002" + nbsp + "unknown      ? some   text\n");

  // Content before any header is unknown too, without issue.
  auto outside = Parse("a1 = audio\n");
  EXPECT_TRUE(outside.Report.at("/p/main.grid").Issues.empty());
  // There is no issue here and the program is still invalid, so validity also takes the unknown
  // lines into account. Checking the report alone would miss this.
  EXPECT_FALSE(outside.ProgramIsValid());
}

// The last selector is remembered per file and not reset by a channel header. The v1 line under
// "other" therefore goes to the selector of "base", and "other" ends up with none.
TEST_F(ParserTest, ActionLinesBelongToTheLastSelectorOfTheirFile) {
  const std::string p = "/p/main.grid";
  auto parser = Parse(
      "#channel: base\n"  // 1
      "a1 -> pause()\n"   // 2 before any selector
      "* * * * {\n"       // 3
      "a1 -> pause()\n"   // 4
      "}\n"               // 5
      "#channel: other\n"  // 6
      "v1 -> idle()\n"    // 7 still the selector of "base"
      "#channel: base\n"  // 8 replaces the first "base"
      "* sat * * {\n");   // 9
  EXPECT_EQ(IssuesOn(parser, p, 2),
            std::vector<std::string>{"1:critical internal error. lastSelector is void. Bug report required."});
  EXPECT_EQ(Line(parser, p, 2)->Nature, ln.selAction);
  ASSERT_EQ(parser.Program->channels.size(), 2u);
  const Channel& base = parser.Program->channels.at("base");
  EXPECT_EQ(base.channelLine, Line(parser, p, 8));  // the second one wins
  ASSERT_EQ(base.selectors.size(), 1u);
  EXPECT_EQ(base.selectors[0]->SelectorLine, Line(parser, p, 9));
  EXPECT_EQ(base.selectors[0]->SourcePath, p);
  EXPECT_TRUE(parser.Program->channels.at("other").selectors.empty());
  EXPECT_FALSE(parser.ProgramIsValid());
}

// The included file declares "base" again while the includer is still in its own "base". The
// channel the program ends with is the included one, with that file's selector alone. The selector
// the includer writes after the include is not in it.
TEST_F(ParserTest, AChannelReplacedFromAnIncludeKeepsTheIncludersSelectors) {
  VirtualFiles refs;
  refs.References["/v/main.grid"].Bytes = "#channel: base\ninclude other.grid\n* * * * {\n";
  refs.References["/v/other.grid"].Bytes = "#channel: base\n* sat * * {\n";
  Parser parser = NewParser(tmp.Path(), "pid", &store);
  ASSERT_FALSE(parser.ParseBytes(refs.References["/v/main.grid"].Bytes, "/v/main.grid", &refs));
  const Channel& base = parser.Program->channels.at("base");
  EXPECT_EQ(base.channelLine, Line(parser, "/v/other.grid", 1));
  ASSERT_EQ(base.selectors.size(), 1u);
  EXPECT_EQ(base.selectors[0]->SourcePath, "/v/other.grid");
}

TEST_F(ParserTest, AnIncludeChainIsBounded) {
  // Each file includes the next: 64 files in a chain are read, the 65th is an issue of the
  // 64th's include line, and a chain of thousands ends the same way instead of the stack.
  for (size_t length : {Parser::MaxIncludeDepth, Parser::MaxIncludeDepth + 1, size_t(9000)}) {
    SCOPED_TRACE(length);
    VirtualFiles refs;
    auto name = [](size_t i) { return "/v/f" + std::to_string(i) + ".grid"; };
    // Files 0 to length - 2 include their successor. The last one gets plain content below, so the
    // chain ends there without a missing file.
    for (size_t i = 0; i + 1 < length; ++i)
      refs.References[name(i)].Bytes = "include f" + std::to_string(i + 1) + ".grid\n";
    refs.References[name(length - 1)].Bytes = "#actors:\n";
    Parser parser = NewParser(tmp.Path(), "pid", &store);
    ASSERT_FALSE(parser.ParseBytes(refs.References[name(0)].Bytes, name(0), &refs));
    // Names count from 0, so the 64th file is f63 and the first one refused is f64.
    const size_t last = Parser::MaxIncludeDepth - 1;
    if (length <= Parser::MaxIncludeDepth) {
      EXPECT_TRUE(IssuesOn(parser, name(last), 1).empty());
      EXPECT_EQ(parser.Program->lines.count(name(length - 1)), 1u);
    } else {
      EXPECT_EQ(IssuesOn(parser, name(last), 1),
                std::vector<std::string>{"1:Failure on inclusion of virtual com.FPath: Inclusion chain deeper than 64 "
                                         "files at " + name(last + 1)});
      // The refused file leaves no lines behind: it is turned away before it is read.
      EXPECT_EQ(parser.Program->lines.count(name(last + 1)), 0u);
      EXPECT_FALSE(parser.ProgramIsValid());
    }
  }
}

// ---- declarations

struct DeclarationCase {
  std::string name;
  std::string text;  // whole file
  uint64_t line;     // the line whose issues are compared
  std::vector<std::string> issues;
};

// Each issue is written as its start column, a colon and its text, and the whole list is compared,
// so order and extra issues matter. Only the named line is looked at: a dosage of 70, for
// instance, may raise something on its header without disturbing the case. An empty list means
// that the line is accepted as written.
TEST_F(ParserTest, DeclarationReadersRaiseTheirIssuesAtTheirColumns) {
  const std::string lists = "#lists:\nmorning = [*:/lists/o/L1.json, fr_FR:/lists/o/L2.json]\n";
  const std::vector<DeclarationCase> cases = {
      {"joker missing", "#lists:\nmorning = [fr_FR:/lists/o/L2.json]\n", 2,
       {"10:Every list declaration must contain a least a joker locale: \"*:<listPath>\"\n"}},
      {"path of three parts", "#lists:\nmorning = [*:lists/o/L1.json]\n", 2,
       {"20:Invalid list relative com.FPath for \"morning\": *: lists/o/L1.json"}},
      {"path of five parts", "#lists:\nmorning = [*:/a/b/c/L1.json]\n", 2,
       {"19:Invalid list relative com.FPath for \"morning\": *: /a/b/c/L1.json"}},
      {"invalid locale", "#lists:\nmorning = [fr-FR:/lists/o/L1.json]\n", 2,
       {"10:Invalid locale:  fr-FR\n", "10:Every list declaration must contain a least a joker locale: \"*:<listPath>\"\n"}},
      {"no brackets", "#lists:\nmorning = *:/lists/o/L1.json\n", 2, {}},
      {"unstored list", "#lists:\nmorning = [*:/lists/o/L9.json]\n", 2,
       {"21:morning\": unexisting list with identified by: L9"}},
      {"no equal sign", "#lists:\nmorning\n", 2,
       {"1:No equal sign found: A list should be composed of \"variableName=value\"."}},
      {"two equal signs", "#lists:\nm = a = b\n", 2, {"4:Multiple equal signs."}},
      {"item without colon", "#lists:\nm = [*:/lists/o/L1.json, fr_FR]\n", 2, {"23:Incorrect \"key:value\" syntax"}},
      {"actor", "#actors:\nA1 = Audio\n", 2, {}},
      {"actor type", "#actors:\na1 = music\n", 2,
       {"4:Invalid actor type. Acceptable values: \"audio\",\"video\",\"images\",\"data\",\"x\""}},
      {"actor id", "#actors:\nabc = audio\n", 2,
       {"2:Invalid actor identification. Correct examples: \"a1\",\"v2\",\"x3\"..."}},
      {"actor twice", "#actors:\na1 = audio\na1 = web\n", 3, {"2:Duplicated actor identifier."}},
      {"actor without type", "#actors:\na1\n", 2,
       {"1:No equal sign found: A list should be composed of \"actor=actorType\"."}},
      {"one third", lists + "#dosage: d\n(1/3) morning\n", 4, {}},
      {"zero percent", lists + "#dosage: d\n(0/100) morning\n", 4, {"3:percent can't be set to 0"}},
      {"unreadable percent", lists + "#dosage: d\n(x/100) morning\n", 4,
       {"3:\"x.\" is invalid", "3:percent can't be set to 0"}},
      {"unreadable max", lists + "#dosage: d\n(70/y) morning\n", 4,
       {"6:\"y.\" is invalid", "4:max val (<percent>/<maxVal>) can't be set to 0"}},
      {"no list name", lists + "#dosage: d\n(70/100)\n", 4, {"8:List name is void", "1:Undeclared list: "}},
      {"not a fraction", lists + "#dosage: d\n(70) morning\n", 4,
       {"2:The dosage should be a percentage like: \"(75/100)\""}},
      {"no parenthesis", lists + "#dosage: d\n70/100 morning\n", 4,
       {"2:Syntax error. Valid example: \"(30/100) name_of_the_list\""}},
      {"undeclared dose list", lists + "#dosage: d\n(70/100) evening\n", 4, {"8:Undeclared list: evening"}},
      {"dosage twice", lists + "#dosage: blend\n(100/100) morning\n#dosage: blend\n", 5,
       {"2:Duplicated dosage: \"blend\""}},
      {"sequence item", lists + "#sequence: s\n2 morning\n", 4, {}},
      {"leading blank", lists + "#sequence: s\n 2 morning\n", 4,
       {"2:Invalid sequence item. Correct syntax is: \"<number <nameOfListame>\""}},
      {"item without number", lists + "#sequence: s\ntwo morning\n", 4,
       {"0:Sequence item must start with a number. "}},
      {"undeclared item list", lists + "#sequence: s\n2 evening\n", 4, {"8:Undeclared list: evening"}},
      {"sequence twice", lists + "#sequence: s\n#sequence: s\n", 4, {"2:Duplicated sequence: \"s\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new parser for each case, so names declared in one can't count as duplicates in the next.
    auto parser = Parse(c.text);
    EXPECT_EQ(IssuesOn(parser, "/p/main.grid", c.line), c.issues);
  }
}

// Both numbers are just past what 32 bits hold: cut down, 4294967296 would read as 0 and
// -4294967297 as -1. A negative number is stored as written at this stage.
TEST_F(ParserTest, SequenceNumbersKeepTheir64Bits) {
  auto parser = Parse(
      "#lists:\n"
      "morning = [*:/lists/o/L1.json]\n"
      "#sequence: s\n"
      "4294967296 morning\n"
      "-4294967297 morning\n");
  const Sequence& s = parser.Program->sequences.at("s");
  ASSERT_EQ(s.Items.size(), 2u);
  EXPECT_EQ(s.Items.at(0).Nb, int64_t{4294967296});
  EXPECT_EQ(s.Items.at(1).Nb, int64_t{-4294967297});
}

// One program with a bit of every declaration, checked in its stored form. Several entries are
// incomplete on purpose, to show what is kept: a repeated list is merged, an unstored list keeps
// its path, and a channel with a bare "<" keeps an empty parent name.
TEST_F(ParserTest, DeclarationsFillTheProgram) {
  auto parser = Parse(
      "#lists:\n"
      "morning = [fr_FR:/lists/o/L2.json]\n"          // 2
      "morning = [*:/lists/o/L1.json, fr_FR:/lists/o/L3.json]\n"  // 3 merged, the later path wins
      "ghost = [*:/lists/o/L9.json]\n"                  // 4 kept without a list
      "#actors:\n"
      "A1 = Audio\n"
      "#dosage: d\n"
      "(1/3) morning\n"
      "(67/100) ghost\n"
      "#sequence: s\n"
      "2 morning\n"
      "#channel: weekend<\n"
      "#channel: a<b<c\n");
  const Program& program = *parser.Program;
  EXPECT_EQ(IssuesOn(parser, "/p/main.grid", 3), std::vector<std::string>{"1:Duplicated list"});
  // The second declaration adds "*" and replaces the path of fr_FR, L2 by L3. The duplicate is
  // reported as an issue but still takes effect.
  EXPECT_EQ(program.localizedLists.at("morning"),
            (std::map<com::Locale, std::string>{{"*", "/lists/o/L1.json"}, {"fr_FR", "/lists/o/L3.json"}}));
  EXPECT_EQ(program.localizedLists.at("ghost"), (std::map<com::Locale, std::string>{{"*", "/lists/o/L9.json"}}));
  EXPECT_EQ(program.lists.count("/lists/o/L9.json"), 0u);
  EXPECT_EQ(program.lists.at("/lists/o/L3.json")->Lid, "L3");

  ASSERT_EQ(program.actors.count("a1"), 1u);
  EXPECT_EQ(program.actors.at("a1")->Type, com::Layers.Audio);

  const Dosage& d = program.dosages.at("d");
  ASSERT_EQ(d.doses.size(), 2u);
  // One third is 33.3 and is cut to 33. With the 67 of the next dose the sum is 100, so the
  // end-of-file repair has nothing to change.
  EXPECT_EQ(d.doses[0].percent, 33);
  EXPECT_EQ(d.doses[0].listsName, "morning");
  EXPECT_EQ(d.doses[0].lists.at("fr_FR")->Lid, "L3");
  EXPECT_EQ(d.doses[1].percent, 67);
  ASSERT_EQ(d.doses[1].lists.count("*"), 1u);
  // The locale is present with a null list. Code that walks the doses has to test the pointer, not
  // just the key.
  EXPECT_EQ(d.doses[1].lists.at("*"), nullptr);  // declared, not loaded
  EXPECT_EQ(d.dosesLines.size(), 2u);

  const Sequence& s = program.sequences.at("s");
  // "morning" has two locales, so its single line gives two items with the same number, while
  // ItemsLines counts the line once.
  ASSERT_EQ(s.Items.size(), 2u);  // one per locale of "morning"
  EXPECT_EQ(s.Items.at(0).Nb, 2);
  EXPECT_EQ(s.Items.at(1).Nb, 2);
  EXPECT_EQ(s.ItemsLines.size(), 1u);

  EXPECT_EQ(program.channels.at("weekend").parents, std::vector<com::Cid>{""});
  EXPECT_EQ(program.channels.at("a").parents, (std::vector<com::Cid>{"b", "c"}));
}

TEST_F(ParserTest, PercentsOfExtremeValuesWrapInsteadOfTrapping) {
  // The dose as read shows in the sum the end-of-file check reports before its repair.
  const std::string lists = "#lists:\nmorning = [*:/lists/o/L1.json]\n#dosage: d\n";
  // The percent is the first number times 100 over the second, in 64 bits that wrap. 2^63 times
  // 100 is a multiple of 2^64 and leaves 0. 922337203685477581 times 100 leaves 20. The last case,
  // 5000 over -100, gives a plain -50.
  for (const auto& [dose, percent] : std::vector<std::pair<std::string, int64_t>>{
           {"(-9223372036854775808/-1) morning", 0},
           {"(922337203685477581/1) morning", static_cast<int64_t>(922337203685477581ULL * 100u)},
           {"(50/-100) morning", -50}}) {
    SCOPED_TRACE(dose);
    auto parser = Parse(lists + dose + "\n");
    ASSERT_EQ(IssuesOn(parser, "/p/main.grid", 3).size(), 1u);
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(IssuesOn(parser, "/p/main.grid", 3)[0].rfind(
                  "1:The sum of the part should be equal to 100. Current value is " + std::to_string(percent) + "\n",
                  0),
              0u);
  }
}

// Line, columns and text together identify an issue within one file's report. Of the four added to
// a.grid only the exact repeat is dropped, which leaves three under a single line entry. The same
// issue in b.grid is counted separately.
TEST_F(ParserTest, AnIssueIsRecordedOncePerLineColumnsAndText) {
  Parser parser = NewParser(tmp.Path(), "pid", &store);
  auto line = std::make_shared<parserLine>(parserLine{3, ln.dose, 0, 0, ""});
  parser.appendIssue(issue{true, line, 2, 2, "same"}, "/p/a.grid");
  parser.appendIssue(issue{true, line, 2, 2, "same"}, "/p/a.grid");
  parser.appendIssue(issue{true, line, 3, 3, "same"}, "/p/a.grid");
  parser.appendIssue(issue{true, line, 2, 2, "other"}, "/p/a.grid");
  parser.appendIssue(issue{true, line, 2, 2, "same"}, "/p/b.grid");
  ASSERT_EQ(parser.Report.at("/p/a.grid").Issues.size(), 1u);
  EXPECT_EQ(parser.Report.at("/p/a.grid").Issues[0].second.size(), 3u);
  EXPECT_EQ(parser.Report.at("/p/b.grid").Issues.size(), 1u);
}

// ---- includes

TEST_F(ParserTest, IncludesOnDiskStayInsideTheProgramsFolder) {
  const std::string root = tmp.Path() + "/stocks/programs";
  // Thirty steps up are meant to pass the root of the file system however deep the temporary
  // folder lies, and climbing further has no effect there.
  std::string deep;
  for (int i = 0; i < 30; i++) deep += "../";
  WriteFile("stocks/programs/shop/main.grid",
            "include extra.grid\n"                // 1
            "include ../common/base.grid\n"       // 2
            "include ../../../../etc/passwd\n"    // 3
            "include " + deep + "etc/passwd\n"    // 4
            "include ../../lists/o/L1.json\n"     // 5 inside the repository, outside the folder
            "include extra.grid\n"                // 6 read already, no cycle
            "include missing.grid\n");            // 7
  WriteFile("stocks/programs/shop/extra.grid", "#actors:\na1 = audio\n");
  WriteFile("stocks/programs/common/base.grid", "#actors:\nv1 = video\n");
  WriteFile("stocks/lists/o/L1.json", "secret list");

  Parser parser = NewParser(tmp.Path(), "pid", &store);
  const std::string main = root + "/shop/main.grid";
  ASSERT_FALSE(parser.ParseFromFile(main));
  // Numbering starts at 1 and covers only the files that were read. The second include of
  // extra.grid adds no entry, and the refused ones don't either.
  EXPECT_EQ(parser.Program->parsingOrder,
            (std::map<int, std::string>{{1, main}, {2, root + "/shop/extra.grid"}, {3, root + "/common/base.grid"}}));
  EXPECT_EQ(parser.Program->actors.size(), 2u);
  EXPECT_TRUE(IssuesOn(parser, main, 1).empty());
  EXPECT_TRUE(IssuesOn(parser, main, 2).empty());
  // The message repeats the path as it was written and is the same for every refused place, so it
  // doesn't tell whether a file exists there.
  EXPECT_EQ(IssuesOn(parser, main, 3), std::vector<std::string>{"1:Include fp not found ../../../../etc/passwd"});
  EXPECT_EQ(IssuesOn(parser, main, 4), std::vector<std::string>{"1:Include fp not found " + deep + "etc/passwd"});
  EXPECT_EQ(IssuesOn(parser, main, 5), std::vector<std::string>{"1:Include fp not found ../../lists/o/L1.json"});
  EXPECT_TRUE(IssuesOn(parser, main, 6).empty());
  ASSERT_EQ(IssuesOn(parser, main, 7).size(), 1u);
  // A path inside the folder gets as far as being opened, so it fails with another message. Only
  // its beginning is compared, as the rest comes from the failed read.
  EXPECT_EQ(IssuesOn(parser, main, 7)[0].rfind("1:Failure when reading local com.FPath: ", 0), 0u);
  EXPECT_GT(parser.Program->ParsingTime().count(), 0);

  const std::string report = parser.TextualRepresentation(false, false);
  // The report prints source lines, so text taken from a refused file would show up here.
  EXPECT_EQ(report.find("root:"), std::string::npos);
  EXPECT_EQ(report.find("secret list"), std::string::npos);
  EXPECT_EQ(parser.Program->sources.size(), 3u);
}

// The decision is made on where a path really ends, not on how it is written. Links to a folder,
// to a file, and to another part of the repository are refused when their target lies outside the
// programs folder. alias.grid is a link too, but its target is inside, so it is read.
TEST_F(ParserTest, IncludesFollowNoLinkOutOfTheProgramsFolder) {
  testing::TempDir outside;
  std::ofstream(outside.path() / "hostname") << "secret-host";
  // Valid program text, so if it were included the actor x1 would be added and the count of actors
  // below would be 2.
  std::ofstream(outside.path() / "base.grid") << "#actors:\nx1 = audio\n";
  const std::string root = tmp.Path() + "/stocks/programs";
  WriteFile("stocks/programs/shop/main.grid",
            "include evil/hostname\n"     // 1 a linked folder outside
            "include passwd.grid\n"       // 2 a linked file outside
            "include ../evil/base.grid\n" // 3 a linked folder outside, one level up
            "include alias.grid\n"        // 4 a link that stays inside
            "include repo.grid\n");       // 5 a link into the repository, outside the folder
  WriteFile("stocks/programs/shop/extra.grid", "#actors:\na1 = audio\n");
  WriteFile("stocks/lists/o/L1.json", "secret list");
  std::filesystem::create_directory_symlink(outside.path(), root + "/shop/evil");
  std::filesystem::create_directory_symlink(outside.path(), root + "/evil");
  std::filesystem::create_symlink(outside.path() / "hostname", root + "/shop/passwd.grid");
  std::filesystem::create_symlink(root + "/shop/extra.grid", root + "/shop/alias.grid");
  std::filesystem::create_symlink(tmp.Path() + "/stocks/lists/o/L1.json", root + "/shop/repo.grid");

  Parser parser = NewParser(tmp.Path(), "pid", &store);
  const std::string main = root + "/shop/main.grid";
  ASSERT_FALSE(parser.ParseFromFile(main));
  EXPECT_EQ(IssuesOn(parser, main, 1), std::vector<std::string>{"1:Include fp not found evil/hostname"});
  EXPECT_EQ(IssuesOn(parser, main, 2), std::vector<std::string>{"1:Include fp not found passwd.grid"});
  EXPECT_EQ(IssuesOn(parser, main, 3), std::vector<std::string>{"1:Include fp not found ../evil/base.grid"});
  EXPECT_TRUE(IssuesOn(parser, main, 4).empty());
  EXPECT_EQ(IssuesOn(parser, main, 5), std::vector<std::string>{"1:Include fp not found repo.grid"});
  // The main file and the target reached through alias.grid, nothing else.
  EXPECT_EQ(parser.Program->sources.size(), 2u);
  EXPECT_EQ(parser.Program->actors.size(), 1u);
  const std::string report = parser.TextualRepresentation(false, false);
  EXPECT_EQ(report.find("secret-host"), std::string::npos);
  EXPECT_EQ(report.find("secret list"), std::string::npos);
}

TEST_F(ParserTest, ARelativeRepositoryPathReadsItsIncludes) {
  WriteFile("stocks/programs/shop/main.grid", "include extra.grid\ninclude ../common/base.grid\n");
  WriteFile("stocks/programs/shop/extra.grid", "#actors:\na1 = audio\n");
  WriteFile("stocks/programs/common/base.grid", "#actors:\nv1 = video\n");
  const std::filesystem::path folder(tmp.Path());
  // The working directory belongs to the whole process, so it has to be put back for later tests.
  // The destructor does so even when an ASSERT leaves the test early. saved is initialised before
  // the constructor's body changes the directory, so it holds the old one.
  struct InParent {
    std::filesystem::path saved = std::filesystem::current_path();
    explicit InParent(const std::filesystem::path& to) { std::filesystem::current_path(to); }
    ~InParent() { std::filesystem::current_path(saved); }
  } inParent(folder.parent_path());
  const std::string name = folder.filename().string();
  // The same folder written two ways. The "./" form checks that the test for staying inside the
  // folder doesn't compare unequal spellings of one path.
  for (const std::string& repository : {name, "./" + name}) {
    Parser parser = NewParser(repository, "pid", &store);
    const std::string main = repository + "/stocks/programs/shop/main.grid";
    ASSERT_FALSE(parser.ParseFromFile(main)) << repository;
    EXPECT_TRUE(IssuesOn(parser, main, 1).empty()) << repository;
    EXPECT_TRUE(IssuesOn(parser, main, 2).empty()) << repository;
    EXPECT_EQ(parser.Program->actors.size(), 2u) << repository;
  }
}

TEST_F(ParserTest, OnlyATrueCycleOfIncludesIsRefused) {
  const std::string root = tmp.Path() + "/stocks/programs";
  WriteFile("stocks/programs/self.grid", "include self.grid\n");
  WriteFile("stocks/programs/a.grid", "include b.grid\n");
  WriteFile("stocks/programs/b.grid", "#actors:\na1 = audio\ninclude a.grid\n");

  Parser self = NewParser(tmp.Path(), "pid", &store);
  ASSERT_FALSE(self.ParseFromFile(root + "/self.grid"));
  EXPECT_EQ(IssuesOn(self, root + "/self.grid", 1),
            std::vector<std::string>{"1:Failure on inclusion of local com.FPath: Circular inclusion of " + root +
                                     "/self.grid"});

  Parser cycle = NewParser(tmp.Path(), "pid", &store);
  ASSERT_FALSE(cycle.ParseFromFile(root + "/a.grid"));
  EXPECT_TRUE(IssuesOn(cycle, root + "/a.grid", 1).empty());
  EXPECT_EQ(IssuesOn(cycle, root + "/b.grid", 3),
            std::vector<std::string>{"1:Failure on inclusion of local com.FPath: Circular inclusion of " + root +
                                     "/a.grid"});
  // The refused include ends nothing else: the actor declared before it in b.grid is kept.
  EXPECT_EQ(cycle.Program->actors.size(), 1u);

  Parser missing = NewParser(tmp.Path(), "pid", &store);
  // A main file that can't be read is returned as an error and opens no report, whereas a missing
  // include becomes an issue in the file that names it.
  EXPECT_TRUE(missing.ParseFromFile(root + "/none.grid"));
  EXPECT_TRUE(missing.Report.empty());
}

// When references are given they replace the disk entirely. Paths are still resolved from the
// including file's folder, and the result has to be a key of References. The rules on repeats and
// cycles are the same as for files on disk.
TEST_F(ParserTest, VirtualIncludesAreLookedUpAmongTheReferencesOnly) {
  // This file really exists beside the virtual main file, so the "not found" issue for it shows
  // that the disk is not tried as a fallback.
  WriteFile("stocks/programs/v/disk.grid", "#actors:\nd1 = data\n");
  VirtualFiles refs;
  refs.MainPath = tmp.Path() + "/stocks/programs/v/main.grid";
  refs.References[refs.MainPath].Bytes =
      "include sub/x.grid\n"
      "include missing.grid\n"
      "include disk.grid\n"
      "include sub/x.grid\n"
      "include loop.grid\n";
  refs.References[tmp.Path() + "/stocks/programs/v/sub/x.grid"].Bytes = "#actors:\na1 = audio\n";
  refs.References[tmp.Path() + "/stocks/programs/v/loop.grid"].Bytes = "include main.grid\n";

  Parser parser = NewParser(tmp.Path(), "pid", &store);
  ASSERT_FALSE(parser.ParseBytes(refs.References[refs.MainPath].Bytes, refs.MainPath, &refs));
  const std::string folder = tmp.Path() + "/stocks/programs/v";
  EXPECT_TRUE(IssuesOn(parser, refs.MainPath, 1).empty());
  EXPECT_EQ(IssuesOn(parser, refs.MainPath, 2),
            std::vector<std::string>{"1:Virtual com.FPath  not found: " + folder + "/missing.grid"});
  EXPECT_EQ(IssuesOn(parser, refs.MainPath, 3),
            std::vector<std::string>{"1:Virtual com.FPath  not found: " + folder + "/disk.grid"});
  EXPECT_TRUE(IssuesOn(parser, refs.MainPath, 4).empty());
  EXPECT_EQ(IssuesOn(parser, folder + "/loop.grid", 1),
            std::vector<std::string>{"1:Failure on inclusion of virtual com.FPath: Circular inclusion of " +
                                     refs.MainPath});
  EXPECT_EQ(parser.Program->actors.size(), 1u);
  // The main file, sub/x.grid and loop.grid. The second include of sub/x.grid is accepted but not
  // read again.
  EXPECT_EQ(parser.Program->parsingOrder.size(), 3u);
}

// ---- failures and the report

TEST_F(ParserTest, AFailureWhileReadingEndsThatFileOnly) {
  VirtualFiles refs;
  refs.References["/v/main.grid"].Bytes = "#actors:\ninclude bad.grid\na1 = audio\n";
  refs.References["/v/bad.grid"].Bytes = "#actors:\nb1 = audio\nb2 = audio\n";
  Parser parser = NewParser(tmp.Path(), "pid", &store);
  parser.beforeReadingLine = [](const parserLine& line) {
    if (line.Nb == 2 && line.SPos == 9 && line.EPos == 19) throw std::runtime_error("reader broke");
  };
  ASSERT_FALSE(parser.ParseBytes(refs.References["/v/main.grid"].Bytes, "/v/main.grid", &refs));
  const ParsingReport& bad = parser.Report.at("/v/bad.grid");
  EXPECT_EQ(bad.PanicString.rfind("reader broke ", 0), 0u) << bad.PanicString;
  EXPECT_EQ(bad.PanicString.back(), '\n');
  EXPECT_TRUE(bad.ContainsCriticalIssues());
  // The failure is kept apart from the issues, so this error counts 0 of them. Testing whether
  // there is an error is what tells this file from a sound one, not the number.
  EXPECT_EQ(bad.Error().Text(), "Issues: 0\n");
  EXPECT_FALSE(parser.Report.at("/v/main.grid").Error());
  // The includer went on.
  EXPECT_EQ(parser.Program->actors.count("a1"), 1u);
  EXPECT_EQ(parser.Program->actors.count("b1"), 0u);
  EXPECT_FALSE(parser.ProgramIsValid());

  const std::string compact = parser.TextualRepresentation(true, false);
  const std::string head = "\n\U0001F9E8 PANIC when parsing /v/bad.grid\n\U0001F4A3 " + bad.PanicString + "\n" +
                           "file:///v/bad.grid\nParserLine(s): 4\nIssue(s): 0\n\n";
  EXPECT_NE(compact.find(head), std::string::npos) << compact;
  EXPECT_NE(compact.find("00002" + nbsp + "unknown      ? b1 = audio\n"
                         "00003" + nbsp + "unknown      ? b2 = audio\n"
                         "00004" + nbsp + "unknown      ? \n"),
            std::string::npos)
      << compact;
  EXPECT_EQ(compact.find("00001" + nbsp + "actors"), std::string::npos);
}

TEST_F(ParserTest, CompactReportOfAnEmptyFileIsItsHeadOnly) {
  auto parser = Parse("", "/p/e.grid");
  // The single void line is counted in the head but not printed, since the compact form shows
  // neither void nor correctly read lines.
  EXPECT_EQ(parser.TextualRepresentation(true, false), "\nfile:///p/e.grid\nParserLine(s): 1\nIssue(s): 0\n\n");
  EXPECT_TRUE(parser.ProgramIsValid());
  EXPECT_FALSE(parser.Report.at("/p/e.grid").Error());
}

TEST_F(ParserTest, FullReportShowsEveryLineWithItsMarkerAndIssueRows) {
  const std::string p = "/p/r.grid";
  auto parser = Parse("#lists:\nm = [fr_FR:/lists/o/L1.json]\n#sequence: s\nx n\n1 m\n", p);
  // A warning: any issue that is not critical.
  parser.appendIssue(issue{false, Line(parser, p, 3), 1, 1, "just so you know"}, p);
  // An issue about a line of another file counts in this report and is drawn nowhere.
  auto elsewhere = std::make_shared<parserLine>(parserLine{9, ln.actor, 0, 0, "zz"});
  parser.appendIssue(issue{true, elsewhere, 1, 1, "elsewhere"}, p);

  EXPECT_EQ(parser.TextualRepresentation(false, false),
            "\nfile:///p/r.grid\nParserLine(s): 6\nIssue(s): 4\n\n"
            "00001" + nbsp + "lists        | \n"
            "00002" + nbsp + "list         X m=[fr_FR:/lists/o/L1.json]\n"
            "                   |____\u2b06\n"
            "                   | Every list declaration must contain a least a joker locale: \"*:<listPath>\"\n\n"
            "\n"
            "00003" + nbsp + "sequence     W\ufe0f s\n"
            "                   |_\u2b06\n"
            "                   | just so you know\n"
            "\n"
            "00004" + nbsp + "sequenceItem X x n\n"
            "                   |\u2b06\n"
            "                   | Sequence item must start with a number. \n"
            "                   |__\u2b06\n"
            "                   | Undeclared list: n\n"
            "\n"
            "00005" + nbsp + "sequenceItem | 1 m\n"
            "00006" + nbsp + "void         | \n");
  EXPECT_EQ(parser.Report.at(p).Error().Text(),
            "Issues: 4\n"
            "parserLine:2 Chars[4:1] Every list declaration must contain a least a joker locale: \"*:<listPath>\"\n\n"
            "parserLine:4 Chars[0:0] Sequence item must start with a number. \n"
            "parserLine:4 Chars[2:2] Undeclared list: n\n"
            "parserLine:9 Chars[1:1] elsewhere\n");

  ParsingReport warnings;
  warnings.Append(issue{false, Line(parser, p, 3), 1, 1, "note"});
  // A warning alone gives a head that counts its line and no row beneath it. Such a report has an
  // error text without being critical.
  EXPECT_EQ(warnings.Error().Text(), "Issues: 1\n");
  EXPECT_FALSE(warnings.ContainsCriticalIssues());
}

TEST_F(ParserTest, DescribeSummarisesTheProgram) {
  auto parser = Parse(
      "#lists:\n"
      "morning = [*:/lists/o/L1.json, fr_FR:/lists/o/L2.json]\n"
      "evening = [*:/lists/o/L3.json, it_IT:/lists/o/L9.json]\n"
      "#actors:\n"
      "a1 = audio\n"
      "v1 = video\n"
      "#dosage: blend\n"
      "(70/100) morning\n"
      "(30/100) evening\n"
      "#sequence: opening\n"
      "2 morning\n"
      "1 evening\n"
      "#channel: base\n"
      "$day = * * * 08:00:00>19:59:59 {\n"
      "}\n"
      "#channel: weekend<base\n");
  // The structure part follows the line reports. Cutting at the first row of dashes leaves those
  // out, so this test doesn't depend on their layout.
  const std::string text = parser.TextualRepresentation(true, true);
  // Names come out sorted, so evening stands before morning. L9 isn't in the store and is shown by
  // its path. "opening" has two lines, each over a list with two locales, hence 4 items. weekend
  // declares no selector, and its 1 is inherited from base.
  EXPECT_EQ(text.substr(text.find("--------------------")),
            "--------------------\nSructure:\n--------------------\n"
            "\n#Actors: 2\n- a1\n- v1\n"
            "\n#Lists: 2\n"
            "- evening:\n\t- locale(*) L3 3 track(s)\n\t- locale(it_IT) /lists/o/L9.json not loaded\n"
            "- morning:\n\t- locale(*) L1 3 track(s)\n\t- locale(fr_FR) L2 3 track(s)\n"
            "\n#Dosages: 1\n- blend 2 dose(s)\n"
            "\n#Channels: 2\n- base 1 selector(s)\n- weekend 1 selector(s)\n"
            "\n#Sequences: 1\n- opening 4 items(s)\n"
            "\n");
}

}  // namespace
}  // namespace zelvoh::programs
