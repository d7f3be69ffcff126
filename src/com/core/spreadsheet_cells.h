#pragma once
// Cells of the comma-separated files staff open in a spreadsheet: a value that must stay
// text is written as a text formula, and a value taken from records or uploads that a
// spreadsheet would read as a formula is made inert.
#include <string>
#include <string_view>

namespace zelvoh::com {

// ="value", the value's double quotes doubled so that the formula stays one text.
std::string SheetTextFormula(std::string_view value);
// The value, with an apostrophe in front when it begins with "=", "+", "-", "@", a tab or
// a carriage return.
std::string SheetText(std::string_view value);

}  // namespace zelvoh::com
