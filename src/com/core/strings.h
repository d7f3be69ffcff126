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
// Whether the text holds a control character: a byte below 0x20, DEL, or a C1 control
// (U+0080 to U+009F) in UTF-8. Written into a line-based file or a log line, such a
// character would start a line of its own or hide part of one.
bool HoldsControlCharacter(std::string_view text);
// Every occurrence of `from` (not empty) replaced by `to`, scanning left to right.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
// The text as one word of a shell line, inside double quotes: "\", "\"", "$" and "`"
// escaped, so the shell expands nothing in it.
std::string ShellQuoted(std::string_view value);

}  // namespace zelvoh::com
