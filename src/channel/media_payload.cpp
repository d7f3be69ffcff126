#include "channel/media_payload.h"

#include <array>

#include <fmt/format.h>

#include "channel/events.h"
#include "com/core/random.h"
#include "com/core/times.h"
#include "com/core/utf8.h"

namespace zelvoh::channel {

void JsonFields(com::JsonIo& io, MediaPayload& v) {
  io("access", v.Access);
  io("line1", v.Line1);
  io("line2", v.Line2);
  io.OmitEqual("range", v.Range, {0, 0});
  io.OmitEmpty("loops", v.Loops);
  io.OmitEmpty("interruptible", v.Interruptible);
  io("intensity", v.Intensity);
}

namespace {

// A display line cannot carry a double quote, a backslash or a line break: each
// becomes a blank.
std::string BlankQuotes(std::string text) {
  for (char& c : text)
    if (c == '"' || c == '\\' || c == '\r' || c == '\n') c = ' ';
  return EventText(text);
}

}  // namespace

std::string MediaPayload::EventPayLoad() const {
  return fmt::format("[\"{}\",\"{}\",\"{}\",[{},{}],{},{},{}]", EventText(Access), BlankQuotes(Line1),
                     BlankQuotes(Line2), 0, -1, Loops, Interruptible, Intensity);
}

std::string MediaPayloads::EventPayLoads() const {
  std::string out = "[";
  for (size_t i = 0; i < size(); i++) {
    if (i > 0) out += " ,";
    out += (*this)[i].EventPayLoad();
  }
  return out + "]";
}

MediaPayloads& MediaPayloads::Shuffle() {
  com::ShuffleValues(*this);
  return *this;
}

namespace {

struct tokDel {
  char32_t start;
  char32_t end;
  bool reuseEndAsNextStart;
};

constexpr std::array<tokDel, 8> tokDelimiters = {{
    {'"', '"', false},   // access
    {'"', '"', false},   // line 1
    {'"', '"', false},   // line 2
    {'[', ',', true},    // range start
    {',', ']', false},   // range end
    {',', ',', true},    // loops
    {',', ',', true},    // interruptible
    {',', ']', false},   // intensity
}};
constexpr size_t textFields = 3;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at text[i] (i on the backslash), or -1.
int32_t UnitAt(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int32_t unit = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    const int h = HexValue(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Reads the JSON escapes of a text field; a backslash that starts no escape stays.
std::string Unescape(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    const char c = raw[i + 1];
    switch (c) {
      case '"': case '\\': case '/': out += c; i++; continue;
      case 'b': out += '\b'; i++; continue;
      case 'f': out += '\f'; i++; continue;
      case 'n': out += '\n'; i++; continue;
      case 'r': out += '\r'; i++; continue;
      case 't': out += '\t'; i++; continue;
      default: break;
    }
    const int32_t unit = UnitAt(raw, i);
    if (unit < 0) {
      out += raw[i];
      continue;
    }
    char32_t rune = static_cast<char32_t>(unit);
    size_t used = 6;
    if (unit >= 0xD800 && unit < 0xDC00) {
      const int32_t low = UnitAt(raw, i + 6);
      if (low >= 0xDC00 && low < 0xE000) {
        rune = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        used = 12;
      } else {
        rune = com::ReplacementRune;
      }
    } else if (unit >= 0xDC00 && unit < 0xE000) {
      rune = com::ReplacementRune;
    }
    com::AppendRune(out, rune);
    i += used - 1;
  }
  return out;
}

int64_t NumberOr(const std::string& text, int64_t fallback) {
  auto [value, err] = com::ParseInt64(text);
  return err ? fallback : value;
}

MediaPayload EntryFrom(const std::vector<std::string>& tokens) {
  MediaPayload p;
  p.Access = Unescape(tokens[0]);
  p.Line1 = Unescape(tokens[1]);
  p.Line2 = Unescape(tokens[2]);
  p.Range.StartTs = NumberOr(tokens[3], 0);
  p.Range.EndTs = NumberOr(tokens[4], 0);
  p.Loops = NumberOr(tokens[5], 1);
  p.Interruptible = NumberOr(tokens[6], 1);
  p.Intensity = NumberOr(tokens[7], 0);
  return p;
}

}  // namespace

MediaPayloads ParseMediaPayloadsFromString(std::string_view text) {
  MediaPayloads result;
  size_t tokDelIdx = 0;
  bool accumulateNext = false;
  bool escaping = false;  // the previous rune of a text field was a backslash
  std::string accumulator;
  std::vector<std::string> tokens;

  for (char32_t rune : com::DecodeRunes(text)) {
    if (tokDelIdx == tokDelimiters.size()) {
      // The entry is complete; the rune after it is only a separator.
      result.push_back(EntryFrom(tokens));
      tokDelIdx = 0;
      accumulateNext = false;
      accumulator.clear();
      tokens.clear();
      continue;
    }
    const tokDel& row = tokDelimiters[tokDelIdx];
    if (!accumulateNext) {
      if (rune == row.start) accumulateNext = true;
      continue;
    }
    if (escaping) {
      // Kept as written; Unescape reads it when the field closes.
      com::AppendRune(accumulator, rune);
      escaping = false;
      continue;
    }
    if (tokDelIdx < textFields && rune == '\\') {
      accumulator += '\\';
      escaping = true;
      continue;
    }
    if (rune == row.end) {
      tokens.push_back(std::move(accumulator));
      accumulator.clear();
      accumulateNext = row.reuseEndAsNextStart;
      tokDelIdx++;
      continue;
    }
    com::AppendRune(accumulator, rune);
  }
  // An entry closed by the text's very last rune is complete too.
  if (tokDelIdx == tokDelimiters.size()) result.push_back(EntryFrom(tokens));
  return result;
}

}  // namespace zelvoh::channel
