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

}  // namespace zelvoh::com
