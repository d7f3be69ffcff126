// The program language's records against their golden JSON files (tests/fixtures/records).
#include <gtest/gtest.h>

#include <chrono>

#include "programs/actions.h"
#include "programs/exe_ctx.h"
#include "programs/parser_line.h"
#include "programs/parsing_report.h"
#include "programs/virtual_files.h"
#include "support/record_golden.h"

namespace zelvoh::programs {
namespace {

// Each case pairs a record's name with a function that builds its value. The golden files hold
// these same values, so a change to one here needs the matching change there.
TEST(RecordJson, ProgramRecordsWriteAndReadTheirGoldenForms) {
  testing::ExpectGoldenRecords({
      testing::Case<parserLine>("parserLine", [] { return parserLine{12, "selector", 240, 281, "$day=* * * * {"}; }),
      testing::Case<Actor>("Actor", [] { return Actor{"v1", U'v'}; }),
      testing::Case<Action>("Action",
                            [] {
                              Action a;
                              // The actor is held by shared pointer, so this case also covers a
                              // record nested in another.
                              a.actor = std::make_shared<Actor>(Actor{"a1", U'a'});
                              a.verb = "play";
                              a.params = {{"object", "blend"}, {"shuffle", "false"}};
                              // The order of the parameters is kept apart from their values:
                              // position 0 is "object", position 1 is "shuffle".
                              a.order = {{0, "object"}, {1, "shuffle"}};
                              return a;
                            }),
      testing::Case<ExeCtx>("ExeCtx",
                            [] {
                              ExeCtx c;
                              // The seconds are 2024-03-05 14:30:00 UTC, the same moment as Date
                              // below; the extra 250 ms exercise the fraction of a second.
                              c.Ts = com::TimePoint(std::chrono::seconds(1709649000) + std::chrono::milliseconds(250));
                              c.ChannelId = "main";
                              c.Date = "2024-03-05 14:30:00";
                              c.Locale = "en_US";
                              c.Constraint = "quantity";
                              c.Value = 20;
                              c.Echo = true;
                              c.Variant = "n";  // not written
                              return c;
                            }),
      testing::Case<issue>("issue",
                           [] {
                             return issue{true, std::make_shared<parserLine>(parserLine{4, "dose", 30, 44, "(0/100)m"}), 3,
                                          3, "percent can't be set to 0"};
                           }),
      testing::Case<ParsingReport>("ParsingReport",
                                   [] {
                                     ParsingReport r;
                                     // Both issues point to this one line object and differ in
                                     // their position and message.
                                     auto line = std::make_shared<parserLine>(parserLine{2, "list", 8, 20, "m=[]"});
                                     r.Append(issue{true, line, 1, 1, "first"});
                                     r.Append(issue{true, line, 4, 1, "second"});
                                     r.PanicString = "not written\n";
                                     return r;
                                   }),
      testing::Case<VirtualFiles>("VirtualFiles",
                                  [] {
                                    VirtualFiles v;
                                    v.MainPath = "/v/main.grid";
                                    // The main file is itself an entry of References, under the
                                    // same path as MainPath.
                                    v.References["/v/main.grid"] = FileRef{"#actors:\na1 = audio\n", "u", ".grid", "f1"};
                                    return v;
                                  }),
  });
}

// The number is padded with zeros to five digits and the kind with spaces to twelve characters,
// with a no-break space between them. "selector" gets four spaces and "sequenceItem" none; a
// six-digit number is kept whole.
TEST(ParserLine, Text) {
  EXPECT_EQ((parserLine{12, "selector", 0, 0, ""}.String()), "00012\u00a0selector    ");
  EXPECT_EQ((parserLine{123456, "sequenceItem", 0, 0, ""}.String()), "123456\u00a0sequenceItem");
  auto a = std::make_shared<parserLine>(parserLine{2, "void", 0, 0, ""});
  auto b = std::make_shared<parserLine>(parserLine{1, "void", 0, 0, ""});
  parserLines lines{a, b};
  // Less takes indices, not lines: element 1 has number 1 and element 0 has number 2.
  EXPECT_TRUE(lines.Less(1, 0));
  lines.Swap(0, 1);
  // Comparing shared pointers compares addresses, so this checks that the very object b moved to
  // the front.
  EXPECT_EQ(lines[0], b);
  EXPECT_TRUE(lines.Contains(a));
  // Contains goes by identity as well: a copy with equal fields is not found.
  EXPECT_FALSE(lines.Contains(std::make_shared<parserLine>(*a)));
}

}  // namespace
}  // namespace zelvoh::programs
