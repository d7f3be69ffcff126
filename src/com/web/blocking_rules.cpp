#include "com/web/blocking_rules.h"

#include <cstdlib>
#include <mutex>

#include "com/core/storage.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/strings.h"

namespace zelvoh::com {
namespace {

std::string textOf(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();  // throws on a value that is not a text
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const BlockTarget& v) {
  j = nlohmann::ordered_json{{"gidTarget", v.GidTarget}, {"midTarget", v.MidTarget}};
}

void from_json(const nlohmann::ordered_json& j, BlockTarget& v) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "a blocking rule must be an object", &j);
  v.GidTarget = textOf(j, "gidTarget");
  v.MidTarget = textOf(j, "midTarget");
}

Error BlockingRules::LoadFrom(const std::string& path) {
  std::unique_lock lock(mutex_);
  std::vector<BlockTarget> read;
  if (auto err = LoadFromJsonFile(read, path)) return err;
  for (auto& rule : read) {
    if (rule.GidTarget.size() < MinBlockPrefixLength || rule.MidTarget.size() < MinBlockPrefixLength) {
      Logf("Skipping Invalid blocking rule. rule.GidTarget:\"{}\" rule.MidTarget:\"{}\"🤖", rule.GidTarget,
           rule.MidTarget);
      continue;
    }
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

std::vector<BlockTarget> BlockingRules::Rules() const {
  std::shared_lock lock(mutex_);
  return rules_;
}

bool BlockingRules::ShouldBlock(std::string_view gid, std::string_view mid) const {
  std::shared_lock lock(mutex_);
  for (const auto& rule : rules_) {
    if (HasPrefix(gid, rule.GidTarget) && HasPrefix(mid, rule.MidTarget)) return true;
  }
  return false;
}

std::string BlockingRulesPath() { return RepositoryPath + "/authorities/accounts/filter.json"; }

BlockingRules& SharedBlocker() {
  static BlockingRules rules;
  return rules;
}

}  // namespace zelvoh::com
