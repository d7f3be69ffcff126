// untar over any stream: the first byte tells whether it is read as gzip-compressed,
// the rest is the archive, unpacked under a bound on the bytes written. The same bytes
// are searched for one entry held in memory, which must never be read beyond its bound.
// The destination is a folder inside a fenced folder; after each run nothing may exist in
// the fence but the destination, its files may not hold more than the bound, nothing
// inside may be a link or a special file, and every name reported written must be a
// regular file inside.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "com/core/tar.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "untar: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvoh::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fs::path fence = zelvoh::fuzz::ScratchFolder() / "fence";
  const fs::path folder = fence / "out";
  fs::remove_all(fence);
  fs::create_directories(fence);

  // A plain archive is bound by its own size, a compressed one by a small fixed bound: a
  // sparse entry of a few blocks must not write gigabytes into the scratch folder.
  const bool gzip = data[0] & 1;
  const zelvoh::com::UntarLimits limits =
      zelvoh::com::PlainArchiveLimits(gzip ? int64_t{1} << 20 : static_cast<int64_t>(size - 1));
  std::istringstream stream(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  auto [written, err] = zelvoh::com::untar(stream, folder.string(), gzip, limits);
  (void)err;

  for (const auto& entry : fs::directory_iterator(fence)) {
    if (entry.path() != folder) fail("wrote outside its folder: " + entry.path().string());
  }
  int64_t bytes = 0;
  if (fs::exists(folder)) {
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) fail("cannot stat " + it->path().string());
      if (S_ISREG(st.st_mode)) bytes += st.st_size;
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) fail("made a link or special file: " + it->path().string());
      if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) fail("kept a setuid, setgid or sticky bit: " + it->path().string());
      // A folder without rights would stop its removal and the next runs.
      if (S_ISDIR(st.st_mode)) ::chmod(it->path().c_str(), 0755);
    }
  }
  if (bytes > limits.MaxBytes) fail("wrote " + std::to_string(bytes) + " bytes, past its bound");
  for (const auto& name : written) {
    struct stat st {};
    // A name is listed as the archive has it: one with a leading "/" was written below the
    // folder all the same.
    const fs::path p = folder / fs::path(name).relative_path();
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) fail("reported a file it did not write: " + name);
    auto rel = fs::weakly_canonical(p).lexically_relative(fs::weakly_canonical(folder));
    if (rel.empty() || *rel.begin() == "..") fail("reported a file outside its folder: " + name);
  }
  fs::remove_all(fence);

  const std::string_view archive(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr size_t bound = 512;
  const zelvoh::com::TarEntry entry = zelvoh::com::FindTarEntry(archive, {"activation", "./activation"}, bound);
  if (entry.Content.size() > bound) fail("read an entry beyond its bound");
  if (!entry.Found && (entry.EntryError || !entry.Content.empty())) fail("an entry error without an entry");
  if ((entry.ArchiveError || entry.EntryError) && !entry.Content.empty()) fail("content kept with an error");
  return 0;
}
