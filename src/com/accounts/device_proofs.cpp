// The read side of the stored proofs of a device.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "com/accounts/device.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/core/utils.h"

namespace zelvoh::com {

namespace {

// {root}/proofs/{category}/{gid}/{did}; the ids come from records and requests, so a
// category or id that is not one plain path part names no folder at all.
Result<std::string> categoryFolder(const std::string& category, const Device& device) {
  return JoinPartsUnder(RepositoryPath + "/proofs", {category, device.Gid, device.Did});
}

// The proof time of a stored file name: the second to last "."-part, when there are at
// least three parts and it reads as an integer.
bool proofSeconds(const std::string& name, int64_t& seconds) {
  auto parts = SplitString(name, ".");
  if (parts.size() < 3) return false;
  auto [value, err] = ParseInt64(parts[parts.size() - 2]);
  if (err) return false;
  seconds = value;
  return true;
}

// The name of the month folder's file with the largest proof time above 0 (the first in
// name order on a tie); empty when there is none.
std::string newestProofIn(const std::string& monthFolder) {
  auto [names, err] = SortedNamesIn(monthFolder);
  if (err) return "";
  int64_t best = 0;
  std::string bestName;
  for (const auto& name : names) {
    int64_t seconds = 0;
    if (proofSeconds(name, seconds) && seconds > best) {
      best = seconds;
      bestName = name;
    }
  }
  return bestName;
}

Proof readProof(const std::string& path) {
  Proof proof;
  if (LoadFromJsonFile(proof, path)) return VoidProof();
  return proof;
}

// Days from the start day down to 1: the month's files whose names begin with the
// two-digit day, ascending, while both counts allow.
void collectMonth(const std::string& monthFolder, int64_t startDay, int64_t perCategory, int64_t limit,
                  int64_t& counter, Proofs& proofs) {
  auto [names, err] = SortedNamesIn(monthFolder);
  if (err) return;  // a month without proofs
  for (int64_t day = startDay; day >= 1; --day) {
    const std::string prefix = fmt::format("{:02d}", day);
    for (const auto& name : names) {
      if (!name.starts_with(prefix)) continue;
      if (counter >= perCategory || static_cast<int64_t>(proofs.size()) >= limit) return;
      proofs.push_back(readProof(monthFolder + "/" + name));
      ++counter;
    }
  }
}

constexpr int MonthsBack = 24;

}  // namespace

Proof Device::LastProofInCategory(const std::string& category) const {
  auto [folder, err] = categoryFolder(category, *this);
  if (err || !DirExists(folder)) return VoidProof();
  // Only the newest month of the newest year is read: an emptied newest month answers
  // void, whatever older months hold.
  auto [yearNumber, year] = MostRecentFolderOfFileIn(folder, 4);
  if (yearNumber <= 0) return VoidProof();
  const std::string yearFolder = folder + "/" + year;
  auto [monthNumber, month] = MostRecentFolderOfFileIn(yearFolder, 2);
  if (monthNumber <= 0) return VoidProof();
  const std::string monthFolder = yearFolder + "/" + month;
  const std::string name = newestProofIn(monthFolder);
  if (name.empty()) return VoidProof();
  return readProof(monthFolder + "/" + name);
}

std::map<std::string, Proof> Device::LastProofInEachCategory() const {
  std::map<std::string, Proof> last;
  for (const auto& category : ProofsCommonCategories()) {
    Proof proof = LastProofInCategory(category);
    if (proof.IsNotVoid()) last[category] = std::move(proof);
  }
  return last;
}

Proofs Device::LastProofInEachCategorySorted() const {
  Proofs proofs;
  for (auto& [category, proof] : LastProofInEachCategory()) proofs.push_back(std::move(proof));
  SortProofs(proofs);
  return proofs;
}

bool Device::HasRealCurrentProof() const { return CurrentProof.IsNotVoid() && !CurrentProof.Did.empty(); }

Device Device::WithoutSecrets() const {
  Device shown = *this;
  shown.CurrentProof.Token.clear();
  return shown;
}

Proof Device::LastProof() const {
  if (HasRealCurrentProof()) return CurrentProof;
  Proofs proofs;
  for (const char* category : {"collect", "disk", "kill", "start", "support", "daily", "demand"}) {
    Proof proof = LastProofInCategory(category);
    if (proof.IsNotVoid()) proofs.push_back(std::move(proof));
  }
  if (proofs.empty()) return VoidProof();
  std::stable_sort(proofs.begin(), proofs.end(), ProofsLess);
  return proofs.front();
}

Proof Device::SignificantProof(const Clock& clock) const {
  Proof daily = LastProofInCategory("daily");
  if (daily.IsNotVoid()) {
    auto [date, err] = ParseDateTimeText(daily.Date);
    if (!err) {
      const CivilTime civil = CivilAt(date, std::chrono::seconds(0));
      const bool atNoon = civil.Hour == 12 && civil.Minute == 0;
      const auto distance = std::chrono::abs(clock.Now() - date);
      if (!atNoon && distance <= std::chrono::seconds(172800)) return daily;
    }
  }
  return LastProof();
}

Proofs Device::ProofsSince(int64_t perCategory, int64_t limit) const {
  Proofs proofs;
  for (const auto& category : ProofsCommonCategories()) {
    int64_t counter = 0;
    auto [folder, err] = categoryFolder(category, *this);
    if (err || !DirExists(folder)) continue;
    auto [yearNumber, year] = MostRecentFolderOfFileIn(folder, 4);
    if (yearNumber == 0) continue;
    auto [monthNumber, month] = MostRecentFolderOfFileIn(folder + "/" + year, 2);
    if (monthNumber == 0) continue;
    std::string monthFolder = folder + "/" + year + "/" + month;
    auto [day, dayText] = MostRecentFolderOfFileIn(monthFolder, 2);
    if (day == 0) continue;

    collectMonth(monthFolder, day, perCategory, limit, counter, proofs);
    for (int step = 0; step < MonthsBack; ++step) {
      // Nothing more can be taken from this category once either count is reached.
      if (counter >= perCategory || static_cast<int64_t>(proofs.size()) >= limit) break;
      PreviousMonth previous = PreviousMonthIn(monthFolder + "/x");
      auto [lastDay, dayErr] = ParseInt64(previous.Days);
      if (dayErr) {
        Log("[_collectProofs]", dayErr.Text());
        break;
      }
      monthFolder = folder + "/" + previous.Year + "/" + previous.Month;
      collectMonth(monthFolder, lastDay, perCategory, limit, counter, proofs);
    }
  }
  return proofs;
}

IpStackData Device::IPStackData(IpStackStorage* cache) const {
  Proof last = LastProof();
  const std::string ip = last.IsVoid() ? std::string() : last.Ip;
  return (cache ? *cache : SharedIPStackStorage()).GuaranteedDataFor(ip).first;
}

}  // namespace zelvoh::com
