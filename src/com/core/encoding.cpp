/*
 * Converts bytes to hexadecimal, base64 and URL query text and back, on top of a few small lookup
 * helpers that keep no state except a base64 table built once. The decoders return a Result: the
 * decoded bytes with an empty error, or an error in place of partial output. Btoa chains the query
 * escape and the base64 encoder, and Atob runs the matching decoders in the opposite order.
 * Base64DecodeAnyAlphabet only rewrites its input into the standard form and leaves the checks to
 * Base64Decode.
 */
#include "com/core/encoding.h"

#include <array>

namespace zelvoh::com {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for a character that is no hex digit; callers test for it before they shift and
// combine the values.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverse of kBase64, indexed by byte value and built on the first call. Entries stay -1 outside
// the alphabet, "=" included, so misplaced padding fails like any foreign character.
const std::array<int8_t, 256>& Base64Values() {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  return table;
}

// Shows a character in an error message: printable ASCII quoted, any other byte as hex, such as
// 0x0a for a line feed.
std::string Quoted(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("{:?}", std::string(1, c));
  return fmt::format("0x{:02x}", u);
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); i++) {
    // Plain char may be signed; without the cast a byte from 0x80 up would give a negative table
    // index.
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexLower[b >> 4];
    out[2 * i + 1] = kHexLower[b & 0x0f];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  Bytes out(text.size() / 2, '\0');
  // Whole pairs are checked first, so a bad character is reported ahead of an odd length: "zz1"
  // fails at 0, "abc" for its length.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0) return {Bytes(), Errorf("invalid hexadecimal character {} at {}", Quoted(text[i]), i)};
    if (lo < 0) return {Bytes(), Errorf("invalid hexadecimal character {} at {}", Quoted(text[i + 1]), i + 1)};
    out[i / 2] = static_cast<char>((hi << 4) | lo);
  }
  if (text.size() % 2 == 1) {
    if (HexValue(text.back()) < 0) {
      return {Bytes(), Errorf("invalid hexadecimal character {} at {}", Quoted(text.back()), text.size() - 1)};
    }
    return {Bytes(), Error("odd length hexadecimal text")};
  }
  return {std::move(out), Error()};
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  size_t rest = bytes.size() - i;
  // One byte left fills two characters, its low bits padded with zeros: 0x4d becomes 0x4d0000,
  // then indexes 19 and 16, "TQ==".
  if (rest == 1) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  const auto& values = Base64Values();
  // Line ends inside the text are tolerated, as mail and PEM writers put them there.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Names the start of the incomplete group: 6 characters give 6 / 4 * 4 = 4.
  if (clean.size() % 4 != 0) return {Bytes(), Errorf("illegal base64 data at input byte {}", clean.size() / 4 * 4)};
  Bytes out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = clean[i + k];
      // Padding counts only as the third or fourth character of the final group. Elsewhere "="
      // falls through to the table and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      // Once a "=" was seen nothing but "=" may follow, so "AB=C" fails at 3.
      if (pad > 0 || values[static_cast<unsigned char>(c)] < 0) {
        return {Bytes(), Errorf("illegal base64 data at input byte {}", i + k)};
      }
      v[k] = values[static_cast<unsigned char>(c)];
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    // Each "=" takes one byte off the group: "TQ==" yields one byte, "TWE=" two.
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return {std::move(out), Error()};
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[u >> 4]);
      out.push_back(kHexUpper[u & 0x0f]);
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // The length test must come first, as it keeps the two digit reads inside the text. An
      // escape cut short, such as "%4" at the end, fails here.
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
        std::string_view bad = text.substr(i, 3);
        return {std::string(), Errorf("invalid URL escape {:?}", std::string(bad))};
      }
      // "%2F" gives (2 << 4) | 15 = 47, a "/". The digits are then skipped here and the "%" by the
      // loop's own step.
      out.push_back(static_cast<char>((HexValue(text[i + 1]) << 4) | HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return {std::move(out), Error()};
}

std::string Btoa(std::string_view text) {
  std::string escaped = QueryEscape(text);
  std::string spaced;
  spaced.reserve(escaped.size());
  for (char c : escaped) {
    // A "+" here can only stand for a blank, because QueryEscape writes a literal plus as "%2B".
    if (c == '+') {
      spaced.append("%20");
    } else {
      spaced.push_back(c);
    }
  }
  return Base64Encode(spaced);
}

Result<Bytes> Base64DecodeAnyAlphabet(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Fills up to a multiple of four: 6 characters get two "=", 8 get none thanks to the outer % 4.
  // A length of 5 gets three, which Base64Decode refuses.
  if (standard.find('=') == std::string::npos) standard.append((4 - standard.size() % 4) % 4, '=');
  return Base64Decode(standard);
}

Result<std::string> Atob(std::string_view text) {
  auto [decoded, err] = Base64Decode(text);
  if (err) return {std::string(text), err};
  return QueryUnescape(decoded);
}

}  // namespace zelvoh::com
