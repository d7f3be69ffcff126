#pragma once
// Blocking of member tokens by prefix: a rule names a prefix of the group id and a
// prefix of the member id, and a token whose payload matches both is turned away.
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/core/error.h"
#include "com/core/json_fields.h"
#include "com/core/token.h"

namespace zelvoh::com {

struct BlockTarget {
  std::string GidTarget;  // "gidTarget"
  std::string MidTarget;  // "midTarget"
  bool operator==(const BlockTarget&) const = default;
};

ZELVOH_JSON_RECORD(BlockTarget)

// Prefixes shorter than this are refused when the rules file is read.
inline constexpr size_t MinBlockPrefixLength = 5;

// Both prefixes are long enough for the rules file to keep the rule when it is read.
bool IsKeptBlockRule(const BlockTarget& rule);

// Some rule's prefixes begin the group id and the member id.
bool RulesBlock(const std::vector<BlockTarget>& rules, std::string_view gid, std::string_view mid);

class BlockingRules {
 public:
  // Reads the rules file and appends its valid rules (both prefixes at least five
  // bytes; the others are logged and skipped). The error when the file cannot be read
  // or is not an array of rules; the list is then unchanged.
  Error LoadFrom(const std::string& path);
  // LoadFrom the repository's "authorities/accounts/filter.json"; a failure is logged
  // and ends the process with status 1.
  void Load();
  // Replaces every rule by the given ones, unchecked.
  void UpdateRules(std::vector<BlockTarget> rules);
  // Writes the rules whole to the file at path (readable by the process's user only),
  // then puts them in force. Replacements run one at a time, so the rules in force
  // always match the file a restart loads; when the file cannot be written, nothing
  // changes and the error comes back.
  Error SaveAndUpdateRules(std::vector<BlockTarget> rules, const std::string& path);
  std::vector<BlockTarget> Rules() const;
  // Some rule's prefixes begin the group id and the member id.
  bool ShouldBlock(std::string_view gid, std::string_view mid) const;
  // ShouldBlock for the payload's ids; its issue time is not used.
  bool PayloadShouldBeBlocked(const TokenPayload& payload) const { return ShouldBlock(payload.Gid, payload.Mid); }

 private:
  mutable std::shared_mutex mutex_;
  // Held across a replacement's file write and rule change; checks never wait on it.
  std::mutex replacing_;
  std::vector<BlockTarget> rules_;
};

// The repository's rules file.
std::string BlockingRulesPath();

// The process's rules; empty until loaded.
BlockingRules& SharedBlocker();

}  // namespace zelvoh::com
