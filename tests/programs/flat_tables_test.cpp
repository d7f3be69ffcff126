// The parser's open-addressing tables, over enough keys to grow them several times, and
// the report's index of lines built on them.
#include "programs/flat_tables.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "programs/parsing_report.h"

namespace zelvoh::programs {
namespace {

// Exercises two hash tables and the report index that relies on them: one maps addresses to
// numbers, the other numbers texts from one. Both are filled far enough to grow repeatedly, then
// every key is looked up again, since growth has to move entries without losing or renumbering
// them. The last test edits a report's public issue list directly and checks that lookups and
// later appends still reach the right entry.
TEST(FlatTables, AnAddressKeepsItsFirstValueThroughGrowthAndTheNullAddressIsAKey) {
  // Only the addresses of the cells matter. The vector is never resized, so they stay distinct and
  // stable.
  std::vector<int> cells(5000);
  addressTable table;
  EXPECT_EQ(table.Find(&cells[0]), addressTable::none);
  EXPECT_EQ(table.Find(nullptr), addressTable::none);
  EXPECT_EQ(table.Emplace(nullptr, 7), std::make_pair(uint32_t{7}, true));
  for (uint32_t k = 0; k < cells.size(); k++) ASSERT_EQ(table.Emplace(&cells[k], k), std::make_pair(k, true));
  for (uint32_t k = 0; k < cells.size(); k++) {
    ASSERT_EQ(table.Find(&cells[k]), k);
    ASSERT_EQ(table.Emplace(&cells[k], k + 1), std::make_pair(k, false));  // held, not replaced
  }
  EXPECT_EQ(table.Find(nullptr), 7u);
  EXPECT_EQ(table.Emplace(nullptr, 8), std::make_pair(uint32_t{7}, false));
  EXPECT_EQ(table.size(), cells.size() + 1);
  const int outside = 0;
  EXPECT_EQ(table.Find(&outside), addressTable::none);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.Find(&cells[3]), addressTable::none);
  EXPECT_EQ(table.Find(nullptr), addressTable::none);
}

TEST(FlatTables, TextsAreNumberedFromOneInTheirOrderAndFoundWithoutBeingAdded) {
  std::vector<std::string> texts;
  for (int k = 0; k < 3000; k++) texts.push_back("c" + std::to_string(k));
  struct sized {
    const char* name;
    size_t reserved;
  };
  // Reserving is only a matter of capacity: with nothing, everything or too little reserved, the
  // numbers must come out the same.
  for (const sized with : {sized{"none", 0}, sized{"all", 3000}, sized{"few", 10}}) {
    SCOPED_TRACE(with.name);
    textIds ids;
    ids.reserve(with.reserved);
    // 0 means "not found", which is why the numbering starts at one.
    EXPECT_EQ(ids.Find("c0"), 0u);
    for (size_t k = 0; k < texts.size(); k++) ASSERT_EQ(ids.Of(texts[k]), k + 1);
    for (size_t k = 0; k < texts.size(); k++) ASSERT_EQ(ids.Find(texts[k]), k + 1);
    EXPECT_EQ(ids.Find("c3000"), 0u);
    EXPECT_EQ(ids.Find(""), 0u);
    // 3000 texts hold the numbers 1 to 3000, so 3001 shows that the failed lookup above used up no
    // number.
    EXPECT_EQ(ids.Of("c3000"), 3001u);  // Find added nothing
    EXPECT_EQ(ids.Of("c17"), 18u);
  }
}

TEST(FlatTables, AReportFindsEachLinesIssuesAlsoAfterItsListChangedBehindItsBack) {
  std::vector<parserLineRef> lines;
  for (uint64_t nb = 1; nb <= 300; nb++) lines.push_back(std::make_shared<parserLine>(parserLine{nb, "unknown", 0, 0, ""}));
  ParsingReport report;
  for (const auto& line : lines) EXPECT_TRUE(report.Append({true, line, 1, 1, "first"}));
  EXPECT_TRUE(report.Append({true, nullptr, 1, 1, "no line"}));
  for (const auto& line : lines) {
    // Append returns false for a repeated issue and leaves the list as it was, so each line ends
    // with two issues, not three.
    EXPECT_FALSE(report.Append({true, line, 1, 1, "first"}));  // the same issue again
    EXPECT_TRUE(report.Append({true, line, 2, 2, "second"}));
  }
  // One entry per line rather than per issue, plus one for the null line, which is a key like the
  // others.
  ASSERT_EQ(report.Issues.size(), lines.size() + 1);
  for (size_t k = 0; k < lines.size(); k++) {
    const auto* list = report.IssuesOf(lines[k]);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].description, "second");
    EXPECT_EQ(report.Issues[k].first, lines[k]);
  }
  ASSERT_NE(report.IssuesOf(nullptr), nullptr);
  EXPECT_EQ(report.IssuesOf(nullptr)->front().description, "no line");

  // Entries put in front and removed by hand: the index follows the list.
  report.Issues.erase(report.Issues.begin(), report.Issues.begin() + 100);
  report.Issues.insert(report.Issues.begin(), {lines[0], {issue{true, lines[0], 3, 3, "moved"}}});
  EXPECT_EQ(report.IssuesOf(lines[1]), nullptr);
  ASSERT_NE(report.IssuesOf(lines[0]), nullptr);
  EXPECT_EQ(report.IssuesOf(lines[0])->front().description, "moved");
  EXPECT_EQ(report.IssuesOf(lines[150])->front().description, "first");
  EXPECT_TRUE(report.Append({true, lines[150], 4, 4, "third"}));
  // lines[150] stood at index 150. Removing 100 entries and putting one in front moves it to 150 -
  // 100 + 1 = 51.
  EXPECT_EQ(report.Issues[51].second.back().description, "third");
  EXPECT_TRUE(report.Append({true, lines[1], 1, 1, "again"}));
  // The entry of lines[1] was erased, so its next issue opens a new entry at the end of the list.
  EXPECT_EQ(report.Issues.back().first, lines[1]);
}

}  // namespace
}  // namespace zelvoh::programs
