#pragma once
// The lines of a log that tell of one kind of refusal: how many lines, and how many
// refusals they account for (a line alone is one; a count line adds its count).
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>

namespace zelvoh::testing {

struct RefusedLines {
  size_t lines = 0;
  uint64_t refusals = 0;

  static RefusedLines In(const std::string& log, const std::string& what) {
    RefusedLines found;
    std::istringstream in(log);
    const std::regex count("\\((\\d+) more like it within \\d+ s\\)$");
    for (std::string line; std::getline(in, line);) {
      if (line.find(what) == std::string::npos) continue;
      found.lines++;
      std::smatch m;
      found.refusals += std::regex_search(line, m, count) ? std::stoull(m[1].str()) : 1;
    }
    return found;
  }
};

}  // namespace zelvoh::testing
