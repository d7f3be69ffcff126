/*
 * Checks the path helpers in layers, from plain text to the real file system. The first tests work
 * on strings alone: cleaning a path, judging or repairing a single part, and joining parts below a
 * root. The last path test builds real folders and symbolic links in a temporary directory,
 * because text alone cannot tell where a link leads. It swaps the process-wide file system through
 * SetFS and must put it back before its own object dies. A short test of error message joining
 * closes the file.
 */
#include "com/core/safe_path.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "com/core/file_system.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace zelvoh::com {
namespace {

TEST(SafePath, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"a//b/", "a/b"},       {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},    {"../../x", "../../x"}, {"a/../..", ".."},    {"./", "."},
      {"/a/b/..", "/a"},  {"//", "/"},          {"a/b", "a/b"},         {"/a/..b/c.d", "/a/..b/c.d"},
      {".", "."},         {"..", ".."},         {"a/.", "a"},           {"/a/b/", "/a/b"},
  };
  // Each case goes through both functions, so the copying form and the view form cannot drift
  // apart.
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
    std::string buffer;
    // The view may point into the buffer, so the buffer has to live as long as the view is used.
    const std::string_view view = CleanPathView(c.in, buffer);
    EXPECT_EQ(view, c.out) << c.in;
  }
  // A path without empty, "." or ".." elements is handed back as it is, not copied.
  for (const char* clean : {"/", "a/b", "/a/..b/c.d", "/srv/repo/stocks"}) {
    std::string buffer;
    // This compares addresses, not text: the view must start at the very pointer passed in.
    EXPECT_EQ(CleanPathView(clean, buffer).data(), clean) << clean;
  }
}

TEST(SafePath, CheckPathPart) {
  for (const char* good : {"gid.123", "a-b_c", "x.json", ".hidden", "é"}) {
    EXPECT_FALSE(CheckPathPart(good)) << good;
  }
  // The explicit length 3 keeps the NUL byte inside the string; built from the literal alone, it
  // would end after "a".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/abs", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_TRUE(CheckPathPart(bad)) << bad;
  }
}

// Separators and control characters become "_", and so does the second dot of a pair: "n/../x"
// turns into "n", "_", "._", "_", "x", that is "n_.__x". An empty name gives "_", since a part may
// not be empty.
TEST(SafePath, SafePathPartGivesOnePartCheckPathPartAccepts) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"C1-m@shop.example.url", "C1-m@shop.example.url"},
      {"a/b\\c", "a_b_c"},
      {"..", "._"},
      {"n/../x", "n_.__x"},
      {"...", "._."},
      {std::string("t\tab\r\n\x7f", 7), "t_ab___"},
      {"", "_"},
      {"été;x", "été;x"},
  };
  for (const auto& [name, safe] : cases) {
    EXPECT_EQ(SafePathPart(name), safe) << name;
    EXPECT_FALSE(CheckPathPart(SafePathPart(name))) << name;
  }
}

TEST(SafePath, IsInsideComparesWholeComponents) {
  EXPECT_TRUE(IsInside("/repo", "/repo"));
  EXPECT_TRUE(IsInside("/repo/a/b", "/repo"));
  EXPECT_TRUE(IsInside("/repo//a/", "/repo/"));
  EXPECT_FALSE(IsInside("/repoX", "/repo"));
  EXPECT_FALSE(IsInside("/repoX/a", "/repo"));
  // The path is cleaned before comparing: this one becomes "/etc", although its text starts with
  // the root.
  EXPECT_FALSE(IsInside("/repo/../etc", "/repo"));
  EXPECT_FALSE(IsInside("/", "/repo"));
  EXPECT_TRUE(IsInside("/anything", "/"));
  EXPECT_TRUE(IsInside("a/b", "."));
  EXPECT_FALSE(IsInside("../a", "."));
}

TEST(SafePath, JoinUnder) {
  auto [p1, e1] = JoinUnder("/repo", "/stocks/a.mp3");
  EXPECT_FALSE(e1);
  EXPECT_EQ(p1, "/repo/stocks/a.mp3");
  auto [p2, e2] = JoinUnder("/repo", "a//b/./c");
  EXPECT_FALSE(e2);
  EXPECT_EQ(p2, "/repo/a/b/c");
  // "a/.." cleans to the root itself and is refused as well, although IsInside counts a root as
  // inside itself. A refusal also leaves the returned path empty.
  for (const char* bad : {"../etc/passwd", "a/../../x", "a/..", "a\\b"}) {
    auto [p, e] = JoinUnder("/repo", bad);
    EXPECT_TRUE(e) << bad;
    EXPECT_EQ(p, "") << bad;
  }
}

TEST(SafePath, JoinPartsUnder) {
  auto [p, e] = JoinPartsUnder("/repo", {"fleets", "events", "g.1", "d.2"});
  EXPECT_FALSE(e);
  EXPECT_EQ(p, "/repo/fleets/events/g.1/d.2");
  // Every element must be a single part, so even "a/b" below is refused, while JoinUnder accepts
  // inner separators.
  EXPECT_TRUE(JoinPartsUnder("/repo", {"fleets", "../x"}).second);
  EXPECT_TRUE(JoinPartsUnder("/repo", {"fleets", ".."}).second);
  EXPECT_TRUE(JoinPartsUnder("/repo", {"a/b"}).second);
}

TEST(SafePath, QuoteText) {
  EXPECT_EQ(QuoteText("x/../y"), "\"x/../y\"");
  EXPECT_EQ(QuoteText("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  // The valid UTF-8 letter stays readable; the lone byte 0xff is not valid UTF-8 and is written as
  // an escape.
  EXPECT_EQ(QuoteText("é\xff"), "\"é\\xff\"");
}

TEST(SafePath, StoredPathsAreJudgedWithTheirLinksFollowed) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  const std::string repo = tmp.Path() + "/repo";
  fs::create_directories(repo);
  fs::create_directories(tmp.path() / "outside");
  std::ofstream(tmp.path() / "outside/secret") << "secret";
  HelperFileSystem scrambled(repo);
  SetFS(&scrambled);
  // Declared after the file system object and so destroyed before it: SetFS(nullptr) runs while
  // that object still exists, even if the test leaves early.
  struct Restore {
    ~Restore() { SetFS(nullptr); }
  } restore;
  // Gives the on-disk name for a plain path, so that links and files are created where the file
  // system under test will look for them.
  auto stored = [&](const std::string& plain) { return fs::path(scrambled.AdaptPath(repo + plain)); };
  fs::create_directories(stored("/a"));
  fs::create_symlink(tmp.path() / "outside/secret", stored("/a/out.txt"));
  fs::create_symlink(tmp.path() / "outside", stored("/a/up"));
  fs::create_symlink(tmp.path() / "outside/none", stored("/a/dangling.txt"));
  // A link to itself can never be resolved, and the expected answer is "not inside".
  fs::create_symlink(stored("/a/loop.txt"), stored("/a/loop.txt"));
  std::ofstream(stored("/a/in.txt")) << "in";
  fs::create_symlink(stored("/a/in.txt"), stored("/a/alias.txt"));
  // A path need not exist to be inside, as "/a/not/yet.txt" shows, but "/a/up/new/file" passes
  // through a link that leads out and fails.
  struct Case {
    std::string plain;
    bool inside;
  } cases[] = {
      {"/a/out.txt", false},      {"/a/up/secret", false}, {"/a/up/new/file", false}, {"/a/dangling.txt", false},
      {"/a/loop.txt", false},     {"/a/in.txt", true},     {"/a/alias.txt", true},     {"/a/not/yet.txt", true},
      {"/../outside/secret", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StoredPathResolvesInside(repo + c.plain, repo), c.inside) << c.plain;
  }
  // The plain names themselves do not exist: judged by them, every link would pass.
  EXPECT_TRUE(ResolvesInside(repo + "/a/out.txt", repo));
}

}  // namespace
}  // namespace zelvoh::com

namespace zelvoh {
namespace {
TEST(ErrorWithError, JoinsMessageAndCause) {
  // The separator adds "- error: " without a space in front; the space before the dash here comes
  // from the message itself.
  EXPECT_EQ(ErrorWithError("opening folder did fail ", Error("boom")).Text(),
            "opening folder did fail - error: boom");
  EXPECT_EQ(ErrorWithError("x", Error()).Text(), "x- error: ");
}
}  // namespace
}  // namespace zelvoh
