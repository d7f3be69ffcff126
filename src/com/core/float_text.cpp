/*
 * Renders a double in exponent form, reads the exponent back from that text, and either keeps the
 * text or renders the value again in fixed form.
 */
#include "com/core/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zelvoh::com {

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest digits in exponent form tell the decimal exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string scientific(buf, end);
  const auto e = scientific.find('e');
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  // 999999 has exponent 5 and stays fixed, 1000000 has 6 and gives "1e+06".
  if (exponent < -4 || exponent >= 6) return scientific;
  auto [fixedEnd, fixedEc] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixedEnd);
}

}  // namespace zelvoh::com
