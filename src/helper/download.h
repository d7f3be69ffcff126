#pragma once
// The download engine: fetches repository files from the central file service into the
// local repository. Each answer body goes into a temporary file beside its destination
// and is ciphered or renamed into place only once whole, and the new file's hash is
// recorded in the repository index. Settings come from CurrentDefiner().
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/storage.h"
#include "com/lists/list_media.h"
#include "helper/definer.h"

namespace zelvoh::helper {

struct downloadSession {
  com::TimePoint StartedAt{};
  std::chrono::nanoseconds Duration{0};
  std::string Path;            // "/"-separated, beginning with "/"
  std::string MissingPath;     // sent instead when Path does not exist centrally; "" for none
  std::string DestinationAbs;  // absolute local path
  Error Err;
  int64_t ContentLength = 0;   // as announced, -1 when none was
};

// The session of a relative path, without the missing-artwork substitute.
downloadSession newDownloadSessionFrom(const std::string& relativePath);
// Runs one job: fetch, write beside the destination, place, record the hash.
void downloadJob(const Settings& settings, downloadSession& session);

struct ProvisionStat {
  int Completed = 0;
  int Total = 0;
  int64_t TotalKb = 0;
  double DurationInSec = 0;
  std::string String;

  std::string toString() const;
};
void to_json(nlohmann::ordered_json& j, const ProvisionStat& s);

// Fetches one file and returns when it is done.
Error Download(const std::string& relativePath);
// Fetches the list with at most nbOfWorkers jobs at once; returns when all have a result.
void Provision(const com::FPathS& relativePaths, int nbOfWorkers);
ProvisionStat GetDownloadStats();

// Every job's end (placed or failed) bumps a counter and wakes the waiters, so that
// requests waiting for a file need not poll for it.
uint64_t DownloadEndsSoFar();
// Waits until a job ends after `seen`, the deadline passes or WakeDownloadWaiters() is
// called; returns the current count.
uint64_t WaitForDownloadEnd(uint64_t seen, std::chrono::steady_clock::time_point deadline);
void WakeDownloadWaiters();

}  // namespace zelvoh::helper
