// The texts the member pages show are translation keys: every key the shipped templates
// and the pages' code hand to the translations has its text in each shipped language, so
// a French page shows no English sentence.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com/core/locale.h"

namespace zelvoh::testing {
namespace {

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The keys of `Loc "..."` in the templates and of `Localize("..." "...")` in the pages'
// code (adjacent literals joined, as the compiler joins them).
std::set<std::string> KeysShown() {
  const std::string source = ZELVOH_SOURCE_DIR;
  std::set<std::string> keys;
  static const std::regex loc(R"(\{\{-?\s*(?:Loc|LocEsc)\s+"((?:[^"\\]|\\.)*)\")");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(source + "/seed/repository/dynamic/tpl")) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() == "emails") continue;
    const std::string text = ReadWhole(entry.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), loc); it != std::sregex_iterator(); ++it) {
      keys.insert((*it)[1].str());
    }
  }
  static const std::regex localize(R"(Localize\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+))");
  static const std::regex literal(R"("((?:[^"\\]|\\.)*)\")");
  for (const auto& entry : std::filesystem::directory_iterator(source + "/src/pages")) {
    if (entry.path().extension() != ".cpp") continue;
    const std::string text = ReadWhole(entry.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), localize); it != std::sregex_iterator(); ++it) {
      const std::string literals = (*it)[1].str();
      std::string key;
      for (auto part = std::sregex_iterator(literals.begin(), literals.end(), literal); part != std::sregex_iterator();
           ++part) {
        key += (*part)[1].str();
      }
      keys.insert(key);
    }
  }
  return keys;
}

TEST(PageTranslations, EveryTextOfThePagesHasItsTranslationInEachShippedLanguage) {
  const std::set<std::string> keys = KeysShown();
  // The refusal pages' texts are among them.
  ASSERT_TRUE(keys.count("Access refused"));
  ASSERT_TRUE(keys.count("Wrong code"));
  ASSERT_GT(keys.size(), 100u);
  for (const std::string locale : {"fr_FR", "es_ES", "it_IT"}) {
    auto [table, err] = com::LoadStringFile(
        std::string(ZELVOH_SOURCE_DIR) + "/seed/repository/stocks/locales/main_" + locale + ".strings", false);
    ASSERT_FALSE(err) << locale << ": " << err.Text();
    std::vector<std::string> missing;
    for (const auto& key : keys) {
      if (!table.count(key)) missing.push_back(key);
    }
    EXPECT_EQ(missing, std::vector<std::string>()) << locale;
  }
}

}  // namespace
}  // namespace zelvoh::testing
