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

}  // namespace

const OJson* FindKey(const OJson& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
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

void ReadTimeOffset(const OJson& j, std::string_view key, std::chrono::seconds& offset) {
  const OJson* v = FindKey(j, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) throw OJson::type_error::create(302, "expected a time text for " + std::string(key), v);
  auto [t, err] = ParseRFC3339WithOffset(v->get_ref<const std::string&>());
  if (err) throw OJson::type_error::create(302, err.Text(), v);
  offset = t.Offset;
}

}  // namespace zelvoh::com
