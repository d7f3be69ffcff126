/*
 * Gathers the figures of a status report one step after another and returns them as one Proof.
 * CreateProof measures the repository and its disk, asks the main proxy for the public address,
 * compares the local index with the master index, then times a download from both servers. The
 * helpers hand a failure back as an error, as -1 figures or as a trace whose total is -1, so one
 * failed step does not keep the later ones from running. The network steps run in sequence on the
 * caller's thread, so their waiting times add up.
 */
#include "channel/proof_builder.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "channel/flavour.h"
#include "com/core/coder.h"
#include "com/core/hash_storage.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/version.h"
#include "com/web/https_trace.h"
#include "http/client.h"
#include "http/host_port.h"

namespace zelvoh::channel {

using namespace zelvoh::com;

namespace {

// Bounds the master index and public address requests; SpeedTest hands no limit to Trace.
constexpr std::chrono::seconds kCentralTimeout{30};

// localtime_r fills the local struct, so concurrent calls share no buffer. The tm fields count
// years from 1900 and months from 0, hence the two corrections.
std::string LocalDateText(TimePoint t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// The central copy of the index this installation should hold: the saved one, else
// fetched from the file service and saved for the next report.
Result<HashMap> MasterIndex(const std::string& stocksProxyHost, const std::string& token, const GidDidMid& gdm) {
  const std::string path = RepositoryPath + "/.master-hashmap.json";
  HashMap master;
  // A load without error ends here with no request sent, so a saved index is used for as long as
  // it can be read. A failed load falls through to the fetch.
  if (!LoadFromCipheredJsonFile(master, path, DurableCoder)) return {std::move(master), Error()};
  http::ClientRequest request;
  request.Url = stocksProxyHost + "/stocks/player/hashmap/dependencies/" + gdm.String() + "?credentials=true";
  request.Header.Set("Authorization", token);
  request.Timeout = kCentralTimeout;
  auto [response, err] = http::Perform(std::move(request));
  if (err) return {HashMap(), err};
  // Only the file service's success answers (201 for this route) are an index: an error
  // page would decode as an empty one and, saved, make every later proof expect no file.
  if (response.Status != 200 && response.Status != 201)
    return {HashMap(), Errorf("the file service answered {} for the master index", response.Status)};
  HashMap fetched;
  if (Error decodeErr = DecodeJson(response.Body, fetched)) return {HashMap(), decodeErr};
  // A failed save discards the decoded index as well, and the caller then leaves its figures at
  // -1.
  if (Error saveErr = SaveToCipheredJsonFileAndCreateFileTree(fetched, path, DurableCoder)) return {HashMap(), saveErr};
  return {std::move(fetched), Error()};
}

void FillRepositoryCounts(FilesInfos& infos, const std::string& stocksProxyHost, const std::string& token,
                          const GidDidMid& gdm) {
  // -1 means unknown. All four are set before the index is asked for, so the early return below
  // leaves none of them at a value that looks measured.
  infos.NumberOfFiles = infos.ExpectedNumber = infos.SynchronizationPercentage =
      infos.MediasSynchronizationPercentage = -1;
  auto [master, err] = MasterIndex(stocksProxyHost, token, gdm);
  if (err) return;
  const auto expected = static_cast<int64_t>(master.FilesHashesLen());
  auto index = SharedHashMapStorage();
  // Without a shared index the master is compared with an empty one.
  HashMapDiff diff = index ? index->DiffWithMaster(master) : master.Diff(HashMap());
  infos.ExpectedNumber = expected;
  // Files still to be created or updated do not count as held: of 200 expected, 30 to create and
  // 10 to update leave 160.
  infos.NumberOfFiles =
      expected - static_cast<int64_t>(diff.CreationNeeded.size()) - static_cast<int64_t>(diff.UpdateNeeded.size());
  // Multiplying before dividing keeps the integer percentage: 160 * 100 / 200 gives 80. The
  // division rounds down, so 199 of 200 reads 99 and 100 needs a full match. An empty master has
  // no percentage and would divide by zero, hence the -1.
  infos.SynchronizationPercentage = expected == 0 ? -1 : infos.NumberOfFiles * 100 / expected;
  infos.MediasSynchronizationPercentage = diff.MediaFileNb == 0 ? -1 : diff.ValidMediaFileNb * 100 / diff.MediaFileNb;
}

HTTPSTrace SpeedTest(const std::string& host, int64_t proofSize, JsonList<std::string>& errors) {
  const std::string url = host + "/proofs/download/" + std::to_string(proofSize);
  auto [trace, err] = Trace(url);
  if (!err) return trace;
  errors.push_back(err.Text());
  // The failed trace keeps its URL because SizeOfTheProofsInKB reads the requested size from the
  // URL's end.
  HTTPSTrace failed;
  failed.Url = url;
  failed.Total = -1;
  return failed;
}

}  // namespace

Result<std::string> PublicAddress(const std::string& proxyHost) {
  const std::string url = proxyHost + "/proofs/ip";
  http::ClientRequest request;
  request.Url = url;
  request.Timeout = kCentralTimeout;
  auto [response, err] = http::Perform(std::move(request));
  if (err) return {"", err};
  if (response.Status != 200) return {"", Errorf("{}: status {}", url, response.Status)};
  if (!http::IsIPAddress(response.Body)) return {"", Errorf("{}: the answer is not an IP address", url)};
  return {response.Body, Error()};
}

Result<DiskState> StatDisk(const std::string& path) {
  auto [space, err] = com::StatDisk(path);
  if (err) return {DiskState(), err};
  DiskState state;
  state.Host = HostName();
  state.Name = path;
  state.All = space.All;
  state.Free = space.Free;
  // A volume that reports more free than total bytes gets 0 used instead of a difference below
  // zero.
  state.Used = space.All >= space.Free ? space.All - space.Free : 0;
  // A volume reading 0 bytes has no share to speak of.
  if (space.All > 0) {
    // The cast drops the fraction: 1 free byte out of 3 gives 33.
    state.FreePercentage =
        static_cast<uint64_t>(static_cast<float>(space.Free) / static_cast<float>(space.All) * 100.0F);
  }
  return {state, Error()};
}

GBDiskState GBDiskStateOf(const DiskState& state) {
  GBDiskState gb;
  gb.Host = state.Host;
  gb.Name = state.Name;
  gb.All = static_cast<double>(state.All) / 1e9;
  gb.Used = static_cast<double>(state.Used) / 1e9;
  gb.Free = static_cast<double>(state.Free) / 1e9;
  gb.FreePercentage = state.FreePercentage;
  return gb;
}

ProofSystem SystemDescription() {
  ProofSystem system;
  struct utsname names {};
  std::string family = "unknown", release = "unknown";
  // uname returns 0 on success. On failure both texts stay "unknown", which SystemVersion turns
  // into an empty text.
  if (::uname(&names) == 0) {
    family = names.sysname;
    // The name is lower-cased, so "Linux" becomes "linux". The lambda takes an unsigned char
    // because tolower is undefined for negative values other than EOF.
    std::transform(family.begin(), family.end(), family.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    release = names.release;
  }
  system.GoOS = family;
  system.Kernel = family;
  system.Core = release;
  system.Platform = "unknown";
  system.OS = family;
  system.Hostname = HostName();
  // The standard library may return 0 here when it cannot tell the number of threads.
  system.CPUs = static_cast<int64_t>(std::thread::hardware_concurrency());
  return system;
}

std::vector<std::string> MacAddresses() {
  std::vector<std::string> addresses;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface can be listed without an address, so the null check must come before the family
    // is read. The AF_PACKET entries are the ones that carry the hardware address.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const struct sockaddr_ll*>(i->ifa_addr);
    // The length comes from the system and is capped at the array's size, so the loops below stay
    // inside it.
    const int length = std::min<int>(link->sll_halen, static_cast<int>(sizeof link->sll_addr));
    const bool empty = std::all_of(link->sll_addr, link->sll_addr + length, [](unsigned char b) { return b == 0; });
    // Bit 2 of the first byte marks a locally administered address: 02:42:ac:11:00:02 is left out,
    // while 3c:52:82:00:00:01 is kept. An address of zeros, as the loopback interface has, is
    // dropped too.
    if (length == 0 || empty || (link->sll_addr[0] & 2) != 0) continue;
    std::string text;
    for (int b = 0; b < length; b++) text += fmt::format("{}{:02x}", b == 0 ? "" : ":", link->sll_addr[b]);
    addresses.push_back(text);
  }
  ::freeifaddrs(list);
  return addresses;
}

Proof CreateProof(const std::string& proxyHost, const std::string& stocksProxyHost, const std::string& token,
                  const Gid& gid, const Did& did, const Mid& mid, const std::string& appLocale,
                  const std::string& category, int64_t proofSize) {
  Proof proof;
  // The list is null until addError stores an entry and marks it present, so errors must go
  // through that lambda.
  proof.Errors.SetNull();
  auto addError = [&](const Error& err) {
    proof.Errors.push_back(err.Text());
    proof.Errors.SetPresent();
  };

  // Repository size.
  DiskUsageCount usage = DiskUsage({RepositoryPath}, false);
  proof.Repository.Path = RepositoryPath;
  proof.Repository.SizeInBytes = usage.Bytes;
  proof.Repository.SizeInGB = fmt::format("{:.3f} GB", static_cast<double>(usage.Bytes) / 1e9);

  // Disk.
  if (auto [state, err] = StatDisk(RepositoryPath); err) {
    // With no disk state to show, the error text takes the host's place and is also listed among
    // the errors.
    proof.Disk.Host = err.Text();
    addError(err);
  } else {
    proof.Disk = GBDiskStateOf(state);
  }

  // Screen: this system has no primary screen the program can measure.
  addError(Error("ScreenRect: no primary screen on this system"));

  // Public address, as the central service sees it. Only a successful answer that is an
  // address counts: an error page or a proxy's banner is not one.
  {
    auto [ip, err] = PublicAddress(proxyHost);
    // PublicAddress returns an empty text with each of its errors, so a failure leaves the address
    // empty.
    proof.Ip = ip;
    if (err) addError(err);
  }

  // A failure in here adds nothing to Errors; it shows as the -1 figures alone.
  FillRepositoryCounts(proof.Repository, stocksProxyHost, token, GidDidMid{gid, did, mid});

  JsonList<std::string> traceErrors;
  proof.MainProxyTrace = SpeedTest(proxyHost, proofSize, traceErrors);
  proof.StocksProxyTrace = SpeedTest(stocksProxyHost, proofSize, traceErrors);
  // SpeedTest appends to a plain list, so its texts are passed on through addError to mark the
  // report's list present.
  for (const auto& e : traceErrors) addError(Error(e));

  proof.HelperVersion = CurrentVersion.String();
  proof.Date = LocalDateText(std::chrono::system_clock::now());
  proof.System = SystemDescription();
  proof.MacAddresses = MacAddresses();
  proof.Flavour = GetFlavour().String();

  proof.Gid = gid;
  proof.Did = did;
  proof.Mid = mid;
  proof.AppLocale = appLocale;
  proof.Category = category;
  proof.Token = token;
  proof.ProxyHost = proxyHost;
  proof.StocksProxyHost = stocksProxyHost;
  proof.ArchBits = 64;
  return proof;
}

}  // namespace zelvoh::channel
