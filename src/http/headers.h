#pragma once
// HTTP header fields: names compared without regard to case, several values per
// name kept in arrival order.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvoh::http {

bool EqualFold(std::string_view a, std::string_view b);

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

// Appends the field as a head line ("Name: value" and CRLF); a field whose name or value
// would break the head (a line break, a colon or blank in the name) is left out: false.
bool AppendHeadField(std::string& out, std::string_view name, std::string_view value);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value under the name, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value under the name by one.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value under the name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Appends every field of `other`, in its order, taking them over.
  void AddAll(Headers&& other);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace zelvoh::http
