#pragma once
// The status report of one player installation, as the proofs service stores it and
// the device record keeps its current one. Building proofs belongs to the player
// channel; the record lives here because device records embed it.
#include <cstdint>
#include <string>
#include <vector>

#include "com/core/disk_usage.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {

// The operating-system description of a proof ("system").
struct ProofSystem {
  std::string GoOS;
  std::string Kernel;
  std::string Core;
  std::string Platform;
  std::string OS;
  std::string Hostname;
  int64_t CPUs = 0;
};

// State of the local repository against the central one ("repository").
struct FilesInfos {
  std::string Path;
  int64_t NumberOfFiles = 0;
  int64_t ExpectedNumber = 0;
  int64_t SynchronizationPercentage = 0;
  int64_t MediasSynchronizationPercentage = 0;
  int64_t SizeInBytes = 0;
  std::string SizeInGB;
};

// The same in bytes.
struct DiskState {
  std::string Host;
  std::string Name;
  uint64_t All = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  uint64_t FreePercentage = 0;
};

// Phase timings of one HTTPS request, in milliseconds.
struct HTTPSTrace {
  std::string Url;
  int64_t DnsLookup = 0;
  int64_t TcpConnection = 0;
  int64_t TlsHandshake = 0;
  int64_t ServerProcessing = 0;
  int64_t ContentTransfer = 0;
  int64_t NameLookup = 0;
  int64_t Connect = 0;
  int64_t PreTransfer = 0;
  int64_t StartTransfer = 0;
  int64_t Total = 0;
};

struct Proof {
  com::Gid Gid;
  com::Did Did;
  com::Mid Mid;
  std::string AppLocale;
  std::string Category;
  std::string Token;
  std::string Ip;
  std::string HelperVersion;
  std::string ProxyHost;
  std::string StocksProxyHost;
  std::string Date;  // "YYYY-MM-DD hh:mm:ss"
  int64_t ScreenWidth = 0;
  int64_t ScreenHeight = 0;
  ProofSystem System;
  FilesInfos Repository;
  GBDiskState Disk;  // the volume holding the repository ("disk")
  HTTPSTrace MainProxyTrace;
  HTTPSTrace StocksProxyTrace;
  int64_t ArchBits = 0;                  // left out when 0
  JsonList<std::string> Errors;          // null when none
  JsonList<std::string> MacAddresses;    // left out when empty
  std::string Flavour;                   // left out when empty

  // Token, Gid, Mid and Did all equal those of VoidProof.
  bool IsVoid() const;
  bool IsNotVoid() const { return !IsVoid(); }
};

// The placeholder proof: ids "NoUID", ArchBits 64, no hardware address.
const Proof& VoidProof();

using Proofs = std::vector<Proof>;
// Newest first: the greater Date text comes first.
bool ProofsLess(const Proof& a, const Proof& b);
void SortProofs(Proofs& proofs);

// The proof categories, in the order stored proofs are looked up.
const std::vector<std::string>& ProofsCommonCategories();

ZELVOH_JSON_RECORD(ProofSystem)
ZELVOH_JSON_RECORD(FilesInfos)
ZELVOH_JSON_RECORD(DiskState)
ZELVOH_JSON_RECORD(HTTPSTrace)
ZELVOH_JSON_RECORD(Proof)

}  // namespace zelvoh::com
