/*
 * Checks which source a deployment setting is taken from: a value set in the process beats the
 * environment, which beats the JSON file named by ZELVOH_SETTINGS. All three are process-wide
 * state, so the fixture clears the variables and drops the cache around each of its tests. The
 * last two tests cover the parameters and folder paths derived at start.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "com/core/settings.h"

namespace fs = std::filesystem;
using namespace zelvoh::com;

namespace {

// Each test sets its own environment and forgets what earlier reads cached.
class DeploymentSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side from sharing one file.
    file_ = fs::temp_directory_path() / ("zelvoh-settings-" + std::to_string(::getpid()) + ".json");
    // A variable inherited from the shell or left by an earlier test would win over the file, so
    // these go before the cache is dropped.
    for (const char* v : {"ZELVOH_SETTINGS", "ZELVOH_MAIN_HOST", "ZELVOH_SHARED_DURABLE_CODER",
                          "ZELVOH_LOCAL_ORIGINS", "ZELVOH_LOG_ANY_REQUEST", "ZELVOH_PERSISTENT_AUTO_CONNECTION"}) {
      unsetenv(v);
    }
    ResetDeploymentSettings();
  }
  void TearDown() override {
    fs::remove(file_);
    unsetenv("ZELVOH_SETTINGS");
    ResetDeploymentSettings();
  }
  // Makes the text the current settings file: written first, then named in the environment, then
  // the cache is dropped so that the next read sees it.
  void WriteFile(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is written out before
    // anything reads the file.
    std::ofstream(file_) << text;
    setenv("ZELVOH_SETTINGS", file_.c_str(), 1);
    ResetDeploymentSettings();
  }
  fs::path file_;
};

TEST_F(DeploymentSettings, EnvironmentWinsOverTheFile) {
  WriteFile(R"({"MAIN_HOST": "https://from-file", "SUPPORT_MAILBOX": "help@example.org"})");
  setenv("ZELVOH_MAIN_HOST", "https://from-env", 1);
  EXPECT_EQ(LoadDeploymentSettings(), zelvoh::Error());
  EXPECT_EQ(DeploymentSetting(settings::MainHost), "https://from-env");
  // Sources are combined key by key: the file still supplies what the environment does not set.
  EXPECT_EQ(DeploymentSetting(settings::SupportMailbox), "help@example.org");
  EXPECT_EQ(DeploymentSetting(settings::GeolocationKey), std::nullopt);
  EXPECT_EQ(DeploymentSettingOr(settings::GeolocationKey, "none"), "none");
  unsetenv("ZELVOH_MAIN_HOST");
}

TEST_F(DeploymentSettings, AValueSetInTheProcessWinsUntilRemoved) {
  WriteFile(R"({"MAIN_HOST": "https://from-file"})");
  setenv("ZELVOH_MAIN_HOST", "https://from-env", 1);
  SetDeploymentSettingOverride(settings::MainHost, "https://from-process");
  EXPECT_EQ(DeploymentSettingOr(settings::MainHost, ""), "https://from-process");
  // Kept over a reread of the file.
  ResetDeploymentSettings();
  EXPECT_EQ(DeploymentSettingOr(settings::MainHost, ""), "https://from-process");
  // Passing nullopt removes the process value and uncovers the environment's, and below, once that
  // is unset too, the file's.
  SetDeploymentSettingOverride(settings::MainHost, std::nullopt);
  EXPECT_EQ(DeploymentSettingOr(settings::MainHost, ""), "https://from-env");
  unsetenv("ZELVOH_MAIN_HOST");
  EXPECT_EQ(DeploymentSettingOr(settings::MainHost, ""), "https://from-file");
}

TEST_F(DeploymentSettings, MissingRequiredSettingNamesTheVariable) {
  auto [value, err] = RequiredDeploymentSetting(settings::SharedDurableCoder);
  EXPECT_TRUE(err);
  EXPECT_EQ(value, "");
  EXPECT_NE(err.Text().find("ZELVOH_SHARED_DURABLE_CODER"), std::string::npos);
  // An empty value counts as missing.
  setenv("ZELVOH_SHARED_DURABLE_CODER", "", 1);
  EXPECT_TRUE(RequiredDeploymentSetting(settings::SharedDurableCoder).second);
  unsetenv("ZELVOH_SHARED_DURABLE_CODER");
}

TEST_F(DeploymentSettings, ListsFromCommaTextOrJsonArray) {
  // Entries are trimmed and blank ones dropped, so three comma-separated parts give two origins.
  setenv("ZELVOH_LOCAL_ORIGINS", " http://a:1, ,http://b ", 1);
  EXPECT_EQ(DeploymentSettingList(settings::LocalOrigins), (std::vector<std::string>{"http://a:1", "http://b"}));
  unsetenv("ZELVOH_LOCAL_ORIGINS");
  // The variable was unset just above because it would win over this array.
  WriteFile(R"({"LOCAL_ORIGINS": ["http://c", "http://d"], "LOG_ANY_REQUEST": true})");
  EXPECT_EQ(DeploymentSettingList(settings::LocalOrigins), (std::vector<std::string>{"http://c", "http://d"}));
  EXPECT_TRUE(DeploymentSettingBool(settings::LogAnyRequest, false));
}

TEST_F(DeploymentSettings, UnreadableFileIsAnError) {
  // Valid JSON, but an array has no keys to look settings up by, so loading must fail.
  WriteFile("[1, 2]");
  EXPECT_TRUE(LoadDeploymentSettings());
  setenv("ZELVOH_SETTINGS", "/nonexistent/zelvoh.json", 1);
  ResetDeploymentSettings();
  EXPECT_NE(LoadDeploymentSettings().Text().find("/nonexistent/zelvoh.json"), std::string::npos);
}

TEST_F(DeploymentSettings, ParamsDefaultsAndOverrides) {
  LoadParams();
  EXPECT_FALSE(Params.PersistentAutoConnection);
  EXPECT_FALSE(Params.LogAnyRequest);
  EXPECT_EQ(Params.LogAnyRequestMid, "NoUID");
  EXPECT_EQ(Params.LogAnyRequestIP, "");
  // LoadParams is called again after these changes; Params holds what the last call read.
  setenv("ZELVOH_PERSISTENT_AUTO_CONNECTION", "on", 1);
  setenv("ZELVOH_LOG_ANY_REQUEST", "yes", 1);
  LoadParams();
  EXPECT_TRUE(Params.PersistentAutoConnection);
  EXPECT_TRUE(Params.LogAnyRequest);
}

TEST(ProcessPaths, DerivedFolders) {
  SetRepositoryPaths("/srv/r");
  EXPECT_EQ(TemplatesPath, "/srv/r/dynamic/tpl");
  EXPECT_EQ(StaticAssetPath, "/srv/r/static/assets");
  EXPECT_EQ(StaticAppsPath, "/srv/r/static");
  EXPECT_EQ(CurrentRunningMode, "server");
  // One nanosecond after the epoch, so it differs from a default time point, which is zero.
  EXPECT_EQ(TimeBirthOfUnix.time_since_epoch(), std::chrono::nanoseconds(1));
}

}  // namespace
