/*
 * Builds a whole CSV table in memory: CSVText joins the cells of each row after passing them
 * through CSVField, which adds quotes only where needsQuotes asks for them.
 */
#include "com/core/csv.h"

namespace zelvoh::com {

namespace {

bool needsQuotes(std::string_view field, char separator) {
  if (field.empty()) return false;
  // A lone \. would read as the end of data in some importers.
  if (field == "\\.") return true;
  // The closing '\0' ends the set for find_first_of; it is not itself searched for.
  const char special[] = {separator, '"', '\r', '\n', '\0'};
  if (field.find_first_of(special) != std::string_view::npos) return true;
  const unsigned char first = static_cast<unsigned char>(field.front());
  return first == ' ' || first == '\t' || first == '\v' || first == '\f';
}

}  // namespace

std::string CSVField(std::string_view field, char separator) {
  if (!needsQuotes(field, separator)) return std::string(field);
  std::string out;
  out.reserve(field.size() + 2);
  out += '"';
  for (char c : field) {
    // A quote is written twice: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string CSVText(const CSVRows& rows, char separator) {
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); i++) {
      if (i > 0) out += separator;
      out += CSVField(row[i], separator);
    }
    out += '\n';
  }
  return out;
}

}  // namespace zelvoh::com
