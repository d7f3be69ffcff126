#include "fleets/dependencies.h"

#include <algorithm>
#include <utility>

#include "com/accounts/account_storage.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/utf8.h"
#include "com/lists/list_media.h"
#include "com/lists/repository_paths.h"
#include "fleets/configuration.h"

namespace zelvoh::fleets {

namespace {

// A full path made repository-relative: every occurrence of the repository path's text
// removed, so "/stocks/..." stays.
std::string relative(const std::string& path) { return com::ReplaceAll(path, com::RepositoryPath, ""); }

void appendAs(std::vector<std::string>& out, const std::vector<std::string>& fullPaths, bool absolute) {
  out.reserve(out.size() + fullPaths.size());
  for (const auto& path : fullPaths) out.push_back(absolute ? path : relative(path));
}

// The program's files, main file first, then the included files as they were read.
std::vector<std::string> programFiles(const programs::Program& program) {
  std::vector<std::string> paths;
  paths.reserve(program.parsingOrder.size());
  for (const auto& [order, path] : program.parsingOrder) paths.push_back(path);
  return paths;
}

// The regular files of the string bundles' folder, in name order. Listed through the
// process file system, which gives them under their plain names in the helper too.
std::vector<std::string> localeFiles() {
  const std::string folder = com::RepositoryPath + "/stocks/locales";
  std::vector<std::string> names;
  auto [dir, openErr] = com::FS().Open(folder);
  if (openErr) return {};
  auto [entries, listErr] = dir.ReadDir();
  if (listErr) return {};
  for (const auto& entry : entries) {
    if (!entry.IsRegular) continue;
    names.emplace_back(com::BaseName(com::FS().DeAdaptPath(folder + "/" + entry.Name)));
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& name : names) paths.push_back(folder + "/" + name);
  return paths;
}

// A client configuration document read for its default artwork: the artwork's full path
// when it names an existing file below "/stocks/resources", else nothing. A document
// that cannot be read is logged; one holding no object ("null") adds nothing.
std::optional<std::string> defaultArtworkOf(const std::string& path) {
  Configuration conf;
  if (Error err = com::LoadFromJsonFile(conf, path)) {
    com::Log("Error while loading the configuration file", path, err.Text());
    return std::nullopt;
  }
  if (conf.DefaultArtwork.empty()) return std::nullopt;
  // The value comes from a document staff edit: it must stay below the resources.
  auto [artwork, pathErr] = com::JoinUnder(com::RepositoryPath + "/stocks/resources", conf.DefaultArtwork);
  if (pathErr || !com::FileExists(artwork)) return std::nullopt;
  return artwork;
}

bool isConfigurationDocument(const std::string& path) {
  return com::ToLowerAscii(ExtensionOf(path)) == ".json" && com::BaseName(path) != "lang.json";
}

// Every file below the folder, hidden names skipped; with documents, each configuration
// document followed by its default artwork.
Error addFolderFiles(const std::string& folder, bool documents, std::vector<std::string>& out) {
  return com::IterateInFolder(
      folder,
      [&](int, int, const std::string& path) -> Error {
        out.push_back(path);
        if (documents && isConfigurationDocument(path)) {
          if (auto artwork = defaultArtworkOf(path)) out.push_back(std::move(*artwork));
        }
        return {};
      },
      true, true);
}

// The full path of the device package of a group or list id and variants:
// <repo>/stocks/packages/<id>_<v1>_<v2>.pack.tar. The variants come from requests: a
// file name that is not one plain path part is an error.
Result<std::string> PackagePathFor(const std::string& id, const std::vector<std::string>& variants) {
  std::string name = id + "_" + com::JoinStrings(variants, "_") + ".pack.tar";
  if (auto err = com::CheckPathPart(name)) return {std::string(), err};
  return {com::RepositoryPath + "/stocks/packages/" + name, {}};
}

}  // namespace

DependenciesManager::DependenciesManager(programs::Runtime& runtime, com::ListsStorage& lists)
    : runtime(runtime), lists(lists) {}

std::pair<std::pair<std::vector<programs::ListRef>, programs::ProgramRef>, Error>
DependenciesManager::listsAndProgramForGid(const com::Gid& gid) {
  auto [group, err] = com::SharedAccountStorage().GetGroup(gid);
  if (err) return {{std::vector<programs::ListRef>{}, nullptr}, err};
  return runtime.listRefsAndProgramForGroup(group);
}

Result<com::Lists> DependenciesManager::ListsForGid(const com::Gid& gid) {
  auto [group, err] = com::SharedAccountStorage().GetGroup(gid);
  if (err) return {com::Lists{}, err};
  auto [listsAndProgram, programErr] = runtime.listsAndProgramForGroup(group);
  return {std::move(listsAndProgram.first), programErr};
}

com::FPathS DependenciesManager::listFiles(const com::ListPointers& given, const std::vector<std::string>& variants,
                                           bool absolute) {
  auto [medias, mediasErr] = com::GetAllMediasRelativePathsFor(given, variants, lists);
  auto [artworks, artworksErr] = com::GetAllArtworksPathsFor(given);
  (void)mediasErr;  // neither fails
  (void)artworksErr;

  com::FPathS paths;
  paths.reserve(medias.size() + artworks.size() + given.size());
  for (auto& path : medias) paths.push_back(std::move(path));
  for (auto& path : artworks) paths.push_back(std::move(path));
  com::VisitAggregatedLists(given, lists,
                            [&](const com::List& list) { paths.push_back("/stocks/lists" + list.Access); });

  // The root is the same for every path: added after, it changes neither the repeats
  // nor the base names.
  com::FPathS unique(com::Unique(std::move(paths)));
  unique.Sort();
  if (absolute) {
    for (auto& path : unique) path.insert(0, com::RepositoryPath);
  }
  return unique;
}

com::FPathS DependenciesManager::FileDependenciesForLists(const com::Lists& given,
                                                          const std::vector<std::string>& variants, bool absolute) {
  com::ListPointers pointers;
  pointers.reserve(given.size());
  for (const auto& list : given) pointers.push_back(&list);
  return listFiles(pointers, variants, absolute);
}

Result<com::FPathS> DependenciesManager::groupFiles(const com::Gid& gid, const std::vector<std::string>& variants,
                                                    bool absolute, bool withSources) {
  auto [listsAndProgram, err] = listsAndProgramForGid(gid);
  if (err) return {com::FPathS{}, err};
  const auto& [groupLists, program] = listsAndProgram;
  com::ListPointers pointers;
  pointers.reserve(groupLists.size());
  for (const auto& list : groupLists) pointers.push_back(list.get());
  com::FPathS paths = listFiles(pointers, variants, absolute);
  if (withSources && program) appendAs(paths, programFiles(*program), absolute);
  return {std::move(paths), {}};
}

Result<com::FPathS> DependenciesManager::DeprecatedFileDependenciesForGid(const com::Gid& gid,
                                                                          const std::vector<std::string>& variants,
                                                                          bool absolute) {
  return groupFiles(gid, variants, absolute, false);
}

Result<com::FPathS> DependenciesManager::FileDependenciesForGid(const com::Gid& gid,
                                                                const std::vector<std::string>& variants,
                                                                bool absolute) {
  return groupFiles(gid, variants, absolute, true);
}

Result<com::PackageFiles> DependenciesManager::FileDependenciesFor(const std::string& gidOrLidOrAll,
                                                                   const std::vector<std::string>& variants,
                                                                   bool absolute) {
  com::PackageFiles package;
  if (gidOrLidOrAll == "all") {
    package.Files = FileDependenciesForLists(lists.AllLists(variants), variants, absolute);
    package.PackagePath = com::RepositoryPath + "/stocks/packages/all.pack.tar";
    return {std::move(package), {}};
  }
  if (auto [group, groupErr] = com::SharedAccountStorage().GetGroup(gidOrLidOrAll); !groupErr) {
    auto [files, err] = FileDependenciesForGid(group.Gid, variants, absolute);
    if (err) return {com::PackageFiles{}, err};
    auto [path, pathErr] = PackagePathFor(gidOrLidOrAll, variants);
    if (pathErr) return {com::PackageFiles{}, pathErr};
    return {com::PackageFiles{std::move(files), std::move(path)}, {}};
  }
  auto [list, listErr] = lists.GetListVariant(gidOrLidOrAll, com::NoVariantIdString);
  if (listErr) return {com::PackageFiles{}, Error("impossible to identify the package" + gidOrLidOrAll)};
  auto [path, pathErr] = PackagePathFor(gidOrLidOrAll, variants);
  if (pathErr) return {com::PackageFiles{}, pathErr};
  package.Files = FileDependenciesForLists(com::Lists{list}, variants, absolute);
  package.PackagePath = std::move(path);
  return {std::move(package), {}};
}

Result<com::FPathS> DependenciesManager::FileDependenciesForGidDidMid(const com::GidDidMid& gdm,
                                                                      const std::vector<std::string>& variants,
                                                                      bool absolute, bool addCredentials) {
  auto& registry = com::SharedAccountStorage();
  auto [device, deviceErr] = registry.GetDevice(gdm.GidDid());
  if (deviceErr) return {com::FPathS{}, deviceErr};
  const com::Gid gridGid = device.GridGid();
  auto [paths, groupErr] = FileDependenciesForGid(gridGid, variants, absolute);
  if (groupErr) return {com::FPathS{}, groupErr};

  // The full paths of what follows, appended at the end whatever happens.
  std::vector<std::string> more;
  auto gathered = [&](Error err) -> Result<com::FPathS> {
    appendAs(paths, more, absolute);
    return {std::move(paths), err};
  };

  if (addCredentials) {
    auto [member, memberErr] = registry.GetMember(gdm.GidMid());
    if (memberErr) return gathered(memberErr);
    auto files = member.DependentFiles();
    more.insert(more.end(), files.begin(), files.end());
  }
  auto locales = localeFiles();
  more.insert(more.end(), locales.begin(), locales.end());
  more.push_back(com::RepositoryPath + com::DefaultArtworkPath);

  auto [group, againErr] = registry.GetGroup(gridGid);
  if (againErr) return gathered(againErr);
  auto [folder, folderErr] = ConfigurationFolderFor(group.ProgramId);
  if (folderErr) return gathered(folderErr);
  if (auto err = addFolderFiles(folder, true, more)) return gathered(err);
  // The default settings are optional: a repository without them has none to list.
  const std::string defaultSettings = com::RepositoryPath + "/fleets/configurations/_default_settings";
  if (!com::FS().Exists(defaultSettings, true)) return gathered({});
  if (auto err = addFolderFiles(defaultSettings, false, more)) return gathered(err);
  return gathered({});
}

}  // namespace zelvoh::fleets
