#pragma once
// The text of a floating-point number that players and metric scrapers read: the
// shortest decimal form that reads back to the same value, in exponent form ("1e+06",
// "2.5e-05") from one million up and below 0.0001, as the general format with the
// shortest precision writes it; "NaN", "+Inf" and "-Inf" for the special values.
#include <string>

namespace zelvoh::com {

std::string FormatFloat(double value);

}  // namespace zelvoh::com
