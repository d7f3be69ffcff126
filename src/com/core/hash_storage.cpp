#include "com/core/hash_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <xxhash.h>

#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/storage.h"

namespace zelvoh::com {
namespace {

constexpr const char* kIndexFile = "/.hashmap.json";
constexpr auto kSavePeriod = std::chrono::seconds(30);
constexpr const char* kTwoCodersRequired = "Two rotating coders are required by XX64HashCryptoDigester";

// Streams a stored file through XXH64 without deciphering; the file is named by its
// stored path, so it is opened as it lies on disk, never adapted a second time.
FileHash HashStoredFile(const std::string& storedPath, std::string relPath) {
  FileHash fh{std::move(relPath), 0, {}};
  int fd = ::open(storedPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fh.Err = OsError("open", storedPath, errno);
    return fh;
  }
  XXH64_state_t* state = XXH64_createState();
  XXH64_reset(state, 0);
  // One read buffer per hashing thread, made once and never cleared: a fresh 1 MiB
  // buffer per file costs more than hashing a small file.
  constexpr size_t kBufferSize = 1 << 20;
  thread_local std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  while (true) {
    ssize_t n = ::read(fd, buffer.get(), kBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fh.Err = OsError("read", storedPath, errno);
      break;
    }
    if (n == 0) break;
    XXH64_update(state, buffer.get(), static_cast<size_t>(n));
  }
  fh.Hash = XXH64_digest(state);
  XXH64_freeState(state);
  ::close(fd);
  return fh;
}

Result<std::string> ReadStoredFile(const std::string& storedPath) {
  int fd = ::open(storedPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", OsError("open", storedPath, errno)};
  std::string content;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {"", OsError("read", storedPath, errno)};
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(content), Error()};
}

// What a file system's own clock may lag behind the system's when it dates a change.
constexpr auto kChangeDatingSlack = std::chrono::milliseconds(100);

// After a whole walk the index holds every file changed before the walk began: saved, and
// dated so that the next start hashes only what changed since then, whether or not the
// walk found a difference (an unchanged index is otherwise never saved, and every start
// would hash the same files again). The next start reads the date a save period back.
void MarkRefreshed(HashMap& index, const std::string& indexFile, TimePoint walkStart) {
  if (Error err = index.Save()) {
    Log("[HashMapStorage.CreateHashMapStorageSync] the refreshed index is not saved:", err.Text());
    return;
  }
  if (Error err = FS().SetModTime(indexFile, walkStart - kChangeDatingSlack + kSavePeriod)) {
    Log("[HashMapStorage.CreateHashMapStorageSync] the refreshed index is not dated:", err.Text());
  }
}

// The local helper hashes with 2 threads, the other modes with 20.
int WorkersFor(const HashMapStorageMode& mode) { return mode == "helper" ? 2 : 20; }

std::string RelativeOf(const std::string& plainPath, const std::string& rootPath) {
  return SlashPath(RelativePathIn(plainPath, rootPath));
}

}  // namespace

XX64HashCryptoDigester::XX64HashCryptoDigester(HashMapStorageMode mode, std::vector<Coder> coders, bool verbose)
    : mode_(std::move(mode)), coders_(std::move(coders)), verbose_(verbose) {}

std::vector<Coder> XX64HashCryptoDigester::RotatingCoders() const {
  std::lock_guard lock(codersMu_);
  return coders_;
}

std::string XX64HashCryptoDigester::RelativePathOf(const std::string& absolutePath, const std::string& rootPath) const {
  return RelativeOf(FS().DeAdaptPath(absolutePath), rootPath);
}

Error XX64HashCryptoDigester::NotReady() const {
  if (hashMap_ == nullptr) return Error("Hashmap must be defined in XX64HashCryptoDigester");
  std::lock_guard lock(codersMu_);
  if (coders_.size() != 2) return Error(kTwoCodersRequired);
  return Error();
}

void XX64HashCryptoDigester::Digested(const FileHash& fileHash) {
  if (!verbose_ || hashMap_ == nullptr) return;
  Logf("{:09d} {} hash: {}", hashMap_->FilesHashesLen(), fileHash.RelPath, fileHash.Hash);
}

bool XX64HashCryptoDigester::ShouldDecipher(const std::string& absolutePath) const {
  std::string rel = RelativeOf(FS().DeAdaptPath(absolutePath), RepositoryPath);
  if (mode_ == "helper") return shouldCipher(rel, HelperCipheredTargets);
  if (mode_ == "server") return shouldCipher(rel, ServerCipheredTargets);
  return true;
}

FileHash XX64HashCryptoDigester::HashPath(const std::string& absolutePath, const std::string& rootPath) {
  std::string rel = RelativePathOf(absolutePath, rootPath);
  if (!ShouldDecipher(absolutePath)) {
    // An unreadable plain file keeps hash 0 (or the bytes read so far): synchronisation
    // then sees it differ from the master and fetches it again.
    FileHash fh = HashStoredFile(absolutePath, rel);
    fh.Err = Error();
    return fh;
  }
  FileHash fh{rel, 0, {}};
  auto [sealed, readErr] = ReadStoredFile(absolutePath);
  Error lastErr = readErr;
  if (!readErr) {
    std::vector<Coder> pair = RotatingCoders();
    if (pair.size() == 2) {
      auto [plain, err] = pair[0].Decrypt(sealed);
      if (!err) {
        fh.Hash = XXH64(plain.data(), plain.size(), 0);
        return fh;
      }
      auto [plain2, err2] = pair[1].Decrypt(sealed);
      if (!err2) {
        {
          std::lock_guard lock(codersMu_);
          // Put the set that worked first, unless another worker already did.
          if (coders_.size() == 2 && coders_[0] == pair[0]) std::swap(coders_[0], coders_[1]);
        }
        if (verbose_) Log("XX64HashCryptoDigester proceeded to coder rotation on file:", rel);
        fh.Hash = XXH64(plain2.data(), plain2.size(), 0);
        return fh;
      }
      lastErr = err2;
    } else {
      lastErr = Error(kTwoCodersRequired);
    }
  }
  if (verbose_) LogJoined("WARNING XX64HashCryptoDigester faulting on file: ", rel);
  fh.Hash = XXH64(nullptr, 0, 0);
  fh.Err = lastErr;
  return fh;
}

std::unique_ptr<XX64HashCryptoDigester> GetDigester(const HashMapStorageMode& mode, bool verbose) {
  return std::make_unique<XX64HashCryptoDigester>(mode, std::vector<Coder>{DurableCoder, SharedDurableCoder}, verbose);
}

HashMapStorage::HashMapStorage(HashMapStorageMode mode, HashMap index)
    : mode_(std::move(mode)), hashMap_(std::move(index)) {}

HashMapStorage::~HashMapStorage() {
  {
    std::lock_guard lock(saveMu_);
    stopping_ = true;
  }
  saveCv_.notify_all();
  if (autoSave_.joinable()) autoSave_.join();
}

void HashMapStorage::StartAutoSave(std::chrono::nanoseconds period) {
  autoSave_ = std::thread([this, period] {
    std::unique_lock lock(saveMu_);
    while (!saveCv_.wait_for(lock, period, [this] { return stopping_; })) {
      lock.unlock();
      SaveHashMapIfNecessary();  // a failed save keeps the change mark and is tried again
      lock.lock();
    }
  });
}

bool HashMapStorage::Complete() const {
  std::shared_lock lock(mu_);
  return complete_;
}

void HashMapStorage::AddFileHashFromBytes(std::string_view content, const std::string& absolutePath) {
  std::shared_lock lock(mu_);
  std::string rel = RelativeOf(absolutePath, hashMap_.GetRootPath());
  if (!hashMap_.ShouldBeIncluded(rel)) return;
  hashMap_.UpsertFileHash({rel, XXH64(content.data(), content.size(), 0), {}});
}

void HashMapStorage::AddFileHashFromFile(const std::string& absolutePath) {
  std::shared_lock lock(mu_);
  std::string rel = RelativeOf(absolutePath, hashMap_.GetRootPath());
  if (!hashMap_.ShouldBeIncluded(rel)) return;
  hashMap_.UpsertFileHash(HashStoredFile(FS().AdaptPath(absolutePath), rel));
}

void HashMapStorage::AddFileHash(const std::string& absolutePath, uint64_t hash) {
  std::shared_lock lock(mu_);
  std::string rel = RelativeOf(absolutePath, hashMap_.GetRootPath());
  if (!hashMap_.ShouldBeIncluded(rel)) return;
  hashMap_.UpsertFileHash({rel, hash, {}});
}

void HashMapStorage::UpsertFileHash(const FileHash& fileHash) {
  std::shared_lock lock(mu_);
  hashMap_.UpsertFileHash(fileHash);
}

void HashMapStorage::RemoveFileHashAt(const std::string& relativePath) {
  std::shared_lock lock(mu_);
  hashMap_.RemoveFileHashAt(relativePath);
}

std::vector<std::string> HashMapStorage::RemoveFileHashesWith(const std::vector<std::string>& prefixes) {
  std::shared_lock lock(mu_);
  return hashMap_.RemoveFileHashesWith(prefixes);
}

uint64_t HashMapStorage::ChecksumForPath(const std::string& relativePath) const {
  std::shared_lock lock(mu_);
  return hashMap_.ChecksumForPath(relativePath);
}

HashMap HashMapStorage::SubHashMapFor(const std::vector<std::string>& relativePaths) const {
  std::shared_lock lock(mu_);
  return hashMap_.SubHashMapFor(relativePaths);
}

HashMap HashMapStorage::CurrentHashMap() const {
  std::shared_lock lock(mu_);
  return hashMap_.Snapshot();
}

Error HashMapStorage::SaveHashMapIfNecessary() {
  {
    std::shared_lock lock(mu_);
    if (complete_) return hashMap_.SaveIfNecessary();
  }
  // Saving part of a failed walk would pass it off as whole at the next start; the index
  // is computed again instead, on every save, until a walk completes.
  if (!refusalLogged_.exchange(true)) {
    Log("[HashMapStorage.SaveHashMapIfNecessary] the hash index is incomplete and is not saved;",
        "it is computed again at each save until a walk completes");
  }
  if (Error err = Recompute(WorkersFor(mode_))) return err;
  std::shared_lock lock(mu_);
  return hashMap_.SaveIfNecessary();
}

Error HashMapStorage::SaveBeforeStop() {
  std::shared_lock lock(mu_);
  if (!complete_) return Error();
  return hashMap_.SaveIfNecessary();
}

void HashMapStorage::ComputeHashFiles(const std::vector<std::string>& relativePaths, bool verbose) {
  computeHashFiles(relativePaths, verbose, false);
}

size_t HashMapStorage::ComputeHashFilesPresent(const std::vector<std::string>& relativePaths, bool verbose) {
  return computeHashFiles(relativePaths, verbose, true);
}

size_t HashMapStorage::computeHashFiles(const std::vector<std::string>& relativePaths, bool verbose,
                                        bool presentOnly) {
  std::string root;
  {
    std::shared_lock lock(mu_);
    root = hashMap_.GetRootPath();
  }
  // The digester reads no index while it hashes: the files are read with no lock held.
  auto digester = GetDigester(mode_, verbose);
  std::vector<FileHash> hashes;
  hashes.reserve(relativePaths.size());
  for (const auto& rel : relativePaths) {
    // The stored path of the plain one: adapted once, then read as it lies.
    std::string absolute = FS().AdaptPath(root + SlashPath(rel));
    if (presentOnly) {
      struct stat st{};
      if (::stat(absolute.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    hashes.push_back(digester->HashPath(absolute, root));
  }
  std::unique_lock lock(mu_);
  for (const auto& fileHash : hashes) hashMap_.UpsertFileHash(fileHash);
  return hashes.size();
}

void HashMapStorage::ComputeHashFile(const std::string& relativePath, bool verbose) {
  ComputeHashFiles({relativePath}, verbose);
}

Error HashMapStorage::Recompute(int workers, bool verbose) {
  std::unique_lock lock(mu_);
  auto digester = GetDigester(mode_, verbose);
  auto [index, err] = HashMapFrom(*digester, hashMap_.GetRootPath(), DefaultHashExclusions(), workers);
  if (err) return err;
  hashMap_ = std::move(index);
  complete_ = true;
  return Error();
}

HashMapDiff HashMapStorage::DiffWithMaster(HashMap master) {
  std::unique_lock lock(mu_);
  HashMap local = hashMap_.Snapshot();
  return master.Diff(std::move(local));
}

std::shared_ptr<HashMapStorage> CreateHashMapStorageSync(const HashMapStorageMode& mode, bool loadingAllowed,
                                                         bool verbose) {
  auto start = std::chrono::steady_clock::now();
  // Temporary files of writes cut short by a crash or a kill go before anything is indexed.
  SweepTemporaryWrites();
  std::string indexFile = RepositoryPath + kIndexFile;
  int workers = WorkersFor(mode);
  auto storage = std::make_shared<HashMapStorage>(mode, NewHashMap(RepositoryPath, DefaultHashExclusions()));
  storage->StartAutoSave(kSavePeriod);
  std::unique_lock lock(storage->mu_);
  bool loaded = false;
  if (loadingAllowed && FileExists(indexFile)) {
    auto [saved, statErr] = FS().Stat(indexFile);
    HashMap fromFile = NewHashMap(RepositoryPath, DefaultHashExclusions());
    if (auto err = LoadFromCipheredJsonFile(fromFile, indexFile, DurableCoder)) {
      Logf("[HashMapStorage.CreateHashMapStorageSync] LoadFromCipheredJsonFile did fail {}", err.Text());
      FS().Remove(indexFile);
    } else {
      // The file's root and exclusions are those of the folder it was written in: this
      // process writes and hashes where it was started, by its own rule.
      fromFile.AdoptRootAndExclusions(storage->hashMap_.GetRootPath(), storage->hashMap_.Exclusions);
      storage->hashMap_ = std::move(fromFile);
      loaded = true;
      // What changed after the file was written died with the process that changed it (a
      // kill or a power cut inside the save period): the files changed since are hashed
      // again. A save writes a copy taken before its file, and a writer records a hash
      // just after its file: a save period before the file's time covers both.
      const TimePoint since = statErr ? TimePoint::min() : saved.ModTime - kSavePeriod;
      const TimePoint walkStart = std::chrono::system_clock::now();
      auto digester = GetDigester(mode, verbose);
      auto [refresh, walkErr] = storage->hashMap_.RefreshFrom(*digester, since, workers);
      if (walkErr) {
        // Some files were not seen: the index is computed again before it is saved.
        storage->complete_ = false;
        Log(walkErr.Text());
      }
      if (refresh.Updated > 0 || refresh.Dropped > 0) {
        Logf("[HashMapStorage.CreateHashMapStorageSync] {} files changed since the index was saved, {} gone",
             refresh.Updated, refresh.Dropped);
      }
      if (!walkErr && refresh.Hashed > 0) MarkRefreshed(storage->hashMap_, indexFile, walkStart);
    }
  }
  if (!loaded) {
    Log("[HashMapStorage.CreateHashMapStorageSync] starting to compute the hashMap");
    auto digester = GetDigester(mode, verbose);
    auto [index, err] = HashMapFrom(*digester, RepositoryPath, DefaultHashExclusions(), workers);
    storage->hashMap_ = std::move(index);
    if (err) {
      // Keep what was hashed for this run, but never save it as if it were whole.
      storage->complete_ = false;
      Log(err.Text());
    } else {
      nlohmann::ordered_json j = storage->hashMap_;
      if (auto saveErr = SaveToCipheredJsonFileAndCreateFileTree(j, indexFile, DurableCoder)) {
        Logf("[HashMapStorage.CreateHashMapStorageSync] SaveToCipheredJsonFileAndCreateFileTree Error: {}",
             saveErr.Text());
      }
    }
  }
  storage->loadingDuration_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  Logf("[HashMapStorage.CreateHashMapStorageSync] HashMap has been loaded or computed in {:.3f} seconds for {} files",
       static_cast<double>(storage->loadingDuration_) / 1e9, storage->hashMap_.FilesHashesLen());
  return storage;
}

namespace {
std::mutex sharedMu;
std::shared_ptr<HashMapStorage> shared;
}  // namespace

std::shared_ptr<HashMapStorage> SharedHashMapStorage() {
  std::lock_guard lock(sharedMu);
  return shared;
}

void SetSharedHashMapStorage(std::shared_ptr<HashMapStorage> storage) {
  std::lock_guard lock(sharedMu);
  // Saved records report their hashes to the process-wide index.
  SetSharedRecordHashSink(storage.get());
  shared = std::move(storage);
}

void SaveSharedHashMapBeforeStop() {
  auto storage = SharedHashMapStorage();
  if (!storage) return;
  if (Error err = storage->SaveBeforeStop()) Log("[HashMapStorage.SaveBeforeStop] the index is not saved:", err.Text());
}

}  // namespace zelvoh::com
