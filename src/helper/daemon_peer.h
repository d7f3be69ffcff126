#pragma once
// Where the device daemon may send, and which sealed commands it runs. Its
// acknowledgements carry a member token and a script's outputs, and its downloads
// become installed software, so they go only to this machine (the local helper) or to
// the configured central service, at addresses whose path the caller cannot redirect.
// A sealed command runs once: the same command arriving again within a window is a
// captured request replayed.
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "com/core/clock.h"
#include "com/core/error.h"

namespace zelvoh::channel {
struct CommandBody;
}  // namespace zelvoh::channel

namespace zelvoh::helper {

// Accepts a base address (http or https, a host, an optional port; no user, path,
// query or fragment) whose host is a loopback name, or that names the same scheme,
// host and port as one of the central addresses.
Error CheckPeerBaseAddress(std::string_view baseAddress, const std::vector<std::string>& centralAddresses);

// The base address followed by the segments, each escaped as one path segment.
std::string PeerUrl(const std::string& baseAddress, const std::vector<std::string>& segments);

// Segments taken from outside text (a route parameter, a line of a script): "." and
// ".." are refused, since escaping leaves them as they are and the receiving server
// would read them as moves to another route.
Error CheckPeerUrlSegments(const std::vector<std::string>& segments);

// Where a shell run is acknowledged: the reception (patches only) and the execution.
struct ShellAcknowledgementAddresses {
  std::string Reception;  // empty when the script is not a patch
  std::string Execution;
};

// The acknowledgement addresses of a run for the device and member (text form), the
// caller token and the script's patch type ("NoName": not a patch). Refused when a
// segment taken from the request or the script is a dot segment.
Result<ShellAcknowledgementAddresses> ShellAcknowledgementAddressesFor(const std::string& helperServer,
                                                                      const std::string& gidDidMid,
                                                                      const std::string& callerToken,
                                                                      const std::string& patchType);

// The digests of the commands run within the last `window`, each forgotten once its
// window has passed.
class CommandReplays {
 public:
  explicit CommandReplays(std::chrono::seconds window = std::chrono::minutes(10)) : window_(window) {}

  // True, and the digest remembered, when it was not admitted within the window before
  // `now`; false for a replay.
  bool Admit(const std::string& digest, com::TimePoint now);

 private:
  std::mutex mu_;
  std::chrono::seconds window_;
  std::unordered_map<std::string, com::TimePoint> seen_;
  std::deque<std::pair<com::TimePoint, std::string>> order_;  // admissions, oldest first
};

// Admits a sealed command for running, or refuses it as a replay. Either way logs the
// script's identity (patch type and digest, never its text) with its caller: the
// device and member it runs for, the caller token and the peer address.
Error AdmitShellCommand(CommandReplays& replays, const channel::CommandBody& command, com::TimePoint now,
                        const std::string& gidDidMid, const std::string& callerToken, const std::string& peer);

}  // namespace zelvoh::helper
