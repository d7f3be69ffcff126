/*
 * Derives percentages, sizes, speeds, alerts, names and the age of a report from the raw fields of
 * one Proof, without changing it or keeping state. A percentage of -1 travels through the numeric
 * functions as unknown until the text functions render it as "Not Available". The alerts build on
 * the same figures, so a change to clampPercent or RawSpeedInKBS moves them too.
 */
#include "channel/proof_figures.h"

#include <fmt/format.h>

#include "com/core/locale.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/core/utf8.h"
#include "com/web/https_trace.h"

namespace zelvoh::channel {

using namespace zelvoh::com;

namespace {

// 130 becomes 100 and -5 becomes -1, while 0 stays a real percentage.
int64_t clampPercent(int64_t value) {
  if (value > 100) return 100;
  if (value < 0) return -1;
  return value;
}

std::string convertPercentToString(int64_t percent, std::string_view locale) {
  if (percent == -1) return Localize("Not Available", locale);
  return fmt::format("{} {}", percent, Localize("%", locale));
}

// The byte count a speed test asked for: the integer after the URL's last "/".
int64_t extractSizeFromUrl(const std::string& url) {
  // ".../download/5000000" gives 5000000; a text without a slash is parsed whole.
  const auto slash = url.rfind('/');
  auto [size, err] = ParseInt64(slash == std::string::npos ? url : std::string_view(url).substr(slash + 1));
  return err ? -1 : size;
}

std::string removeAll(std::string text, std::string_view part) {
  return JoinStrings(SplitString(text, part), "");
}

}  // namespace

Version HelperNativeVersion(const Proof& p) { return VersionFromString(p.HelperVersion); }

std::string ArchBitsString(const Proof& p, std::string_view locale) {
  if (p.ArchBits == 32 || p.ArchBits == 64) return std::to_string(p.ArchBits);
  return Localize("Not Available", locale);
}

int64_t GlobalPercentSync(const Proof& p) { return clampPercent(p.Repository.SynchronizationPercentage); }
int64_t MediaPercentSync(const Proof& p) { return clampPercent(p.Repository.MediasSynchronizationPercentage); }

int64_t PercentSync(const Proof& p) {
  // A media share of 0 or -1 gives way to the global one: media 0 and global 40 yield 40, but
  // media 70 wins over global 90.
  const int64_t media = MediaPercentSync(p);
  return media > 0 ? media : GlobalPercentSync(p);
}

std::string PercentSyncString(const Proof& p, std::string_view locale) {
  return convertPercentToString(PercentSync(p), locale);
}
std::string GlobalPercentSyncString(const Proof& p, std::string_view locale) {
  return convertPercentToString(GlobalPercentSync(p), locale);
}
std::string MediaPercentSyncString(const Proof& p, std::string_view locale) {
  return convertPercentToString(MediaPercentSync(p), locale);
}

int64_t RepositorySizeInGB(const Proof& p) { return p.Repository.SizeInBytes / 1'000'000'000; }

int64_t RawSpeedInKBS(const Proof& p) {
  const int64_t sum = AverageSpeedInKBS(p.MainProxyTrace) + AverageSpeedInKBS(p.StocksProxyTrace);
  return sum < 0 ? 0 : sum;
}

int64_t SizeOfTheProofsInKB(const Proof& p) {
  // Adding before dividing keeps the remainders: 1500 and 1500 bytes make 3, not 2.
  return (extractSizeFromUrl(p.MainProxyTrace.Url) + extractSizeFromUrl(p.StocksProxyTrace.Url)) / 1000;
}

// An unknown percentage, -1, raises the alert as well.
bool SynchronizationAlert(const Proof& p) { return PercentSync(p) < 100; }
bool SpeedTestAlert(const Proof& p) { return RawSpeedInKBS(p) < 50; }
bool DiskFreeSpaceAlert(const Proof& p) { return p.Disk.Free < 5.0 && p.Disk.Used > 0; }

std::string OsName(const Proof& p) { return p.System.GoOS == "darwin" ? "macOs" : p.System.GoOS; }

std::string SystemVersion(const Proof& p) { return p.System.Core == "unknown" ? "" : p.System.Core; }

std::string ShortHostName(const Proof& p, size_t n) {
  std::string name = ToLowerAscii(p.System.Hostname);
  // Lower-casing first lets these parts match in any case, and the cut comes after their removal:
  // "Desktop-AB12.local" with n = 4 gives "AB12".
  for (std::string_view part : {"desktop", "local", "home", "-", "."}) name = removeAll(std::move(name), part);
  if (name.size() > n) name.resize(n);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

bool CDN(const Proof& p) {
  const std::string domain = DeploymentSettingOr(settings::CdnDomain, "");
  // An empty domain would be found in every host, so it is ruled out first.
  return !domain.empty() && p.StocksProxyHost.find(domain) != std::string::npos;
}

std::chrono::nanoseconds Age(const Proof& p, const Clock& clock) {
  auto [date, err] = ParseDateTimeText(p.Date);
  // An unreadable date counts as one second old.
  if (err) return std::chrono::seconds(1);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - date);
}

}  // namespace zelvoh::channel
