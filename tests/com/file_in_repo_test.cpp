/*
 * Checks how a path is split into the five parts of a FileInRepo, how disk figures become text and
 * JSON, and how folders are counted and listed. The path tests set the global RepositoryPath
 * before converting, because the converters for absolute paths take no root argument. The disk
 * tests build a small tree in a TempDir through FileSystem, then compare exact totals, order and
 * log text.
 */
#include "com/core/file_in_repo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/core/disk_usage.h"
#include "com/core/file_system.h"
#include "com/core/settings.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

using testing::LogCapture;
using testing::TempDir;

TEST(FileInRepo, FromPaths) {
  RepositoryPath = "/srv/repo";
  auto [f, err] = FileInRepoFromLocalPath("/srv/repo/stocks/catalogs/z1/o/song.mp3");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on it means that the call
  // worked.
  ASSERT_FALSE(err);
  EXPECT_EQ(f, (FileInRepo{"stocks", "catalogs", "z1", "o", "song.mp3"}));
  EXPECT_EQ(f.AbsolutePath(), "/srv/repo/stocks/catalogs/z1/o/song.mp3");
  EXPECT_EQ(f.RelativePath(), "/stocks/catalogs/z1/o/song.mp3");
  EXPECT_EQ(f.StocksRelativePath(), "/z1/o/song.mp3");

  // Of the six components the last five fill the fields, so the leading "x" is dropped without an
  // error.
  auto [g, err2] = FileInRepoFromRelativePath("/x/stocks/catalogs/z1/n/song.m4a");
  ASSERT_FALSE(err2);
  EXPECT_EQ(g, (FileInRepo{"stocks", "catalogs", "z1", "n", "song.m4a"}));

  // Paths and roots that are not clean read the same.
  for (const char* path : {"/srv/repo//stocks/./catalogs/z1/o/song.mp3", "/srv/repo/stocks/catalogs/z1/x/../o/song.mp3"}) {
    auto [h, e] = FileInRepoFromLocalPath(path);
    ASSERT_FALSE(e) << path;
    EXPECT_EQ(h, f) << path;
  }
  // A root with doubled and trailing separators must match the same files. The clean root is put
  // back below.
  RepositoryPath = "/srv//repo/";
  auto [k, err3] = FileInRepoFromLocalPath("/srv/repo/stocks/catalogs/z1/o/song.mp3");
  ASSERT_FALSE(err3);
  EXPECT_EQ(k, f);
  RepositoryPath = "/srv/repo";

  struct Bad {
    const char* path;
    const char* error;
  } bad[] = {
      {"/srv/repo/stocks/catalogs/z1/song.mp3", "invalid path, not enough components"},
      {"/srv/repo", "invalid path, not enough components"},
      {"/other/a/b/c/d/e/f/g", "this path is not located in the repository"},
      {"/srv/repoX/stocks/catalogs/z1/o/s.mp3", "this path is not located in the repository"},
      {"/srv/repo/../etc/a/b/c/d/e", "this path is not located in the repository"},
  };
  // Below the root, "stocks/catalogs/z1/song.mp3" has four components, one short of the five
  // needed. "/srv/repoX" shares leading text with the root but not a whole component, and the ".."
  // row resolves to "/srv/etc/a/b/c/d/e", outside it. A failure also returns a FileInRepo equal to
  // an empty one.
  for (const auto& b : bad) {
    auto [h, e] = FileInRepoFromLocalPath(b.path);
    EXPECT_EQ(e.Text(), b.error) << b.path;
    EXPECT_EQ(h, FileInRepo{}) << b.path;
  }
}

// Counted over the whole path: the repository folder's own parts make up a shallow path.
TEST(FileInRepo, FromWholePaths) {
  RepositoryPath = "/srv/repo";
  struct Row {
    const char* path;
    FileInRepo file;
    const char* error;
  } rows[] = {
      {"/srv/repo/stocks/catalogs/z1/o/song.mp3", {"stocks", "catalogs", "z1", "o", "song.mp3"}, ""},
      {"/srv/repo/stocks/programs/shopA/new.grid", {"repo", "stocks", "programs", "shopA", "new.grid"}, ""},
      {"/srv/repo/sites/fr/index.html", {"srv", "repo", "sites", "fr", "index.html"}, ""},
      {"/srv/repo//sites/./fr/x/../index.html", {"srv", "repo", "sites", "fr", "index.html"}, ""},
      {"/srv/repo/a/b", {}, "invalid path, not enough components"},
      {"/srv/repoX/a/b/c/d", {}, "this path is not located in the repository"},
      {"/srv/repo/../etc/a/b/c/d/e", {}, "this path is not located in the repository"},
  };
  // "/srv/repo/sites/fr/index.html" has exactly five components, so "srv" and "repo" fill the
  // first two fields. "/srv/repo/a/b" has only four, even counted from the top.
  for (const auto& row : rows) {
    auto [file, err] = FileInRepoFromWholePath(row.path);
    EXPECT_EQ(err.Text(), row.error) << row.path;
    EXPECT_EQ(file, row.file) << row.path;
  }
}

TEST(FileInRepo, Transform) {
  FileInRepo f{"stocks", "catalogs", "z", "o", "my.song.flac"};
  // Only the text from the last dot on is replaced, so "my.song" survives. A name without a dot
  // just gains the extension, and an empty extension strips the old one.
  EXPECT_EQ(f.Transform("n", ".mp3"), (FileInRepo{"stocks", "catalogs", "z", "n", "my.song.mp3"}));
  FileInRepo bare{"stocks", "catalogs", "z", "o", "noext"};
  EXPECT_EQ(bare.Transform("n", ".mp3").FileName, "noext.mp3");
  EXPECT_EQ(f.Transform("o", "").FileName, "my.song");
}

TEST(DiskState, StringsAndJson) {
  GBDiskState s{"host", "/srv", 1.5, 12, 0.25, 17};
  EXPECT_EQ(s.AllInGbString(), "1.500");
  EXPECT_EQ(s.UsedInGbString(), "12.000");
  EXPECT_EQ(s.FreeInGbString(), "0.250");
  // The ordered JSON type keeps the order of insertion, so the dump can be compared as one string.
  // The used figure is a floating-point number and prints as "12.0".
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump(),
            R"({"host":"host","name":"/srv","allGb":1.5,"usedGb":12.0,"freeGb":0.25,"freePercentage":17})");
  GBDiskState back;
  j.get_to(back);
  EXPECT_EQ(back.FreePercentage, 17u);
  EXPECT_EQ(back.Used, 12.0);
}

TEST(DiskUsage, CountsFilesAndBytesOfEveryFolder) {
  TempDir dir;
  FileSystem fs;
  ASSERT_FALSE(fs.MkdirAll(dir / "a/b/c", 0777));
  ASSERT_FALSE(fs.MkdirAll(dir / "d", 0777));
  ASSERT_FALSE(fs.WriteFile(dir / "a/1", "12345", 0600));
  ASSERT_FALSE(fs.WriteFile(dir / "a/b/2", "123", 0600));
  ASSERT_FALSE(fs.WriteFile(dir / "a/b/c/3", "", 0600));
  ASSERT_FALSE(fs.WriteFile(dir / "d/4", "1234567890", 0600));
  LogCapture capture;
  // Folder "a" gives 5 + 3 + 0 bytes in three files and "d" gives 10 in one: 18 bytes in 4 files,
  // with folders themselves not counted. The missing folder costs one log line and does not stop
  // the count.
  auto count = DiskUsage({dir / "a", dir / "missing", dir / "d"}, false);
  EXPECT_EQ(count.Files, 4);
  EXPECT_EQ(count.Bytes, 18);
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0], "open " + (dir / "missing") + ": no such file or directory");

  auto none = DiskUsage({}, true);
  EXPECT_EQ(none.Files, 0);
  EXPECT_EQ(none.Bytes, 0);
}

TEST(DiskUsage, DirEntriesAreSortedByName) {
  TempDir dir;
  FileSystem fs;
  // Created out of order, so that the order of creation cannot pass for a sorted list.
  for (const char* n : {"b", "a", "c"}) ASSERT_FALSE(fs.WriteFile(dir / n, "x", 0600));
  ASSERT_FALSE(fs.Mkdir(dir / "0", 0755));
  auto [entries, err] = dirEntries(dir.Path());
  ASSERT_FALSE(err);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Name, "0");
  EXPECT_TRUE(entries[0].IsDir);
  EXPECT_EQ(entries[1].Name, "a");
  EXPECT_EQ(entries[3].Name, "c");
  EXPECT_EQ(entries[3].Size, 1);
}

}  // namespace
}  // namespace zelvoh::com
