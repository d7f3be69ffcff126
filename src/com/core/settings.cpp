/*
 * Looks up deployment settings by name and turns their text into strings, lists, numbers and
 * flags. A lookup tries the program's overrides, then the environment, then a JSON file that is
 * read on first need and kept in memory. The typed accessors all go through DeploymentSetting, so
 * they share that order and differ in how they parse and when they fall back. One mutex guards the
 * overrides and the file's cached content, while the global variables are plain and unguarded.
 * LoadParams copies some settings into those globals, so a later override reaches them only when
 * it runs again.
 */
#include "com/core/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

namespace zelvoh::com {

ParamsRecord Params;
std::string ConfPath;
std::string RepositoryPath;
std::string StaticAssetPath;
std::string TemplatesPath;
std::string StaticAppsPath;
std::string CurrentRunningMode = "server";
std::string SharedMainHost;

const TimePoint StartTS = std::chrono::system_clock::now();
const TimePoint TimeBirthOfUnix = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(1)));

void SetRepositoryPaths(const std::string& repositoryPath) {
  RepositoryPath = repositoryPath;
  StaticAssetPath = RepositoryPath + "/static/assets";
  TemplatesPath = RepositoryPath + "/dynamic/tpl";
  StaticAppsPath = RepositoryPath + "/static";
}

namespace {

struct SettingsFile {
  std::mutex mutex;
  // Values set by the program itself; they win over the environment and the file. Set
  // this way, a value needs no change of the environment, which threads that read it
  // (the C library's time functions among them) may be reading at the same time.
  std::map<std::string, std::string, std::less<>> overrides;
  bool loaded = false;
  Error error;
  nlohmann::json values = nlohmann::json::object();
};

// Built on the first call, so it is ready even for code that runs during static initialisation.
SettingsFile& SharedSettingsFile() {
  static SettingsFile file;
  return file;
}

std::string Trim(std::string_view s) {
  auto begin = s.find_first_not_of(" \t\r\n");
  // Without this return, substr would get npos as its start and throw on a blank text.
  if (begin == std::string_view::npos) return "";
  auto end = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(begin, end - begin + 1));
}

// Caller holds the mutex.
void LoadLocked(SettingsFile& file) {
  if (file.loaded) return;
  // Set before the outcome is known, so a failed read is remembered too and not repeated at every
  // lookup until ResetDeploymentSettings.
  file.loaded = true;
  file.values = nlohmann::json::object();
  file.error = Error();
  const char* path = std::getenv("ZELVOH_SETTINGS");
  if (path == nullptr || *path == '\0') return;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    file.error = Errorf("cannot read the settings file {} named by ZELVOH_SETTINGS", path);
    return;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  // The false turns exceptions off: malformed text gives a discarded value, tested next. Valid
  // JSON that is no object, such as [1], is refused as well, since lookups go by key.
  auto parsed = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    file.error = Errorf("the settings file {} named by ZELVOH_SETTINGS is not a JSON object", path);
    return;
  }
  file.values = std::move(parsed);
}

std::optional<std::string> FromFile(std::string_view name) {
  auto& file = SharedSettingsFile();
  std::lock_guard lock(file.mutex);
  // A load error is not reported here: the values are then empty and the setting looks absent.
  // LoadDeploymentSettings is what returns the error.
  LoadLocked(file);
  auto it = file.values.find(std::string(name));
  if (it == file.values.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // Joined into the form DeploymentSettingList splits: ["a", 2] becomes "a,2".
  if (it->is_array()) {
    std::string joined;
    for (const auto& v : *it) {
      if (!joined.empty()) joined += ",";
      joined += v.is_string() ? v.get<std::string>() : v.dump();
    }
    return joined;
  }
  // Numbers and booleans become their JSON text, 90 to "90" and true to "true", which the typed
  // accessors parse like environment text.
  return it->dump();
}

}  // namespace

Error LoadDeploymentSettings() {
  auto& file = SharedSettingsFile();
  std::lock_guard lock(file.mutex);
  LoadLocked(file);
  return file.error;
}

void ResetDeploymentSettings() {
  auto& file = SharedSettingsFile();
  std::lock_guard lock(file.mutex);
  // Overrides stay; the old values and error are replaced at the next load.
  file.loaded = false;
}

void SetDeploymentSettingOverride(std::string_view name, std::optional<std::string> value) {
  auto& file = SharedSettingsFile();
  std::lock_guard lock(file.mutex);
  if (value) {
    file.overrides.insert_or_assign(std::string(name), std::move(*value));
  } else if (auto it = file.overrides.find(name); it != file.overrides.end()) {
    file.overrides.erase(it);
  }
}

std::optional<std::string> DeploymentSetting(std::string_view name) {
  {
    // The lock ends with this block because FromFile takes the same mutex, which is not recursive;
    // holding it on would deadlock.
    auto& file = SharedSettingsFile();
    std::lock_guard lock(file.mutex);
    if (auto it = file.overrides.find(name); it != file.overrides.end()) return it->second;
  }
  std::string variable = "ZELVOH_" + std::string(name);
  // A variable that is set but empty still counts as a value and hides the file's key.
  if (const char* value = std::getenv(variable.c_str()); value != nullptr) return std::string(value);
  return FromFile(name);
}

int64_t DeploymentSettingPositive(std::string_view name, int64_t fallback) {
  const std::string text = DeploymentSettingOr(name, "");
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits that fit: "90" gives 90, while "90m", " 90", "-5", an empty text
  // or an overflow give the fallback.
  return ec == std::errc() && end == text.data() + text.size() && value > 0 ? value : fallback;
}

std::string DeploymentSettingOr(std::string_view name, std::string_view fallback) {
  auto value = DeploymentSetting(name);
  return value ? *value : std::string(fallback);
}

std::vector<std::string> DeploymentSettingList(std::string_view name) {
  std::vector<std::string> out;
  auto value = DeploymentSetting(name);
  if (!value) return out;
  // A view into value, which must outlive the loop; Trim returns copies, so the list does not
  // depend on it.
  std::string_view rest = *value;
  while (true) {
    auto comma = rest.find(',');
    // Without a further comma the length is npos and the rest is taken whole. "a, ,b" gives "a"
    // and "b", the blank item being dropped.
    auto item = Trim(rest.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Result<std::string> RequiredDeploymentSetting(std::string_view name) {
  auto value = DeploymentSetting(name);
  // An empty value counts as missing here, unlike in DeploymentSetting.
  if (!value || value->empty()) {
    return {"", Errorf("missing deployment setting: set the environment variable ZELVOH_{} (or the key \"{}\" of "
                       "the JSON file named by ZELVOH_SETTINGS)",
                       name, name)};
  }
  return {*value, Error()};
}

bool DeploymentSettingBool(std::string_view name, bool fallback) {
  auto value = DeploymentSetting(name);
  if (!value) return fallback;
  std::string v = Trim(*value);
  // Taken as unsigned char because tolower is undefined for negative values other than EOF. " Yes
  // " ends up as "yes".
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off") return false;
  return fallback;
}

void LoadParams() {
  Params.PersistentAutoConnection = DeploymentSettingBool(settings::PersistentAutoConnection, false);
  Params.LogAnyRequest = DeploymentSettingBool(settings::LogAnyRequest, false);
  Params.LogAnyRequestMid = DeploymentSettingOr(settings::LogAnyRequestMid, "NoUID");
  Params.LogAnyRequestIP = DeploymentSettingOr(settings::LogAnyRequestIP, "");
  SharedMainHost = DeploymentSettingOr(settings::MainHost, "");
}

}  // namespace zelvoh::com
