#pragma once
// Counting the files and bytes below folders, and the state of a volume in gigabytes.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "com/core/error.h"
#include "com/core/file_system.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {

// The volume holding a folder, in gigabytes of 10^9 bytes.
struct GBDiskState {
  std::string Host;
  std::string Name;
  double All = 0;
  double Used = 0;
  double Free = 0;
  uint64_t FreePercentage = 0;

  // With exactly three decimals ("1.500").
  std::string AllInGbString() const;
  std::string UsedInGbString() const;
  std::string FreeInGbString() const;
};
ZELVOH_JSON_RECORD(GBDiskState)

struct DiskUsageCount {
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::chrono::nanoseconds Elapsed{0};
};

// Files and bytes below the folders, one walk per folder running in parallel. Folders
// that cannot be read are logged and left out; when verbose, the count so far is logged
// every second.
DiskUsageCount DiskUsage(const std::vector<std::string>& folders, bool verbose);

// The volume holding a path, in bytes.
struct DiskSpace {
  uint64_t All = 0;
  uint64_t Free = 0;  // available to the process
};
Result<DiskSpace> StatDisk(const std::string& path);

using DiskEntry = DirEntry;

// A folder's entries sorted by name, read from the system directly (the names are not
// adapted). At most 10 listings run at once in the whole process.
Result<std::vector<DiskEntry>> dirEntries(const std::string& folder);

}  // namespace zelvoh::com
