#pragma once
// File dependencies: the exact list of repository files a player, a group, some lists
// or the whole catalogue depend on (media, artworks, list files, program files, account
// records, string bundles, the missing-artwork image, client configurations). The file
// service builds hash maps and device packages from them.
//
// Nothing is kept or cached: each call reads the account registry, the lists store, the
// program runtime and the repository, taking their locks one after another.
#include <string>
#include <vector>

#include "com/lists/dependencies_manager.h"
#include "com/lists/lists_storage.h"
#include "programs/runtime.h"

namespace zelvoh::fleets {

class DependenciesManager final : public com::DependenciesManager {
 public:
  explicit DependenciesManager(programs::Runtime& runtime, com::ListsStorage& lists = com::SharedListsStorage());

  Result<com::FPathS> DeprecatedFileDependenciesForGid(const com::Gid& gid, const std::vector<std::string>& variants,
                                                       bool absolute) override;
  Result<com::PackageFiles> FileDependenciesFor(const std::string& gidOrLidOrAll,
                                                const std::vector<std::string>& variants, bool absolute) override;
  Result<com::FPathS> FileDependenciesForGid(const com::Gid& gid, const std::vector<std::string>& variants,
                                             bool absolute) override;
  Result<com::FPathS> FileDependenciesForGidDidMid(const com::GidDidMid& gdm, const std::vector<std::string>& variants,
                                                   bool absolute, bool addCredentials) override;
  com::FPathS FileDependenciesForLists(const com::Lists& lists, const std::vector<std::string>& variants,
                                       bool absolute) override;
  Result<com::Lists> ListsForGid(const com::Gid& gid) override;

 private:
  std::pair<std::pair<std::vector<programs::ListRef>, programs::ProgramRef>, Error> listsAndProgramForGid(
      const com::Gid& gid);
  com::FPathS listFiles(const com::ListPointers& given, const std::vector<std::string>& variants, bool absolute);
  // The list files followed by the program's files, when withSources.
  Result<com::FPathS> groupFiles(const com::Gid& gid, const std::vector<std::string>& variants, bool absolute,
                                 bool withSources);

  programs::Runtime& runtime;
  com::ListsStorage& lists;
};

}  // namespace zelvoh::fleets
