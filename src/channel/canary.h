#pragma once
// The device-health canary: a scan of a target's devices lists the players whose latest
// readings all look like failures and the installations short of disk space; a report
// is mailed (or shown in a local browser) only when the signature of its anomalies
// changed since the last notification.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/accounts/account_storage.h"
#include "com/accounts/contact.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/member.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/json_fields.h"

namespace zelvoh::channel {

using NatureOfAnomaly = std::string;
inline constexpr std::string_view PlayerIssues = "PlayerIssues";
inline constexpr std::string_view SaturatedHardDrive = "SaturatedHardDrive";

struct Anomaly {
  int64_t Order = 0;  // anomalies the scan had found before this one
  com::GidDidString GidMidString;
  NatureOfAnomaly Nature;
  std::string Details;
  com::Device Device;  // copies without the member's key or the current proof's token
  com::Ensemble Ensemble;
  com::Member Member;
  std::string Comment;
  bool Important = false;

  // CRC-32 of nature, gid-did, comment and importance, in decimal.
  std::string Signature() const;
};

struct Anomalies : std::vector<Anomaly> {
  using std::vector<Anomaly>::vector;
  // CRC-32 of the anomalies' signatures in order, in decimal; "0" for none.
  std::string Signature() const;
  // By gid-did text, then nature.
  static bool Less(const Anomaly& a, const Anomaly& b);
  void Sort();
};

struct CanaryReport {
  std::string Locale;
  std::string Target;
  std::string Signature;
  channel::Anomalies Anomalies;
  int64_t AnalysisDuration = 0;  // nanoseconds
  com::TimePoint LastAnalysis{};
  std::string FullHost;

  bool ContainsImportantAnomalies() const;
  // (warnings, major issues).
  std::pair<int, int> Counts() const;
  // "/emails/canary.txt" and "/emails/canary.html" (with "/admin/anomalies_table.html")
  // of the templates folder: a template that is missing or does not parse is an error,
  // one that fails while running gives the failure's text as the rendering.
  Result<std::string> ToText() const;
  Result<std::string> ToHtml() const;
};

struct CanaryNotification {
  std::string Locale;
  CanaryReport Report;
  std::map<std::string, com::Email> Recipients;
  com::TimePoint Sent{};
  Error SendErr;
};

// The body with which staff ask for a report; "delayInSeconds" is accepted and unused.
struct CanaryConfig {
  std::string Locale;
  std::map<std::string, com::Email> Recipients;
  std::string Target;
  int64_t DelayInSeconds = 0;
  bool Simulate = false;
};

class Canary {
 public:
  struct Options {
    const com::Clock* Clock = nullptr;                   // the real clock
    const com::AccountsDataStorage* Registry = nullptr;  // SharedAccountStorage()
    // Whether the device's latest readings over depth all look like player failures.
    std::function<bool(const com::Device&, com::Nanoseconds depth, bool forced)> PlayerOnlyContainsIssues;
  };
  explicit Canary(Options options);
  Canary() : Canary(Options{}) {}

  CanaryReport Sniff(const std::string& locale, com::Nanoseconds depth, const std::string& target, bool forced);
  // The new notification, none when the signature did not change, or the template error.
  // A notification whose mail failed keeps the error and does not become the last one,
  // so that the next report mails again.
  Result<std::optional<CanaryNotification>> reportAnomalies(const std::string& locale, com::Nanoseconds depth,
                                                            const std::string& target, bool forced,
                                                            const std::map<std::string, com::Email>& recipients,
                                                            bool simulate);
  CanaryNotification LastNotification() const;

 private:
  CanaryReport sniff(const std::string& locale, com::Nanoseconds depth, const std::string& target, bool forced);

  Options options_;
  mutable std::mutex mu_;
  CanaryNotification lastNotification_;
  std::string fullHost_;
};

class FactsStorage;
// The probe of player issues: the device's recent readings in its play facts.
std::function<bool(const com::Device&, com::Nanoseconds, bool)> PlayerIssuesFromFacts(FactsStorage& facts);

Canary& SharedCanary();
// Lets the template function "Report" read the canary's scans.
void FillHealthReportsSlot(Canary& canary);

ZELVOH_JSON_RECORD(Anomaly)
ZELVOH_JSON_RECORD(CanaryReport)
ZELVOH_JSON_RECORD(CanaryNotification)
ZELVOH_JSON_RECORD(CanaryConfig)

}  // namespace zelvoh::channel
