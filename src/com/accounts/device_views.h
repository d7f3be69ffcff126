#pragma once
// What the configuration folder's "isos.json" offers for appliances: the program
// versions and the installation images, grouped by operating system, architecture and
// type. The other device views are operations of the record (device.h).
#include <map>
#include <string>
#include <vector>

#include "com/accounts/device.h"
#include "com/core/error.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {

struct ISODefinition {
  std::string RelativePath;
  std::string Name;
  std::string Type;
  std::string Arch;
  std::string Os;
  std::string Date;  // "YYYY-MM-DD"
};
using ISODefinitions = std::vector<ISODefinition>;

struct ISOSelection {
  std::vector<std::string> AppVersions;
  ISODefinitions ISOs;
};

struct ISOByPathName {
  std::string Name;
  std::string RelativePath;
};
using ISOByType = std::map<std::string, std::vector<ISOByPathName>>;
using ISOByArch = std::map<std::string, ISOByType>;
using ISOByOS = std::map<std::string, ISOByArch>;

// Reads ConfPath + "/isos.json"; the error names the file.
Result<ISOSelection> LoadISOSelection();
// The versions offered for appliances; empty when the file cannot be read.
std::vector<std::string> AvailableVersionsForAppliances();
// Images by [Os][Arch][Type], newest first, named "name (date)"; empty when the file
// cannot be read. Images whose date does not read come last.
ISOByOS AvailableISOsForISOInjection();

ZELVOH_JSON_RECORD(ISODefinition)
ZELVOH_JSON_RECORD(ISOSelection)
ZELVOH_JSON_RECORD(ISOByPathName)

}  // namespace zelvoh::com
