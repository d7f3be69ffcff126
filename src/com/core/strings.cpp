/*
 * Splits, joins, tests, trims, replaces and quotes text byte by byte; HoldsControlCharacter alone
 * looks at a two-byte UTF-8 form. The functions share no state and leave their input unchanged,
 * and results that are text come back as new strings. TrimSpace is TrimAny with a fixed set.
 */
#include "com/core/strings.h"

namespace zelvoh::com {

std::vector<std::string> SplitString(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  // An empty separator would be found at start itself, and start would then never move on.
  if (sep.empty()) {
    parts.emplace_back(text);
    return parts;
  }
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool HasPrefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool HasSuffix(std::string_view text, std::string_view suffix) {
  // The size test comes first: with a shorter text the subtraction would wrap round and substr
  // would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string TrimAny(std::string_view text, std::string_view cutset) {
  const size_t first = text.find_first_not_of(cutset);
  // Reached for an empty text and for one made of cutset bytes alone; substr would throw on npos.
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(cutset);
  return std::string(text.substr(first, last - first + 1));
}

std::string TrimSpace(std::string_view text) { return TrimAny(text, " \t\n\v\f\r"); }

bool HoldsControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are the two bytes 0xC2 0x80 to 0xC2 0x9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  size_t start = 0;
  // The search goes on behind the match and never enters inserted text: "aaa" with "aa" to "a"
  // gives "aa".
  for (size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(text.substr(start, at - start));
    out.append(to);
  }
  out.append(text.substr(start));
  return out;
}

std::string ShellQuoted(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (char ch : value) {
    if (ch == '\\' || ch == '"' || ch == '$' || ch == '`') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace zelvoh::com
