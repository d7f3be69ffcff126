#pragma once
// What the preflight asks of the program language and the player endpoints. The default
// sources answer from the process's public runtime and the groups' client configuration
// templates; tests install their own.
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
