/*
 * Turns a map of template variables into an ordered list and substitutes them one after another in
 * a text. The order carries the correctness: a longer name must be replaced before a name it
 * begins with.
 */
#include "com/accounts/template_variables.h"

#include <algorithm>

namespace zelvoh::com {

namespace {
// Changes only A to Z, whatever the locale, so the replacement order is the same on every machine.
std::string LowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The search resumes after the matched text and never looks at what was inserted, so a value
// containing its own name cannot loop. An empty from would match forever; the caller's always
// starts with "$".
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

// "name_label" is greater than "name", so $NAME_LABEL is replaced first; otherwise $NAME would
// match inside it and leave a stray "_LABEL".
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

// Each pass works on the result of the one before, so a value may refer to a variable sorted
// later: with B = "$A" and A = "1", "$B" becomes "$A" and then "1".
std::string ReplaceVariables(const std::string& text, const AccTplVariablesMap& variables) {
  std::string out = text;
  for (const auto& v : SortedAccTplVariables(variables)) out = ReplaceAll(out, "$" + v.name, v.Value);
  return out;
}

void JsonFields(JsonIo& io, AccTplVariable& v) {
  io("value", v.Value);
  io("placeholder", v.Placeholder);
  io("label", v.Label);
  io.OmitEmpty("metadata", v.Metadata);
  io("type", v.Type);
  io("transform", v.Transform);
  io("minLen", v.MinLen);
  io("order", v.Order);
}

}  // namespace zelvoh::com
