/*
 * Holds a list of prefix pairs in memory and tells whether a group id and a member id both begin
 * with the prefixes of one pair. Load and LoadFrom fill the list from a JSON file, UpdateRules and
 * SaveAndUpdateRules replace it, and ShouldBlock scans it. mutex_ guards the list, shared for
 * readers and exclusive for changes. A saving replacement takes replacing_ first and mutex_
 * second.
 */
#include "com/web/blocking_rules.h"

#include <cstdlib>
#include <mutex>

#include "com/core/storage.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/web/responders.h"

namespace zelvoh::com {
void JsonFields(JsonIo& io, BlockTarget& v) {
  io("gidTarget", v.GidTarget);
  io("midTarget", v.MidTarget);
}

bool IsKeptBlockRule(const BlockTarget& rule) {
  return rule.GidTarget.size() >= MinBlockPrefixLength && rule.MidTarget.size() >= MinBlockPrefixLength;
}

// Both prefixes must come from the same rule: {"group", "membe"} matches "group1" with "member7",
// but not "group1" with "other7".
bool RulesBlock(const std::vector<BlockTarget>& rules, std::string_view gid, std::string_view mid) {
  for (const auto& rule : rules) {
    if (HasPrefix(gid, rule.GidTarget) && HasPrefix(mid, rule.MidTarget)) return true;
  }
  return false;
}

Error BlockingRules::LoadFrom(const std::string& path) {
  std::unique_lock lock(mutex_);
  std::vector<BlockTarget> read;
  // Decoding fills a local list, so a file that fails halfway leaves rules_ as it was.
  if (auto err = LoadFromJsonFile(read, path)) return err;
  for (auto& rule : read) {
    if (!IsKeptBlockRule(rule)) {
      Logf("Skipping Invalid blocking rule. rule.GidTarget:\"{}\" rule.MidTarget:\"{}\"🤖", rule.GidTarget,
           rule.MidTarget);
      continue;
    }
    // Rules are added to those already held, so loading one file twice keeps each of its rules
    // twice.
    rules_.push_back(std::move(rule));
  }
  return {};
}

void BlockingRules::Load() {
  std::string path = BlockingRulesPath();
  if (auto err = LoadFrom(path)) {
    Log("Invalid blocking rules file", path, "error:", err.Text());
    std::exit(1);
  }
}

void BlockingRules::UpdateRules(std::vector<BlockTarget> rules) {
  std::unique_lock lock(mutex_);
  rules_ = std::move(rules);
}

Error BlockingRules::SaveAndUpdateRules(std::vector<BlockTarget> rules, const std::string& path) {
  auto [encoded, encodeErr] = EncodeJson(nlohmann::ordered_json(rules), false);
  if (encodeErr) return encodeErr;
  std::lock_guard replacing(replacing_);
  if (Error err = WriteFileAtomically(path, encoded, 0600)) return err;
  // UpdateRules locks mutex_ itself; holding it here already would deadlock, since the mutex is
  // not recursive.
  UpdateRules(std::move(rules));
  return {};
}

std::vector<BlockTarget> BlockingRules::Rules() const {
  std::shared_lock lock(mutex_);
  return rules_;
}

bool BlockingRules::ShouldBlock(std::string_view gid, std::string_view mid) const {
  std::shared_lock lock(mutex_);
  return RulesBlock(rules_, gid, mid);
}

std::string BlockingRulesPath() { return RepositoryPath + "/authorities/accounts/filter.json"; }

BlockingRules& SharedBlocker() {
  static BlockingRules rules;
  return rules;
}

}  // namespace zelvoh::com
