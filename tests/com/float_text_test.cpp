// The shortest text of a floating-point number, with its switch to exponent form.
#include "com/core/float_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace zelvoh::com {
namespace {

// Plain digits are used from 0.0001 up to, but not including, 1000000: 999999 stays as it is,
// while 0.00009 becomes "9e-05". The exponent carries a sign and at least two digits.
TEST(FloatText, ShortestFormWithExponentOutsideTheUsualRange) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {215.5, "215.5"},
      {0.1, "0.1"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567.5, "1.2345675e+06"},
      {0.0001, "0.0001"},
      {0.00009, "9e-05"},
      {-3.25e-7, "-3.25e-07"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  // Comparing texts tells -0 from 0 and works for NaN, which equals nothing as a number.
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatFloat(value), text) << text;
}

}  // namespace
}  // namespace zelvoh::com
