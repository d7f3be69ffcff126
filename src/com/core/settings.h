#pragma once
// Process-wide settings, folders and start values. The folders, the running mode
// and the main host are written once by the start-up sequence before any service
// runs, and only read afterwards, so they carry no lock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/core/clock.h"
#include "com/core/error.h"

namespace zelvoh::com {

// The port of the appliance's device daemon (`zelvoh daemon`) on localhost.
inline constexpr unsigned DaemonDefaultPort = 8973;

struct ParamsRecord {
  // Off: auto-connection credentials past their deadline are refused.
  bool PersistentAutoConnection = false;
  bool LogAnyRequest = false;
  std::string LogAnyRequestMid = "NoUID";
  std::string LogAnyRequestIP;
};

// The process settings; filled from the deployment settings at start (LoadParams).
extern ParamsRecord Params;

extern std::string ConfPath;
extern std::string RepositoryPath;
extern std::string StaticAssetPath;
extern std::string TemplatesPath;
extern std::string StaticAppsPath;
extern std::string CurrentRunningMode;
extern std::string SharedMainHost;

// Sets RepositoryPath and the three folders derived from it.
void SetRepositoryPaths(const std::string& repositoryPath);

// The time the process started, in UTC.
extern const TimePoint StartTS;
// One nanosecond after the Unix epoch: the value that stands for a missing time.
extern const TimePoint TimeBirthOfUnix;

// Shared units: durations in nanoseconds, sizes in bytes (decimal).
inline constexpr int64_t K = 1;
inline constexpr int64_t KB = 1000;
inline constexpr int64_t MB = 1000 * 1000;
inline constexpr int64_t GB = 1000 * 1000 * 1000;
inline constexpr std::chrono::nanoseconds FiveMinutes = std::chrono::seconds(300);
inline constexpr std::chrono::nanoseconds OneHour = std::chrono::seconds(3600);
inline constexpr std::chrono::nanoseconds OneDay = std::chrono::seconds(86400);
inline constexpr std::chrono::nanoseconds OneWeek = std::chrono::seconds(604800);
inline constexpr std::chrono::nanoseconds OneMonth = std::chrono::seconds(2678400);
inline constexpr std::chrono::nanoseconds OneYear = std::chrono::seconds(31536000);
inline constexpr std::chrono::nanoseconds LongDuration = std::chrono::seconds(31536000);
inline constexpr std::chrono::nanoseconds TenYear = std::chrono::seconds(315360000);
inline constexpr int64_t MaxInt = INT64_MAX;

// Deployment settings: values that must not be built into the program. Each is read
// from the environment variable ZELVOH_<NAME>, else from the key <NAME> of the JSON
// object in the file named by ZELVOH_SETTINGS. The environment wins.
namespace settings {
inline constexpr std::string_view SharedDurableCoder = "SHARED_DURABLE_CODER";
inline constexpr std::string_view MainHost = "MAIN_HOST";
inline constexpr std::string_view SuperAdminMid = "SUPER_ADMIN_MID";
inline constexpr std::string_view InstallationReporterMid = "INSTALLATION_REPORTER_MID";
inline constexpr std::string_view GeolocationEndpoint = "GEOLOCATION_ENDPOINT";
inline constexpr std::string_view GeolocationKey = "GEOLOCATION_KEY";
inline constexpr std::string_view MailDomain = "MAIL_DOMAIN";
inline constexpr std::string_view CdnDomain = "CDN_DOMAIN";
inline constexpr std::string_view SupportMailbox = "SUPPORT_MAILBOX";
inline constexpr std::string_view LocalOrigins = "LOCAL_ORIGINS";
inline constexpr std::string_view CertifiedDomains = "CERTIFIED_DOMAINS";
inline constexpr std::string_view PersistentAutoConnection = "PERSISTENT_AUTO_CONNECTION";
inline constexpr std::string_view LogAnyRequest = "LOG_ANY_REQUEST";
inline constexpr std::string_view LogAnyRequestMid = "LOG_ANY_REQUEST_MID";
inline constexpr std::string_view LogAnyRequestIP = "LOG_ANY_REQUEST_IP";
// A PEM file of certificates the helper trusts for the central service besides the
// system's trust store (private deployments, tests).
inline constexpr std::string_view CentralCaFile = "CENTRAL_CA_FILE";
// Service map: the public web site's URL, the domain of the account servers, the main
// full host used with the distribution network (CDN_DOMAIN), and the two development
// host names that make a map same-origin.
inline constexpr std::string_view PublicSiteUrl = "PUBLIC_SITE_URL";
inline constexpr std::string_view ServiceDomain = "SERVICE_DOMAIN";
inline constexpr std::string_view DefaultMainAddress = "DEFAULT_MAIN_ADDRESS";
inline constexpr std::string_view DevFrontEndHost = "DEV_FRONT_END_HOST";
inline constexpr std::string_view DeveloperMachine = "DEVELOPER_MACHINE";
// The device daemon: its port, the central addresses it may send to besides MAIN_HOST,
// and the public key (PEM) whose signature a downloaded package must carry.
inline constexpr std::string_view DaemonPort = "DAEMON_PORT";
inline constexpr std::string_view CentralAddresses = "CENTRAL_ADDRESSES";
inline constexpr std::string_view PackagePublicKey = "PACKAGE_PUBLIC_KEY";
// The package-repository service that "debian" requests are forwarded to.
inline constexpr std::string_view PackageServiceAddress = "PACKAGE_SERVICE_ADDRESS";
// Audio processing: the longest track normalised, in minutes (default 90), and the
// address space each run of ffmpeg or ffprobe may take, in MiB (default 16384).
inline constexpr std::string_view MediaMaxMinutes = "MEDIA_MAX_MINUTES";
inline constexpr std::string_view MediaProgramMemoryMiB = "MEDIA_PROGRAM_MEMORY_MIB";
// What uploads may write a day, in MiB, per member or device (default 16384): the disk's
// wear their shares bound.
inline constexpr std::string_view UploadWearMiBPerDay = "UPLOAD_WEAR_MIB_PER_DAY";
}  // namespace settings

// Reads the settings file named by ZELVOH_SETTINGS (if any). Called once at start;
// the accessors below call it themselves when nobody did. Returns the file's error.
Error LoadDeploymentSettings();
// Forgets what was read, so the next access reads again (tests).
void ResetDeploymentSettings();

// Gives the setting a value that wins over the environment and the file, without
// touching the environment (which other threads may be reading); nullopt removes it.
void SetDeploymentSettingOverride(std::string_view name, std::optional<std::string> value);

std::optional<std::string> DeploymentSetting(std::string_view name);
std::string DeploymentSettingOr(std::string_view name, std::string_view fallback);
// A comma-separated setting (or a JSON array in the file) as a list, blanks trimmed.
std::vector<std::string> DeploymentSettingList(std::string_view name);
// A setting that has no default: its absence is an error naming the variable.
Result<std::string> RequiredDeploymentSetting(std::string_view name);
// A whole number above zero; anything else (absent, malformed, zero) keeps the fallback.
int64_t DeploymentSettingPositive(std::string_view name, int64_t fallback);
// "true"/"1"/"yes"/"on" and their opposites; anything else keeps the fallback.
bool DeploymentSettingBool(std::string_view name, bool fallback);

// Fills Params from the deployment settings.
void LoadParams();

}  // namespace zelvoh::com
