/*
 * Builds, refreshes, compares and saves a map from repository-relative paths to 64-bit hashes. A
 * feeder thread queues paths, worker threads hash them through a Digester, and the calling thread
 * upserts the results; both queues are bounded. The map is guarded by mu_, shared for reading and
 * exclusive for changes, while saveMu_ lets one save run at a time. A changed flag and a change
 * counter tell a save what is still unwritten. The digester points at the index it works for, so
 * that index must be set before the pipeline runs and must outlive it.
 */
#include "com/core/hash_index.h"

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <functional>
#include <thread>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "com/core/file_system.h"
#include "com/core/hand_over_queue.h"
#include "com/core/json_fields.h"
#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/core/coder.h"
#include "com/core/time_text.h"
#include "http/work_pool.h"

namespace zelvoh::com {

const std::vector<std::string>& DefaultHashExclusions() {
  static const std::vector<std::string> exclusions = {
      "/.hashmap.json", "/.master-hashmap.json", "/analytics", "/authorities/templates", "/dustbin", "/fleets/events",
      "/fleets/hashdiffs", "/histories", "/offline", "/proofs", "/sites/mails", "/snapshots", "/static",
      "/stocks/.git", "/tmp", "/transactions"};
  return exclusions;
}

// Single-path upserts, lookups and removals pass their path through here, so "\a\b" and "/a/b"
// reach the same entry.
std::string SlashPath(std::string_view relativePath) {
  std::string out(relativePath);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

namespace {

bool BlankOnly(std::string_view s, std::string_view blanks) { return s.find_first_not_of(blanks) == std::string_view::npos; }

// A media file by its extension (from the last "." after the last separator), exactly.
bool IsMediaPath(const std::string& path) {
  return ValidMediaExtensions.Contains(ExtensionOf(path));
}

template <typename T>
using Channel = HandOverQueue<T>;

// The worker loop every digester shares: skip what the index leaves out, hash the rest.
void Digest(Digester& digester, Channel<std::string>& paths, Channel<FileHash>& results,
            const std::atomic<bool>* cancel) {
  // The digester must already hold its index, which is dereferenced at once. A worker ends
  // normally when the paths queue is closed and empty, or early when a result cannot be sent.
  HashMap* index = digester.GetHashMap();
  std::string root = index->GetRootPath();
  while (auto path = paths.Receive()) {
    if (!index->ShouldBeIncluded(digester.RelativePathOf(*path, root))) continue;
    FileHash hashed = digester.HashPath(*path, root);
    digester.Digested(hashed);
    if (!results.Send(std::move(hashed), cancel)) return;
  }
}

// Feeds `paths` from `produce`, runs the workers and upserts every result into `index`.
template <typename Producer>
void RunPipeline(HashMap& index, Digester& digester, int workers, const std::atomic<bool>* cancel, Producer produce) {
  if (Error err = digester.NotReady()) {
    // A build without an index or without its key sets cannot give a true index.
    LogLine(err.Text());
    std::exit(1);
  }
  // With no worker at all nobody would close the results and the receiving loop below would wait
  // forever; a queue capacity of 0 would also mean no limit.
  workers = std::max(workers, 1);
  Channel<std::string> paths(static_cast<size_t>(workers) * 2);
  Channel<FileHash> results(static_cast<size_t>(workers) * 2);
  // Feeding needs its own thread because the caller drains the results. If the caller queued every
  // path first, full results would block the workers, full paths would then block the caller, and
  // nothing would move again.
  std::thread feeder([&] {
    produce(paths);
    paths.Close();
  });
  std::vector<std::thread> pool;
  std::atomic<int> running{workers};
  for (int i = 0; i < workers; i++) {
    pool.emplace_back([&] {
      Digest(digester, paths, results, cancel);
      // Only the last worker to finish closes the results: an earlier close would make Send refuse
      // what the others are still hashing.
      if (--running == 0) results.Close();
    });
  }
  while (auto result = results.Receive()) index.UpsertFileHash(*result);
  // A worker that stopped early leaves the feeder waiting: closing releases it.
  paths.Close();
  // The threads refer to the queues and the counter, which are locals here, so all of them must be
  // joined before this function returns.
  feeder.join();
  for (auto& t : pool) t.join();
}

}  // namespace

// Takes no lock: where other threads may use the source, the caller holds its mu_, as Snapshot()
// and save() do. The mutexes are not part of the copy.
void HashMap::CopyFieldsFrom(const HashMap& other) {
  Creation = other.Creation;
  Duration = other.Duration;
  RootPath = other.RootPath;
  Exclusions = other.Exclusions;
  FilesHashes = other.FilesHashes;
  HashErrors = other.HashErrors;
  hasChanged_ = other.hasChanged_;
  changes_ = other.changes_;
}

// The caller holds mu_ exclusively. The flag says that something is unsaved; the counter lets
// save() notice a change made while it was writing.
void HashMap::markChanged() {
  hasChanged_ = true;
  changes_++;
}

HashMap::HashMap(const HashMap& other) { CopyFieldsFrom(other); }

// Mutexes cannot be moved, so the new index starts with its own. Neither side is locked, which
// makes a move fit only for an index no other thread is using.
HashMap::HashMap(HashMap&& other) noexcept
    : Creation(other.Creation),
      Duration(other.Duration),
      RootPath(std::move(other.RootPath)),
      Exclusions(std::move(other.Exclusions)),
      FilesHashes(std::move(other.FilesHashes)),
      HashErrors(std::move(other.HashErrors)),
      hasChanged_(other.hasChanged_),
      changes_(other.changes_) {}

HashMap& HashMap::operator=(const HashMap& other) {
  if (this != &other) CopyFieldsFrom(other);
  return *this;
}

HashMap& HashMap::operator=(HashMap&& other) noexcept {
  if (this != &other) {
    Creation = other.Creation;
    Duration = other.Duration;
    RootPath = std::move(other.RootPath);
    Exclusions = std::move(other.Exclusions);
    FilesHashes = std::move(other.FilesHashes);
    HashErrors = std::move(other.HashErrors);
    hasChanged_ = other.hasChanged_;
    changes_ = other.changes_;
  }
  return *this;
}

HashMap NewHashMap(const std::string& rootPath, const std::vector<std::string>& exclusions) {
  HashMap h;
  for (const auto& e : exclusions) {
    // An empty exclusion would be a prefix of every path and leave the whole tree out.
    if (!BlankOnly(e, " ")) h.Exclusions.push_back(e);
  }
  h.RootPath = ExpandAbsolute(rootPath);
  h.Creation = std::chrono::system_clock::now();
  return h;
}

// Takes no lock, so that methods already holding mu_ can call it; locking a shared_mutex twice on
// one thread is undefined.
bool HashMap::unsafeShouldBeIncluded(std::string_view relativePath) const {
  std::string path = SlashPath(relativePath);
  for (const auto& exclusion : Exclusions) {
    // Leading characters are compared, not whole segments: "/tmp" leaves out "/tmp/a" and
    // "/tmpfile" alike. A path shorter than the exclusion does not match.
    if (path.compare(0, exclusion.size(), exclusion) == 0) return false;
  }
  return !BlankOnly(path, " \t\n\v\f\r");
}

bool HashMap::ShouldBeIncluded(std::string_view relativePath) const {
  std::shared_lock lock(mu_);
  return unsafeShouldBeIncluded(relativePath);
}

void HashMap::AdoptRootAndExclusions(const std::string& rootPath, const std::vector<std::string>& exclusions) {
  std::unique_lock lock(mu_);
  // Compared before the assignments, which would hide the difference. The entries are then
  // filtered with the new exclusions, already in place by that time.
  bool changed = RootPath != rootPath || Exclusions != exclusions;
  RootPath = rootPath;
  Exclusions = exclusions;
  changed |= std::erase_if(FilesHashes, [this](const auto& entry) { return !unsafeShouldBeIncluded(entry.first); }) > 0;
  changed |= std::erase_if(HashErrors, [this](const auto& entry) { return !unsafeShouldBeIncluded(entry.first); }) > 0;
  if (changed) markChanged();
}

void HashMap::UpsertFileHash(const FileHash& fileHash) {
  std::unique_lock lock(mu_);
  if (!unsafeShouldBeIncluded(fileHash.RelPath)) return;
  std::string path = SlashPath(fileHash.RelPath);
  FilesHashes[path] = fileHash.Hash;
  // The placeholder hash is kept (it differs from the master's, so synchronisation fetches
  // the file again); the reason stays beside it until a later upsert succeeds.
  if (fileHash.Err) {
    HashErrors[path] = fileHash.Err.Text();
  } else {
    HashErrors.erase(path);
  }
  // Marks the index even when the same hash was stored again; RefreshFrom compares first to avoid
  // that.
  markChanged();
}

// The argument is this call's own copy, so its maps are read without its lock. Its errors are not
// taken over, and a hash taken from it clears the error kept here for that path.
void HashMap::UpsertFileHashesFromHashmap(HashMap other) {
  std::unique_lock lock(mu_);
  for (const auto& [path, hash] : other.FilesHashes) {
    if (!unsafeShouldBeIncluded(path)) continue;
    FilesHashes[path] = hash;
    HashErrors.erase(path);
    markChanged();
  }
}

// An unknown path gives 0, which the caller cannot tell from a stored hash of 0.
uint64_t HashMap::ChecksumForPath(std::string_view relativePath) const {
  std::shared_lock lock(mu_);
  auto it = FilesHashes.find(SlashPath(relativePath));
  return it == FilesHashes.end() ? 0 : it->second;
}

std::string HashMap::GetRootPath() const {
  std::shared_lock lock(mu_);
  return RootPath;
}

size_t HashMap::FilesHashesLen() const {
  std::shared_lock lock(mu_);
  return FilesHashes.size();
}

std::vector<std::string> HashMap::RelativePaths() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(FilesHashes.size());
  for (const auto& [path, hash] : FilesHashes) out.push_back(path);
  return out;
}

void HashMap::RemoveFileHashAt(std::string_view relativePath) {
  std::unique_lock lock(mu_);
  FilesHashes.erase(SlashPath(relativePath));
  markChanged();
}

void HashMap::RemoveFileHashes(const std::vector<std::string>& relativePaths) {
  std::unique_lock lock(mu_);
  for (const auto& p : relativePaths) FilesHashes.erase(SlashPath(p));
  markChanged();
}

std::vector<std::string> HashMap::RemoveFileHashesWith(const std::vector<std::string>& prefixes) {
  // RelativePaths() locks mu_ itself, so it has to run before the exclusive lock is taken. Paths
  // added between the two locks are not examined.
  auto paths = RelativePaths();
  std::unique_lock lock(mu_);
  std::vector<std::string> removed;
  for (const auto& path : paths) {
    for (const auto& prefix : prefixes) {
      if (path.compare(0, prefix.size(), prefix) == 0) {
        FilesHashes.erase(path);
        HashErrors.erase(path);
        removed.push_back(path);
      }
    }
  }
  markChanged();
  return removed;
}

HashMap HashMap::SubHashMapFor(const std::vector<std::string>& relativePaths) const {
  auto start = std::chrono::system_clock::now();
  std::shared_lock lock(mu_);
  HashMap sub;
  sub.Creation = start;
  sub.RootPath = RootPath;
  sub.Exclusions = Exclusions;
  for (const auto& p : relativePaths) {
    std::string path = SlashPath(p);
    if (auto it = FilesHashes.find(path); it != FilesHashes.end()) {
      sub.FilesHashes[path] = it->second;
    } else {
      // A requested path the index lacks is reported among the errors instead of being dropped, so
      // the caller can see which ones were not found.
      sub.HashErrors[path] = kUnexistingHash;
    }
  }
  sub.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start).count();
  return sub;
}

// This index is the reference and the other one is what has to be brought in line. With {/a:1,
// /b:2} here and {/b:3, /c:4} there, /a needs creation, /b an update and /c deletion. The argument
// is a copy, so only this index is locked.
HashMapDiff HashMap::Diff(HashMap other) {
  std::unique_lock lock(mu_);
  HashMapDiff diff;
  for (const auto& [path, hash] : FilesHashes) {
    bool media = IsMediaPath(path);
    auto it = other.FilesHashes.find(path);
    if (it == other.FilesHashes.end()) {
      diff.CreationNeeded.push_back(path);
    } else if (it->second != hash) {
      diff.UpdateNeeded.push_back(path);
    } else if (media) {
      // Media files count as valid only when both hashes agree; the total below also counts the
      // missing and the differing ones.
      diff.ValidMediaFileNb++;
    }
    if (media) diff.MediaFileNb++;
  }
  for (const auto& [path, hash] : other.FilesHashes) {
    if (!path.empty() && FilesHashes.find(path) == FilesHashes.end()) diff.DeletionNeeded.push_back(path);
  }
  return diff;
}

HashMap HashMap::Snapshot() const {
  std::shared_lock lock(mu_);
  return HashMap(*this);
}

bool HashMap::HasChanged() const {
  std::shared_lock lock(mu_);
  return hasChanged_;
}

Error HashMap::SaveIfNecessary() { return save(true); }

Error HashMap::Save() { return save(false); }

Error HashMap::save(bool onlyWhenChanged) {
  // The index is the whole repository's: whichever request's thread saves it, its bytes
  // are no requester's writes.
  http::HoldingWriteCounter unbilled(nullptr);
  // Held through the write, so that two saves cannot overlap and put an older copy over a newer
  // one. It is taken before mu_, an order other code must keep to avoid a deadlock.
  std::lock_guard saving(saveMu_);
  // Encoding, sealing and writing work on a copy: writers wait only for the copy.
  HashMap copy;
  uint64_t copied = 0;
  {
    std::shared_lock lock(mu_);
    if (onlyWhenChanged && !hasChanged_) return Error();
    copy.CopyFieldsFrom(*this);
    copied = changes_;
  }
  auto err = SaveToCipheredJsonFile(copy, copy.RootPath + "/.hashmap.json", DurableCoder);
  // A failed write leaves the changed flag as it was, so a pending change is tried again by the
  // next SaveIfNecessary().
  if (err) return err;
  std::unique_lock lock(mu_);
  // If the copy was made at count 7 and an upsert raised it to 8 during the write, the flag stays
  // set and the next save picks that change up.
  if (changes_ == copied) hasChanged_ = false;
  return Error();
}

// The digester must have been given its index beforehand; unlike HashMapFrom and RefreshFrom, this
// method does not set it. Paths which that index excludes are skipped by the workers.
void HashMap::HashFiles(Digester& digester, const std::vector<std::string>& absolutePaths, int workers) {
  RunPipeline(*this, digester, workers, nullptr, [&](Channel<std::string>& paths) {
    for (const auto& p : absolutePaths) {
      if (!paths.Send(p)) return;
    }
  });
}

namespace {

// Walks the stored tree below the index's root: folders the index leaves out are not
// entered, links are not followed, and `visit` gets the stored path of every regular file
// (the names as stored; only folders are turned back into logical paths, to apply the
// exclusions). `visit` answers false to stop the walk. The walk's own error, if any.
Error WalkStoredFiles(const HashMap& index, const Digester& digester,
                      const std::function<bool(const std::string& storedPath)>& visit) {
  namespace fs = std::filesystem;
  const std::string root = index.GetRootPath();
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return Error(ec.message() + ": " + root);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Error(ec.message());
    const auto& entry = *it;
    // The entry itself is examined, so a link to a folder is neither a folder nor a regular file
    // here and is passed over.
    auto status = entry.symlink_status(ec);
    if (ec) return Error(ec.message() + ": " + entry.path().string());
    if (fs::is_directory(status)) {
      if (!index.ShouldBeIncluded(digester.RelativePathOf(entry.path().string(), root))) {
        // Affects only the next increment, which then steps over the folder's contents instead of
        // into them.
        it.disable_recursion_pending();
      }
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    // A stop asked for by visit is not an error of the walk; the caller knows why it stopped.
    if (!visit(entry.path().string())) return Error();
  }
  // A failed increment can leave the iterator at its end, so the loop finishes without reaching
  // its own check; the error is picked up here.
  if (ec) return Error(ec.message());
  return Error();
}

// The later of the file's modification and status-change times: a file put in place with
// an older modification time (an archive's, a copy's) changed when it was put there.
std::optional<TimePoint> LastChangeOf(const std::string& storedPath) {
  struct stat st{};
  if (::lstat(storedPath.c_str(), &st) != 0) return std::nullopt;
  // Seconds decide first and nanoseconds only break a tie: modified at 100 s but changed in status
  // at 200 s gives 200 s.
  const struct timespec& latest =
      (st.st_ctim.tv_sec > st.st_mtim.tv_sec ||
       (st.st_ctim.tv_sec == st.st_mtim.tv_sec && st.st_ctim.tv_nsec > st.st_mtim.tv_nsec))
          ? st.st_ctim
          : st.st_mtim;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(latest.tv_sec) +
                                                                   std::chrono::nanoseconds(latest.tv_nsec)));
}

}  // namespace

Result<HashMap> HashMapFrom(Digester& digester, const std::string& rootPath, const std::vector<std::string>& exclusions,
                            int workers, const std::atomic<bool>* cancel) {
  HashMap index = NewHashMap(rootPath, exclusions);
  digester.SetHashMap(&index);
  Error walkError;
  RunPipeline(index, digester, workers, cancel, [&](Channel<std::string>& paths) {
    bool canceled = false;
    // Runs on the feeder thread, yet walkError needs no lock: it is read by this thread only after
    // RunPipeline has joined the feeder.
    walkError = WalkStoredFiles(index, digester, [&](const std::string& storedPath) {
      if (paths.Send(storedPath, cancel)) return true;
      // Send also answers false for a closed queue, so the flag is read again before the stop is
      // called a cancellation.
      canceled = cancel != nullptr && cancel->load();
      return false;
    });
    if (canceled && !walkError) walkError = Error("walk canceled");
  });
  index.Duration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - index.Creation).count();
  // The digester points at a local that is about to be moved from and destroyed, so the pointer is
  // cleared first.
  digester.SetHashMap(nullptr);
  // The index is returned together with the error, holding whatever was hashed before the walk
  // stopped.
  return {std::move(index), walkError};
}

Result<IndexRefresh> HashMap::RefreshFrom(Digester& digester, TimePoint since, int workers) {
  // The files are hashed into an index of their own, compared with this one afterwards:
  // a file whose hash did not change leaves this index unmarked.
  std::vector<std::string> exclusions;
  {
    std::shared_lock lock(mu_);
    exclusions = Exclusions;
  }
  HashMap fresh = NewHashMap(GetRootPath(), exclusions);
  digester.SetHashMap(&fresh);
  std::set<std::string> present;
  Error walkError;
  RunPipeline(fresh, digester, workers, nullptr, [&](Channel<std::string>& paths) {
    const std::string root = fresh.GetRootPath();
    walkError = WalkStoredFiles(fresh, digester, [&](const std::string& storedPath) {
      std::string rel = digester.RelativePathOf(storedPath, root);
      if (!fresh.ShouldBeIncluded(rel)) return true;
      bool indexed = false;
      {
        // Locked only for the lookup, so other threads can use this index while files are being
        // hashed.
        std::shared_lock lock(mu_);
        indexed = FilesHashes.count(rel) > 0;
      }
      // Recorded before the time test, because an unchanged file that is not hashed again must
      // still count as there when old entries are dropped.
      present.insert(rel);
      std::optional<TimePoint> changed = LastChangeOf(storedPath);
      // Skipping needs an entry, a readable time and a change strictly before since. A file
      // changed exactly at since is hashed again, and one missing from the index is hashed however
      // old it is.
      if (indexed && changed && *changed < since) return true;
      return paths.Send(storedPath);
    });
  });
  digester.SetHashMap(nullptr);

  IndexRefresh refresh;
  std::unique_lock lock(mu_);
  for (const auto& [path, hash] : fresh.FilesHashes) {
    refresh.Hashed++;
    auto error = fresh.HashErrors.find(path);
    auto known = FilesHashes.find(path);
    auto knownError = HashErrors.find(path);
    const bool sameHash = known != FilesHashes.end() && known->second == hash;
    const bool sameError = error == fresh.HashErrors.end()
                               ? knownError == HashErrors.end()
                               : knownError != HashErrors.end() && knownError->second == error->second;
    // A file that fails again with the same placeholder hash and the same text is no change. If
    // the hash is equal but the error has gone, the entry is updated so that the old error
    // disappears.
    if (sameHash && sameError) continue;
    FilesHashes[path] = hash;
    if (error == fresh.HashErrors.end()) {
      HashErrors.erase(path);
    } else {
      HashErrors[path] = error->second;
    }
    refresh.Updated++;
  }
  // Entries of files no longer there go only after a whole walk: a walk cut short has not
  // seen every file that is.
  if (!walkError) {
    refresh.Dropped += std::erase_if(FilesHashes, [&](const auto& entry) { return present.count(entry.first) == 0; });
    std::erase_if(HashErrors, [&](const auto& entry) { return present.count(entry.first) == 0; });
  }
  // One mark covers the whole refresh; when nothing differed, the index stays as it was and
  // SaveIfNecessary() gains no reason to write.
  if (refresh.Updated > 0 || refresh.Dropped > 0) markChanged();
  return {refresh, walkError};
}

void to_json(nlohmann::ordered_json& j, const HashMapDiff& d) {
  j = nlohmann::ordered_json{{"creationNeeded", d.CreationNeeded},
                             {"deletionNeeded", d.DeletionNeeded},
                             {"updateNeeded", d.UpdateNeeded},
                             {"mediaFileNb", d.MediaFileNb},
                             {"ValidMediaFileNb", d.ValidMediaFileNb}};
}

void from_json(const nlohmann::ordered_json& j, HashMapDiff& d) {
  auto list = [&](const char* key, std::vector<std::string>& out) {
    // A missing member or one of another type leaves the field as it was. The keys, including
    // their uneven capitals, must match those to_json writes.
    if (auto it = j.find(key); it != j.end() && it->is_array()) it->get_to(out);
  };
  list("creationNeeded", d.CreationNeeded);
  list("deletionNeeded", d.DeletionNeeded);
  list("updateNeeded", d.UpdateNeeded);
  auto count = [&](const char* key, int64_t& out) {
    if (auto it = j.find(key); it != j.end() && it->is_number()) {
      // The conversion below does no range check of its own: 9223372036854775808 would come out
      // negative.
      CheckIntegerRange<int64_t>(*it, key);
      out = it->get<int64_t>();
    }
  };
  count("mediaFileNb", d.MediaFileNb);
  count("ValidMediaFileNb", d.ValidMediaFileNb);
}

namespace {

// An ordered JSON object of a map's entries in the map's (byte) order. The keys are known
// to be distinct, so each is appended, never searched for: the ordered object's own
// insertion scans every key already present.
template <typename Map>
nlohmann::ordered_json OrderedObjectOf(const Map& map) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  auto& entries = object.get_ref<nlohmann::ordered_json::object_t&>();
  entries.reserve(map.size());
  for (const auto& [key, value] : map) entries.emplace_back(key, value);
  return object;
}

}  // namespace

// Reads the fields without a lock, so it needs an index no other thread is changing, such as the
// copy save() makes. The changed flag and counter are not written out.
void to_json(nlohmann::ordered_json& j, const HashMap& h) {
  nlohmann::ordered_json hashes = OrderedObjectOf(h.FilesHashes);
  nlohmann::ordered_json errors = OrderedObjectOf(h.HashErrors);
  j = nlohmann::ordered_json{{"creation", RFC3339NanoLocal(h.Creation)},
                             {"duration", h.Duration},
                             {"RootPath", h.RootPath},
                             {"Exclusions", h.Exclusions},
                             {"FilesHashes", std::move(hashes)},
                             {"errors", std::move(errors)}};
}

// Members present replace the receiver's values; map entries are added. The objects come
// keyed in byte order, the maps' own order, so each entry goes in at the end.
void from_json(const nlohmann::json& j, HashMap& h) {
  // On anything but an object, find() answers end(), so an array or null would otherwise read as
  // an empty index without an error.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "a hash index must be a JSON object", &j);
  if (auto it = j.find("creation"); it != j.end() && it->is_string()) {
    auto [t, err] = ParseRFC3339(it->get<std::string>());
    if (!err) h.Creation = t;
  }
  if (auto it = j.find("duration"); it != j.end() && it->is_number_integer()) h.Duration = it->get<int64_t>();
  if (auto it = j.find("RootPath"); it != j.end() && it->is_string()) h.RootPath = it->get<std::string>();
  if (auto it = j.find("Exclusions"); it != j.end()) {
    // Cleared even when the member is not an array, so a null gives an empty list instead of
    // keeping the old one.
    h.Exclusions.clear();
    if (it->is_array()) it->get_to(h.Exclusions);
  }
  if (auto it = j.find("FilesHashes"); it != j.end() && it->is_object()) {
    for (const auto& [path, value] : it->items()) {
      // Only exact integers: a hash never passes through a floating-point number.
      if (value.is_number_unsigned()) {
        h.FilesHashes.insert_or_assign(h.FilesHashes.end(), path, value.get<uint64_t>());
      } else if (value.is_number_integer() && value.get<int64_t>() >= 0) {
        // Covers non-negative values held as signed integers, as JSON built in code may hold them:
        // a signed 5 is accepted, while -5 and 5.0 throw.
        h.FilesHashes.insert_or_assign(h.FilesHashes.end(), path, static_cast<uint64_t>(value.get<int64_t>()));
      } else {
        // Entries read before the bad one are already in h when this throws.
        throw nlohmann::json::type_error::create(302, "hash of " + path + " is not an unsigned integer", &value);
      }
    }
  }
  if (auto it = j.find("errors"); it != j.end() && it->is_object()) {
    for (const auto& [path, value] : it->items()) {
      if (value.is_string()) h.HashErrors.insert_or_assign(h.HashErrors.end(), path, value.get<std::string>());
    }
  }
}

// The saved index is read as a plain JSON value (see from_json).
static_assert(!detail::FromOrderedJson<HashMap>);

}  // namespace zelvoh::com
