// The confined open of repository files: links that stay inside are followed, links
// that lead out are refused, with the kernel's openat2 and with the part-by-part walk,
// and a link swapped in while files are read never yields the outside bytes.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "com/core/file_system.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "support/temp_dir.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

std::string BeneathReadFd(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
  ::close(fd);
  return out;
}

class OpenBeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    root = dir.path() / "repo";
    outside = dir.path() / "outside";
    fs::create_directories(root / "a" / "b");
    fs::create_directories(outside);
    std::ofstream(root / "a" / "b" / "f.txt") << "inside";
    std::ofstream(outside / "secret.txt") << "secret";
    fs::create_symlink("b/f.txt", root / "a" / "rel-in");
    fs::create_symlink(root / "a" / "b" / "f.txt", root / "a" / "abs-in");
    fs::create_symlink("../../outside/secret.txt", root / "a" / "rel-out");
    fs::create_symlink(outside / "secret.txt", root / "a" / "abs-out");
    fs::create_symlink("b", root / "a" / "dir-in");
    fs::create_symlink(outside, root / "a" / "dir-out");
    fs::create_symlink("loop2", root / "a" / "loop1");
    fs::create_symlink("loop1", root / "a" / "loop2");
    fs::create_symlink(outside / "new.txt", root / "a" / "dangling-out");
  }
  Result<int> Open(const std::string& relative, int flags = O_RDONLY, uint32_t mode = 0) {
    const std::string path = root.string() + "/" + relative;
    return GetParam() ? OpenBeneathByWalk(root.string(), path, flags, mode)
                      : OpenBeneath(root.string(), path, flags, mode);
  }

  zelvoh::testing::TempDir dir;
  fs::path root, outside;
};

TEST_P(OpenBeneathTest, FollowsLinksInsideAndRefusesLinksOut) {
  struct Case {
    const char* relative;
    const char* content;  // nullptr when the open must fail
  } cases[] = {
      {"a/b/f.txt", "inside"},       {"a/rel-in", "inside"},     {"a/abs-in", "inside"},
      {"a/dir-in/f.txt", "inside"},  {"a/rel-out", nullptr},     {"a/abs-out", nullptr},
      {"a/dir-out/secret.txt", nullptr}, {"a/loop1", nullptr},   {"a/missing", nullptr},
      {"a/b/../../a/b/f.txt", "inside"},
  };
  for (const auto& c : cases) {
    auto [fd, err] = Open(c.relative);
    if (c.content == nullptr) {
      EXPECT_TRUE(err) << c.relative;
      EXPECT_LT(fd, 0) << c.relative;
      if (fd >= 0) ::close(fd);
    } else {
      ASSERT_FALSE(err) << c.relative << ": " << err.Text();
      EXPECT_EQ(BeneathReadFd(fd), c.content) << c.relative;
    }
  }
  // A path that names a place outside, and a dangling link leading out, even to create.
  auto [outFd, outErr] = Open("../outside/secret.txt");
  EXPECT_TRUE(outErr);
  auto [created, createErr] = Open("a/dangling-out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_TRUE(createErr);
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  // Writing below a link that leads inside lands inside.
  auto [inFd, inErr] = Open("a/dir-in/g.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_FALSE(inErr) << inErr.Text();
  ::close(inFd);
  EXPECT_TRUE(fs::exists(root / "a" / "b" / "g.txt"));
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, OpenBeneathTest, ::testing::Values(false, true));

// Folders below the repository are made beneath its root: through a link leading out
// nothing is made outside, a folder reached through a link inside counts as there, and
// missing ones are made; the helper's file system makes its stored names the same way.
TEST_P(OpenBeneathTest, FoldersAreMadeBeneathTheRepositoryRoot) {
  const std::string saved = RepositoryPath;
  RepositoryPath = root.string();
  struct Restore {
    const std::string& saved;
    ~Restore() { RepositoryPath = saved; }
  } restore{saved};
  HelperFileSystem helper(root.string());
  IFileSystem& files = GetParam() ? static_cast<IFileSystem&>(helper) : StdFS();
  auto stored = [&](const std::string& relative) { return fs::path(files.AdaptPath(root.string() + relative)); };
  fs::create_directories(stored("/p"));
  fs::create_directories(stored("/a/b"));
  fs::create_symlink(outside, stored("/p/out"));
  fs::create_symlink(stored("/a/b"), stored("/p/in"));
  EXPECT_TRUE(files.MkdirAll(root.string() + "/p/out/x/y", 0777));
  for (const auto& entry : fs::directory_iterator(outside)) EXPECT_EQ(entry.path().filename(), "secret.txt");
  EXPECT_FALSE(files.MkdirAll(root.string() + "/p/in", 0777));
  EXPECT_FALSE(files.MkdirAll(root.string() + "/c/d/e", 0777));
  EXPECT_TRUE(fs::is_directory(stored("/c/d/e")));
  EXPECT_FALSE(files.MkdirAll(root.string() + "/c/d/e", 0777));
  std::ofstream(stored("/c/file")) << "x";
  EXPECT_TRUE(files.MkdirAll(root.string() + "/c/file/sub", 0777));
}

// The process file system opens every file below the repository that way: a reader
// racing a swap between a file and a link to an outside file only ever sees the file.
TEST(OpenBeneathSwap, ReadsRacingALinkSwapNeverReachTheOutsideFile) {
  zelvoh::testing::TempDir dir;
  const fs::path root = dir.path() / "repo";
  fs::create_directories(root / "stocks");
  std::ofstream(dir.path() / "secret.txt") << "secret";
  const std::string saved = RepositoryPath;
  RepositoryPath = root.string();
  const fs::path target = root / "stocks" / "swapped.txt";
  std::ofstream(target) << "inside";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path link = root / "stocks" / ".link";
    const fs::path file = root / "stocks" / ".file";
    while (!stop.load()) {
      std::error_code ec;
      fs::create_symlink(dir.path() / "secret.txt", link, ec);
      fs::rename(link, target, ec);
      std::ofstream(file) << "inside";
      fs::rename(file, target, ec);
    }
  });
  int inside = 0, leaked = 0;
  for (int i = 0; i < 4000; ++i) {
    auto [content, err] = FS().ReadFile(target.string());
    if (err) continue;
    if (content == "secret") ++leaked;
    if (content == "inside") ++inside;
  }
  stop = true;
  swapper.join();
  RepositoryPath = saved;
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(inside, 0);
}

}  // namespace
}  // namespace zelvoh::com
