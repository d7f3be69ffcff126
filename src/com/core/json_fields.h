#pragma once
// The records' JSON forms: each record declares its keys once (see JsonIo and
// ZELVOH_JSON_RECORD) and both writing and reading follow from it; lists and maps that
// tell "absent" (written null) from "empty" (written [] or {}).
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/core/clock.h"
#include "com/core/time_text.h"

namespace zelvoh::com {

using OJson = nlohmann::ordered_json;

// A list that is absent (written null) until it is given elements or made with
// Empty(); then it is written as an array, [] when it has no element.
template <typename T>
class JsonList : public std::vector<T> {
 public:
  JsonList() = default;
  JsonList(std::initializer_list<T> items) : std::vector<T>(items), present_(true) {}
  JsonList(std::vector<T> items) : std::vector<T>(std::move(items)), present_(true) {}
  template <typename It>
  JsonList(It first, It last) : std::vector<T>(first, last), present_(true) {}

  // An empty list that is written as [].
  static JsonList Empty() { return JsonList(std::vector<T>{}); }

  bool IsNull() const { return !present_ && this->empty(); }
  void SetNull() {
    this->clear();
    present_ = false;
  }
  void SetPresent() { present_ = true; }

  bool Contains(const T& item) const {
    for (const auto& e : *this)
      if (e == item) return true;
    return false;
  }
  int IndexOf(const T& item) const {
    for (size_t i = 0; i < this->size(); i++)
      if ((*this)[i] == item) return static_cast<int>(i);
    return -1;
  }

 private:
  bool present_ = false;
};

// A map from text keyed in byte order (as stored files have them), absent (null)
// until it is given entries or made with Empty().
template <typename V>
class JsonMap : public std::map<std::string, V> {
 public:
  JsonMap() = default;
  JsonMap(std::initializer_list<std::pair<const std::string, V>> items)
      : std::map<std::string, V>(items), present_(true) {}
  JsonMap(std::map<std::string, V> items) : std::map<std::string, V>(std::move(items)), present_(true) {}

  static JsonMap Empty() { return JsonMap(std::map<std::string, V>{}); }

  bool IsNull() const { return !present_ && this->empty(); }
  void SetNull() {
    this->clear();
    present_ = false;
  }
  void SetPresent() { present_ = true; }

 private:
  bool present_ = false;
};

// The value of key in object j: exact match first, else the first key equal without
// regard to ASCII letter case; nullptr when there is none.
const OJson* FindKey(const OJson& j, std::string_view key);

// Throws the decoder's type error when j is neither an object nor null; records call
// it first so that a stray array or number is refused instead of read as empty.
// Returns false for null (nothing to read).
bool ExpectObject(const OJson& j, const char* what);

// Throws the decoder's out-of-range error when the number does not fit an integer of
// type T ("loops": 1e300): converting it would be undefined.
template <typename T>
void CheckIntegerRange(const OJson& v, std::string_view key) {
  using Limits = std::numeric_limits<T>;
  bool fits = true;
  if (v.is_number_float()) {
    const double d = v.template get<double>();
    // Limits::max() + 1 is a power of two, exact as a double.
    fits = d >= static_cast<double>(Limits::min()) && d < static_cast<double>(Limits::max() / 2 + 1) * 2.0;
  } else if (v.is_number_unsigned()) {
    fits = v.template get<uint64_t>() <= static_cast<uint64_t>(Limits::max());
  } else if (v.is_number_integer()) {
    const int64_t i = v.template get<int64_t>();
    fits = Limits::is_signed ? i >= static_cast<int64_t>(Limits::min()) &&
                                   (sizeof(T) >= sizeof(int64_t) || i <= static_cast<int64_t>(Limits::max()))
                             : i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(Limits::max());
  }
  if (!fits) throw OJson::out_of_range::create(406, "number out of range for " + std::string(key), &v);
}

// Writes a point in time.
inline OJson TimeJson(TimePoint t) { return OJson(RFC3339Nano(t)); }

// The form every field has unless it names another: points in time as RFC 3339 texts
// with nanoseconds, durations as counts of nanoseconds, anything else as its own
// (de)serialiser has it.
struct PlainCodec {
  template <typename T>
  OJson Write(const T& field) const {
    if constexpr (std::is_same_v<T, TimePoint>) {
      return TimeJson(field);
    } else if constexpr (std::is_same_v<T, Nanoseconds>) {
      return OJson(field.count());
    } else {
      return OJson(field);
    }
  }
  template <typename T>
  void Read(const OJson& j, T& field, std::string_view key) const {
    if constexpr (std::is_same_v<T, TimePoint>) {
      if (!j.is_string()) throw OJson::type_error::create(302, "expected a time text for " + std::string(key), &j);
      auto [t, err] = ParseRFC3339(j.get_ref<const std::string&>());
      if (err) throw OJson::type_error::create(302, err.Text(), &j);
      field = t;
    } else if constexpr (std::is_same_v<T, Nanoseconds>) {
      CheckIntegerRange<int64_t>(j, key);
      field = Nanoseconds(j.get<int64_t>());
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      CheckIntegerRange<T>(j, key);
      j.get_to(field);
    } else {
      j.get_to(field);
    }
  }
};

// Zero, empty or absent: the values a field written with OmitEmpty leaves out.
template <typename T>
bool IsEmptyValue(const T& field) {
  if constexpr (requires { field.empty(); }) {
    return field.empty();
  } else {
    return field == T{};
  }
}

// Appends a member whose key the caller knows to be new (the keys of a map). An ordered
// object looks every key up by a linear search, so building a large one with [] is
// quadratic; this is not.
inline void AppendNewKey(OJson& object, std::string key, OJson value) {
  if (!object.is_object()) object = OJson::object();
  auto& members = static_cast<OJson::object_t::Container&>(object.get_ref<OJson::object_t&>());
  members.emplace_back(std::move(key), std::move(value));
}

// Walks the fields of one record, writing them into an object or reading them from
// one. A record declares its fields once, in the order they are written:
//
//   void JsonFields(JsonIo& io, Proof& v) {
//     io("gid", v.Gid);                       // always written
//     io.OmitEmpty("flavour", v.Flavour);     // left out when zero or empty
//     io.OmitEqual("range", v.Range, {0, 0});  // left out when it has that value
//     JsonFields(io, static_cast<Part&>(v));  // an embedded part: its keys at this level
//     io("children", v.Children, codec);      // a form of its own
//   }
//
// and ZELVOH_JSON_RECORD(Proof) derives its to_json and from_json. Reading takes a key
// the way stored files written by peers expect: an exact match first, else the first
// key equal without regard to letter case; null or a missing key keeps
// the field's value, except that a JsonList or JsonMap read from null becomes absent.
// A codec is an object with `OJson Write(const T&)` and
// `void Read(const OJson& value, T& field, std::string_view key)`; Read only sees
// present, non-null values.
class JsonIo {
 public:
  static JsonIo Writer(OJson& out) { return JsonIo(&out, nullptr); }
  static JsonIo Reader(const OJson& in) { return JsonIo(nullptr, &in); }

  template <typename T, typename Codec = PlainCodec>
  void operator()(std::string_view key, T& field, const Codec& codec = {}) {
    visit(key, field, false, codec);
  }
  template <typename T, typename Codec = PlainCodec>
  void OmitEmpty(std::string_view key, T& field, const Codec& codec = {}) {
    visit(key, field, out_ != nullptr && IsEmptyValue(field), codec);
  }
  // Left out when equal to value.
  template <typename T>
  void OmitEqual(std::string_view key, T& field, const T& value) {
    visit(key, field, out_ != nullptr && field == value, PlainCodec{});
  }

 private:
  JsonIo(OJson* out, const OJson* in) : out_(out), in_(in) {}

  template <typename T, typename Codec>
  void visit(std::string_view key, T& field, bool omit, const Codec& codec) {
    if (out_ != nullptr) {
      if (!omit) put(key, codec.Write(field));
      return;
    }
    const OJson* v = FindKey(*in_, key);
    if (v == nullptr) return;
    if (v->is_null()) {
      if constexpr (requires { field.SetNull(); }) field.SetNull();
      return;
    }
    codec.Read(*v, field, key);
  }
  void put(std::string_view key, OJson value);

  OJson* out_;
  const OJson* in_;
};

// Reads key into field as a record's declaration does; for records whose fields are
// not declared with JsonFields yet.
template <typename T>
void ReadKey(const OJson& j, std::string_view key, T& field) {
  JsonIo::Reader(j)(key, field);
}

// The derived (de)serialisers of a record with JsonFields. The writer only reads the
// fields, so handing it the record as mutable is safe.
template <typename R>
void WriteRecord(OJson& j, const R& v) {
  j = OJson::object();
  JsonIo io = JsonIo::Writer(j);
  JsonFields(io, const_cast<R&>(v));
}
template <typename R>
void ReadRecord(const OJson& j, R& v, const char* what) {
  if (!ExpectObject(j, what)) return;
  JsonIo io = JsonIo::Reader(j);
  JsonFields(io, v);
}

// A map keyed by positions, written as an object keyed by the positions in decimal.
int64_t PositionFromKey(const std::string& key, const OJson& where, std::string_view what);
template <typename V>
struct PositionKeysCodec {
  const char* badKey;  // the error text put before a key that is not one whole number

  OJson Write(const std::map<int64_t, V>& items) const {
    OJson j = OJson::object();
    for (const auto& [position, item] : items) AppendNewKey(j, std::to_string(position), OJson(item));
    return j;
  }
  void Read(const OJson& j, std::map<int64_t, V>& items, std::string_view key) const {
    if (!j.is_object()) throw OJson::type_error::create(302, "expected an object for " + std::string(key), &j);
    items.clear();
    for (auto it = j.begin(); it != j.end(); ++it)
      items[PositionFromKey(it.key(), j, badKey)] = it.value().template get<V>();
  }
};

// A point in time written at the zone offset another field keeps; reading fills both,
// so the time keeps the calendar day it was written in.
struct OffsetTimeCodec {
  std::chrono::seconds& offset;  // east of UTC

  OJson Write(const TimePoint& t) const { return OJson(RFC3339NanoAt(t, offset)); }
  void Read(const OJson& j, TimePoint& t, std::string_view key) const;
};

// The same values in the other kind of document, converted value by value.
nlohmann::json PlainJson(const OJson& j);
OJson OrderedJson(const nlohmann::json& j);

}  // namespace zelvoh::com

// Lists and maps as arrays/objects or null. Elements use their own (de)serialisers.
namespace nlohmann {
template <typename T>
struct adl_serializer<zelvoh::com::JsonList<T>> {
  template <typename J>
  static void to_json(J& j, const zelvoh::com::JsonList<T>& list) {
    if (list.IsNull()) {
      j = nullptr;
      return;
    }
    j = J::array();
    for (const auto& e : list) j.push_back(J(e));
  }
  template <typename J>
  static void from_json(const J& j, zelvoh::com::JsonList<T>& list) {
    if (j.is_null()) {
      list.SetNull();
      return;
    }
    if (!j.is_array()) throw J::type_error::create(302, "expected an array", &j);
    std::vector<T> items;
    items.reserve(j.size());
    for (const auto& e : j) items.push_back(e.template get<T>());
    list = zelvoh::com::JsonList<T>(std::move(items));
  }
};

template <typename V>
struct adl_serializer<zelvoh::com::JsonMap<V>> {
  template <typename J>
  static void to_json(J& j, const zelvoh::com::JsonMap<V>& map) {
    if (map.IsNull()) {
      j = nullptr;
      return;
    }
    j = J::object();
    for (const auto& [k, v] : map) j[k] = J(v);
  }
  template <typename J>
  static void from_json(const J& j, zelvoh::com::JsonMap<V>& map) {
    if (j.is_null()) {
      map.SetNull();
      return;
    }
    if (!j.is_object()) throw J::type_error::create(302, "expected an object", &j);
    std::map<std::string, V> items;
    for (auto it = j.begin(); it != j.end(); ++it) items[it.key()] = it.value().template get<V>();
    map = zelvoh::com::JsonMap<V>(std::move(items));
  }
};
}  // namespace nlohmann

// Declares a record's fields (see JsonIo) and derives its four (de)serialisers from
// them: ordered_json is the real one, the plain json pair converts through it so
// either kind of document can hold records.
#define ZELVOH_JSON_RECORD(Type)                                                                          \
  void JsonFields(::zelvoh::com::JsonIo& io, Type& v);                                                    \
  inline void to_json(nlohmann::ordered_json& j, const Type& v) { ::zelvoh::com::WriteRecord(j, v); }     \
  inline void from_json(const nlohmann::ordered_json& j, Type& v) { ::zelvoh::com::ReadRecord(j, v, #Type); } \
  ZELVOH_JSON_PLAIN(Type)

// For a type with a JSON form of its own: declares its ordered_json pair, written in
// its source, and the plain json pair converting through it.
#define ZELVOH_JSON_CODEC(Type)                              \
  void to_json(nlohmann::ordered_json& j, const Type& v);    \
  void from_json(const nlohmann::ordered_json& j, Type& v);  \
  ZELVOH_JSON_PLAIN(Type)

#define ZELVOH_JSON_PLAIN(Type)                                                                     \
  inline void to_json(nlohmann::json& j, const Type& v) {                                           \
    j = ::zelvoh::com::PlainJson(nlohmann::ordered_json(v));                                        \
  }                                                                                                 \
  inline void from_json(const nlohmann::json& j, Type& v) { from_json(::zelvoh::com::OrderedJson(j), v); }
