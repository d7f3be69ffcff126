/*
 * Turns template values into what rendering needs: a truth for conditions, output text, a type
 * name for errors, and typed arguments for functions. A value is either JSON or a handle, and
 * since a handle's JSON reads as null, the code tests for handles before trusting the JSON type.
 * The argument readers return a pair whose error names the type they got, with a zero or empty
 * result beside it. The function table and the strict-field handle are looked up by name.
 */
#include "tmpl/value.h"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

namespace zelvoh::tmpl {

FuncMap::FuncMap() {
  // The counter is shared by all tables and atomic, so tables constructed on different threads
  // still get different serials; the first one is 1.
  static std::atomic<unsigned long> next{1};
  serial_ = next++;
}

// The result points into the table, so it lasts no longer than the table does. Null means the name
// is not there.
const Func* FuncMap::Find(std::string_view name) const {
  auto it = funcs_.find(name);
  return it == funcs_.end() ? nullptr : &it->second;
}

bool Truth(const Value& v) {
  // Must come first: a handle's JSON is null and would otherwise count as false.
  if (v.IsObject()) return v.object() != nullptr;
  const Json& j = v.json();
  switch (j.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return j.get<uint64_t>() != 0;
    // NaN compares unequal to 0 and so counts as true.
    case Json::value_t::number_float: return j.get<double>() != 0;
    // Only the length matters: "0" and "false" are true.
    case Json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !j.empty();
    default: return true;
  }
}

void AppendText(std::string& out, const Value& v) {
  if (v.IsObject()) {
    out += "{}";
    return;
  }
  const Json& j = v.json();
  switch (j.type()) {
    case Json::value_t::null: return;
    case Json::value_t::string: out += j.get_ref<const std::string&>(); return;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: fmt::format_to(std::back_inserter(out), "{}", j.get<int64_t>()); return;
    case Json::value_t::number_unsigned: fmt::format_to(std::back_inserter(out), "{}", j.get<uint64_t>()); return;
    case Json::value_t::number_float: {
      double d = j.get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) {
        // Whole numbers below 1e21 print without exponent; past the range of long long
        // the digits come from the double itself.
        if (std::fabs(d) < 9.2e18) {
          // The bound lies just under 2^63, about 9.22e18, so the cast cannot overflow. 3.0 prints
          // as 3.
          fmt::format_to(std::back_inserter(out), "{}", static_cast<long long>(d));
        } else {
          fmt::format_to(std::back_inserter(out), "{:.0f}", d);
        }
      } else {
        // Fractions, huge values, infinities and NaN land here: 2.5 prints as 2.5, 1e21 as 1e+21.
        fmt::format_to(std::back_inserter(out), "{}", d);
      }
      return;
    }
    // Compact, on one line; invalid UTF-8 is replaced, where the default handler would throw in
    // mid-render.
    default: out += j.dump(-1, ' ', false, Json::error_handler_t::replace); return;
  }
}

std::string Text(const Value& v) {
  std::string out;
  AppendText(out, v);
  return out;
}

std::string_view TypeName(const Value& v) {
  if (v.IsObject()) return "handle";
  // Checked before the JSON type, because HTML is stored as a JSON string.
  if (v.IsHtml()) return "HTML";
  switch (v.json().type()) {
    case Json::value_t::null: return "nil";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

std::pair<double, Error> ToFloat(const Value& v) {
  const Json& j = v.json();
  if (v.IsJson() && j.is_number()) return {j.get<double>(), Error()};
  return {0, Errorf("expected a number, got {}", TypeName(v))};
}

std::pair<long long, Error> ToInt(const Value& v) {
  const Json& j = v.json();
  if (v.IsJson() && (j.is_number_integer() || j.is_number_unsigned())) return {j.get<long long>(), Error()};
  if (v.IsJson() && j.is_number_float()) {
    double d = j.get<double>();
    // 4.0 gives 4 while 4.5 is an error. NaN fails the first test, infinity the second.
    if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return {static_cast<long long>(d), Error()};
  }
  return {0, Errorf("expected an integer, got {}", TypeName(v))};
}

std::pair<std::string, Error> ToString(const Value& v) {
  // HTML passes too, and comes back as a plain string without its HTML mark.
  if (!v.IsObject() && v.json().is_string()) return {v.json().get<std::string>(), Error()};
  return {std::string(), Errorf("expected a string, got {}", TypeName(v))};
}


namespace {

// Owns the fields and hands out references into them, not marked temporary, so Kept() does not
// copy them: they hold only while this handle lives. Arguments are ignored.
class StrictFieldsObject final : public Object {
 public:
  StrictFieldsObject(Json fields, std::string typeName) : fields_(std::move(fields)), type_(std::move(typeName)) {}
  std::pair<Value, Error> Call(std::string_view name, Args) override {
    // If the fields are not a JSON object, every name ends in the error below.
    if (fields_.is_object()) {
      if (auto it = fields_.find(std::string(name)); it != fields_.end()) return {Value::Ref(*it), Error()};
    }
    return {Value(), Error("can't evaluate field " + std::string(name) + " in type " + type_)};
  }

 private:
  const Json fields_;
  const std::string type_;
};

}  // namespace

Value StrictFields(Json fields, std::string typeName) {
  return Value(std::shared_ptr<Object>(std::make_shared<StrictFieldsObject>(std::move(fields), std::move(typeName))));
}

}  // namespace zelvoh::tmpl
