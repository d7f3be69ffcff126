#pragma once
// Account templates: a folder below "authorities/templates" that describes a standard
// customer estate (variables to fill in, the groups to make, a tree of files to copy into
// the repository with the variables replaced), and the report of a creation from one.
#include <cstdint>
#include <map>
#include <string>

#include "com/accounts/contact.h"
#include "com/accounts/device.h"
#include "com/accounts/template_variables.h"
#include "com/core/json_fields.h"

namespace zelvoh::authorities {

// Labelled ranges of variable orders, for the client's form.
struct AccTplVariablesSets {
  std::string Label;
  int64_t Starts = 0;
  int64_t Ends = 0;
};
ZELVOH_JSON_RECORD(AccTplVariablesSets)

struct AccTplQuantityPerSuffix {
  std::string Country;
  // The group id is the account id, "." and the suffix.
  std::string Suffix;
  // Members of the group, each with its own ensemble.
  int64_t Quantity = 0;
  // Devices per ensemble.
  int64_t NumberOfDevice = 0;
};
ZELVOH_JSON_RECORD(AccTplQuantityPerSuffix)

struct AccTplGroup {
  std::string Nature;
  // One group per entry.
  std::map<int64_t, AccTplQuantityPerSuffix> QuantityPerSuffixes;
  // Given whole to every device.
  com::Billable Billable;
  // Given to every member.
  com::Permissions Permissions;
  bool UsedToValidateContent = false;
};
ZELVOH_JSON_RECORD(AccTplGroup)

struct AccTplConfiguration {
  std::string Name;
  com::AccTplVariablesMap Variables;
  std::map<int64_t, AccTplVariablesSets> Sets;
  com::JsonList<AccTplGroup> Groups;
};
ZELVOH_JSON_RECORD(AccTplConfiguration)

// What a creation did: any error means failure.
struct AccTplCreationReport {
  std::map<std::string, std::string> Errors;
  std::map<std::string, std::string> Operations;
};
ZELVOH_JSON_RECORD(AccTplCreationReport)

}  // namespace zelvoh::authorities
