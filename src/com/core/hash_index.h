#pragma once
// The repository hash index: every mirrored file's repository-relative path ("/a/b.json")
// mapped to the XXH64 (seed 0) hash of its plain content. Comparing two indexes tells
// which files one side must create, update or delete.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "com/core/clock.h"
#include "com/core/error.h"

namespace zelvoh::com {

// The outcome of hashing one file.
struct FileHash {
  std::string RelPath;
  uint64_t Hash = 0;
  Error Err;
};

inline constexpr const char* kUnexistingHash = "unexisting hash";
inline Error ErrUnexistingHashInHashMap() { return Error(kUnexistingHash); }

// The prefixes the process-wide index leaves out (the two index files among them).
const std::vector<std::string>& DefaultHashExclusions();

struct HashMapDiff {
  std::vector<std::string> CreationNeeded;
  std::vector<std::string> DeletionNeeded;
  std::vector<std::string> UpdateNeeded;
  int64_t MediaFileNb = 0;
  int64_t ValidMediaFileNb = 0;

  size_t OperationsCount() const { return CreationNeeded.size() + DeletionNeeded.size() + UpdateNeeded.size(); }
};
void to_json(nlohmann::ordered_json& j, const HashMapDiff& d);
void from_json(const nlohmann::ordered_json& j, HashMapDiff& d);

class HashMap;

// What bringing a saved index up to the files did: files hashed, entries whose hash (or
// error) changed, entries of files gone.
struct IndexRefresh {
  size_t Hashed = 0;
  size_t Updated = 0;
  size_t Dropped = 0;
};

// Hashes single files for an index build. Implementations decide how a file is read
// (plain, or deciphered first); the worker loop is shared.
class Digester {
 public:
  virtual ~Digester() = default;
  virtual void SetHashMap(HashMap* index) = 0;
  virtual HashMap* GetHashMap() const = 0;
  // The hash of one file given by its stored (on-disk) absolute path.
  virtual FileHash HashPath(const std::string& absolutePath, const std::string& rootPath) = 0;
  // The logical repository-relative path of a stored absolute path ("" when outside the root).
  virtual std::string RelativePathOf(const std::string& absolutePath, const std::string& rootPath) const = 0;
  // Why the digester cannot run its workers (no index, a wrong key-set pair); checked
  // before a build starts, and fatal when it holds.
  virtual Error NotReady() const { return GetHashMap() ? Error() : Error("Hashmap must be defined in Digester"); }
  // Told of every file a worker hashed, before the result is handed on.
  virtual void Digested(const FileHash&) {}
};

class HashMap {
 public:
  TimePoint Creation{};
  int64_t Duration = 0;  // nanoseconds
  std::string RootPath;
  std::vector<std::string> Exclusions;
  std::map<std::string, uint64_t> FilesHashes;
  std::map<std::string, std::string> HashErrors;

  HashMap() = default;
  // Copies carry a lock of their own; the caller keeps the source steady meanwhile.
  HashMap(const HashMap& other);
  HashMap(HashMap&& other) noexcept;
  HashMap& operator=(const HashMap& other);
  HashMap& operator=(HashMap&& other) noexcept;

  bool ShouldBeIncluded(std::string_view relativePath) const;
  // The folder and the rule of this process in place of those the index was saved with
  // (a saved index names the folder it was made in, which a copied repository is not):
  // entries the rule leaves out are dropped, and any difference is saved at the next save.
  void AdoptRootAndExclusions(const std::string& rootPath, const std::vector<std::string>& exclusions);
  void UpsertFileHash(const FileHash& fileHash);
  void UpsertFileHashesFromHashmap(HashMap other);
  uint64_t ChecksumForPath(std::string_view relativePath) const;
  std::string GetRootPath() const;
  size_t FilesHashesLen() const;
  std::vector<std::string> RelativePaths() const;
  void RemoveFileHashAt(std::string_view relativePath);
  void RemoveFileHashes(const std::vector<std::string>& relativePaths);
  std::vector<std::string> RemoveFileHashesWith(const std::vector<std::string>& prefixes);
  HashMap SubHashMapFor(const std::vector<std::string>& relativePaths) const;
  // The receiver is the master, the other index the slave.
  HashMapDiff Diff(HashMap other);
  // A copy taken under the shared lock, safe to iterate while the live index changes.
  HashMap Snapshot() const;
  bool HasChanged() const;
  // Writes the index, ciphered with the installation's durable key set, as
  // RootPath/.hashmap.json when it changed since the last save.
  Error SaveIfNecessary();
  // The same, changed or not.
  Error Save();

  // Hashes the given stored absolute paths with the digester (which must already point at
  // this index) on `workers` threads, upserting every result from the calling thread.
  void HashFiles(Digester& digester, const std::vector<std::string>& absolutePaths, int workers);

  // Brings an index read from its file up to the files as they lie now, with one walk of
  // the root: a file the index leaves in is hashed again when it changed (modification or
  // status change) at or after `since`, or when the index holds no entry for it; entries
  // whose file is gone are dropped once the walk completed. Only real differences mark the
  // index changed. The walk's error comes back with what was done.
  Result<IndexRefresh> RefreshFrom(Digester& digester, TimePoint since, int workers);

  void Lock() const { mu_.lock(); }
  void Unlock() const { mu_.unlock(); }

 private:
  friend HashMap NewHashMap(const std::string&, const std::vector<std::string>&);
  friend void from_json(const nlohmann::json& j, HashMap& h);
  bool unsafeShouldBeIncluded(std::string_view relativePath) const;
  void CopyFieldsFrom(const HashMap& other);
  void markChanged();
  Error save(bool onlyWhenChanged);

  mutable std::shared_mutex mu_;
  bool hasChanged_ = false;
  // Counts the changes, so a save knows whether its copy is still the latest state.
  uint64_t changes_ = 0;
  // One save at a time: an older copy never overwrites a newer one.
  std::mutex saveMu_;
};

// Reads every "\" of a caller's relative path as "/".
std::string SlashPath(std::string_view relativePath);

HashMap NewHashMap(const std::string& rootPath, const std::vector<std::string>& exclusions);

// Builds an index from a walk of the root: one walker, `workers` hashing threads, the
// calling thread as the only writer. On a walk error the partial index comes back with it.
Result<HashMap> HashMapFrom(Digester& digester, const std::string& rootPath, const std::vector<std::string>& exclusions,
                            int workers, const std::atomic<bool>* cancel = nullptr);

// The file keeps its key order (the record's keys as declared, paths in byte order); it is
// read as a plain JSON value, whose objects are keyed maps, so reading stays n log n.
void to_json(nlohmann::ordered_json& j, const HashMap& h);
void from_json(const nlohmann::json& j, HashMap& h);
void from_json(const nlohmann::ordered_json& j, HashMap& h) = delete;

}  // namespace zelvoh::com
