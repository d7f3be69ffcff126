#pragma once
// Log lines captured from any thread (the server's I/O threads log too).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "com/core/log.h"

namespace zelvoh::channel {

struct CapturedLog {
  std::mutex mu;
  std::vector<std::string> lines;
  static void Hook(std::string_view line, void* context) {
    auto* self = static_cast<CapturedLog*>(context);
    std::lock_guard lock(self->mu);
    self->lines.emplace_back(line);
  }
  CapturedLog() { com::SetLogHook(&Hook, this); }
  ~CapturedLog() { com::SetLogHook(nullptr, nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  // Lines that begin with the prefix.
  int Count(std::string_view prefix) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

}  // namespace zelvoh::channel
