#pragma once
// A route's body read whole and decoded, or the 412 a body that cannot be read or
// decoded gets: one step for every route of the API that takes a record.
#include <initializer_list>
#include <optional>
#include <tuple>
#include <string>
#include <string_view>
#include <utility>

#include "com/core/error.h"
#include "com/core/json_parse.h"
#include "com/core/storage.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace zelvoh::authorities {

// How the 412 shows the error: as the JSON error record ("{}") or as its text.
enum class BodyRefusal { JsonError, Message };

void RefuseBody(http::ResponseWriter& w, const http::Request& r, const Error& err, BodyRefusal refusal);

// The whole body (valid while the request lives), or nullopt once a body that could not
// be read whole (too large, cut short) is refused: a part of it is never taken for the whole.
std::optional<std::string_view> WholeBody(http::ResponseWriter& w, http::Request& r, BodyRefusal refusal);

// The most a person types into one field (a name, an address, notes) or one preference
// value: a text beyond it would only grow the record, which every later write rewrites
// whole and journals before and after.
inline constexpr size_t MaxTypedTextBytes = 8 << 10;
// The error naming the first of the fields longer than MaxTypedTextBytes.
Error CheckTypedTexts(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// When the body was refused for its size, the error naming the caps it went past (the
// body's and a text field's): such a body is never read, so the field that made it too
// long cannot be named.
Error BodyOverCap(http::Request& r, std::string_view record);

// Fills the record from the text; the error says why it could not.
template <typename T>
using BodyDecoder = Error (*)(std::string_view text, T& record);

// The body decoded into a T (DecodeJson unless the route reads it otherwise), or nullopt
// once the refusal is answered.
template <typename T>
std::optional<T> DecodedBody(http::ResponseWriter& w, http::Request& r, BodyRefusal refusal,
                             BodyDecoder<T> decode = &com::DecodeJson<T>) {
  const std::optional<std::string_view> body = WholeBody(w, r, refusal);
  if (!body) return std::nullopt;
  T record{};
  if (Error err = decode(*body, record)) {
    RefuseBody(w, r, err, refusal);
    return std::nullopt;
  }
  return record;
}

// A decoder through DecodeJsonAs: the whole value read as a T.
template <typename T>
Error DecodeWholeJson(std::string_view text, T& record) {
  Error err;
  std::tie(record, err) = com::DecodeJsonAs<T>(text);
  return err;
}

}  // namespace zelvoh::authorities
