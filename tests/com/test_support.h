#pragma once
// Small fixtures shared by the com tests: a unique temporary folder removed at the end,
// and a capture of log lines.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "com/core/log.h"
#include "support/temp_dir.h"

namespace zelvoh::testing {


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
