// Peak memory of extracting the largest accepted covers: an MP3 whose front cover is a
// small PNG announcing a picture at the decoded-bytes cap (a solid colour, as a
// decompression bomb is), 8-bit RGB and 16-bit RGBA. Each extraction runs in a fresh
// child process that resets its peak resident size before the extraction and reports
// the growth over what it held before it (goal: within the cap plus 32 MiB). Exits 1
// when a cover misses the goal or fails.
//   bench_stocks_cover_memory
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "com/core/exec.h"
#include "com/core/settings.h"
#include "stocks/cover_art.h"
#include "stocks/image.h"

namespace {

using namespace zelvoh;

// A field of /proc/self/status, in KiB.
int64_t statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoll(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

bool make(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto [out, err] = com::ExecCommand("ffmpeg", all);
  if (err) fmt::print(stderr, "ffmpeg: {}\n", err.Text());
  return !err;
}

struct Cover {
  const char* name;
  const char* size;
  const char* pixelFormat;
  int64_t decodedBytes;
};

// In the child: the growth of the peak resident size over the extraction, in bytes; -1
// when the extraction failed.
int64_t extractionGrowth(const std::string& fileName) {
  // Writing 5 resets the peak resident size to the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
  const int64_t before = statusKiB("VmRSS:");
  auto [artwork, err] = stocks::ExtractArtwork("bench", "o", fileName, true);
  const int64_t peak = statusKiB("VmHWM:");
  if (err) {
    fmt::print(stderr, "{}: {}\n", fileName, err.Text());
    return -1;
  }
  return (peak - before) * 1024;
}

}  // namespace

int main() {
  const std::string root =
      std::filesystem::temp_directory_path().string() + "/zelvoh-bench-covers-" + std::to_string(::getpid());
  com::SetRepositoryPaths(root);
  const std::string folder = root + "/stocks/catalogs/bench/o";
  std::filesystem::create_directories(folder);
  constexpr int64_t kSlack = 32LL << 20;
  const Cover covers[] = {
      {"rgb", "4728x4728", "rgb24", 4728LL * 4728 * 3},
      {"rgba64", "2896x2896", "rgba64be", 2896LL * 2896 * 8},
  };
  bool ok = true;
  for (const Cover& cover : covers) {
    const std::string picture = root + "/" + cover.name + ".png";
    const std::string fileName = std::string(cover.name) + ".mp3";
    if (cover.decodedBytes > stocks::DecodedImageBytesCap ||
        !make({"-f", "lavfi", "-i", std::string("color=c=0x336699:size=") + cover.size, "-frames:v", "1", "-pix_fmt",
               cover.pixelFormat, picture}) ||
        !make({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-i", picture, "-map", "0:a", "-map", "1:v",
               "-c:v", "copy", "-metadata:s:v", "comment=Cover (front)", "-c:a", "libmp3lame", "-id3v2_version", "3",
               folder + "/" + fileName})) {
      ok = false;
      continue;
    }
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      const int64_t growth = extractionGrowth(fileName);
      const int64_t goal = stocks::DecodedImageBytesCap + kSlack;
      fmt::print("{:8} {} {} PNG of {} KiB: peak growth {:.1f} MiB (goal: at most {:.0f} MiB)\n", cover.name,
                 cover.size, cover.pixelFormat, std::filesystem::file_size(picture) / 1024,
                 static_cast<double>(growth) / (1 << 20), static_cast<double>(goal) / (1 << 20));
      std::fflush(stdout);
      ::_exit(growth >= 0 && growth <= goal ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  std::filesystem::remove_all(root);
  if (!ok) fmt::print("FAILED: a cover missed its memory goal\n");
  return ok ? 0 : 1;
}
