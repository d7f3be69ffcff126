#pragma once
// A tar archive made by the tar program ("tar -S") of one sparse file whose only data is
// its last byte: a few blocks of archive that stand for many gigabytes once unpacked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace zelvoh::testing {

inline constexpr int64_t kSparseArchiveFileSize = 20'000'000'000;

// The archive's bytes; its one entry is `name`, of kSparseArchiveFileSize bytes. Made in a
// folder of its own, which goes with the sparse file once the archive is read.
inline std::string SparseArchive(const std::string& name = "big.bin") {
  TempDir work;
  const std::string file = work / name;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  if (fd < 0) return "";
  const bool made = ::ftruncate(fd, kSparseArchiveFileSize - 1) == 0 &&
                    ::pwrite(fd, "x", 1, kSparseArchiveFileSize - 1) == 1;
  ::close(fd);
  EXPECT_TRUE(made);
  const ProgramRun tar = RunProgram({"/bin/tar", "-S", "-cf", work / "sparse.tar", "-C", work.Path(), name});
  EXPECT_EQ(tar.status, 0) << tar.out << tar.err;
  const std::string archive = ReadRaw(work / "sparse.tar");
  EXPECT_GT(archive.size(), 0u);
  EXPECT_LT(archive.size(), 1u << 20);
  return archive;
}

// The bytes the files below a folder take on disk (holes not counted).
inline uint64_t DiskUseBelow(const std::string& folder) {
  uint64_t used = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) used += uint64_t(st.st_blocks) * 512;
  }
  return used;
}

}  // namespace zelvoh::testing
