/*
 * Keeps the universes in a map keyed by relative path, with one sealed JSON file behind each
 * entry. Loading walks the universes folder and fills the map; a commit checks the path, updates
 * the map, then writes the file. Lookups and listings read only the map and hand out copies, so
 * callers hold no reference into it. A shared mutex lets readers run together and keeps them out
 * during a load or commit.
 */
#include "com/lists/universe.h"

#include <algorithm>
#include <mutex>

#include "com/core/coder.h"
#include "com/core/disk_usage.h"
#include "com/core/encoding.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"

namespace zelvoh::com {

// ---- Universe

com::AccTidS Universe::AccTidS() const {
  com::AccTidS out;
  for (const auto& gid : Groups) {
    AccTid accTid = AccTidOf(gid);
    // Tested before the move empties accTid; groups of accounts A, B, A give A, B.
    if (!com::Contains(out, accTid)) out.push_back(std::move(accTid));
  }
  return out;
}

std::string Universe::Base64EncodedJSON() const {
  auto [json, err] = CompactJson(*this);
  return Base64Encode(err ? std::string("{}") : json);
}

void JsonFields(JsonIo& io, Universe& v) {
  io("name", v.Name);
  io("relativePath", v.RelativePath);
  io("gids", v.Groups);
}

const Universe& NoUniverse() {
  static const Universe universe = [] {
    Universe u;
    u.Name = "No name";
    return u;
  }();
  return universe;
}

void Universes::Sort() { std::sort(begin(), end(), Less); }

// ---- files

std::string UniversesFolder() { return RepositoryPath + "/authorities/universes"; }

Result<std::string> UniverseFilePath(const std::string& relativePath) {
  const Error refused("invalid universe relative path: " + QuoteText(relativePath) +
                      " (expected \"/<folder>/<name>.json\")");
  if (!relativePath.starts_with('/')) return {std::string(), refused};
  const size_t slash = relativePath.find('/', 1);
  if (slash == std::string::npos) return {std::string(), refused};
  // For "/acme/north.json" slash is 5, so folder is "acme" and name is "north.json".
  const std::string_view folder = std::string_view(relativePath).substr(1, slash - 1);
  const std::string_view name = std::string_view(relativePath).substr(slash + 1);
  // A bare ".json" passes the suffix test, hence its own comparison.
  if (CheckIdName(folder) || CheckIdName(name) || !name.ends_with(".json") || name == ".json")
    return {std::string(), refused};
  return JoinPartsUnder(UniversesFolder(), {folder, name});
}

// ---- UniversesStorage

UniversesStorage& SharedUniversesStorage() {
  static UniversesStorage store;
  return store;
}

Universe UniversesStorage::UniverseFor(const std::string& relativePath) const {
  std::shared_lock lock(mu_);
  auto it = universes_.find(relativePath);
  return it == universes_.end() ? NoUniverse() : it->second;
}

com::Universes UniversesStorage::Universes() const {
  com::Universes out;
  {
    std::shared_lock lock(mu_);
    out.reserve(universes_.size());
    for (const auto& [path, universe] : universes_) out.push_back(universe);
  }
  // Sorts the copy after the lock is released; universes of equal name come in no guaranteed
  // order.
  out.Sort();
  return out;
}

Error UniversesStorage::Commit(const Universe& universe) {
  auto [path, err] = UniverseFilePath(universe.RelativePath);
  if (err) return err;
  std::unique_lock lock(mu_);
  universes_[universe.RelativePath] = universe;
  // Still under the exclusive lock, so two commits of one path reach the map and the file in the
  // same order.
  return SaveToCipheredJsonFileAndCreateFileTree(universe, path, DurableCoder);
}

void UniversesStorage::LoadAllUniverses() {
  std::unique_lock lock(mu_);
  const std::string root = UniversesFolder();
  auto [folders, err] = dirEntries(root);
  if (err) {
    LogJoined("[LoadAllUniverses] error ", err.Text());
    return;
  }
  for (const auto& folder : folders) {
    if (!folder.IsDir) continue;
    auto [entries, ferr] = dirEntries(root + "/" + folder.Name);
    if (ferr) continue;
    for (const auto& entry : entries) {
      const std::string& name = entry.Name;
      if (!name.ends_with(".json")) continue;
      const std::string relativePath = "/" + folder.Name + "/" + name;
      Universe universe;
      // A file that fails to load leaves any entry already stored under its path untouched.
      if (auto lerr = LoadFromCipheredJsonFile(universe, root + relativePath, DurableCoder)) {
        LogJoined("[LoadAllUniverses] error ", lerr.Text());
        continue;
      }
      // The key comes from the file's place on disk, not from the RelativePath read inside it.
      universes_[relativePath] = std::move(universe);
    }
  }
}

}  // namespace zelvoh::com
