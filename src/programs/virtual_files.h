#pragma once
// Program files handed over in memory (the program test service parses them without a
// repository): each file's content under its absolute path, and which one is the main file.
#include <map>
#include <string>

#include "com/core/json_fields.h"

namespace zelvoh::programs {

struct FileRef {
  std::string Bytes;  // the file's content; base64 in JSON
  std::string URL;
  std::string Suffix;
  std::string Uid;
};
ZELVOH_JSON_RECORD(FileRef)

struct VirtualFiles {
  std::map<std::string, FileRef> References;  // by absolute, cleaned path
  std::string MainPath;
};
ZELVOH_JSON_RECORD(VirtualFiles)

}  // namespace zelvoh::programs
