#pragma once
// Small fixtures shared by the com tests: a unique temporary folder removed at the end,
// and a capture of log lines.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "com/core/log.h"

namespace zelvoh::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zelvoh-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view rest) const { return path_ + "/" + std::string(rest); }

 private:
  std::string path_;
};

class LogCapture {
 public:
  LogCapture() { com::SetLogHook(&LogCapture::Hook, this); }
  ~LogCapture() { com::SetLogHook(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  const std::vector<std::string>& Lines() const { return lines_; }
  void Clear() { lines_.clear(); }

 private:
  static void Hook(std::string_view line, void* context) {
    static_cast<LogCapture*>(context)->lines_.emplace_back(line);
  }
  std::vector<std::string> lines_;
};

}  // namespace zelvoh::testing
