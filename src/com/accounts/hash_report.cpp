/*
 * Builds a report that compares a master index with a storage's own, carries it as JSON, and works
 * through a received one to repair the receiving storage. DiffWithMasterReport fills the report;
 * to_json and from_json convert it. AnalyzeAndCompute only logs the creations and deletions it
 * lists, but hashes the files of listed updates again where the checksums disagree and stores the
 * results.
 */
#include "com/accounts/hash_report.h"

#include <nlohmann/json.hpp>

#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/time_text.h"

namespace zelvoh::com {

void to_json(nlohmann::ordered_json& j, const HashMapDiffReport& r) {
  j = nlohmann::ordered_json::object();
  j["consigned"] = r.Consigned;
  j["time"] = RFC3339NanoLocal(r.LocalTime);
  j["diff"] = r.Diff;
  j["master"] = r.Master;
  j["local"] = r.Local;
}

// Read as a plain JSON value, as the indexes it carries are (see HashMap); the small
// members are read through their ordered form.
void from_json(const nlohmann::json& j, HashMapDiffReport& r) {
  // A report is an object; anything else (null included) carries no report to read.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "expected an object for HashMapDiffReport", &j);
  // Each member is optional: one that is missing or of the wrong kind leaves its field as it was
  // in r.
  if (auto it = j.find("consigned"); it != j.end() && it->is_object()) nlohmann::ordered_json(*it).get_to(r.Consigned);
  if (auto it = j.find("time"); it != j.end() && it->is_string()) {
    auto [t, err] = ParseRFC3339(it->get<std::string>());
    if (!err) r.LocalTime = t;
  }
  if (auto it = j.find("diff"); it != j.end() && it->is_object()) nlohmann::ordered_json(*it).get_to(r.Diff);
  if (auto it = j.find("master"); it != j.end() && it->is_object()) it->get_to(r.Master);
  if (auto it = j.find("local"); it != j.end() && it->is_object()) it->get_to(r.Local);
}

HashMapDiffReport DiffWithMasterReport(HashMapStorage& storage, HashMap master, Consign consign) {
  HashMap local = storage.CurrentHashMap();
  HashMapDiffReport report;
  report.Consigned = std::move(consign);
  report.LocalTime = std::chrono::system_clock::now();
  // Computed before the moves below, after which master and local can no longer be relied on.
  report.Diff = master.Diff(local);
  report.Master = std::move(master);
  report.Local = std::move(local);
  return report;
}

int64_t AnalyzeAndCompute(HashMapStorage& storage, const HashMapDiffReport& report) {
  // Starts from the diff's operation count and drops by one per path repaired below: 5 operations
  // with 2 repairs return 3.
  int64_t count = static_cast<int64_t>(report.Diff.OperationsCount());
  const auto& gid = report.Consigned.Gid;
  const auto& did = report.Consigned.Did;
  if (!report.Diff.CreationNeeded.empty()) {
    Log("[HashMapStorage.AnalyzeAndCompute] HashMapStorage ERROR:", gid, "-", did,
        " non soluble server side CreationNeeded issue for:", report.Diff.CreationNeeded.size(), "paths");
  }
  if (!report.Diff.DeletionNeeded.empty()) {
    Log("[HashMapStorage.AnalyzeAndCompute] HashMapStorage ERROR:", gid, "-", did,
        " non soluble server side DeletionNeeded issue for:", report.Diff.DeletionNeeded.size(), "paths");
  }
  auto digester = GetDigester(storage.Mode(), false);
  HashMap current = storage.CurrentHashMap();
  // The digester gets the address of this copy, so the copy must stay alive for the HashPath calls
  // in the loop; the new hashes are upserted in the storage.
  digester->SetHashMap(&current);
  std::string root = current.GetRootPath();
  for (const auto& path : report.Diff.UpdateNeeded) {
    // The paths come from a device's report: one that could leave the root is never read.
    if (auto err = CheckRelativePath(path)) {
      Log("[HashMapStorage.AnalyzeAndCompute] HashMapStorage ERROR: refused path", QuoteText(path),
          " thanks to GidDid:", gid, "-", did);
      continue;
    }
    uint64_t localHash = report.Local.ChecksumForPath(path);
    // The storage already agrees with the device, so the file need not be read.
    if (storage.ChecksumForPath(path) == localHash) continue;
    FileHash fh = digester->HashPath(root + FS().AdaptPath(path), root);
    // Stored whether or not it matches the report: the storage takes what was just computed from
    // the file.
    storage.UpsertFileHash(fh);
    if (fh.Hash == localHash) {
      Log("[HashMapStorage.AnalyzeAndCompute] HashMapStorage Did Fix path", path, " thanks to GidDid:", gid, "-", did);
      count--;
    } else {
      Log("[HashMapStorage.AnalyzeAndCompute] HashMapStorage ERROR: divergence on path", path,
          " thanks to GidDid:", gid, "-", did);
    }
  }
  return count;
}

}  // namespace zelvoh::com
