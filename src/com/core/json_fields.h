#pragma once
// Helpers shared by the records' to_json / from_json:
// - reading a key the way stored files written by peers expect: an exact match first,
//   else the first key equal without regard to letter case; null or a missing key keeps
//   the field's value (a list or map read from null becomes absent again);
// - lists and maps that tell "absent" (written null) from "empty" (written [] or {});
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

// Reads key into field when present and not null; see the file comment.
template <typename T>
void ReadKey(const OJson& j, std::string_view key, T& field) {
  const OJson* v = FindKey(j, key);
  if (v == nullptr) return;
  if (v->is_null()) {
    if constexpr (requires { field.SetNull(); }) field.SetNull();
    return;
  }
  if constexpr (std::is_same_v<T, TimePoint>) {
    if (!v->is_string()) throw OJson::type_error::create(302, "expected a time text for " + std::string(key), v);
    auto [t, err] = ParseRFC3339(v->template get_ref<const std::string&>());
    if (err) throw OJson::type_error::create(302, err.Text(), v);
    field = t;
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    CheckIntegerRange<T>(*v, key);
    v->get_to(field);
  } else {
    v->get_to(field);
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

// Writes a point in time.
inline OJson TimeJson(TimePoint t) { return OJson(RFC3339Nano(t)); }
// Writes a point in time with the offset it carries.
inline OJson TimeJson(TimePoint t, std::chrono::seconds offset) { return OJson(RFC3339NanoAt(t, offset)); }

// Reads the zone offset of the time text under key, the time itself being read by
// ReadKey; a missing or null key keeps the offset. A time that carries its offset keeps
// the calendar day it was written in.
void ReadTimeOffset(const OJson& j, std::string_view key, std::chrono::seconds& offset);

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

// Declares the four (de)serialisers of a record: ordered_json is the real one, the
// plain json pair converts through it so either kind of document can hold records.
#define ZELVOH_JSON_RECORD(Type)                                   \
  void to_json(nlohmann::ordered_json& j, const Type& v);          \
  void from_json(const nlohmann::ordered_json& j, Type& v);        \
  inline void to_json(nlohmann::json& j, const Type& v) {          \
    nlohmann::ordered_json o;                                      \
    to_json(o, v);                                                 \
    j = nlohmann::json::parse(o.dump());                           \
  }                                                                \
  inline void from_json(const nlohmann::json& j, Type& v) {        \
    from_json(nlohmann::ordered_json::parse(j.dump()), v);         \
  }
