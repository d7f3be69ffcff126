/*
 * Pins the exact results of small shared helpers: JSON text, letter case, target patterns,
 * durations, sizes, dated folders and request values. Many tests walk a table of inputs and wanted
 * results and print the input on failure, so a new edge case is usually one more row. The pattern
 * tests build on each other: a target text is turned into regular expressions, and plain ids must
 * first be turned into such a text. Only the dated-folder test writes to disk, and it removes its
 * own temporary folder.
 */
#include "com/core/utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "com/core/strings.h"
#include "http/request.h"
#include "http/router.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

TEST(Utils, JsonForms) {
  EXPECT_EQ(JSON(std::vector<std::string>{}), "[]");
  EXPECT_EQ(BtoAJson(std::vector<std::string>{}), "JTVCJTVE");
  EXPECT_EQ(JSON(std::map<std::string, int>{{"a", 1}}), R"({"a":1})");
  EXPECT_EQ(JSON(true), "true");
}

// Texts are written without the JSON library, to the byte as it writes them.
TEST(Utils, TextsAsJsonStringsMatchTheLibrary) {
  // The NUL is added with + because a literal passed as a C string would end there. Valid and
  // broken UTF-8 are mixed so that both outcomes of the append below are met.
  const std::vector<std::string> texts = {
      "",
      "Title of track 12",
      "quote \" backslash \\ slash /",
      std::string("controls \b\f\n\r\t \x01\x1f\x7f end ") + '\0' + " nul",
      "accents \xc3\xa9t\xc3\xa9, \xe2\x82\xac, \xf0\x9f\x8e\xb5, \xef\xbf\xbf, \xf4\x8f\xbf\xbf",
      // Not UTF-8: a lone continuation, a cut sequence, overlongs, a surrogate, past U+10FFFF.
      "lone \x80 byte",
      "cut \xc3",
      "cut \xe2\x82 in the middle",
      "overlong \xc0\xaf",
      "overlong \xe0\x80\xaf",
      "surrogate \xed\xa0\x80",
      "too high \xf4\x90\x80\x80",
      "\xff\xfe",
  };
  for (const auto& text : texts) {
    // By default the library throws on invalid UTF-8; the replace handler writes U+FFFD instead,
    // and JSON() must give the same bytes. The -1 asks for compact output and the false leaves
    // non-ASCII letters unescaped.
    const std::string library = nlohmann::ordered_json(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    EXPECT_EQ(JSON(text), library) << text;
    EXPECT_EQ(JSON(std::string_view(text)), library) << text;
    // The text already in the buffer shows both halves of the contract: success appends after it,
    // and a refusal leaves it exactly as it was, with no half-written literal.
    std::string out = "kept";
    const bool written = AppendJsonStringLiteral(out, text);
    EXPECT_EQ(out, written ? "kept" + library : "kept") << text;
  }
  std::string out;
  // The loop above accepts either answer, so these two lines fix which is which: a cut sequence is
  // refused and a valid letter is written.
  EXPECT_FALSE(AppendJsonStringLiteral(out, "cut \xc3"));
  EXPECT_TRUE(AppendJsonStringLiteral(out, "\xc3\xa9"));
}

// Controls of both ranges are found; other UTF-8 letters and blanks whose lead byte is
// the C1 controls' are not.
TEST(Utils, ControlCharacters) {
  struct Row {
    std::string text;
    bool held;
  };
  // U+0085 is the bytes C2 85 and U+00A0 is C2 A0, so after C2 the second byte decides, with
  // controls ending at 9F. É is C3 89, so a second byte in that range is not enough by itself. A
  // C2 at the very end has nothing after it and must not count.
  const std::vector<Row> rows = {
      {"", false},
      {"Brand Long, 12 rue de l'Été", false},
      {"no\u00a0break", false},
      {"\u00bf\u00ff", false},
      {"line\nbreak", true},
      {"tab\t", true},
      {std::string("nul") + '\0', true},
      {"del\x7f", true},
      {"next\u0085line", true},
      {"\u009f", true},
      {"cut \xc2", false},
  };
  for (const auto& row : rows) EXPECT_EQ(HoldsControlCharacter(row.text), row.held) << row.text;
}

TEST(Utils, NormalizeString) {
  // A capital follows a space, a no-break space, a hyphen or an apostrophe, but not an underscore
  // or a digit: neil_x becomes Neil_x and 1st stays 1st. Other letters are lowered, accented ones
  // included. The literal before "b" is split because the hex escape would otherwise take the b as
  // another digit.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"hELLO wORLD", "Hello World"},
      {"jean-pierre o'neil_x", "Jean-Pierre O'Neil_x"},
      {"\xc3\xa9T\xc3\x89 caf\xc3\xa9", "\xc3\x89t\xc3\xa9 Caf\xc3\xa9"},  // été café
      {"a\xef\xbf\xbd" "b", "Ab"},                                           // U+FFFD removed
      {"x\xc2\xa0y", "X\xc2\xa0Y"},                                          // after no-break space
      {"\xc3\xa9\xc3\xa9", "\xc3\x89\xc3\xa9"},
      {"1st place", "1st Place"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeString(c.in), c.want) << c.in;
}

TEST(Utils, TargetPatterns) {
  // A lone star is not a valid regular expression, so it has to be handled apart as "everything".
  auto [any, err] = CommaSeparatedTargetToRegexes("*");
  ASSERT_FALSE(err);
  EXPECT_TRUE(any.MatchString("whatever"));

  // Each item between commas is its own pattern and one match is enough. Patterns are searched
  // anywhere in the text, so abc is found inside xxabcxx, while ^ ties fleets/ to the start.
  auto [list, listErr] = CommaSeparatedTargetToRegexes("^fleets/,abc");
  ASSERT_FALSE(listErr);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(list.MatchString("xxabcxx"));
  EXPECT_TRUE(list.MatchString("fleets/x"));
  EXPECT_FALSE(list.MatchString("x/fleets/"));

  // A bad item costs only itself: a* is still returned next to the error, so a caller must check
  // the error and not just the size.
  auto [partial, badErr] = CommaSeparatedTargetToRegexes("a*,(");
  EXPECT_EQ(partial.size(), 1u);
  EXPECT_EQ(badErr.Text().rfind("Invalid regular expression: `(` error:", 0), 0u) << badErr.Text();
  // The prefix alone isn't enough; the reason for the failure has to follow it.
  EXPECT_NE(badErr.Text(), "Invalid regular expression: `(` error:");

  // An empty target matches everything, and so does a Regexps holding no pattern. Code that wants
  // "nothing" can't express it with an empty text.
  auto [empty, emptyErr] = CommaSeparatedTargetToRegexes("");
  EXPECT_FALSE(emptyErr);
  EXPECT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty.MatchString("anything"));
  EXPECT_TRUE(Regexps().MatchString("anything"));
}

TEST(Utils, TargetsOfPlainIds) {
  // Near misses for acc.g1-d1: g10 and d10 share a prefix, accxg1 would match if the dot were a
  // wildcard, and x.acc.g1-d1 contains the whole id.
  const std::vector<std::string> devices = {"acc.g1-d1", "acc.g10-d1", "accxg1-d1", "acc.g1-d10", "x.acc.g1-d1"};
  auto selected = [&](const std::string& target) {
    auto [patterns, err] = CommaSeparatedTargetToRegexes(target);
    EXPECT_FALSE(err) << target << " " << err.Text();
    std::vector<std::string> out;
    for (const auto& d : devices)
      if (patterns.MatchString(d)) out.push_back(d);
    return out;
  };
  EXPECT_EQ(selected(ExactGidDidTarget("acc.g1-d1")), (std::vector<std::string>{"acc.g1-d1"}));
  EXPECT_EQ(selected(WholeGroupsTarget("acc.g1")), (std::vector<std::string>{"acc.g1-d1", "acc.g1-d10"}));
  EXPECT_EQ(selected(WholeGroupsTarget("acc.g10,accxg1")), (std::vector<std::string>{"acc.g10-d1", "accxg1-d1"}));
  // Nothing in an id is a pattern, and no id selects everything.
  EXPECT_TRUE(selected(ExactGidDidTarget(".*")).empty());
  EXPECT_TRUE(selected(WholeGroupsTarget("")).empty());
  // Both items are taken literally and match no device. Unescaped, the parenthesis would not
  // compile and the star would select all five.
  EXPECT_TRUE(selected(WholeGroupsTarget("acc.g1(,*")).empty());
}

TEST(Utils, MMSS) {
  // Hours are dropped: 3725 s is 1 h 2 min 5 s and gives 02:05. Negative values wrap within the
  // hour, so -5 gives 59:55, and -3725 plus 7200 is 3475 s, or 57:55.
  struct Case {
    int64_t seconds;
    std::string want;
  } cases[] = {{3725, "02:05"}, {59, "00:59"}, {0, "00:00"}, {-5, "59:55"}, {-3600, "00:00"}, {-3725, "57:55"},
               {3600, "00:00"}};
  for (const auto& c : cases) EXPECT_EQ(MMSS(c.seconds), c.want) << c.seconds;
}

TEST(Utils, BytesToHumanReadable) {
  // Units step by 1000 and the unit is chosen before rounding, so 999999 shows as 1000.0 kB, not
  // 1.0 MB. A negative count stays in bytes whatever its size.
  struct Case {
    int64_t bytes;
    std::string want;
  } cases[] = {{999, "999 B"},         {-5000, "-5000 B"},   {1000, "1.0 kB"},
               {1500, "1.5 kB"},       {999999, "1000.0 kB"}, {1000000, "1.0 MB"},
               {INT64_MAX, "9.2 EB"}};
  for (const auto& c : cases) EXPECT_EQ(BytesToHumanReadableExpr(c.bytes), c.want) << c.bytes;
}

TEST(Utils, Int64Slice) {
  Int64Slice s = {3, -1, 2};
  Sort(s);
  EXPECT_EQ(s, (Int64Slice{-1, 2, 3}));
  Reverse(s);
  EXPECT_EQ(s, (Int64Slice{3, 2, -1}));
}

TEST(Utils, MostRecentFolder) {
  std::string pattern = (fs::temp_directory_path() / "zelvoh-utils-XXXXXX").string();
  // mkdtemp fills in the X's in place, so it needs the writable buffer of the string.
  std::string dir = mkdtemp(pattern.data());
  for (std::string name : {"2021", "2023", "2022", "0000", "abcd"}) fs::create_directories(dir + "/" + name);
  std::ofstream(dir + "/2023-notes.txt") << "x";
  // The largest four-digit folder name wins, not the last one created: 2022 is made after 2023.
  // The notes file starts with 2023 but is neither a folder nor four characters long.
  auto [n, name] = MostRecentFolderOfFileIn(dir, 4);
  EXPECT_EQ(n, 2023);
  EXPECT_EQ(name, "2023");
  // A folder that doesn't exist gives zero and an empty name.
  auto [none, noneName] = MostRecentFolderOfFileIn(dir + "/missing", 4);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(noneName, "");
  fs::remove_all(dir);
}

TEST(Utils, PreviousMonth) {
  // Days is the length of the previous month, so January moves to 31 December of the year before,
  // and March needs the leap rule: 2000 has a 29 February, 1900 does not. Leading is what stands
  // before the year. A path that can't be read gives an empty record.
  struct Case {
    std::string path;
    PreviousMonth want;
  } cases[] = {
      {"/r/h/2022/03/15", {"2022", "02", "28", "/r/h"}},
      {"/r/h/2022/01/x", {"2021", "12", "31", "/r/h"}},
      {"/r/h/2024/03/x", {"2024", "02", "29", "/r/h"}},
      {"/r/h/2000/03/x", {"2000", "02", "29", "/r/h"}},
      {"/r/h/1900/03/x", {"1900", "02", "28", "/r/h"}},
      {"/r/h/2022/05/x", {"2022", "04", "30", "/r/h"}},
      {"C:\\r/2022/03/01", {"2022", "02", "28", "C:\\r"}},
      {"2022/03", {}},
      {"/r/yyyy/03/x", {}},
  };
  for (const auto& c : cases) {
    PreviousMonth got = PreviousMonthIn(c.path);
    EXPECT_EQ(got.Year, c.want.Year) << c.path;
    EXPECT_EQ(got.Month, c.want.Month) << c.path;
    EXPECT_EQ(got.Days, c.want.Days) << c.path;
    EXPECT_EQ(got.Leading, c.want.Leading) << c.path;
  }
}

TEST(Utils, RequestValues) {
  auto r = http::Request::New("GET", "/fleets/subscribe/x?b=Yes&one=1&n=42&f=2.5&bad=x&e=");
  EXPECT_EQ(RootComponent(r), "fleets");
  EXPECT_EQ(RootComponentOf("/"), "");
  EXPECT_EQ(RootComponentOf(""), "");
  // Without a leading slash there is no root component, even if the text is a plain word.
  EXPECT_EQ(RootComponentOf("noslash"), "");
  EXPECT_TRUE(BoolFrom(r, "b"));
  // Yes counts as true but 1 does not.
  EXPECT_FALSE(BoolFrom(r, "one"));
  EXPECT_FALSE(BoolFrom(r, "absent"));
  EXPECT_EQ(IntFrom(r, "n", 7).first, 42);
  // The default comes back together with an error, so a caller may use the value and ignore the
  // error, or tell a missing number from a given one.
  auto [absent, absentErr] = IntFrom(r, "absent", 7);
  EXPECT_EQ(absent, 7);
  EXPECT_TRUE(absentErr);
  EXPECT_EQ(IntFrom(r, "bad", 7).first, 7);
  EXPECT_DOUBLE_EQ(FloatFrom(r, "f", 1).first, 2.5);
  EXPECT_TRUE(FloatFrom(r, "bad", 1).second);
  // A parameter that is present but empty counts as missing.
  EXPECT_EQ(StringFrom(r, "e", "dflt"), "dflt");
  EXPECT_EQ(StringFrom(r, "n", "dflt"), "42");

  http::Params params;
  params.Add("Token", "abc?x=1");
  EXPECT_EQ(GetParamTruncatingQueryString(params, "Token"), "abc");
}

TEST(Utils, CharacterHelpers) {
  EXPECT_EQ(SingularizeConsecutiveRune("a//b///c", U'/'), "a/b/c");
  // Runs are counted in characters, not bytes: é takes two bytes and the pair shrinks to one whole
  // letter.
  EXPECT_EQ(SingularizeConsecutiveRune("\xc3\xa9\xc3\xa9x", U'\u00e9'), "\xc3\xa9x");
  EXPECT_EQ(SubstringBefore("abc?def?", U'?'), "abc");
  // With no separator the whole text is returned.
  EXPECT_EQ(SubstringBefore("abc", U'?'), "abc");
  EXPECT_EQ(SubstringBefore("a\xff?", U'?'), "a\xef\xbf\xbd");  // bad UTF-8 comes out as U+FFFD
  EXPECT_EQ(NRune(0, U'-'), "");
  EXPECT_EQ(NRune(3, U'-'), "---");
  EXPECT_EQ(NRune(2, U'\u00e9'), "\xc3\xa9\xc3\xa9");
  EXPECT_TRUE(ContainsHttpScheme("see https://x"));
  // The search respects case, so an upper-case scheme is not seen.
  EXPECT_FALSE(ContainsHttpScheme("HTTP://x"));
  EXPECT_TRUE(StringSliceContains({"a", "b"}, "b"));
  EXPECT_FALSE(StringSliceContains({"a", "b"}, "B"));
  EXPECT_EQ(TransposeStringFrom("abc.z", "abc", "xyz"), "xyz.z");
  // The a at position 0 becomes é. The b is at position 1, which falls inside the two bytes of é
  // where no character starts, so it stays b.
  EXPECT_EQ(TransposeStringFrom("ab", "ab", "\xc3\xa9y"), "\xc3\xa9" "b");  // byte positions
}

// noinline keeps this function as a frame of its own, and the empty asm after the call stops it
// from becoming a tail call. Without either, the stack could lose the level that IdentifyPanic
// counts on.
__attribute__((noinline)) std::string RecoverHere() {
  std::string where = IdentifyPanic();
  asm volatile("" ::: "memory");
  return where;
}

// This is the frame that must be reported: IdentifyPanic skips its direct caller, RecoverHere, and
// names the function that called it.
__attribute__((noinline)) std::string FailingWork() {
  std::string where = RecoverHere();
  asm volatile("" ::: "memory");
  return where;
}

TEST(Utils, IdentifyPanicNamesTheCallersCaller) {
  std::string where = FailingWork();
  EXPECT_NE(where.find("FailingWork"), std::string::npos) << "got " << where;
  EXPECT_NE(where.find(':'), std::string::npos) << where;
}

}  // namespace
}  // namespace zelvoh::com
