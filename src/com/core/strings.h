#pragma once
// Small text helpers shared by the core units.
#include <string>
#include <string_view>
#include <vector>

namespace zelvoh::com {

// Cuts the text at every occurrence of sep (not empty). The empty text gives one
// empty piece; a separator at either end gives an empty piece there.
std::vector<std::string> SplitString(std::string_view text, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

bool HasPrefix(std::string_view text, std::string_view prefix);
bool HasSuffix(std::string_view text, std::string_view suffix);

// The text without any of the cutset's bytes at either end: TrimAny("((70/100", "(").
std::string TrimAny(std::string_view text, std::string_view cutset);
// The text without ASCII white space (space, tab, line feed, vertical tab, form feed,
// carriage return) at either end.
std::string TrimSpace(std::string_view text);
// Every occurrence of `from` (not empty) replaced by `to`, scanning left to right.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace zelvoh::com
