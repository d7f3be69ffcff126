#pragma once
// The installation-proofs service ("/proofs"): players and local helpers post their
// status reports here, which are filed under the repository's "proofs" folder and kept
// as the device's current proof; it also serves what a report is measured with (bytes
// to download, the caller's address) and lists a device's recent reports to staff.
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "com/accounts/contact.h"
#include "com/accounts/device.h"
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "com/web/route_rights.h"
#include "http/router.h"

namespace zelvoh::fleets {

// The download probe's largest size, and the size of one whose size does not read.
inline constexpr int64_t kMaxProofDownloadSize = 10'000'000;
inline constexpr int64_t kDefaultProofDownloadSize = 100'000;

// The pseudo-random bytes of the download probe of `size` bytes from `offset`: the same
// size always gives the same bytes.
void ProofDownloadBytes(int64_t size, uint64_t offset, std::span<char> out);

class ProofsHandler {
 public:
  // `resolver` checks the mail domain of members sent their first-proof link.
  explicit ProofsHandler(const com::MxResolver& resolver = com::SystemMxResolver());
  // Waits for the work still running after stored proofs.
  ~ProofsHandler();
  ProofsHandler(const ProofsHandler&) = delete;
  ProofsHandler& operator=(const ProofsHandler&) = delete;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  const http::Router& Router() const { return router; }
  // Who may call each route the router registers (com/web/route_rights.h).
  static com::RouteRights Rights();

  // Waits for the work started by the proofs stored so far (tests).
  void WaitForBackgroundWork();

 private:
  void registerRoutes();
  void storeProofsInfos(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
  void afterStore(const std::string& body, bool firstProof, const com::Sec& sec, com::Device device,
                  const std::string& fullHost);

  const com::MxResolver& resolver;
  http::Router router;
  std::mutex tasksMutex;
  std::vector<std::future<void>> tasks;
};

std::shared_ptr<ProofsHandler> NewProofsHandler();

}  // namespace zelvoh::fleets
