#pragma once
// What a local helper reports about its index after a synchronisation, and how the
// central side analyses such a report.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "com/accounts/consign.h"
#include "com/core/hash_index.h"
#include "com/core/hash_storage.h"

namespace zelvoh::com {

struct HashMapDiffReport {
  Consign Consigned;
  TimePoint LocalTime{};
  HashMapDiff Diff;
  HashMap Master;
  HashMap Local;
};
void to_json(nlohmann::ordered_json& j, const HashMapDiffReport& r);
void from_json(const nlohmann::json& j, HashMapDiffReport& r);
void from_json(const nlohmann::ordered_json& j, HashMapDiffReport& r) = delete;

// The diff of the master against the storage's current index, with both indexes.
HashMapDiffReport DiffWithMasterReport(HashMapStorage& storage, HashMap master, Consign consign);

// Re-hashes the paths the report says differ and returns the number of issues left.
int64_t AnalyzeAndCompute(HashMapStorage& storage, const HashMapDiffReport& report);

}  // namespace zelvoh::com
