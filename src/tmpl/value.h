#pragma once
// The values a template works on: a JSON value (borrowed from the model or owned),
// trusted HTML, or a handle whose methods templates call by name.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zelvoh::tmpl {

using Json = nlohmann::ordered_json;

class Value;
using Args = std::span<const Value>;

// A handle: an object whose fields and methods templates reach with ".Name".
class Object {
 public:
  virtual ~Object() = default;
  // The field or the result of the method called with the arguments; an unknown name
  // is an error naming it.
  virtual std::pair<Value, Error> Call(std::string_view name, Args args) = 0;
};

class Value {
 public:
  enum class Kind : unsigned char { Json, Html, Object };

  Value() = default;
  Value(Json owned) : own_(std::move(owned)) {}  // NOLINT: values convert freely
  Value(std::shared_ptr<tmpl::Object> object) : kind_(Kind::Object), obj_(std::move(object)) {}  // NOLINT
  // A value that points into data living longer than the rendering (the model).
  static Value Ref(const Json& json) {
    Value v;
    v.ref_ = &json;
    return v;
  }
  // A value that points into data a variable or a loop owns: copied when kept.
  static Value Temp(const Json& json) {
    Value v;
    v.ref_ = &json;
    v.temp_ = true;
    return v;
  }
  // Trusted HTML, inserted in element text as it is.
  static Value Html(std::string html) {
    Value v(Json(std::move(html)));
    v.kind_ = Kind::Html;
    return v;
  }

  Kind kind() const { return kind_; }
  bool IsJson() const { return kind_ == Kind::Json; }
  bool IsHtml() const { return kind_ == Kind::Html; }
  bool IsObject() const { return kind_ == Kind::Object; }
  // The JSON value (the HTML text for trusted HTML; null for a handle).
  const Json& json() const { return ref_ != nullptr ? *ref_ : own_; }
  const std::shared_ptr<tmpl::Object>& object() const { return obj_; }
  bool borrowed() const { return ref_ != nullptr; }
  bool temp() const { return temp_; }
  // A value safe to keep after what it points into is gone: short-lived references
  // are copied, the model's are kept as references.
  Value Kept() const {
    if (!temp_) return *this;
    Value v{Json(*ref_)};
    v.kind_ = kind_;
    return v;
  }
  // A reference to a child of this value with the same lifetime.
  Value Child(const Json& child) const {
    if (ref_ == nullptr) return Value(Json(child));
    return temp_ ? Temp(child) : Ref(child);
  }

 private:
  const Json* ref_ = nullptr;
  Json own_;
  Kind kind_ = Kind::Json;
  bool temp_ = false;
  std::shared_ptr<tmpl::Object> obj_;
};

using Result = std::pair<Value, Error>;
using Func = std::function<Result(Args)>;

// A model with exactly the fields of a JSON object: a name it lacks fails the rendering
// ("can't evaluate field X in type <typeName>"), where a plain JSON object reads as empty.
Value StrictFields(Json fields, std::string typeName);

// The functions a template set may call, by name. Built once, shared by the sets made
// from it; its serial tells parsed files of different tables apart.
class FuncMap {
 public:
  FuncMap();
  void Add(std::string name, Func f) { funcs_[std::move(name)] = std::move(f); }
  const Func* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  size_t size() const { return funcs_.size(); }
  unsigned long serial() const { return serial_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, Func, Hash, std::equal_to<>> funcs_;
  unsigned long serial_;
};

// Truth as conditions see it: false, 0, null, "" and empty arrays and objects are false.
bool Truth(const Value& v);
// The default text form: texts as they are, numbers in decimal, null as nothing, arrays
// and objects as JSON.
void AppendText(std::string& out, const Value& v);
std::string Text(const Value& v);
// A short name of the value's type for error messages.
std::string_view TypeName(const Value& v);

// Argument readers for functions: a number, an integer or a text, or an error naming
// what was expected.
std::pair<double, Error> ToFloat(const Value& v);
std::pair<long long, Error> ToInt(const Value& v);
std::pair<std::string, Error> ToString(const Value& v);

}  // namespace zelvoh::tmpl
