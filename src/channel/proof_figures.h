#pragma once
// What staff pages, the canary and the player endpoints read off an installation's
// status report: clamped synchronisation figures, speeds, alerts, names and its age.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "com/accounts/proof.h"
#include "com/core/clock.h"
#include "com/core/version.h"

namespace zelvoh::channel {

// "helperVersion" read as a version.
com::Version HelperNativeVersion(const com::Proof& p);
// "32" or "64", else the translation of "Not Available".
std::string ArchBitsString(const com::Proof& p, std::string_view locale);

// The repository percentages clamped: above 100 gives 100, below 0 gives -1.
int64_t GlobalPercentSync(const com::Proof& p);
int64_t MediaPercentSync(const com::Proof& p);
// The media figure when it is above 0, else the global one.
int64_t PercentSync(const com::Proof& p);
// -1 reads "Not Available"; any other value n reads "n %" (both translated).
std::string PercentSyncString(const com::Proof& p, std::string_view locale);
std::string GlobalPercentSyncString(const com::Proof& p, std::string_view locale);
std::string MediaPercentSyncString(const com::Proof& p, std::string_view locale);

// "sizeInBytes" in whole gigabytes of 10^9 bytes.
int64_t RepositorySizeInGB(const com::Proof& p);
// The two speed tests' average speeds added; 0 when the sum is negative.
int64_t RawSpeedInKBS(const com::Proof& p);
// The byte counts named by both speed test URLs over 1000 (an unreadable one counts -1).
int64_t SizeOfTheProofsInKB(const com::Proof& p);

bool SynchronizationAlert(const com::Proof& p);  // PercentSync below 100
bool SpeedTestAlert(const com::Proof& p);        // RawSpeedInKBS below 50
bool DiskFreeSpaceAlert(const com::Proof& p);    // under 5 GB free on a volume that holds something

// "macOs" for "darwin", otherwise the system family as it is.
std::string OsName(const com::Proof& p);
// The kernel release, empty when it is "unknown".
std::string SystemVersion(const com::Proof& p);
// The host name lower-cased without "desktop", "local", "home", "-" and ".", cut to its
// first n bytes and upper-cased.
std::string ShortHostName(const com::Proof& p, size_t n);
// The file-service proxy is the content-delivery network (CDN_DOMAIN).
bool CDN(const com::Proof& p);
// Time since "date" read as UTC; 1 second when it does not read.
std::chrono::nanoseconds Age(const com::Proof& p, const com::Clock& clock = com::RealClock());

}  // namespace zelvoh::channel
