#pragma once
// Where the HTTP layer writes its log lines. Standard error until a higher layer
// points it at the process logger.
#include <string_view>

#include <fmt/format.h>

namespace zelvoh::http {

using LogFunction = void (*)(std::string_view line);

// nullptr restores standard error.
void SetLogFunction(LogFunction function);
void LogLine(std::string_view line);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zelvoh::http
