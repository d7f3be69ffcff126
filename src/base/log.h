#pragma once
// The one process logger: plain lines on standard error, each prefixed with the
// local date and time to the second ("2026/12/14 13:33:25 "), no level. The HTTP layer
// and the foundation both write through it. A writer thread of its own writes the lines
// out, in order, as they come; what is left is written at exit and by Fatal.
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zelvoh::base {

// The most bytes of one log entry, its time stamp aside. A longer entry is cut there (on
// a character boundary, never inside an escape) and marked as cut, with its whole size:
// whatever a request carries into a log line, the log grows by a bounded entry.
inline constexpr size_t MaxLogEntry = 4096;

// Writes one line, within MaxLogEntry. Control characters in it (the C0 bytes, DEL, the C1 characters and
// the Unicode line and paragraph separators) are written as escapes ("\n", "\r",
// "\x1b", "\u0085", ...) and bytes that are not UTF-8 as "\xNN": text a request carries
// cannot start a line of its own nor drive the terminal that shows the log.
void LogLine(std::string_view line);

// The text as LogLine writes it: control characters and bytes that are not UTF-8
// escaped, everything else as it stands. For lines written elsewhere than the logger.
std::string EscapeControls(std::string_view text);

// Replaces the destination of log lines (tests capture them); nullptr restores standard error.
// Returns once no thread is still in the hook it replaced, so that a capture can be read
// or dropped then; called from inside a hook, it does not wait for the calling thread's
// own calls (nor those of others replacing from inside a hook). The hook runs under none
// of the logger's locks.
using LogHook = void (*)(std::string_view line, void* context);
void SetLogHook(LogHook hook, void* context);

namespace detail {
template <typename T>
void AppendPart(std::string& out, const T& part) {
  fmt::format_to(std::back_inserter(out), "{}", part);
}
}  // namespace detail

// One line made of its parts separated by single blanks.
template <typename... Parts>
void Log(const Parts&... parts) {
  std::string line;
  bool first = true;
  ((first ? (void)(first = false) : line.push_back(' '), detail::AppendPart(line, parts)), ...);
  LogLine(line);
}

// One line made of its parts joined directly.
template <typename... Parts>
void LogJoined(const Parts&... parts) {
  std::string line;
  (detail::AppendPart(line, parts), ...);
  LogLine(line);
}

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes out the lines logged so far, for a process about to end without its exit
// handlers.
void FlushLog();

// Writes out the lines logged so far, before text written to stderr by other means, so
// that it comes after them.
void WritePendingLog();

// Logs the line and ends the process with status 1 at once, without running the
// destructors of objects other threads may still use.
[[noreturn]] void Fatal(std::string_view line);

}  // namespace zelvoh::base
