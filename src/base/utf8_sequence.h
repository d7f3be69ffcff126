#pragma once
// The one reader of a UTF-8 sequence, for the logger below everything and the text
// helpers above it.
#include <cstddef>
#include <string_view>

namespace zelvoh::base {

// The length of the well-formed UTF-8 sequence that starts at text[at] and its code
// point; 0 when none starts there (overlong forms, surrogates, code points above
// U+10FFFF and cut sequences are not well formed). An ASCII byte is a sequence of one.
inline size_t Utf8SequenceAt(std::string_view text, size_t at, char32_t& point) {
  if (at >= text.size()) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    point = lead;
    return 1;
  }
  size_t length = 0;
  char32_t rune = 0;
  char32_t min = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, rune = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, rune = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, rune = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    rune = (rune << 6) | (byte(i) & 0x3f);
  }
  if (rune < min || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  point = rune;
  return length;
}

}  // namespace zelvoh::base
