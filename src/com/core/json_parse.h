#pragma once
// JSON text from outside (request bodies, cookies, answers, stored files) read in one
// pass: an object's keys are found through a hash once it has more than a few, so an
// object of n keys costs O(n), never O(n^2) as lookups in key order would; nesting is
// bounded, so no later walk over the value can run out of stack. A repeated key keeps
// the place of its first occurrence and the value of its last, as the plain parser does.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "com/core/error.h"

namespace zelvoh::com {

// Arrays and objects nested deeper than this are refused.
inline constexpr size_t MaxJsonDepth = 256;

// The character a one-letter escape stands for after its backslash (\" \\ \/ \b \f \n \r
// \t), or 0 for any other letter, "u" included: its four digits are read apart.
inline char JsonShortEscape(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// The value of the text (numbers typed as nlohmann types them, a leading byte-order mark
// skipped, strings held to well-formed UTF-8), or the error, "json: <what> at offset <n>".
Result<nlohmann::ordered_json> ParseJson(std::string_view text, size_t maxDepth = MaxJsonDepth);
Result<nlohmann::json> ParsePlainJson(std::string_view text, size_t maxDepth = MaxJsonDepth);

// The value, or a discarded value when the text does not read (as parse(text, nullptr, false)).
nlohmann::ordered_json ParseJsonOrDiscarded(std::string_view text);

// The text decoded as a T through its JSON reader: the parse error, or the reader's
// when the value does not have T's shape.
template <typename T>
Result<T> DecodeJsonAs(std::string_view text) {
  auto [value, err] = ParseJson(text);
  if (err) return {T{}, err};
  try {
    return {value.template get<T>(), Error()};
  } catch (const nlohmann::json::exception& e) {
    return {T{}, Error(e.what())};
  }
}

}  // namespace zelvoh::com
