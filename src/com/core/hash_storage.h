#pragma once
// The process's repository index: loaded from ".hashmap.json" or computed at start,
// saved every 30 seconds when it changed, and the operations the rest of the program
// uses on it. Hashes are those of the plain content: files the mode declares ciphered
// are deciphered first, trying two key sets in turn.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/core/clock.h"
#include "com/core/coder.h"
#include "com/core/hash_index.h"
#include "com/core/storage.h"

namespace zelvoh::com {

// "helper" (the local helper) or "server" (the central service); other texts are accepted
// and decipher every file.
using HashMapStorageMode = std::string;

class XX64HashCryptoDigester final : public Digester {
 public:
  XX64HashCryptoDigester(HashMapStorageMode mode, std::vector<Coder> rotatingDurableCoders, bool verbose);

  void SetHashMap(HashMap* index) override { hashMap_ = index; }
  HashMap* GetHashMap() const override { return hashMap_; }
  FileHash HashPath(const std::string& absolutePath, const std::string& rootPath) override;
  std::string RelativePathOf(const std::string& absolutePath, const std::string& rootPath) const override;
  Error NotReady() const override;
  // Logs "%09d %s hash: %d" for the file when verbose.
  void Digested(const FileHash& fileHash) override;

  // The key sets in the order the next file tries them.
  std::vector<Coder> RotatingCoders() const;

 private:
  bool ShouldDecipher(const std::string& absolutePath) const;

  HashMap* hashMap_ = nullptr;
  HashMapStorageMode mode_;
  mutable std::mutex codersMu_;
  std::vector<Coder> coders_;
  bool verbose_;
};

std::unique_ptr<XX64HashCryptoDigester> GetDigester(const HashMapStorageMode& mode, bool verbose);

class HashMapStorage final : public RecordHashSink {
 public:
  // A storage over `index` without background save (tests, and the start-up sequence).
  HashMapStorage(HashMapStorageMode mode, HashMap index);
  ~HashMapStorage() override;
  HashMapStorage(const HashMapStorage&) = delete;
  HashMapStorage& operator=(const HashMapStorage&) = delete;

  void AddFileHashFromBytes(std::string_view content, const std::string& absolutePath) override;
  void AddFileHashFromFile(const std::string& absolutePath);
  // The hash of the file's bytes, computed by the caller as it wrote them.
  void AddFileHash(const std::string& absolutePath, uint64_t hash);
  void UpsertFileHash(const FileHash& fileHash);
  void RemoveFileHashAt(const std::string& relativePath) override;
  std::vector<std::string> RemoveFileHashesWith(const std::vector<std::string>& prefixes);
  uint64_t ChecksumForPath(const std::string& relativePath) const;
  HashMap SubHashMapFor(const std::vector<std::string>& relativePaths) const;
  HashMap CurrentHashMap() const;
  Error SaveHashMapIfNecessary();
  // The save of a process that stops: the index when it changed and is whole. An index
  // left incomplete by a failed walk is not rebuilt here (the next start computes it).
  Error SaveBeforeStop();
  // Hashes the files of the paths and stores each hash; a file that cannot be read gets
  // the placeholder hash and its error. The files are read without holding the index's
  // lock, so readers of the index never wait for a disk.
  void ComputeHashFiles(const std::vector<std::string>& relativePaths, bool verbose);
  // The same for the paths whose files exist; a path without a file stays out of the
  // index. Answers the number of paths hashed.
  size_t ComputeHashFilesPresent(const std::vector<std::string>& relativePaths, bool verbose);
  void ComputeHashFile(const std::string& relativePath, bool verbose);
  Error Recompute(int workers, bool verbose = false);
  HashMapDiff DiffWithMaster(HashMap master);

  const HashMapStorageMode& Mode() const { return mode_; }
  int64_t LoadingDuration() const { return loadingDuration_; }
  // False while the index is only the part of a walk that failed: such an index is never
  // saved; each save computes it again (the refusal logged once) until a walk completes.
  bool Complete() const;

  // Runs SaveHashMapIfNecessary every `period` until the storage is destroyed.
  void StartAutoSave(std::chrono::nanoseconds period);

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  friend std::shared_ptr<HashMapStorage> CreateHashMapStorageSync(const HashMapStorageMode&, bool, bool);
  friend class HashMapStorageTestAccess;
  size_t computeHashFiles(const std::vector<std::string>& relativePaths, bool verbose, bool presentOnly);

  mutable std::shared_mutex mu_;
  int64_t loadingDuration_ = 0;
  HashMapStorageMode mode_;
  HashMap hashMap_;
  bool complete_ = true;
  std::atomic<bool> refusalLogged_{false};

  std::mutex saveMu_;
  std::condition_variable_any saveCv_;
  bool stopping_ = false;
  std::thread autoSave_;
};

// Loads RepositoryPath/.hashmap.json (when allowed and present) or computes the index,
// with 2 hashing workers in mode "helper" and 20 otherwise; its 30-second save starts first.
std::shared_ptr<HashMapStorage> CreateHashMapStorageSync(const HashMapStorageMode& mode, bool loadingAllowed,
                                                         bool verbose);

// The process-wide index; null until the start-up sequence installs one. Code that may run
// before then checks for it and leaves the index alone.
std::shared_ptr<HashMapStorage> SharedHashMapStorage();
void SetSharedHashMapStorage(std::shared_ptr<HashMapStorage> storage);
// SaveBeforeStop of the process-wide index, if any; a failure is logged. Every orderly stop
// of the process calls it, so changes of its last save period are not lost.
void SaveSharedHashMapBeforeStop();

}  // namespace zelvoh::com
