#pragma once
// Variables of an account template: every "$" followed by a variable name in the
// template's paths and contents is replaced by the variable's value.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "com/core/json_fields.h"

namespace zelvoh::com {

struct AccTplVariable {
  std::string name;  // never read from or written to JSON: the key in the variables map
  std::string Value;
  std::string Placeholder;
  std::string Label;
  JsonMap<std::string> Metadata;  // left out when empty
  std::string Type;
  std::string Transform;
  int64_t MinLen = 0;
  int64_t Order = 0;
};

using AccTplVariablesMap = std::map<std::string, AccTplVariable>;

// Descending order of lower-cased names, so a name always comes before its prefixes.
using ActTplVariables = std::vector<AccTplVariable>;
bool ActTplVariablesLess(const AccTplVariable& a, const AccTplVariable& b);

// The variables named after their keys, with a NAME_LABEL variable (value: the label)
// for each of type "string+label", in replacement order.
ActTplVariables SortedAccTplVariables(const AccTplVariablesMap& variables);

// Replaces "$" + name by the value, variable after variable in the sorted order.
std::string ReplaceVariables(const std::string& text, const AccTplVariablesMap& variables);

ZELVOH_JSON_RECORD(AccTplVariable)

}  // namespace zelvoh::com
