#pragma once
// What the member-page benchmark servers share: a repository in a fresh folder holding
// the shipped templates, and fresh process key sets.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "com/core/coder.h"
#include "com/core/settings.h"

namespace zelvoh::bench {

// Makes "<tmp>/<prefix>-<pid>" with the templates copied to "dynamic/tpl", sets it as
// the repository and draws the key sets; the caller removes the folder.
inline std::filesystem::path PagesBenchRepository(const std::string& prefix, const std::string& templates) {
  namespace fs = std::filesystem;
  const fs::path repository = fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()));
  fs::create_directories(repository / "dynamic");
  fs::copy(templates, repository / "dynamic/tpl", fs::copy_options::recursive);
  com::SetRepositoryPaths(repository.string());
  com::DurableCoder = com::NewRandomCoder().first;
  com::SharedDurableCoder = com::NewRandomCoder().first;
  com::CurrentCoder = com::NewRandomCoder().first;
  return repository;
}

}  // namespace zelvoh::bench
