#pragma once
// Small fixtures shared by the com tests: a unique temporary folder removed at the end,
// and a capture of log lines.
#include <filesystem>
#include <mutex>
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
  // A copy: server threads keep logging while a test reads.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  static void Hook(std::string_view line, void* context) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace zelvoh::testing
