#pragma once
// The static network settings of an appliance, as a group's network script prints them,
// and the installer preseed lines made from them. The configuration archive of an
// appliance and its installer images carry the same text.
#include <optional>
#include <string>
#include <vector>

#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"

namespace zelvoh::fleets {

struct Net {
  std::string Ip;
  std::string Netmask;
  std::string Gateway;
  std::vector<std::string> Dns;
  std::string Proxy;
};
ZELVOH_JSON_RECORD(Net)

// The values become lines of an installer script: the addresses, the netmask and the
// name servers must be IP addresses (the gateway may be left empty), the proxy empty or
// an http(s) address, and nothing may hold a control character. A record without "ip"
// gives no lines, so it passes whatever else it holds.
Error CheckNet(const Net& net);

// Empty when "ip" is empty; otherwise the static-address directives, one per line, and
// the mirror's proxy when one is given.
std::string NetworkPreseed(const Net& net);

// How a run of a program's network script ended. The routes that run it word a failed
// run each in their own way, so a failed run keeps its parts.
struct NetworkScriptRun {
  std::optional<std::string> Preseed;  // nothing when the program has no script
  Error RunErr;                        // the run failed: why
  std::string Stderr;                  // ... and what it wrote on its error output
  Error RecordErr;                     // the printed record does not check: what was printed, and why
};

// Runs the network script of the program's configuration for the site ("print-only") and
// gives the preseed of the record it prints.
NetworkScriptRun RunNetworkScript(const com::Pid& programId, const std::string& externalId);

}  // namespace zelvoh::fleets
