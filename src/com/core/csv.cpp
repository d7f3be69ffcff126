#include "com/core/csv.h"

namespace zelvoh::com {

namespace {

bool needsQuotes(std::string_view field) {
  if (field.empty()) return false;
  // A lone \. would read as the end of data in some importers.
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  const unsigned char first = static_cast<unsigned char>(field.front());
  return first == ' ' || first == '\t' || first == '\v' || first == '\f';
}

}  // namespace

std::string CSVField(std::string_view field) {
  if (!needsQuotes(field)) return std::string(field);
  std::string out;
  out.reserve(field.size() + 2);
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string CSVText(const CSVRows& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); i++) {
      if (i > 0) out += ',';
      out += CSVField(row[i]);
    }
    out += '\n';
  }
  return out;
}

}  // namespace zelvoh::com
