/*
 * Writes a duration as short text, choosing the unit by size: ns, µs or ms below one second,
 * otherwise seconds preceded by minutes and hours when there are any.
 */
#include "com/core/duration_text.h"

#include <cstdint>

namespace zelvoh::com {

namespace {
// value / 10^precision with the fraction's trailing zeros (and a bare dot) removed.
std::string Fraction(uint64_t value, int precision) {
  uint64_t scale = 1;
  for (int i = 0; i < precision; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  uint64_t frac = value % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Restores the zeros lost in the conversion: 1050000 at precision 6 leaves 50000, padded to
    // 050000, then trimmed to give 1.05.
    digits.insert(0, static_cast<size_t>(precision) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}
}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // The lowest int64 has no positive counterpart, so one is added before negating and given back
  // once unsigned.
  uint64_t u = negative ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = Fraction(u, 3) + "µs";
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    const uint64_t nanosInSecond = u % 1000000000ULL;
    uint64_t seconds = u / 1000000000ULL;
    // For 90.5 s this part is "30.5s" and the whole "1m30.5s"; an exact hour gives "1h0m0s".
    std::string sec = Fraction((seconds % 60) * 1000000000ULL + nanosInSecond, 9) + "s";
    uint64_t minutes = seconds / 60;
    if (minutes == 0) {
      out = sec;
    } else {
      const uint64_t hours = minutes / 60;
      minutes %= 60;
      out = (hours > 0 ? std::to_string(hours) + "h" : std::string()) + std::to_string(minutes) +
            "m" + sec;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace zelvoh::com
