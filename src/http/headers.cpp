#include "http/headers.h"

#include <algorithm>

namespace zelvoh::http {
namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool start = true;
  for (char& c : out) {
    c = start ? upper(c) : lower(c);
    start = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (EqualFold(key, name)) return value;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : fields_) {
    if (EqualFold(key, name)) out.push_back(value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

// Room made at the first field: a request or an answer has a handful, which then come
// without the list growing one step at a time.
constexpr size_t kFieldsRoom = 8;

void Headers::Add(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) fields_.reserve(kFieldsRoom);
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Headers::AddAll(Headers&& other) {
  if (fields_.empty()) {
    fields_ = std::move(other.fields_);
  } else {
    fields_.reserve(fields_.size() + other.fields_.size());
    fields_.insert(fields_.end(), std::make_move_iterator(other.fields_.begin()),
                   std::make_move_iterator(other.fields_.end()));
  }
  other.fields_.clear();
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

bool AppendHeadField(std::string& out, std::string_view name, std::string_view value) {
  // Every field of every answer comes through here: two vectorised scans of the value
  // rather than a set compared at each byte.
  if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos) return false;
  for (char c : name) {
    if (c == '\r' || c == '\n' || c == ':' || c == ' ') return false;
  }
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
  return true;
}

}  // namespace zelvoh::http
