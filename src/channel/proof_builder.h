#pragma once
// Building this installation's status report: who it is, how complete its repository is
// against the central index, the state of its disk, and how fast both central servers
// answer. Nothing here fails: every step that goes wrong is written into the report.
#include <string>
#include <vector>

#include "com/accounts/proof.h"
#include "com/core/disk_usage.h"
#include "com/core/error.h"

namespace zelvoh::channel {

// The report of this installation, built on the process's repository and index.
com::Proof CreateProof(const std::string& proxyHost, const std::string& stocksProxyHost, const std::string& token,
                       const com::Gid& gid, const com::Did& did, const com::Mid& mid, const std::string& appLocale,
                       const std::string& category, int64_t proofSize);

// The public address of this installation as the central service at proxyHost sees it
// ("/proofs/ip"): only a 200 answer whose body is an IP address gives one.
Result<std::string> PublicAddress(const std::string& proxyHost);

// The volume holding the path, in bytes, with this machine's host name.
Result<com::DiskState> StatDisk(const std::string& path);
// The same state in gigabytes of 10^9 bytes.
com::GBDiskState GBDiskStateOf(const com::DiskState& state);

// This system's description ("system" of a report).
com::ProofSystem SystemDescription();

// The hardware addresses of the network interfaces, in the system's order: lower-case
// hexadecimal pairs joined by ":", locally administered and empty addresses left out.
std::vector<std::string> MacAddresses();

}  // namespace zelvoh::channel
