#pragma once
// What the preflight asks of the program language and the player endpoints, which sit
// above the service in a full build. Those subsystems install their answers while their
// handlers are built; until then the default answers that there is nothing: no program
// can be parsed and no group has a player configuration.
#include <string>

#include "com/core/error.h"
#include "com/core/ids.h"

namespace zelvoh::service {

class PreflightSources {
 public:
  virtual ~PreflightSources() = default;
  // Parses the program with that id; the error names what is wrong with it.
  virtual Error ParseProgram(const com::Pid& pid) = 0;
  // The path of a group's client configuration ("p" for players); an error when it has none.
  virtual Result<std::string> ConfigurationPath(const com::Gid& gid, const std::string& clientClass,
                                                const std::string& name) = 0;
};

PreflightSources& SharedPreflightSources();
// Installs the sources (nullptr restores the default); done while handlers are built.
void SetSharedPreflightSources(PreflightSources* sources);

}  // namespace zelvoh::service
