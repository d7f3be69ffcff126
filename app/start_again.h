#pragma once
// Whether the program starts itself once more with glibc's per-thread block caches off,
// decided from what the process was started with, apart from the acts (so it can be
// tested on its own; the sanitizer builds never act on it).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/core/utf8.h"

namespace zelvoh::app {

inline constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";
// Set for the second start only: what the caller's GLIBC_TUNABLES was ("-" for none,
// "=" followed by the value otherwise), so that it is put back before anything runs.
inline constexpr const char* kTunablesGivenVariable = "ZELVOH_TUNABLES_GIVEN";
inline constexpr std::string_view kThreadCacheSetting = "glibc.malloc.tcache_count";

struct startFacts {
  std::vector<std::string> args;       // the command line, program first
  std::optional<std::string> tunables;  // GLIBC_TUNABLES as found
  std::optional<std::string> given;     // the marker as found
  bool secure = false;                  // a privileged start (the loader drops the variable)
  std::string exe;                      // what /proc/self/exe names
  std::string program;                  // the file this code was loaded from
};

// An environment change: a name and its value, or none to remove it.
using envChange = std::pair<std::string, std::optional<std::string>>;

struct startPlan {
  bool restart = false;
  std::vector<envChange> now;        // made at once (before the restart, if any)
  std::vector<envChange> ifNoStart;  // made when the restart could not happen
};

// The modes that serve for long: the daemon and the helper (any other first word),
// not the one-shot ones nor a call for the usage text.
inline bool ServesForLong(const std::vector<std::string>& args) {
  if (args.size() < 2) return false;
  const std::string mode = com::ToLowerAscii(args[1]);
  if (mode == "version" || mode == "infos" || mode == "cleanup") return false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--h" || a == "-help" || a == "--help") return false;
  }
  return true;
}

inline startPlan PlanStart(const startFacts& facts) {
  startPlan plan;
  // A privileged start keeps the environment it was given as it is.
  if (facts.secure) return plan;
  if (facts.given) {
    // The second start: the caller's setting comes back (children see what the caller
    // gave), and the marker goes.
    std::optional<std::string> old;
    if (facts.given->starts_with("=")) old = facts.given->substr(1);
    plan.now = {{kTunablesVariable, old}, {kTunablesGivenVariable, std::nullopt}};
    return plan;
  }
  if (!ServesForLong(facts.args)) return plan;
  // Started through the dynamic loader (or a tool standing in for the program), the
  // executable is that loader: starting it again would not start this program.
  if (facts.exe.empty() || facts.exe != facts.program) return plan;
  const std::string tunables = facts.tunables.value_or("");
  if (tunables.find(kThreadCacheSetting) != std::string::npos) return plan;  // the caller's choice stands
  plan.restart = true;
  plan.now = {{kTunablesVariable, tunables + (tunables.empty() ? "" : ":") + std::string(kThreadCacheSetting) + "=0"},
              {kTunablesGivenVariable, facts.tunables ? "=" + *facts.tunables : std::string("-")}};
  plan.ifNoStart = {{kTunablesVariable, facts.tunables}, {kTunablesGivenVariable, std::nullopt}};
  return plan;
}

}  // namespace zelvoh::app
