/*
 * Checks how a pair of account and member ids is matched against prefix rules, and how those rules
 * get into a BlockingRules object. LoadFrom parses a JSON file, drops entries with short prefixes
 * and appends the rest, while UpdateRules replaces the whole list without checks. ShouldBlock then
 * answers from whatever list is held. LoadFrom returns an error value that is false on success,
 * hence ASSERT_FALSE for a good load.
 */
#include "com/web/blocking_rules.h"

#include <gtest/gtest.h>

#include <fstream>

#include "com/core/settings.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Uses one fixed name, so a second call in the same directory overwrites the first file. The
// temporary stream closes at the end of its statement, so the content is on disk before the path
// is returned.
std::string WriteFile(const TempDir& dir, const std::string& content) {
  std::string path = dir / "filter.json";
  std::ofstream(path) << content;
  return path;
}

TEST(BlockingRules, LoadKeepsRulesWithLongEnoughPrefixes) {
  TempDir dir;
  LogCapture log;
  BlockingRules rules;
  auto path = WriteFile(dir, R"([
    {"gidTarget": "acc12", "midTarget": "mem00", "other": 1},
    {"gidTarget": "acc1", "midTarget": "mem00000"},
    {"gidTarget": "acc99"}
  ])");
  ASSERT_FALSE(rules.LoadFrom(path));
  EXPECT_EQ(rules.Rules(), (std::vector<BlockTarget>{{"acc12", "mem00"}}));
  // Five characters pass and four do not: "acc12" stays, "acc1" goes even though its partner is
  // long enough. An absent midTarget reads as an empty string and is skipped with a log line
  // instead of failing the load.
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[0], "Skipping Invalid blocking rule. rule.GidTarget:\"acc1\" rule.MidTarget:\"mem00000\"🤖");
  EXPECT_EQ(log.Lines()[1], "Skipping Invalid blocking rule. rule.GidTarget:\"acc99\" rule.MidTarget:\"\"🤖");

  // A second load appends behind what is there.
  ASSERT_FALSE(rules.LoadFrom(WriteFile(dir, R"([{"gidTarget": "zzzzz", "midTarget": "yyyyy"}])")));
  EXPECT_EQ(rules.Rules().size(), 2u);
  EXPECT_EQ(rules.Rules()[1].GidTarget, "zzzzz");
}

TEST(BlockingRules, PrefixMatching) {
  BlockingRules rules;
  rules.UpdateRules({{"other", "other"}, {"acc12", "mem00"}});
  struct {
    std::string gid, mid;
    bool blocked;
  } cases[] = {
      {"acc12.g1.x", "mem0012", true}, {"acc12.g1.x", "mem1", false}, {"acc1", "mem0012", false},
      {"acc12", "mem00", true},        {"xacc12", "mem00", false},    {"NoUID", "NoUID", false},
  };
  // Both prefixes of one rule must match, from the first character on: "xacc12" contains "acc12"
  // but is let through, and "acc1" is shorter than the prefix.
  for (const auto& c : cases) EXPECT_EQ(rules.ShouldBlock(c.gid, c.mid), c.blocked) << c.gid << " " << c.mid;

  // The order of the rules does not change the answer.
  rules.UpdateRules({{"acc12", "mem00"}, {"other", "other"}});
  EXPECT_TRUE(rules.ShouldBlock("acc12.g1.x", "mem0012"));

  rules.UpdateRules({});
  EXPECT_FALSE(rules.ShouldBlock("acc12.g1.x", "mem0012"));
  // Rules given directly are not checked: empty prefixes match every payload.
  rules.UpdateRules({{"", ""}});
  EXPECT_TRUE(rules.ShouldBlock("any", "one"));
  EXPECT_TRUE(rules.ShouldBlock("NoUID", "NoUID"));
}

TEST(BlockingRules, EmptyArrayAllowsEverything) {
  TempDir dir;
  BlockingRules rules;
  ASSERT_FALSE(rules.LoadFrom(WriteFile(dir, "[]")));
  EXPECT_TRUE(rules.Rules().empty());
  EXPECT_FALSE(rules.ShouldBlock("acc12.g1.x", "mem0012"));
}

TEST(BlockingRules, UnreadableFilesAreErrorsAndChangeNothing) {
  TempDir dir;
  BlockingRules rules;
  rules.UpdateRules({{"acc12", "mem00"}});
  // In turn: no JSON at all, an object instead of an array, an element that is no object, a number
  // where a string belongs, and a cut-off document.
  for (std::string content : {"", "{}", "[1]", R"([{"gidTarget": 5, "midTarget": "mem00"}])", "[{"}) {
    EXPECT_TRUE(rules.LoadFrom(WriteFile(dir, content))) << content;
    EXPECT_EQ(rules.Rules().size(), 1u) << content;
  }
  EXPECT_TRUE(rules.LoadFrom(dir / "missing.json"));
}

TEST(BlockingRules, JsonForm) {
  nlohmann::ordered_json j = std::vector<BlockTarget>{{"acc12", "mem00"}};
  EXPECT_EQ(j.dump(), R"([{"gidTarget":"acc12","midTarget":"mem00"}])");
}

TEST(BlockingRulesDeathTest, LoadEndsTheProcessOnABadFile) {
  TempDir dir;
  // The statement runs in a child process, so neither the exit nor the changed repository path and
  // shared blocker reach the other tests.
  EXPECT_EXIT(
      {
        SetRepositoryPaths(dir.Path());
        SharedBlocker().Load();
      },
      ::testing::ExitedWithCode(1), "Invalid blocking rules file .*/authorities/accounts/filter.json error:");
}

}  // namespace
}  // namespace zelvoh::com
