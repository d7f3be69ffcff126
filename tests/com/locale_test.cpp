/*
 * Checks how string files are parsed into key tables and how a lookup picks a text from them. The
 * parsing tests write small files into a temporary directory and compare the returned table and
 * error. The lookup tests load several bundles per locale, first into a local object, then into
 * the process-wide tables, and follow a key from the requested locale to en_US and finally to the
 * key itself.
 */
#include "com/core/locale.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "com/core/settings.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

using zelvoh::testing::LogCapture;
using zelvoh::testing::TempDir;

// Binary mode keeps "\r\n" and line lengths exactly as given. The temporary stream closes at the
// end of the statement, so the file is complete before a test loads it.
void Write(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(Locale, Validity) {
  for (std::string ok : {"*", "fr", "fr_FR", "fr_", "fr_FRA", "xx_yy"}) EXPECT_TRUE(IsValidLocale(ok)) << ok;
  // A lone language must have two letters, so "fra" fails, while "fr_FRA" and even "fr_" pass
  // above.
  for (std::string bad : {"f_FR", "fra", "fr_FR_x", ""}) EXPECT_FALSE(IsValidLocale(bad)) << bad;
  EXPECT_EQ(SplitLocale("fr"), (std::pair<std::string, std::string>{"fr", ""}));
  // Parts after the second are dropped.
  EXPECT_EQ(SplitLocale("a_b_c"), (std::pair<std::string, std::string>{"a", "b"}));
  EXPECT_EQ(LocaleLang("fr_FR"), "fr");
  EXPECT_EQ(LocaleRegion("fr_FR"), "FR");
}

TEST(Locale, StringsFileSyntax) {
  TempDir dir;
  // Only " = " with its spaces separates key from value, so "url" keeps its inner "=" and "spaced"
  // keeps one leading and two trailing blanks. Comments are judged line by line: "inside" becomes
  // an entry although a comment was opened above it. "a = b = c" has two separators, which ends
  // the load before "after", but the earlier entries are still returned.
  Write(dir / "f.strings",
        "title = Titre\r\n"
        "\n"
        "   \t\n"
        "// a = b\n"
        "/* opening\n"
        "inside = read as an entry\n"
        "x = y */\n"
        "spaced =  two  \n"
        "url = a=b&c\n"
        "a = b = c\n"
        "after = never read\n");
  auto [table, err] = LoadStringFile(dir / "f.strings", false);
  EXPECT_EQ(err.Text(), "invalid string entry:\"a = b = c\"");
  EXPECT_EQ(table, (StringTable{{"title", "Titre"}, {"inside", "read as an entry"}, {"spaced", " two  "},
                                {"url", "a=b&c"}}));

  Write(dir / "g.strings", "key=value\n");
  auto [none, noSpaces] = LoadStringFile(dir / "g.strings", false);
  EXPECT_EQ(noSpaces.Text(), "invalid string entry:\"key=value\"");
  EXPECT_TRUE(none.empty());

  auto [missing, openErr] = LoadStringFile(dir / "missing.strings", false);
  EXPECT_TRUE(openErr);
}

TEST(Locale, OverlongLineIsAnError) {
  TempDir dir;
  Write(dir / "long.strings", "first = 1\nk = " + std::string(70000, 'x') + "\nlast = 2\n");
  auto [table, err] = LoadStringFile(dir / "long.strings", false);
  EXPECT_TRUE(err);
  EXPECT_EQ(table, (StringTable{{"first", "1"}}));

  // The longest line that fits: "k = " takes 4 bytes and the value 65531, so with the newline it
  // is exactly 65536.
  Write(dir / "fits.strings", "k = " + std::string(65536 - 5, 'x') + "\n");
  EXPECT_FALSE(LoadStringFile(dir / "fits.strings", false).second);
}

TEST(Locale, DuplicatesAndDecoding) {
  TempDir dir;
  Write(dir / "d.strings", "k = first\nk = second\nb = YSUyMGI=\nbad = %%%\n");
  LogCapture logs;
  auto [plain, err] = LoadStringFile(dir / "d.strings", false);
  EXPECT_FALSE(err);
  EXPECT_EQ(plain["k"], "second");
  // Counted before the second load, which reads the same duplicate again.
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0], "❓ Duplicated key \"k\" in the same bundle: d.strings");
  auto [decoded, _] = LoadStringFile(dir / "d.strings", true);
  EXPECT_EQ(decoded["b"], "a b");
  // A value that can't be decoded is kept as written.
  EXPECT_EQ(decoded["bad"], "%%%");
}

// The fixture leaves gaps on purpose: no it_IT files, no French support bundle, and a bad line in
// the French main one.
class LocalesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = dir / "stocks/locales";
    Write(folder + "/main_en_US.strings", "hello = Hello\nonly.en = English only\nshared = main en\n");
    Write(folder + "/support_en_US.strings", "shared = support en\nsupport.key = Support\n");
    Write(folder + "/main_fr_FR.strings", "hello = Bonjour\nbroken line\n");
  }
  TempDir dir;
  std::string folder;
};

TEST_F(LocalesTest, LookupFallbacks) {
  Locales loc;
  EXPECT_EQ(loc.Localize("hello", "fr_FR"), "hello");  // nothing loaded at all
  LogCapture logs;
  loc.LoadFromStringsFiles({"main", "support"}, {"en_US", "fr_FR", "it_IT"}, folder);

  EXPECT_EQ(loc.Localize("hello", "fr_FR"), "Bonjour");
  EXPECT_EQ(loc.Localize("only.en", "it_IT"), "English only");
  // it_IT has an empty table and de_DE none, yet both fall back to en_US.
  EXPECT_EQ(loc.Localize("only.en", "de_DE"), "English only");
  EXPECT_EQ(loc.Localize("nowhere", "fr_FR"), "nowhere");
  EXPECT_EQ(loc.Localize("nowhere", "en_US"), "nowhere");
  // The bundle loaded first keeps a key defined in both.
  EXPECT_EQ(loc.Localize("shared", "en_US"), "main en");
  EXPECT_EQ(loc.Localize("support.key", "en_US"), "Support");
  // A missing file still gives the locale a table; its failure is logged, and the
  // entries read before a bad line stay.
  EXPECT_TRUE(loc.HasTable("it_IT"));
  bool duplicate = false, frError = false, itError = false;
  for (const auto& line : logs.Lines()) {
    duplicate |= line == "❓ Duplicated key \"shared\", last occurence in bundle: support_en_US.strings";
    frError |= line == "⛔ Error while loading main fr_FR Error: invalid string entry:\"broken line\"";
    // Only the prefix is compared, as the rest is the error text from opening the file.
    itError |= line.rfind("⛔ Error while loading main it_IT Error: ", 0) == 0;
  }
  EXPECT_TRUE(duplicate);
  EXPECT_TRUE(frError);
  EXPECT_TRUE(itError);
}

TEST_F(LocalesTest, ProcessWideTablesReadTheRepository) {
  SetRepositoryPaths(dir.Path());
  // The broken French line does not make the whole load fail.
  EXPECT_FALSE(LoadFromStringsFiles({"main"}, {"en_US", "fr_FR"}));
  EXPECT_EQ(Localize("hello", "fr_FR"), "Bonjour");
  EXPECT_EQ(Localize("only.en", "fr_FR"), "English only");
}

}  // namespace
}  // namespace zelvoh::com
