#pragma once
// UTF-8 reading and writing and Unicode case mapping for the text helpers. A byte
// sequence that is not valid UTF-8 reads as U+FFFD, one per bad byte.
#include <string>
#include <string_view>
#include <vector>

namespace zelvoh::com {

inline constexpr char32_t ReplacementRune = 0xFFFD;

// The rune whose valid UTF-8 sequence starts at text[at], and that sequence's length;
// a length of 0 when no valid sequence starts there (overlong forms, surrogates and
// runes above U+10FFFF are not valid).
struct RuneAt {
  char32_t Rune = ReplacementRune;
  size_t Length = 0;
};
RuneAt DecodeRuneAt(std::string_view text, size_t at);

std::vector<char32_t> DecodeRunes(std::string_view text);
void AppendRune(std::string& out, char32_t rune);
std::string EncodeRunes(const std::vector<char32_t>& runes);

// Simple (one-to-one) Unicode case mappings.
char32_t ToUpperRune(char32_t rune);
char32_t ToLowerRune(char32_t rune);
char32_t ToTitleRune(char32_t rune);
bool IsSpaceRune(char32_t rune);
bool IsLetterRune(char32_t rune);
// The value (0 to 9) of a decimal digit of any script (Unicode's Nd: "0", "٣", "７",
// "৫"...), -1 for any other rune.
int DecimalDigitValue(char32_t rune);

std::string ToUpperUnicode(std::string_view text);
std::string ToLowerUnicode(std::string_view text);
std::string ToLowerAscii(std::string_view text);
// Every byte is below 0x80.
bool IsASCII(std::string_view text);

// The text when it holds at most max bytes; otherwise its first max - 3 bytes, moved
// back to the start of a character so that none is split, followed by "...".
std::string EllipsizeBytes(std::string_view text, size_t max);

}  // namespace zelvoh::com
