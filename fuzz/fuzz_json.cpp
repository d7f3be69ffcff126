// The parser of outside JSON against nlohmann's own on any text: both accept or both
// refuse, and what both accept reads as the same value, key order and repeated keys
// included. Ours alone refuses texts nested past its bound, and a NUL byte after the value
// (where nlohmann stops reading and ignores the rest).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "com/core/json_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [ours, err] = zelvoh::com::ParseJson(text);
  nlohmann::ordered_json theirs;
  bool theyRead = true;
  try {
    theirs = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception&) {
    theyRead = false;
  }
  if (err) {
    if (theyRead && err.Text().find("nesting deeper") == std::string::npos &&
        text.find('\0') == std::string_view::npos)
      std::abort();
    return 0;
  }
  if (!theyRead) std::abort();
  if (ours.dump() != theirs.dump()) std::abort();
  auto [plain, plainErr] = zelvoh::com::ParsePlainJson(text);
  if (plainErr || plain != nlohmann::json::parse(text)) std::abort();
  return 0;
}
