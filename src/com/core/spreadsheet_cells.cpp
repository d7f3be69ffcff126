#include "com/core/spreadsheet_cells.h"

namespace zelvoh::com {

std::string SheetTextFormula(std::string_view value) {
  std::string out = "=\"";
  out.reserve(value.size() + 3);
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string SheetText(std::string_view value) {
  if (!value.empty() && (value.front() == '=' || value.front() == '+' || value.front() == '-' || value.front() == '@' ||
                         value.front() == '\t' || value.front() == '\r')) {
    // g++ 12 warns -Wrestrict on the plain form here (a known false positive).
    return std::string("'").append(value);
  }
  return std::string(value);
}

}  // namespace zelvoh::com
