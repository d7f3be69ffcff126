#pragma once
// Universes: named sets of groups, possibly of several accounts. A member names its
// universe by the universe's relative path below {root}/authorities/universes; the
// files there are sealed with the installation's durable key set, one folder deep
// ("/{folder}/{name}.json").
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {

struct Universe {
  std::string Name;
  // "/{folder}/{file}.json" below the universes folder.
  std::string RelativePath;
  JsonList<com::Gid> Groups;

  // The distinct account ids of the groups, in order of first appearance.
  com::AccTidS AccTidS() const;
  // Standard base64 of the compact JSON (of "{}" when there is none).
  std::string Base64EncodedJSON() const;
  // As a journal object: the relative path, of type "Universe".
  std::string UIDString() const { return RelativePath; }
  std::string TypeString() const { return "Universe"; }
};
ZELVOH_JSON_RECORD(Universe)

// Name "No name", no relative path, no groups.
const Universe& NoUniverse();

// Ordered by name, byte-wise.
class Universes : public std::vector<Universe> {
 public:
  using std::vector<Universe>::vector;
  static bool Less(const Universe& a, const Universe& b) { return a.Name < b.Name; }
  void Sort();
};

// {root}/authorities/universes
std::string UniversesFolder();
// The file of a relative path: only the shape the start-up load reads is accepted, one
// folder and a plain name ending in ".json" ("/<folder>/<name>.json"); any other path,
// one that would leave the universes folder included, is refused.
Result<std::string> UniverseFilePath(const std::string& relativePath);

class UniversesStorage {
 public:
  // The universe stored under that relative path, else NoUniverse.
  Universe UniverseFor(const std::string& relativePath) const;
  // Every stored universe, sorted by name.
  com::Universes Universes() const;
  // Stores the universe under its RelativePath and writes its sealed file. A write
  // failure is returned and the universe stays in memory; a relative path that does
  // not stay below the universes folder is refused and nothing is stored.
  Error Commit(const Universe& universe);
  // Reads every "{folder}/*.json" file of the universes folder; failures are logged
  // and the other files still load.
  void LoadAllUniverses();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Universe> universes_;
};

UniversesStorage& SharedUniversesStorage();

}  // namespace zelvoh::com
