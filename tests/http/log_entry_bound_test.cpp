// Every log entry is bounded, whatever a caller hands the logger: a longer one is cut on a
// character boundary, never inside an escape, and says it was cut and how long it was.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace zelvoh::http {
namespace {

struct CapturedLines {
  std::mutex mu;
  std::vector<std::string> lines;
};

void capture(std::string_view line, void* context) {
  auto* captured = static_cast<CapturedLines*>(context);
  std::lock_guard lock(captured->mu);
  captured->lines.emplace_back(line);
}

// The line the logger writes for the text.
std::string Logged(const std::string& text) {
  CapturedLines captured;
  base::SetLogHook(capture, &captured);
  base::LogLine(text);
  base::SetLogHook(nullptr, nullptr);
  EXPECT_EQ(captured.lines.size(), 1u);
  return captured.lines.empty() ? "" : captured.lines.front();
}

bool ValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += length;
  }
  return true;
}

TEST(LogEntryBound, EntriesWithinTheBoundAreWrittenWhole) {
  const std::string exact(base::MaxLogEntry, 'a');
  EXPECT_EQ(Logged(exact), exact);
  EXPECT_EQ(Logged("Failed to append 12 bytes to /r/histories/x"), "Failed to append 12 bytes to /r/histories/x");
}

TEST(LogEntryBound, LongerEntriesAreCutOnABoundaryAndMarkedWithTheirSize) {
  struct Case {
    const char* name;
    std::string text;
    std::string kept;  // what every kept piece is made of
  };
  const Case cases[] = {
      {"plain", std::string(40000, 'L'), "L"},
      // Each byte is escaped as four: the cut falls between escapes.
      {"controls", std::string(40000, '\x01'), "\\x01"},
      {"two-byte characters", [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "\xc3\xa9";
         return s;
       }(), "\xc3\xa9"},
      {"a line feed inside", std::string(3000, 'A') + "\n" + std::string(3000, 'B'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = Logged(c.text);
    const std::string marker = " [cut: " + std::to_string(c.text.size()) + " bytes in all]";
    ASSERT_GE(line.size(), marker.size());
    EXPECT_EQ(line.substr(line.size() - marker.size()), marker);
    const std::string kept = line.substr(0, line.size() - marker.size());
    EXPECT_LE(kept.size(), base::MaxLogEntry);
    EXPECT_GT(kept.size(), base::MaxLogEntry - 8);
    EXPECT_TRUE(ValidUtf8(kept));
    EXPECT_EQ(line.find('\n'), std::string::npos);
    if (!c.kept.empty()) {
      ASSERT_EQ(kept.size() % c.kept.size(), 0u);
      for (size_t at = 0; at < kept.size(); at += c.kept.size()) ASSERT_EQ(kept.substr(at, c.kept.size()), c.kept);
    }
  }
}

}  // namespace
}  // namespace zelvoh::http
