#pragma once
// Small pieces the fuzz targets share: log lines dropped (millions of runs would flood
// standard error), and a scratch folder of the process removed at exit.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/log.h"

namespace zelvoh::fuzz {

inline void QuietLogs() {
  base::SetLogHook([](std::string_view, void*) {}, nullptr);
}

// A fresh folder under the system's temporary folder, named after the process and
// removed when it exits. The path is never destroyed, so it outlives the exit handler.
inline const std::filesystem::path& ScratchFolder() {
  static const std::filesystem::path* folder = [] {
    auto* p = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("zelvoh-fuzz-" + std::to_string(::getpid())));
    std::filesystem::remove_all(*p);
    std::filesystem::create_directories(*p);
    return p;
  }();
  static const bool cleanupRegistered = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*folder, ec);
    });
    return true;
  }();
  (void)cleanupRegistered;
  return *folder;
}

}  // namespace zelvoh::fuzz
