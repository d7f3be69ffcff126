#pragma once
// Durations written with their units for log lines: "1h2m3.5s", "250ms", "1.5µs", "0s".
#include <chrono>
#include <string>

namespace zelvoh::com {

std::string DurationText(std::chrono::nanoseconds d);

}  // namespace zelvoh::com
