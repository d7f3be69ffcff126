#include "com/accounts/template_variables.h"

#include <algorithm>

namespace zelvoh::com {

namespace {
std::string LowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t start = 0;
  while (true) {
    auto pos = text.find(from, start);
    if (pos == std::string::npos) break;
    out.append(text, start, pos - start);
    out += to;
    start = pos + from.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}
}  // namespace

bool ActTplVariablesLess(const AccTplVariable& a, const AccTplVariable& b) {
  return LowerAscii(a.name) > LowerAscii(b.name);
}

ActTplVariables SortedAccTplVariables(const AccTplVariablesMap& variables) {
  ActTplVariables list;
  for (const auto& [key, variable] : variables) {
    AccTplVariable v = variable;
    v.name = key;
    list.push_back(v);
    if (variable.Type == "string+label") {
      AccTplVariable label;
      label.name = key + "_LABEL";
      label.Value = variable.Label;
      label.Type = "string";
      list.push_back(label);
    }
  }
  std::stable_sort(list.begin(), list.end(), ActTplVariablesLess);
  return list;
}

std::string ReplaceVariables(const std::string& text, const AccTplVariablesMap& variables) {
  std::string out = text;
  for (const auto& v : SortedAccTplVariables(variables)) out = ReplaceAll(out, "$" + v.name, v.Value);
  return out;
}

void to_json(OJson& j, const AccTplVariable& v) {
  j = OJson::object();
  j["value"] = v.Value;
  j["placeholder"] = v.Placeholder;
  j["label"] = v.Label;
  if (!v.Metadata.empty()) j["metadata"] = v.Metadata;
  j["type"] = v.Type;
  j["transform"] = v.Transform;
  j["minLen"] = v.MinLen;
  j["order"] = v.Order;
}

void from_json(const OJson& j, AccTplVariable& v) {
  if (!ExpectObject(j, "AccTplVariable")) return;
  ReadKey(j, "value", v.Value);
  ReadKey(j, "placeholder", v.Placeholder);
  ReadKey(j, "label", v.Label);
  ReadKey(j, "metadata", v.Metadata);
  ReadKey(j, "type", v.Type);
  ReadKey(j, "transform", v.Transform);
  ReadKey(j, "minLen", v.MinLen);
  ReadKey(j, "order", v.Order);
}

}  // namespace zelvoh::com
