/*
 * Converts UTF-8 text to runes and back, and maps the case of single runes or classifies them.
 * Whole-text case changes decode the text, map rune by rune and encode again, so bad bytes leave
 * as U+FFFD. The rune functions answer ASCII by plain comparison and ask the C library about the
 * rest through one locale handle, made on first use and shared. Decimal digits are looked up in a
 * table held here and need no locale.
 */
#include "com/core/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <iterator>

#include "base/utf8_sequence.h"

namespace zelvoh::com {

namespace {

// The C library's Unicode tables, through the built-in "C.UTF-8" locale. Without it
// (a stripped system) only ASCII letters change case.
locale_t UnicodeLocale() {
  // Made once, under the language's guard for function statics, and kept for the life of the
  // process.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // Systems spell the locale name differently. When both spellings fail the handle stays zero,
    // and callers must test it, because the "_l" functions need a valid locale.
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

wctrans_t TitleTrans() {
  static wctrans_t t = [] {
    locale_t loc = UnicodeLocale();
    // Zero when the locale or its title mapping is missing; ToTitleRune then falls back to upper
    // case.
    return loc ? wctrans_l("totitle", loc) : static_cast<wctrans_t>(0);
  }();
  return t;
}

}  // namespace

RuneAt DecodeRuneAt(std::string_view s, size_t i) {
  char32_t rune = 0;
  const size_t length = base::Utf8SequenceAt(s, i, rune);
  // Length 0 marks the failure, not the rune: a genuine U+FFFD in the text also decodes to
  // ReplacementRune, but with length 3.
  if (length == 0) return {};
  return {rune, length};
}

std::vector<char32_t> DecodeRunes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const RuneAt at = DecodeRuneAt(s, i);
    out.push_back(at.Length == 0 ? ReplacementRune : at.Rune);
    // A bad byte moves the loop on by one, so it always ends and decoding resumes at the next
    // byte: "a", 0xFF, "b" gives three runes, the middle one U+FFFD.
    i += at.Length == 0 ? 1 : at.Length;
  }
  return out;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above U+10FFFF have no valid UTF-8 form, so they are replaced before a
  // length is chosen.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = ReplacementRune;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRunes(const std::vector<char32_t>& runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t loc = UnicodeLocale();
  return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t loc = UnicodeLocale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

char32_t ToTitleRune(char32_t r) {
  // Title case differs from upper case for a few runes: U+01C6 has the title form U+01C5 but the
  // upper form U+01C4.
  if (r < 0x80) return ToUpperRune(r);
  locale_t loc = UnicodeLocale();
  wctrans_t t = TitleTrans();
  if (loc && t) return static_cast<char32_t>(towctrans_l(static_cast<wint_t>(r), t, loc));
  return ToUpperRune(r);
}

bool IsSpaceRune(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  // Answered before the locale is asked: glibc leaves no-break spaces out of its space class.
  if (r == 0x85 || r == 0xA0) return true;
  locale_t loc = UnicodeLocale();
  return loc && iswspace_l(static_cast<wint_t>(r), loc);
}

bool IsLetterRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  locale_t loc = UnicodeLocale();
  return loc && iswalpha_l(static_cast<wint_t>(r), loc);
}

namespace {

// The zero of every script's decimal digits (Unicode 15, category Nd): each script's
// digits are the ten runes from its zero up, so this list tells every digit's value.
constexpr char32_t kDecimalZeros[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,
    0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50,
    0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0,
    0x1E950, 0x1FBF0,
};

}  // namespace

// The binary search needs kDecimalZeros in ascending order, so a new script's zero must go in at
// its place.
int DecimalDigitValue(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9' ? static_cast<int>(r - '0') : -1;
  // The last zero at or below the rune: a digit lies less than ten above it.
  const char32_t* after = std::upper_bound(std::begin(kDecimalZeros), std::end(kDecimalZeros), r);
  if (after == std::begin(kDecimalZeros)) return -1;
  // U+0663 finds the zero U+0660 and gives 3. U+0080 finds U+0030, lies 80 above it and gives -1.
  const char32_t offset = r - *(after - 1);
  return offset < 10 ? static_cast<int>(offset) : -1;
}

std::string ToUpperUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t r : DecodeRunes(text)) AppendRune(out, ToUpperRune(r));
  return out;
}

std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t r : DecodeRunes(text)) AppendRune(out, ToLowerRune(r));
  return out;
}

// Bytes from 0x80 up are left alone, so the length never changes and even invalid UTF-8 passes
// through as it was.
std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string EllipsizeBytes(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // Subtracting from a max below 3 would wrap round, as size_t is unsigned; the result is then
  // just "...".
  size_t cut = max < 3 ? 0 : max - 3;
  // Continuation bytes are 10xxxxxx: step back to the byte that opens the character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  // With max 6, the 7 bytes of "abéfgh" are first cut at 3, inside "é", then at 2, giving "ab...".
  return std::string(text.substr(0, cut)) + "...";
}

bool IsASCII(std::string_view text) {
  // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and pass the
  // test.
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace zelvoh::com
