#pragma once
// Comma-separated tables as spreadsheets and Python's csv module read them: a field
// holding the separator (a comma unless said otherwise), a double quote, a line break or
// a leading blank is enclosed in double quotes with its quotes doubled; rows end with a
// line feed.
#include <string>
#include <string_view>
#include <vector>

namespace zelvoh::com {

using CSVRow = std::vector<std::string>;
using CSVRows = std::vector<CSVRow>;

// One field as written in a row.
std::string CSVField(std::string_view field, char separator = ',');
// The whole table.
std::string CSVText(const CSVRows& rows, char separator = ',');

}  // namespace zelvoh::com
