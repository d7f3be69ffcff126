#include "com/core/json_parse.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "com/core/utf8.h"

namespace zelvoh::com {
namespace {

// nlohmann's own parser reads a character at a time through an adapter and, for its
// ordered objects, looks each key up in key order; this one scans runs of plain bytes at
// once and finds keys through a hash table of positions, so request bodies of megabytes
// and objects of many keys cost time in proportion to their size.

// Below this many keys an object is searched in order: cheaper than hashing.
constexpr size_t hashFrom = 16;

// Byte classes inside a string: 0 plain, 1 ends the run ('"', '\\'), 2 control
// character (refused), 3 first byte of a multi-byte UTF-8 sequence (checked).
constexpr auto stringClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
  return t;
}();

bool isBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

template <typename BasicJson>
class parser {
 public:
  using string_t = typename BasicJson::string_t;
  using object_t = typename BasicJson::object_t;
  using array_t = typename BasicJson::array_t;
  static constexpr bool ordered = !std::is_same_v<object_t, typename nlohmann::json::object_t>;

  parser(std::string_view text, size_t maxDepth)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), maxDepth_(maxDepth) {}

  Result<BasicJson> Run() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;  // a byte-order mark
    if (!value()) return failed();
    // Each container's rest: after a value, a "," and the next member or element, or the
    // container's end.
    while (!frames_.empty()) {
      skipBlanks();
      if (p_ == end_) return fail("unexpected end of text"), failed();
      frame& top = frames_.back();
      const char c = *p_++;
      if (c == ',') {
        if (top.isObject && !key()) return failed();
        if (!value()) return failed();
      } else if (c == (top.isObject ? '}' : ']')) {
        frames_.pop_back();
      } else {
        --p_;
        return fail(top.isObject ? "expected ',' or '}'" : "expected ',' or ']'"), failed();
      }
    }
    skipBlanks();
    if (p_ != end_) return fail("unexpected text after the value"), failed();
    return {std::move(root_), Error()};
  }

 private:
  struct frame {
    BasicJson* value;
    bool isObject;
    // Positions of the object's keys, open addressing (ordered objects past hashFrom keys).
    std::vector<uint32_t> table;
  };

  Result<BasicJson> failed() { return {BasicJson(), Error(error_)}; }
  bool fail(std::string_view what) {
    if (error_.empty()) error_ = fmt::format("json: {} at offset {}", what, p_ - begin_);
    return false;
  }

  void skipBlanks() {
    while (p_ != end_ && isBlank(*p_)) ++p_;
  }

  // The key of the next member and its ":".
  bool key() {
    skipBlanks();
    if (p_ == end_ || *p_ != '"') return fail("expected a key");
    ++p_;
    if (!string(key_)) return false;
    skipBlanks();
    if (p_ == end_ || *p_ != ':') return fail("expected ':'");
    ++p_;
    return true;
  }

  // One value; a container is opened and its first member or element read, or closed
  // at once when empty.
  bool value() {
    for (;;) {
      skipBlanks();
      if (p_ == end_) return fail("unexpected end of text");
      switch (*p_) {
        case '{':
        case '[': {
          const bool isObject = *p_ == '{';
          if (frames_.size() >= maxDepth_) return fail(fmt::format("nesting deeper than {} levels", maxDepth_));
          BasicJson* slot = put(BasicJson(isObject ? BasicJson::value_t::object : BasicJson::value_t::array));
          ++p_;
          skipBlanks();
          if (p_ != end_ && *p_ == (isObject ? '}' : ']')) {
            ++p_;
            return true;
          }
          frames_.push_back(frame{slot, isObject, {}});
          if (isObject && !key()) return false;
          continue;  // the first member's value, or the first element
        }
        case '"': {
          ++p_;
          string_t s;
          if (!string(s)) return false;
          put(BasicJson(std::move(s)));
          return true;
        }
        case 't': return literal("true", BasicJson(true));
        case 'f': return literal("false", BasicJson(false));
        case 'n': return literal("null", BasicJson(nullptr));
        default: return number();
      }
    }
  }

  bool literal(std::string_view word, BasicJson&& v) {
    if (size_t(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return fail("invalid literal");
    p_ += word.size();
    put(std::move(v));
    return true;
  }

  bool number() {
    const char* start = p_;
    const char* q = p_;
    auto digits = [&] {
      const char* from = q;
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
      return q != from;
    };
    const bool negative = q != end_ && *q == '-';
    if (negative) ++q;
    if (q == end_ || *q < '0' || *q > '9') return fail("invalid number");
    if (*q == '0') ++q;
    else digits();
    bool integral = true;
    if (q != end_ && *q == '.') {
      ++q;
      integral = false;
      if (!digits()) return p_ = q, fail("invalid number");
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      integral = false;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (!digits()) return p_ = q, fail("invalid number");
    }
    p_ = q;
    // As nlohmann reads them: an integer that fits is kept as one (unsigned when not
    // negative), anything else is a double.
    if (integral) {
      if (negative) {
        int64_t v = 0;
        auto [at, ec] = std::from_chars(start, q, v);
        if (ec == std::errc() && at == q) return put(BasicJson(static_cast<typename BasicJson::number_integer_t>(v))), true;
      } else {
        uint64_t v = 0;
        auto [at, ec] = std::from_chars(start, q, v);
        if (ec == std::errc() && at == q)
          return put(BasicJson(static_cast<typename BasicJson::number_unsigned_t>(v))), true;
      }
    }
    double v = 0;
    auto [at, ec] = std::from_chars(start, q, v);
    if (ec == std::errc::result_out_of_range) v = std::strtod(std::string(start, q).c_str(), nullptr);
    else if (ec != std::errc() || at != q) return p_ = start, fail("invalid number");
    if (!std::isfinite(v)) return p_ = start, fail("number out of range");
    put(BasicJson(v));
    return true;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(uint32_t& out) {
    if (end_ - p_ < 4) return fail("invalid \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexDigit(p_[i]);
      if (d < 0) return fail("invalid \\u escape");
      out = out << 4 | uint32_t(d);
    }
    p_ += 4;
    return true;
  }
  // The rest of a string whose opening quote is read.
  bool string(string_t& out) {
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && stringClass[static_cast<unsigned char>(*p_)] == 0) ++p_;
      out.append(run, size_t(p_ - run));
      if (p_ == end_) return fail("unterminated string");
      switch (stringClass[static_cast<unsigned char>(*p_)]) {
        case 2: return fail("control character in a string");
        case 3: {
          const size_t n = DecodeRuneAt(std::string_view(p_, size_t(end_ - p_)), 0).Length;
          if (n == 0) return fail("invalid UTF-8 in a string");
          out.append(p_, n);
          p_ += n;
          continue;
        }
        default: break;
      }
      if (*p_++ == '"') return true;
      if (p_ == end_) return fail("unterminated string");
      const char letter = *p_++;
      if (const char c = JsonShortEscape(letter)) {
        out += c;
        continue;
      }
      switch (letter) {
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone high surrogate");
            p_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone high surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendRune(out, char32_t(cp));
          break;
        }
        default: return --p_, fail("invalid escape");
      }
    }
  }

  // Places the value where the parser stands; the address of the placed value. Open
  // containers are the last elements of their parents, which do not grow meanwhile, so
  // their addresses hold.
  BasicJson* put(BasicJson&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    frame& top = frames_.back();
    if (!top.isObject) {
      auto& array = top.value->template get_ref<array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    auto& object = top.value->template get_ref<object_t&>();
    if constexpr (!ordered) {
      // A repeated key keeps the last value.
      BasicJson& slot = object[key_];
      slot = std::move(v);
      return &slot;
    } else {
      // A repeated key keeps its first place and its last value, as nlohmann's ordered
      // objects do.
      typename object_t::Container& items = object;
      if (top.table.empty()) {
        for (auto& item : items) {
          if (item.first == key_) {
            item.second = std::move(v);
            return &item.second;
          }
        }
        if (items.size() >= hashFrom) rehash(top, items, 64);
      }
      if (!top.table.empty()) {
        const size_t mask = top.table.size() - 1;
        size_t at = std::hash<std::string_view>{}(key_) & mask;
        for (; top.table[at] != 0; at = (at + 1) & mask) {
          auto& item = items[top.table[at] - 1];
          if (item.first == key_) {
            item.second = std::move(v);
            return &item.second;
          }
        }
        top.table[at] = uint32_t(items.size() + 1);
        if (2 * (items.size() + 1) > top.table.size()) {
          items.emplace_back(std::move(key_), std::move(v));
          rehash(top, items, 2 * top.table.size());
          return &items.back().second;
        }
      }
      items.emplace_back(std::move(key_), std::move(v));
      return &items.back().second;
    }
  }

  template <typename Items>
  static void rehash(frame& f, const Items& items, size_t size) {
    f.table.assign(size, 0);
    const size_t mask = size - 1;
    for (size_t i = 0; i < items.size(); ++i) {
      size_t at = std::hash<std::string_view>{}(items[i].first) & mask;
      while (f.table[at] != 0) at = (at + 1) & mask;
      f.table[at] = uint32_t(i + 1);
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  size_t maxDepth_;
  BasicJson root_;
  std::vector<frame> frames_;
  string_t key_;
  std::string error_;
};

}  // namespace

Result<nlohmann::ordered_json> ParseJson(std::string_view text, size_t maxDepth) {
  return parser<nlohmann::ordered_json>(text, maxDepth).Run();
}

Result<nlohmann::json> ParsePlainJson(std::string_view text, size_t maxDepth) {
  return parser<nlohmann::json>(text, maxDepth).Run();
}

nlohmann::ordered_json ParseJsonOrDiscarded(std::string_view text) {
  auto [value, err] = ParseJson(text);
  if (err) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  return std::move(value);
}

}  // namespace zelvoh::com
