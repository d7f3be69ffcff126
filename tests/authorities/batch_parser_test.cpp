// Reading batch files: the header filter, the cell treatments of the schema, placeholders,
// the line and entry limits, the text report and the annotated rewrite.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authorities/batch_parser.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "support/temp_dir.h"

namespace zelvoh::authorities {
namespace {

// Turns short batch texts into header keys, typed entries, a report with a status code and a
// semicolon-separated rewrite, and compares each with what a reader of the file should get. The
// fixture parses text held in memory under one fixed path, and that same path later fetches the
// report and the rewrite. Issues that a test adds to the report show up in both the text report
// and the rewrite. The one thing taken from disk is the time zone list, for which the global
// configuration path is moved to a temporary folder during a test.
const std::string kParsePath = "/batches/t.csv";

class BatchParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration path is global to the process, so the old value is kept and TearDown puts
    // it back for the tests that follow.
    savedConf_ = com::ConfPath;
    com::ConfPath = conf_.Path();
    // Time zone cells are checked against this list: "Europe/Paris" is kept because it is here,
    // while "Mars/Olympus" is stored as an empty string.
    ASSERT_FALSE(com::WriteBytesAndCreateFileTree(R"(["Europe/Paris","America/New_York"])",
                                                  conf_.Path() + "/timezones.json"));
  }
  void TearDown() override { com::ConfPath = savedConf_; }

  BatchParser Parsed(const std::string& text, int64_t limit = kBatchRunLimit) {
    BatchParser parser("http://host");
    parser.parseText(kParsePath, text, limit);
    return parser;
  }

  zelvoh::testing::TempDir conf_;
  std::string savedConf_;
};

// Five columns, of which the first four are the significant ones. Stars, spaces, underscores and
// capitals go in the header filter, so "Group_Suffix*" is found under "groupsuffix".
const std::string kShortHeader = "Country*;Invoiced*;Account ID*;Group_Suffix*;Nb A\n";

TEST_F(BatchParserTest, HeaderCellsBecomeFilteredKeysInColumnOrder) {
  // The doubled semicolon makes an unnamed third column, which must keep its place: "groupsuffix"
  // is then at index 4, not 3. The CRLF line end must not stick to the last key.
  BatchParser parser = Parsed("Country*;Invoiced*;;Account ID*;Group_Suffix*;Nb A\r\n");
  EXPECT_EQ(parser.orderedFields(), (std::vector<field>{"country", "invoiced", "", "accountid", "groupsuffix", "nba"}));
  EXPECT_EQ(parser.headers.at("groupsuffix"), 4);
  EXPECT_EQ(parser.headers.at("email"), 25);  // a schema key the header lacks keeps its position
  const auto& report = parser.ReportFor(kParsePath);
  ASSERT_EQ(report.Lines.size(), 1u);
  EXPECT_EQ(report.Lines[0].FilteredString, "country;invoiced;;accountid;groupsuffix;nba");
}

TEST_F(BatchParserTest, CellsAreTreatedByTheirColumnKey) {
  struct Case {
    std::string key, cell, stored;
  };
  const std::vector<Case> cases = {
      {"country", "Great  Britain", "GreatBritain"},
      {"country", "Great Britain", "Great Britain"},
      {"invoiced", " Y e s ", "yes"},
      {"invoiced", "NO", "no"},
      {"invoiced", "maybe", "no"},
      {"period", " biannually ", "Biannually"},
      {"period", "fortnightly", "Fortnightly"},
      {"appliancetimezone", "Europe/ Paris", "Europe/Paris"},
      {"appliancetimezone", "Mars/Olympus", ""},
      {"action", " CREATE ", "create"},
      {"program", "/Shops/ Main.prg", "/shops/main.prg"},
      {"accountid", "0. shop", "0.shop"},
      {"notes", " kept as read ", " kept as read "},
      {"email", " a@b.example ", " a@b.example "},
  };
  for (const auto& c : cases) {
    // The tested cell comes fifth, after four cells that make the line significant. For country,
    // invoiced and accountid the header then names the key twice, and the later cell is the one
    // that Field returns.
    BatchParser parser = Parsed("country;invoiced;accountid;groupsuffix;" + c.key + "\nFR;yes;0.ab;cd;" + c.cell + "\n");
    ASSERT_EQ(parser.entries.size(), 1u) << c.key;
    EXPECT_EQ(parser.entries[0].Field(c.key), c.stored) << c.key << " <" << c.cell << ">";
  }
}

TEST_F(BatchParserTest, TypedValuesOfTheEntry) {
  struct Case {
    std::string header, line;
    int64_t nba;
    double billing;
    std::string period, locale, email, phone;
  };
  const std::string head = "country;invoiced;accountid;groupsuffix;";
  // Unreadable numbers become 0 and a malformed locale becomes "fr_FR", while a file without a
  // locale column leaves the locale empty. An unknown period is stored capitalised in its cell,
  // yet the typed value falls back to "Monthly". A phone keeps its digits alone: "+33 (1) 23-45"
  // gives "3312345".
  const std::vector<Case> cases = {
      {"nba;billing;period", "2 0;12.5;yearly", 20, 12.5, "Yearly", "", "", ""},
      {"nba;billing;period", "x;abc;fortnightly", 0, 0, "Monthly", "", "", ""},
      {"locale", "en", 0, 0, "Monthly", "fr_FR", "", ""},
      {"locale", "en_GB", 0, 0, "Monthly", "en_GB", "", ""},
      {"locale", "enGBxx", 0, 0, "Monthly", "fr_FR", "", ""},
      {"email;phonenumber", " a@b.example ;+33 (1) 23-45", 0, 0, "Monthly", "", "a@b.example", "3312345"},
  };
  for (const auto& c : cases) {
    BatchParser parser = Parsed(head + c.header + "\nFR;yes;0.ab;cd;" + c.line + "\n");
    ASSERT_EQ(parser.entries.size(), 1u) << c.line;
    const BatchEntry& e = parser.entries[0];
    EXPECT_EQ(e.Nba, c.nba) << c.line;
    EXPECT_DOUBLE_EQ(e.Billing, c.billing) << c.line;
    EXPECT_EQ(e.Period, c.period) << c.line;
    EXPECT_EQ(e.Locale, c.locale) << c.line;
    EXPECT_EQ(e.Email.String(), c.email) << c.line;
    EXPECT_EQ(e.Phone.String(), c.phone) << c.line;
  }
}

TEST_F(BatchParserTest, ExtraCellsGoUnderTheEmptyKeyTheLastWinning) {
  // Seven cells under five columns: the sixth and seventh have no key, so both go to the empty one
  // and "extra2" replaces "extra1".
  BatchParser parser = Parsed(kShortHeader + "FR;yes;0.ab;cd;1;extra1;extra2\n");
  ASSERT_EQ(parser.entries.size(), 1u);
  EXPECT_EQ(parser.entries[0].Field(""), "extra2");
  EXPECT_EQ(parser.entries[0].Nba, 1);
}

TEST_F(BatchParserTest, InsignificantLinesArePlaceholdersKeptInTheRewriteOnly) {
  // The account id "x" makes the second line insignificant, and the empty third line is a
  // placeholder too. Neither becomes an entry, but both hold their line number so that the rewrite
  // keeps the rows in place.
  BatchParser parser = Parsed("country;invoiced;accountid;groupsuffix;status;logs\n"
                              "FR;yes;0.ab;cd;old;older\n"
                              "FR;yes;x;cd;s;l\n"
                              "\n");
  ASSERT_EQ(parser.entries.size(), 1u);
  EXPECT_FALSE(parser.entries[0].PlaceHolder);
  EXPECT_EQ(parser.entries[0].LineNb, 1);
  auto& report = parser.ReportFor(kParsePath);
  report.AddIssue(1, false, "first\nsecond");
  const std::string text = report.Bytes();
  EXPECT_NE(text.find("00001# FR;yes;0.ab;cd;old;older\nWARNING => first\nsecond"), std::string::npos) << text;
  EXPECT_EQ(text.find("00002#"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\u2705\t1 successes\n\u26A0\uFE0F\t1 warnings\n\u274C\t0 errors\nNo global error!"),
            std::string::npos)
      << text;
  // Status is replaced, while logs get the issue added after "older" with its line break turned
  // into a space, since a break would split the row. The insignificant line loses its invoiced,
  // status and logs cells, and the empty line is padded to six cells.
  EXPECT_EQ(parser.SerializeToText(kParsePath, ";", true, false, false),
            "country;invoiced;accountid;groupsuffix;status;logs\n"
            "FR;yes;0.ab;cd;\uFE0F\u274C;olderfirst second\n"
            "FR;;x;cd;;\n"
            ";;;;;\n");
}

TEST_F(BatchParserTest, TheLimitStopsReadingAndTheRewriteKeepsTheUnreadRest) {
  const std::string rest = "FR;no;0.ab;c3;3\nFR;yes;0.ab;c4;4\n";
  // With a limit of 2, reading stops after c2: the blank row between c1 and c2 does not use up the
  // limit, though it is among the four report lines with the header.
  BatchParser parser = Parsed(kShortHeader + "FR;yes;0.ab;c1;1\n;;;;\nFR;yes;0.ab;c2;2\n" + rest, 2);
  ASSERT_EQ(parser.entries.size(), 2u);
  EXPECT_EQ(parser.entries.back().Field("groupsuffix"), "c2");
  EXPECT_EQ(parser.ReportFor(kParsePath).Lines.size(), 4u);
  const std::string rewrite = parser.SerializeToText(kParsePath, ";", true, false, false);
  // The unread lines are copied as they were, so a file longer than the limit loses no rows when
  // it is rewritten.
  EXPECT_TRUE(com::HasSuffix(rewrite, "FR;yes;0.ab;c2;2\n" + rest)) << rewrite;
}

TEST_F(BatchParserTest, ALineBeyondTheLimitIsAGlobalErrorKeepingTheLinesBefore) {
  // The long line fills the limit before its line end is counted, so it is one byte over. Reading
  // ends there, and the valid c2 line after it is not reported.
  BatchParser parser = Parsed(kShortHeader + "FR;yes;0.ab;c1;1\n" + std::string(kBatchMaxLineBytes, 'x') + "\nFR;yes;0.ab;c2;2\n");
  auto& report = parser.ReportFor(kParsePath);
  EXPECT_TRUE(report.GlobalError);
  EXPECT_EQ(report.Lines.size(), 2u);
  EXPECT_EQ(report.statusCode(), 412);
  EXPECT_NE(report.Bytes().find("\n\U0001F525\U0001F4A5 GlobalError: " + report.GlobalError.Text()), std::string::npos);
  // A line that fits exactly with its line end is read.
  BatchParser fits = Parsed(kShortHeader + "FR;yes;0.ab;c1;" + std::string(kBatchMaxLineBytes - 16, 'x') + "\n");
  // The text before the filler takes 15 bytes and the line feed one, so 15 + (limit - 16) + 1 is
  // exactly the limit.
  EXPECT_FALSE(fits.ReportFor(kParsePath).GlobalError) << fits.ReportFor(kParsePath).GlobalError.Text();
}

TEST_F(BatchParserTest, PlaceholderLinesAreCappedWithTheEntries) {
  // With a limit of 2, at most 4 lines are read after the header, placeholders included.
  std::string text = kShortHeader + "FR;yes;0.ab;c1;1\n";
  for (int i = 0; i < 3; ++i) text += ";;;;\n";
  // One entry and three blank rows make 4 lines, twice the limit of 2, which is still accepted;
  // the report holds 5 with the header.
  BatchParser fits = Parsed(text, 2);
  EXPECT_FALSE(fits.ReportFor(kParsePath).GlobalError) << fits.ReportFor(kParsePath).GlobalError.Text();
  EXPECT_EQ(fits.entries.size(), 1u);
  EXPECT_EQ(fits.ReportFor(kParsePath).Lines.size(), 5u);
  // One more blank row is the fifth line, and the whole file gets a global error although it holds
  // a single entry.
  BatchParser flood = Parsed(text + ";;;;\n", 2);
  auto& report = flood.ReportFor(kParsePath);
  EXPECT_EQ(report.GlobalError.Text(), "line 5 is beyond the 4 lines a file may hold after its header");
  EXPECT_EQ(report.statusCode(), 412);
}

TEST_F(BatchParserTest, TheHeaderLosesAByteOrderMarkAndMustNameTheSignificantColumns) {
  BatchParser marked = Parsed("\xEF\xBB\xBF" + kShortHeader + "FR;yes;0.ab;c1;1\n");
  EXPECT_EQ(marked.orderedFields(), (std::vector<field>{"country", "invoiced", "accountid", "groupsuffix", "nba"}));
  ASSERT_EQ(marked.entries.size(), 1u);
  EXPECT_EQ(marked.ReportFor(kParsePath).statusCode(), 200);

  struct Case {
    std::string text;
    std::vector<std::string> missing;
  };
  // One byte order mark is dropped, not two: the second one stays glued to "country", which is
  // then missing. The empty text lacks the four significant columns, listed in schema order.
  const std::vector<Case> cases = {
      {"Country;Invoiced;Account ID\nFR;yes;0.ab\n", {"groupsuffix"}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + kShortHeader, {"country"}},
      {"", {"country", "invoiced", "accountid", "groupsuffix"}},
  };
  for (const auto& c : cases) {
    BatchParser parser = Parsed(c.text);
    auto& report = parser.ReportFor(kParsePath);
    ASSERT_FALSE(report.Lines.empty()) << c.text;
    std::vector<std::string> issues;
    for (const auto& issue : report.Lines[0].Issues) {
      EXPECT_TRUE(issue.critical);
      issues.push_back(issue.description);
    }
    std::vector<std::string> expected;
    for (const auto& key : c.missing) expected.push_back("Missing mandatory field " + key + "\n");
    EXPECT_EQ(issues, expected) << c.text;
    EXPECT_EQ(report.statusCode(), 417);
  }
}

TEST_F(BatchParserTest, StatusFollowsTheWorstFinding) {
  // The report is built by hand and made worse step by step: a warning leaves 200, a critical
  // issue gives 417, a failed rewrite 500, and a global error 412 whatever else was found.
  BatchReport report = newBatchReport();
  report.Lines.resize(2);
  report.Lines[1].Nb = 1;
  EXPECT_EQ(report.statusCode(), 200);
  report.AddIssue(1, false, "w");
  EXPECT_EQ(report.statusCode(), 200);
  report.AddIssue(1, true, "c");
  EXPECT_EQ(report.statusCode(), 417);
  EXPECT_NE(report.Bytes().find("\u274C 00001# \nWARNING => w\nERROR => c"), std::string::npos) << report.Bytes();
  // The same line counts once as a warning and once as an error.
  EXPECT_NE(report.Bytes().find("\t1 warnings\n\u274C\t1 errors"), std::string::npos);
  report.RewriteError = Error("disk full");
  EXPECT_EQ(report.statusCode(), 500);
  EXPECT_TRUE(com::HasSuffix(report.Bytes(), "\nNo global error!\n\U0001F525\U0001F4A5 RewriteError: disk full"));
  report.GlobalError = Error("gone");
  EXPECT_EQ(report.statusCode(), 412);
}

TEST_F(BatchParserTest, AnUnknownPathHasAReportSayingSo) {
  BatchParser parser("h");
  // Asking for a path that was not parsed yields a report with a global error, so a caller can
  // still print it.
  EXPECT_EQ(parser.ReportFor("/nowhere").GlobalError.Text(), "Unexisting report/nowhere");
}

}  // namespace
}  // namespace zelvoh::authorities
