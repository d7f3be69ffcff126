/*
 * Checks the plain FileSystem, the HelperFileSystem that stores files below a root under scrambled
 * names, and the path, mode and naming helpers around them. A caller's path goes through
 * AdaptPath, which scrambles each component below the root, before the disk is touched;
 * DeAdaptPath leads back. Errors must still carry the path the caller gave. Tests work on a
 * TempDir or on plain strings, and those that depend on the global RepositoryPath set it
 * themselves first.
 */
#include "com/core/file_system.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "com/core/coder.h"
#include "com/core/disk_usage.h"
#include "com/core/exec.h"
#include "com/core/hash_storage.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

using testing::LogCapture;
using testing::TempDir;

// A repeated character would shrink its std::set below 65, and a character found on one side only
// could not be mapped back. The dot has the same index in both alphabets, so a swap by position
// leaves it alone.
TEST(HelperNames, AlphabetsHoldTheSameSymbolsWithTheDotInPlace) {
  ASSERT_EQ(HelperPlainAlphabet.size(), 65u);
  ASSERT_EQ(HelperScrambledAlphabet.size(), 65u);
  std::set<char> plain(HelperPlainAlphabet.begin(), HelperPlainAlphabet.end());
  std::set<char> scrambled(HelperScrambledAlphabet.begin(), HelperScrambledAlphabet.end());
  EXPECT_EQ(plain.size(), 65u);
  EXPECT_EQ(plain, scrambled);
  EXPECT_EQ(HelperPlainAlphabet.find('.'), HelperScrambledAlphabet.find('.'));
}

TEST(HelperNames, ScrambleRoundTrips) {
  const std::string all(HelperPlainAlphabet);
  EXPECT_EQ(UnscrambleName(ScrambleName(all)), all);
  EXPECT_NE(ScrambleName("abc"), "abc");
  // Length, dots and characters outside the set stay; extension letters are scrambled.
  const std::string name = "My song (live) l'été.v2.mp3";
  const std::string s = ScrambleName(name);
  ASSERT_EQ(s.size(), name.size());
  // The comparison goes byte by byte, which works because scrambling keeps the length. A letter
  // stored as several bytes, such as "é", is checked as separate bytes.
  for (size_t i = 0; i < name.size(); ++i) {
    if (HelperPlainAlphabet.find(name[i]) == std::string_view::npos || name[i] == '.') {
      EXPECT_EQ(s[i], name[i]) << i;
    } else {
      // No character of the alphabet in this name, the dot aside, may map to itself.
      EXPECT_NE(s[i], name[i]) << i;
    }
  }
  EXPECT_EQ(UnscrambleName(s), name);
}

TEST(HelperFileSystemPaths, AdaptPathCases) {
  HelperFileSystem fs(std::string("/srv/repo"));
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"/etc/conf/.coder", "/etc/conf/.coder"},
      {"/tmp/x.tmp", "/tmp/x.tmp"},
      {"/srv/repo", "/srv/repo"},
      {"/srv/repo/authorities/a.json",
       "/srv/repo/" + ScrambleName("authorities") + "/" + ScrambleName("a.json")},
      // A doubled separator keeps its empty segment, which still counts as a position.
      {"/srv/repo//stocks", "/srv/repo//" + ScrambleName("stocks")},
      {"/srv/repo/", "/srv/repo/"},
      // A sibling folder starting with the root's text is not below the root.
      {"/srv/repoX/a", "/srv/repoX/a"},
      // "\" is an ordinary character on this host.
      {"/srv/repo/a\\b", "/srv/repo/" + ScrambleName("a\\b")},
  };
  // Each path is also taken back, and must return exactly as given, with doubled and trailing
  // separators included.
  for (const auto& c : cases) {
    EXPECT_EQ(fs.AdaptPath(c.in), c.out) << c.in;
    EXPECT_EQ(fs.DeAdaptPath(fs.AdaptPath(c.in)), c.in) << c.in;
  }
  EXPECT_EQ(fs.DeAdaptFileName(ScrambleName("x.json")), "x.json");
}

// The root matches by components and not by leading text: "/srv/repo2/a" and
// "/srv/repo-old/a/b.json" begin like "/srv/repo" yet pass through unchanged, and so does the
// relative "srv/repo/a".
TEST(HelperFileSystemPaths, BelowTheRootByWholeComponents) {
  const std::string a = ScrambleName("a");
  const std::string b = ScrambleName("b.json");
  struct Case {
    std::string root;
    std::string in;
    std::string out;
  } cases[] = {
      {"/srv/repo", "/srv/repo", "/srv/repo"},
      {"/srv/repo", "/srv/repo/a/b.json", "/srv/repo/" + a + "/" + b},
      {"/srv/repo", "/srv/repo-old/a/b.json", "/srv/repo-old/a/b.json"},
      {"/srv/repo", "/srv/repo2/a", "/srv/repo2/a"},
      {"/srv/repo", "/srv/rep/a", "/srv/rep/a"},
      {"/srv/repo", "/srv", "/srv"},
      {"/srv/repo", "srv/repo/a", "srv/repo/a"},
      // A trailing "/" on the path or on the root changes nothing.
      {"/srv/repo", "/srv/repo/a/", "/srv/repo/" + a + "/"},
      {"/srv/repo/", "/srv/repo/a/b.json", "/srv/repo/" + a + "/" + b},
      {"/srv/repo/", "/srv/repo2/a", "/srv/repo2/a"},
      {"/srv//repo/", "/srv/repo//a", "/srv/repo//" + a},
      {"/srv/repo", "/srv/./repo/a", "/srv/./repo/" + a},
      // A path that climbs is judged and named in its clean form.
      {"/srv/repo", "/srv/repo/../repo/a", "/srv/repo/" + a},
      {"/srv/repo", "/srv/repo/../repo2/a", "/srv/repo/../repo2/a"},
      {"/srv/repo", "/srv/repo/a/../b.json", "/srv/repo/" + b},
      // No root set: nothing is scrambled.
      {"", "/srv/repo/a", "/srv/repo/a"},
      {"", "a/b.json", "a/b.json"},
  };
  for (const auto& c : cases) {
    HelperFileSystem fs(c.root);
    EXPECT_EQ(fs.AdaptPath(c.in), c.out) << c.root << " " << c.in;
    // An adapted path that held ".." was cleaned on the way, so the way back can only give the
    // clean form: "/srv/repo/a/../b.json" returns as "/srv/repo/b.json". The row that climbs to
    // "repo2" also holds "..", but it lies outside the root, was not changed, and must return as
    // it was.
    const bool cleaned = c.out != c.in && c.in.find("..") != std::string::npos;
    EXPECT_EQ(fs.DeAdaptPath(c.out), cleaned ? CleanPath(c.in) : c.in) << c.root << " " << c.in;
  }
}

TEST(HelperFileSystemPaths, UsesRepositoryPathByDefault) {
  RepositoryPath = "/data/repo";
  // Without a root argument the global RepositoryPath serves as the root, and a path beside it
  // stays plain.
  HelperFileSystem fs;
  EXPECT_EQ(fs.AdaptPath("/data/repo/stocks"), "/data/repo/" + ScrambleName("stocks"));
  EXPECT_EQ(fs.AdaptPath("/data/other"), "/data/other");
}

TEST(FileSystemOps, ErrorsReadLikeTheSystems) {
  TempDir dir;
  FileSystem fs;
  auto [data, err] = fs.ReadFile(dir / "missing");
  EXPECT_EQ(err.Text(), "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(err));
  auto [info, statErr] = fs.Stat(dir / "missing");
  EXPECT_TRUE(IsNotExist(statErr));
  // Another cause of failure, and an Error that holds none, must both answer false.
  EXPECT_FALSE(IsNotExist(Error("open x: permission denied")));
  EXPECT_FALSE(IsNotExist(Error()));
  // Removing a whole tree that is not there counts as success, while Remove reports the same path
  // as not found.
  EXPECT_FALSE(fs.RemoveAll(dir / "missing"));
  EXPECT_TRUE(IsNotExist(fs.Remove(dir / "missing")));
}

// Every layer that meets a missing path says so in the one text IsNotExist knows.
TEST(FileSystemOps, EveryNotFoundIsRecognised) {
  TempDir dir;
  HashMapStorage storage("server", NewHashMap(dir.Path(), {}));
  storage.AddFileHashFromFile(dir / "gone.bin");
  // The storage does not return this failure: it keeps the text in HashErrors under the path
  // relative to its folder, "/gone.bin". Should the key be absent, the row below falls back to an
  // empty text, which IsNotExist rejects, so the test fails with a message instead of throwing
  // from at().
  const auto errors = storage.CurrentHashMap().HashErrors;
  auto [coder, coderErr] = NewRandomCoder();
  ASSERT_FALSE(coderErr);
  const std::vector<std::pair<std::string, Error>> cases = {
      {"key file", SaveCoder(coder, dir / "missing/.coder")},
      {"folder listing", dirEntries(dir / "missing").second},
      {"program", ExecCommandWithStdIn(nullptr, dir / "missing-program", {}).Err},
      {"hash of a stored file", Error(errors.count("/gone.bin") ? errors.at("/gone.bin") : "")},
  };
  for (const auto& [what, err] : cases) {
    EXPECT_TRUE(IsNotExist(err)) << what << ": " << err.Text();
  }
  // The texts are lower case throughout, so the C library's "No such file or directory" would not
  // match.
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(OsError("open", "/x", EACCES).Text(), "open /x: permission denied");
}

TEST(FileSystemOps, ExistsAndMkdirAll) {
  TempDir dir;
  FileSystem fs;
  ASSERT_FALSE(fs.MkdirAll(dir / "a/b/c", 0777));
  // Folders that already exist and a trailing "/" are no error.
  ASSERT_FALSE(fs.MkdirAll(dir / "a/b/c/", 0777));
  ASSERT_FALSE(fs.WriteFile(dir / "a/f", "x", 0600));
  // The second argument chooses the kind: true accepts only a folder and false only something that
  // is not one. A missing path answers false.
  EXPECT_TRUE(fs.Exists(dir / "a/b/c", true));
  EXPECT_FALSE(fs.Exists(dir / "a/b/c", false));
  EXPECT_TRUE(fs.Exists(dir / "a/f", false));
  EXPECT_FALSE(fs.Exists(dir / "a/f", true));
  EXPECT_FALSE(fs.Exists(dir / "nope", false));
  // "a/f" is a regular file, so no folder can be made below it.
  EXPECT_TRUE(fs.MkdirAll(dir / "a/f/g", 0777));
  // Remove takes a folder here because it is empty. The next call fails because "x" was never
  // created.
  EXPECT_FALSE(fs.Remove(dir / "a/b/c"));
  EXPECT_TRUE(fs.Remove(dir / "a/b/x"));
}

TEST(FileSystemOps, WriteFileModeAndTruncation) {
  TempDir dir;
  FileSystem fs;
  ASSERT_FALSE(fs.WriteFile(dir / "f", "a longer text", 0600));
  // The second text is shorter on purpose: without truncation the file would read "shortger text".
  // The mode passed here has no effect, since the file already exists.
  ASSERT_FALSE(fs.WriteFile(dir / "f", "short", 0644));
  auto [data, err] = fs.ReadFile(dir / "f");
  EXPECT_FALSE(err);
  EXPECT_EQ(data, "short");
  auto [info, statErr] = fs.Stat(dir / "f");
  EXPECT_EQ(info.Perm(), 0600u);  // an existing file keeps its mode
  EXPECT_EQ(info.Size, 5);
  EXPECT_EQ(info.Name, "f");
  EXPECT_TRUE(info.IsRegular());
}

TEST(FileSystemOps, OpenFileAppendsAndReadDirLists) {
  TempDir dir;
  FileSystem fs;
  ASSERT_FALSE(fs.WriteFile(dir / "log", "a", 0600));
  {
    // O_APPEND puts "bc" after the "a" already there. O_CREAT is not given, so the file has to
    // exist first.
    auto [f, err] = fs.OpenFile(dir / "log", O_WRONLY | O_APPEND, 0600);
    ASSERT_FALSE(err);
    EXPECT_FALSE(f.Write("bc"));
    EXPECT_FALSE(f.Close());
  }
  EXPECT_EQ(fs.ReadFile(dir / "log").first, "abc");
  ASSERT_FALSE(fs.Mkdir(dir / "sub", 0755));
  auto [folder, err] = fs.Open(dir.Path());
  ASSERT_FALSE(err);
  auto [entries, listErr] = folder.ReadDir();
  ASSERT_FALSE(listErr);
  // The system fixes no order for the entries of a folder, so they are sorted before positions are
  // compared.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Name, "log");
  EXPECT_FALSE(entries[0].IsDir);
  EXPECT_EQ(entries[1].Name, "sub");
  EXPECT_TRUE(entries[1].IsDir);
}

TEST(HelperFileSystemOps, StoresUnderScrambledNames) {
  TempDir dir;
  HelperFileSystem fs(dir.Path());
  const std::string plain = dir / "stocks/lists/l.json";
  ASSERT_FALSE(fs.MkdirAll(dir / "stocks/lists", 0777));
  ASSERT_FALSE(fs.WriteFile(plain, "{}", 0600));
  // Each component is scrambled on its own and the separators stay plain. The folder of the
  // TempDir is the root and keeps its real name.
  const std::string stored =
      dir / (ScrambleName("stocks") + "/" + ScrambleName("lists") + "/" + ScrambleName("l.json"));
  // The plain file system shows what is really on disk: the scrambled name is there and the plain
  // one is not, although fs answers to the plain one.
  EXPECT_TRUE(StdFS().Exists(stored, false));
  EXPECT_FALSE(StdFS().Exists(plain, false));
  EXPECT_EQ(fs.ReadFile(plain).first, "{}");
  EXPECT_TRUE(fs.Exists(plain, false));
  ASSERT_FALSE(fs.Rename(plain, dir / "stocks/l2.json"));
  EXPECT_TRUE(fs.Exists(dir / "stocks/l2.json", false));
  {
    // The inner block ends the life of the file handle before the size is read.
    auto [f, err] = fs.Create(dir / "stocks/empty");
    ASSERT_FALSE(err);
  }
  EXPECT_EQ(fs.Stat(dir / "stocks/empty").first.Size, 0);
  ASSERT_FALSE(fs.RemoveAll(dir / "stocks"));
  // An empty root shows that the rename and the removal left nothing behind, under either kind of
  // name. The root itself stays.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// Errors name files as the caller does, never by their stored names: they reach logs and
// answers.
TEST(HelperFileSystemOps, ErrorsNameThePlainPaths) {
  TempDir dir;
  HelperFileSystem fs(dir.Path());
  const std::string folder = dir / "stocks";
  ASSERT_FALSE(fs.MkdirAll(folder, 0755));
  ASSERT_FALSE(fs.WriteFile(folder + "/a.json", "{}", 0600));
  // The calls run while the array is being built, from top to bottom, and the loop only compares
  // texts. In the rename row one path is the beginning of the other, so putting plain names back
  // by simple text replacement could spoil the longer one. The folder row must name "a.json", the
  // component that blocks the way, and not the full path asked for.
  struct Case {
    std::string what;
    Error err;
    std::string text;
  } cases[] = {
      {"read", fs.ReadFile(folder + "/zz.grid").second, "open " + folder + "/zz.grid: no such file or directory"},
      {"stat", fs.Stat(folder + "/zz").second, "stat " + folder + "/zz: no such file or directory"},
      {"folders below a file", fs.MkdirAll(folder + "/a.json/b/c", 0755),
       "mkdir " + folder + "/a.json: not a directory"},
      {"a name that starts another", fs.Rename(folder + "/a", folder + "/a.json.tmp"),
       "rename " + folder + "/a " + folder + "/a.json.tmp: no such file or directory"},
      {"write below a missing folder", fs.WriteFile(folder + "/x/y.json", "{}", 0600),
       "open " + folder + "/x/y.json: no such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text) << c.what;
    EXPECT_TRUE(c.err) << c.what;
  }
  EXPECT_TRUE(IsNotExist(fs.ReadFile(folder + "/zz.grid").second));
}

TEST(HelperFileSystemOps, LogsEachOperation) {
  TempDir dir;
  HelperFileSystem fs(dir.Path());
  fs.Log = true;
  LogCapture capture;
  const std::string a = dir / "a";
  const std::string b = dir / "b";
  const std::string sa = dir / ScrambleName("a");
  const std::string sb = dir / ScrambleName("b");
  ASSERT_FALSE(fs.WriteFile(a, "xyz", 0600));
  ASSERT_FALSE(fs.Rename(a, b));
  fs.Exists(b, false);
  ASSERT_FALSE(fs.MkdirAll(dir / "d", 0777));
  // A call logs its AdaptPath line first and its own result after it; Rename has two paths and so
  // two such lines. Its result line shows the stored names, whereas the other operations show the
  // caller's. Exists appears as Stat, and the content "xyz" is logged only by its length. Changing
  // the number or order of internal path conversions breaks this list.
  std::vector<std::string> expected = {
      "[HelperFileSystem] AdaptPath( " + a + " ) -> " + sa,
      "[HelperFileSystem] WriteFile( " + a + " < 3 Bytes> , -rw------- ) -> OK",
      "[HelperFileSystem] AdaptPath( " + a + " ) -> " + sa,
      "[HelperFileSystem] AdaptPath( " + b + " ) -> " + sb,
      "[HelperFileSystem] Rename( " + sa + " , " + sb + " ) -> OK",
      "[HelperFileSystem] AdaptPath( " + b + " ) -> " + sb,
      "[HelperFileSystem] Stat( " + b + " ) -> OK",
      "[HelperFileSystem] AdaptPath( " + (dir / "d") + " ) -> " + (dir / ScrambleName("d")),
      "[HelperFileSystem] MkdirAll( " + (dir / "d") + " , -rwxrwxrwx ) -> OK",
  };
  EXPECT_EQ(capture.Lines(), expected);
  capture.Clear();
  fs.ReadFile(dir / "zz");
  // The first line is the path conversion; the second carries the error text where "OK" would
  // stand.
  ASSERT_EQ(capture.Lines().size(), 2u);
  EXPECT_EQ(capture.Lines()[1], "[HelperFileSystem] ReadFile( " + (dir / "zz") + " ) -> open " + (dir / "zz") +
                                    ": no such file or directory");
  capture.Clear();
  // The expected line has two spaces before the arrow, unlike the one for AdaptPath.
  fs.DeAdaptPath(sb);
  EXPECT_EQ(capture.Lines(),
            std::vector<std::string>{"[HelperFileSystem] DeAdaptPath( " + sb + " )  -> " + b});
}

TEST(ProcessFileSystems, HelperReplacesThePlainOne) {
  RepositoryPath = "/srv/r";
  // Until the helper is installed, FS() leaves paths alone. The switch changes only what FS()
  // returns: StdFS() and HelperFS() keep their own behaviour.
  EXPECT_EQ(FS().AdaptPath("/srv/r/a"), "/srv/r/a");
  UseHelperFileSystem();
  EXPECT_EQ(FS().AdaptPath("/srv/r/a"), "/srv/r/" + ScrambleName("a"));
  EXPECT_EQ(StdFS().AdaptPath("/srv/r/a"), "/srv/r/a");
  EXPECT_EQ(HelperFS().AdaptPath("/srv/r/a"), "/srv/r/" + ScrambleName("a"));
  // A null pointer brings the plain file system back, which also keeps this process-wide choice
  // from reaching later tests.
  SetFS(nullptr);
  EXPECT_EQ(FS().AdaptPath("/srv/r/a"), "/srv/r/a");
}

// Permissions fill the last nine places and the kind of file comes before them, with "-" when
// there is nothing to show. A character device gets two letters, "Dc", so its text has eleven
// characters instead of ten. The set-user-ID bit shows as a leading "u" and leaves the owner's "x"
// as it is.
TEST(FileSystemHelpers, ModeString) {
  EXPECT_EQ(ModeString(0777), "-rwxrwxrwx");
  EXPECT_EQ(ModeString(0600), "-rw-------");
  EXPECT_EQ(ModeString(S_IFDIR | 0755), "drwxr-xr-x");
  EXPECT_EQ(ModeString(S_IFLNK | 0777), "Lrwxrwxrwx");
  EXPECT_EQ(ModeString(S_IFCHR | 0666), "Dcrw-rw-rw-");
  EXPECT_EQ(ModeString(S_IFREG | S_ISUID | 0755), "urwxr-xr-x");
}

// Only the last component counts, and only from its last dot. Here "\" separates components too,
// unlike in AdaptPath: otherwise "x\y.z\w" would have the extension ".z\w". Extensions are matched
// with their case, and splitting keeps the empty piece between doubled separators.
TEST(FileSystemHelpers, ExtensionsAndSplitting) {
  EXPECT_EQ(ExtensionOf("/a.b/c"), "");
  EXPECT_EQ(ExtensionOf("/a/c.tar.gz"), ".gz");
  EXPECT_EQ(ExtensionOf("x\\y.z\\w"), "");
  EXPECT_TRUE(CryptableExtensions.Contains(".mp3"));
  EXPECT_FALSE(CryptableExtensions.Contains(".MP3"));
  EXPECT_TRUE(IsWeb("/lists/link.url"));
  EXPECT_FALSE(IsWeb("/lists/link"));
  EXPECT_FALSE(IsWeb("/a.url/b"));
  EXPECT_EQ(splitPathSeparator("a\\b//c"), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST(LegacyScrambling, CodesAndLastSegmentRule) {
  // The length grows at 37 and again at 37 * 37 = 1369, as the number of digits does in base 37.
  EXPECT_EQ(encodeUint64AX(0).size(), 1u);
  EXPECT_EQ(encodeUint64AX(36).size(), 1u);
  EXPECT_EQ(encodeUint64AX(37).size(), 2u);
  EXPECT_EQ(encodeUint64AX(1368).size(), 2u);
  EXPECT_EQ(encodeUint64AX(1369).size(), 3u);
  // Codes are joined without a separator, one for each character. "é" counts as the single code
  // point 0xE9 and not as its two UTF-8 bytes.
  EXPECT_EQ(CodeStringToAX("ab"), encodeUint64AX('a') + encodeUint64AX('b'));
  EXPECT_EQ(CodeStringToAX("é"), encodeUint64AX(0xE9));
  for (char c : CodeStringToAX("stocks")) EXPECT_TRUE(std::isupper(c) || std::isdigit(c));

  RepositoryPath = "/srv/repo";
  const std::string stocks = CodeStringToAX("stocks");
  const std::string catalogs = CodeStringToAX("catalogs");
  // Folders are coded, while the last segment depends on its extension: "song.mp3" has its stem
  // coded and its extension replaced by ".aes", but "l.json" and "readme" stay readable. The
  // result is an absolute path below RepositoryPath.
  EXPECT_EQ(LegacyObfuscateRelPath("/stocks/catalogs/song.mp3"),
            "/srv/repo/" + stocks + "/" + catalogs + "/" + CodeStringToAX("song") + ".aes");
  EXPECT_EQ(LegacyObfuscateRelPath("/stocks/lists/l.json"),
            "/srv/repo/" + stocks + "/" + CodeStringToAX("lists") + "/l.json");
  EXPECT_EQ(LegacyObfuscateRelPath("/stocks/readme"),
            "/srv/repo/" + stocks + "/readme");
  // With true as the third argument the last segment is coded like a folder, although it has no
  // extension.
  EXPECT_EQ(LegacyObfuscateAbsPath("/r/a/b", "/r", true),
            "/r/" + CodeStringToAX("a") + "/" + CodeStringToAX("b"));
}

}  // namespace
}  // namespace zelvoh::com
