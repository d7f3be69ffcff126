/*
 * Holds the parts of record reading and writing that need no template, and the conversion between
 * ordered and plain documents. JsonIo looks fields up with FindKey when reading and stores them
 * with put when writing. Input of the wrong shape is refused by throwing the library's type error.
 */
#include "com/core/json_fields.h"

namespace zelvoh::com {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Recurses once per nesting level. A plain object sorts its keys, so converting to it loses the
// written order and converting back cannot restore it.
template <typename To, typename From>
To ConvertJson(const From& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      To out = To::object();
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = ConvertJson<To>(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      To out = To::array();
      for (const auto& e : j) out.push_back(ConvertJson<To>(e));
      return out;
    }
    case nlohmann::json::value_t::string: return To(j.template get_ref<const typename From::string_t&>());
    case nlohmann::json::value_t::boolean: return To(j.template get<bool>());
    // Signed, unsigned and floating numbers stay apart because an unsigned value above the int64_t
    // maximum would not survive the signed path, and a double cannot hold every 64-bit integer.
    case nlohmann::json::value_t::number_integer: return To(j.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return To(j.template get<uint64_t>());
    case nlohmann::json::value_t::number_float: return To(j.template get<double>());
    case nlohmann::json::value_t::binary: return To::binary(j.get_binary());
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::null: break;
  }
  return To();
}

}  // namespace

nlohmann::json PlainJson(const OJson& j) { return ConvertJson<nlohmann::json>(j); }
OJson OrderedJson(const nlohmann::json& j) { return ConvertJson<OJson>(j); }

void JsonIo::put(std::string_view key, OJson value) { (*out_)[std::string(key)] = std::move(value); }

int64_t PositionFromKey(const std::string& key, const OJson& where, std::string_view what) {
  try {
    size_t used = 0;
    const int64_t position = std::stoll(key, &used);
    // For "12x" stoll reads 12 but uses two of three characters, so the key falls through to the
    // throw. Texts without a number, or with one too large, make stoll throw and end there too.
    if (used == key.size()) return position;
  } catch (const std::exception&) {
  }
  throw OJson::type_error::create(302, std::string(what) + key, &where);
}

const OJson* FindKey(const OJson& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  // The exact match goes first so that, in {"GID": 1, "gid": 2}, "gid" finds 2, while "Gid" takes
  // the first loose match, 1. The pointer refers into j.
  if (auto it = j.find(key); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (EqualFoldAscii(it.key(), key)) return &it.value();
  return nullptr;
}

bool ExpectObject(const OJson& j, const char* what) {
  if (j.is_null()) return false;
  if (!j.is_object()) throw OJson::type_error::create(302, std::string("expected an object for ") + what, &j);
  return true;
}

void OffsetTimeCodec::Read(const OJson& j, TimePoint& t, std::string_view key) const {
  if (!j.is_string()) throw OJson::type_error::create(302, "expected a time text for " + std::string(key), &j);
  auto [read, err] = ParseRFC3339WithOffset(j.get_ref<const std::string&>());
  if (err) throw OJson::type_error::create(302, err.Text(), &j);
  // Both fields are set only after the parse succeeded, so a refused text leaves them unchanged.
  // The offset is a reference, which is why a const method can write it.
  t = read.Instant;
  offset = read.Offset;
}

}  // namespace zelvoh::com
