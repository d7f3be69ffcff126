#pragma once
// The device daemon: the privileged agent of an appliance, serving the player of the
// same machine. It runs sealed maintenance scripts and acknowledges them, reads and
// switches the root partition's mount mode, installs updates and halts or restarts the
// machine. It keeps no state between requests; the only thing it loads is the shared
// durable key set.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/settings.h"
#include "helper/daemon_peer.h"
#include "http/http_server.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/work_pool.h"

namespace zelvoh::helper {

using com::DaemonDefaultPort;

// "ro": the root partition is mounted read-only; "rw": read-write.
using PartitionStatus = std::string;

class Daemon {
 public:
  Daemon();
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Where the daemon works; the defaults are the appliance's, tests point them elsewhere.
  std::string scriptFolder = "/tmp";  // temporary files of shell scripts
  std::string probeFolder = "/etc";   // on the root partition: writable means "rw"
  std::string packageFolder = "/tmp";  // each application package in a private folder here
  std::string bundleFolder = "/data";  // each system bundle in a private folder here
  std::chrono::milliseconds powerDelay{5000};
  // Base addresses of the central service that acknowledgements and downloads may go
  // to, besides this machine's loopback addresses.
  std::vector<std::string> centralAddresses;
  // The PEM public key that signs packages; without one no update is installed.
  std::string packagePublicKey;
  // The time source of the replay window (tests move it by hand).
  const com::Clock* clock = &com::RealClock();

  http::Router router;

  // Registers the routes (once).
  void configureRouter();
  // Listens on the host and port (0: any free port) and serves until Stop or a failure.
  Error Serve(const std::string& host, unsigned port);
  void Stop();
  // The port listened on once listening, else 0.
  unsigned BoundPort() const;

  // No-cache answer, the local-only gate, then the router.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // ---- routes
  void executeArbitraryCommands(http::ResponseWriter& w, http::Request& r, const http::Params& p);
  void getStatusHandler(http::ResponseWriter& w, http::Request& r, const http::Params& p);
  void setStatusHandler(http::ResponseWriter& w, http::Request& r, const http::Params& p);
  void setDHCP(http::ResponseWriter& w, http::Request& r, const http::Params& p);
  void updateHandler(http::ResponseWriter& w, http::Request& r, const http::Params& p);
  void shutDown(http::ResponseWriter& w, http::Request& r, const http::Params& p);
  void restart(http::ResponseWriter& w, http::Request& r, const http::Params& p);
  // Reboots at once and answers 200 with the message.
  void initiateReboot(http::ResponseWriter& w, http::Request& r, const std::string& message);

  // ---- root partition
  PartitionStatus getPartitionStatus() const;
  // True when "mount" ran; false when the partition already was in that mode.
  Result<bool> setPartitionStatus(const PartitionStatus& status) const;

  // Whether the daemon may send to the base address (scheme, host, optional port): a
  // loopback host (the helper of this machine), or one of the central addresses.
  Error CheckPeerAddress(std::string_view baseAddress) const;

 private:
  // Halt ("-h") or restart ("-r") after powerDelay.
  void powerOff(http::ResponseWriter& w, http::Request& r, const std::string& mode);

  // Arms a one-shot timer that runs "shutdown" with the mode after powerDelay.
  void armPowerTimer(std::string shutdown, std::string mode);
  void firePowerTimers();

  http::HttpServer server_;
  CommandReplays replays_;
  bool routed_ = false;
  struct powerTimer {
    std::chrono::steady_clock::time_point due;
    std::string shutdown, mode;
  };
  std::mutex timersMu_;
  std::condition_variable timersCv_;
  std::deque<powerTimer> timers_;
  bool timersEnding_ = false;
  std::thread timerThread_;
  // Work that waits, each kind on threads of its own (declared last: they stop first).
  http::WorkPool scripts_{"shell scripts", 4, 16};
  http::WorkPool updates_{"updates", 2, 4};
  http::WorkPool partition_{"partition switches", 1, 8};
};

// Loads the shared durable key set (the process ends when it cannot), then serves the
// daemon on "localhost" at the port; returns the server's error.
Error NewDaemon(unsigned port);

}  // namespace zelvoh::helper
