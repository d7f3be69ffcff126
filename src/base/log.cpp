#include "base/log.h"

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace zelvoh::base {
namespace {

std::shared_ptr<spdlog::logger> MakeLogger() {
  auto logger = std::make_shared<spdlog::logger>("zelvoh", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

spdlog::logger& ProcessLogger() {
  static std::shared_ptr<spdlog::logger> logger = MakeLogger();
  return *logger;
}

std::mutex hookMutex;
LogHook hook = nullptr;
void* hookContext = nullptr;

}  // namespace

void SetLogHook(LogHook h, void* context) {
  std::lock_guard lock(hookMutex);
  hook = h;
  hookContext = context;
}

void LogLine(std::string_view line) {
  {
    std::lock_guard lock(hookMutex);
    if (hook != nullptr) {
      hook(line, hookContext);
      return;
    }
  }
  ProcessLogger().info(line);
}

void Fatal(std::string_view line) {
  LogLine(line);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace zelvoh::base
