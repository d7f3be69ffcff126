#include "com/core/storage.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>
#include <tuple>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <xxhash.h>

#include "com/core/coder.h"
#include "com/core/disk_usage.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "http/content_type.h"
#include "http/response_writer.h"
#include "http/serve_file.h"

namespace zelvoh::com {

namespace {

// One retry of a write whose path is missing: the folders are made, then the attempt
// is made again.
Error RetryWithFileTree(const std::string& path, const std::function<Error()>& attempt) {
  Error first = attempt();
  if (!first) return first;
  // The attempt's own "not found" decides first: a concurrent writer may have made the
  // folder and the file between the failed attempt and a look at the path.
  if (!IsNotExist(first)) {
    auto [info, statErr] = FS().Stat(path);
    if (!IsNotExist(statErr)) return first;
  }
  // A folder that cannot be made (no room, no right) is why the write fails: the retried
  // open would only say the folder is missing, and lose that cause.
  if (Error made = FS().MkdirAll(ParentOf(path), 0777)) return made;
  return attempt();
}

// Opens once for appending and writes in one call. With O_CREAT the file is made by
// whichever writer comes first and never emptied, so concurrent first appends all land.
Error AppendWith(std::string_view bytes, const std::string& path, int flags) {
  if (AbsolutePathIsInRepository(path)) {
    if (Error full = CheckRepositoryRoom()) return full;
  }
  auto [file, err] = FS().OpenFile(path, O_WRONLY | O_APPEND | flags, 0600);
  if (err) return err;
  Error writeErr = file.Write(bytes);
  Error closeErr = file.Close();
  return writeErr ? writeErr : closeErr;
}

}  // namespace

// ---- FPathS ----

bool FPathS::Less(const std::string& a, const std::string& b) { return BaseName(a) < BaseName(b); }

void FPathS::Sort() {
  // Each base name found once rather than at every comparison.
  std::vector<std::pair<std::string_view, size_t>> keys;
  keys.reserve(size());
  for (size_t i = 0; i < size(); ++i) keys.emplace_back(BaseName((*this)[i]), i);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  sorted.reserve(size());
  for (const auto& key : keys) sorted.push_back(std::move((*this)[key.second]));
  assign(std::make_move_iterator(sorted.begin()), std::make_move_iterator(sorted.end()));
}

bool FPathS::Contains(std::string_view path) const { return IndexOf(path) >= 0; }

int FPathS::IndexOf(std::string_view path) const {
  for (size_t i = 0; i < size(); ++i) {
    if ((*this)[i] == path) return static_cast<int>(i);
  }
  return -1;
}

FPathS FPathS::Filter(
    const std::function<std::pair<bool, std::string>(const std::string&)>& accept,
    const std::function<void(const std::string&, const std::string&)>& onRejected) const {
  FPathS kept;
  for (const auto& path : *this) {
    auto [ok, reason] = accept(path);
    if (ok) {
      kept.push_back(path);
    } else if (onRejected) {
      onRejected(path, reason);
    }
  }
  return kept;
}

FPathS FPathS::DeleteOrdered(std::string_view path) const {
  FPathS out = *this;
  int i = IndexOf(path);
  if (i >= 0) out.erase(out.begin() + i);
  return out;
}

std::vector<std::string> Unique(FPathS&& paths) {
  // Marked first, moved after: the set's views must not see a string moved.
  std::vector<bool> first(paths.size());
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) first[i] = seen.insert(paths[i]).second;
  }
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i)
    if (first[i]) out.push_back(std::move(paths[i]));
  return out;
}

std::vector<std::string> Unique(const FPathS& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(paths.size());
  for (const auto& p : paths) {
    if (seen.insert(p).second) out.push_back(p);
  }
  return out;
}

// ---- ciphering targets ----

const std::vector<cipherTargets> ServerCipheredTargets = {
    {"/authorities", {".json"}},
    {"/transactions", {".trs"}},
};

const std::vector<cipherTargets> HelperCipheredTargets = {
    {"/authorities", {".json"}},
    {"/transactions", {".trs"}},
    {"/stocks/artworks", CryptableExtensions},
    {"/stocks/catalogs", CryptableExtensions},
};

bool shouldCipher(std::string_view relativePath, const std::vector<cipherTargets>& targets) {
  std::string path(relativePath);
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::string ext = ExtensionOf(relativePath);
  for (const auto& target : targets) {
    if (path.compare(0, target.prefix.size(), target.prefix) != 0) continue;
    for (const auto& e : target.extensions) {
      if (e == ext) return true;
    }
  }
  return false;
}

bool KeptSealed(std::string_view relativePath) {
  return CurrentRunningMode == "helper" && shouldCipher(relativePath, HelperCipheredTargets);
}

namespace {

bool keptSealedAt(const std::string& absolutePath) {
  return AbsolutePathIsInRepository(absolutePath) && KeptSealed(RelativePathIn(absolutePath, RepositoryPath));
}

}  // namespace

Result<std::string> StoredFormOf(const std::string& destination, std::string plain) {
  if (!keptSealedAt(destination)) return {std::move(plain), {}};
  return DurableCoder.Encrypt(plain);
}

Result<uint64_t> ToStoredForm(const std::string& file, const std::string& destination) {
  auto [plain, readErr] = FS().ReadFile(file);
  if (readErr) return {0, readErr};
  const uint64_t hash = XXH64(plain.data(), plain.size(), 0);
  if (!keptSealedAt(destination)) return {hash, {}};
  auto [sealed, err] = DurableCoder.Encrypt(plain);
  if (err) return {0, err};
  return {hash, FS().WriteFile(file, sealed, 0666)};
}

Result<std::string> ReadPlainContent(const std::string& path) {
  auto [stored, err] = FS().ReadFile(path);
  if (err || !keptSealedAt(path)) return {std::move(stored), err};
  // Files fetched from the central service before a key change may hold the shared set.
  auto [plain, openErr] = DurableCoder.Decrypt(stored);
  if (!openErr) return {std::move(plain), {}};
  auto [shared, sharedErr] = SharedDurableCoder.Decrypt(stored);
  if (!sharedErr) return {std::move(shared), {}};
  return {std::string(), WithPrefix(RelativePathIn(path, RepositoryPath) + ": ", openErr)};
}

Result<PlainCopy> PlainCopy::Of(const std::string& path) {
  if (!keptSealedAt(path)) return {PlainCopy(path, false), Error()};
  auto [plain, err] = ReadPlainContent(path);
  if (err) return {PlainCopy(std::string(), false), err};
  // Among the temporary writes: a copy left by a process that ended is swept with them.
  const std::string folder = TemporaryWritesFolder();
  if (Error mkErr = FS().MkdirAll(folder, 0777)) return {PlainCopy(std::string(), false), mkErr};
  const std::string base(BaseName(path));
  const std::string copy = folder + "/" + TemporaryName(base) + ExtensionOf(base);
  if (Error writeErr = FS().WriteFile(copy, plain, 0600)) {
    FS().Remove(copy);
    return {PlainCopy(std::string(), false), writeErr};
  }
  return {PlainCopy(copy, true), Error()};
}

PlainCopy::PlainCopy(PlainCopy&& other) noexcept : path_(std::move(other.path_)), owned_(other.owned_) {
  other.owned_ = false;
}

PlainCopy::~PlainCopy() {
  if (owned_) FS().Remove(path_);
}

// ---- paths ----

namespace {
std::optional<std::string> HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}
}  // namespace

std::string Expand(std::string_view path) {
  std::string p(path);
  if (p.size() >= 2 && p.compare(0, 2, "./") == 0) {
    std::vector<char> cwd(4096);
    if (::getcwd(cwd.data(), cwd.size()) != nullptr) p = std::string(cwd.data()) + p.substr(1);
  }
  p = CleanPath(p);
  if (p == "~" || p.rfind("~/", 0) == 0) {
    auto home = HomeFolder();
    if (!home) return p;
    if (p == "~") return CleanPath(*home);
    return CleanPath(*home + "/" + p.substr(2));
  }
  return p;
}

std::string ExpandAbsolute(std::string_view path) {
  std::string p = Expand(path);
  if (!p.empty() && p.front() == '/') return p;
  std::vector<char> cwd(4096);
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return p;
  return CleanPath(std::string(cwd.data()) + "/" + p);
}

std::string RelativePathIn(std::string_view absolutePath, std::string_view root) {
  const std::string a = Expand(absolutePath);
  const std::string r = Expand(root);
  if (a == r) return "/";
  if (!IsInside(a, r)) return {};
  if (r == "/") return a;
  if (r == ".") return "/" + a;
  return a.substr(r.size());
}

bool AbsolutePathIsInRepository(std::string_view path) {
  if (RepositoryPath.empty()) return false;
  std::string p(path);
  std::string root = RepositoryPath;
  std::replace(p.begin(), p.end(), '\\', '/');
  std::replace(root.begin(), root.end(), '\\', '/');
  return IsInside(p, root);
}

std::string RepositoryRelativeText(std::string_view text) {
  std::string root = CleanPath(RepositoryPath);
  // The repository path is made absolute at start; before that (no repository, "."),
  // there is no folder to hide and a full stop is just a full stop.
  if (root.empty() || root.front() != '/' || root == "/" || text.find(root) == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(root); at != std::string_view::npos; at = text.find(root, from)) {
    const size_t end = at + root.size();
    // Whole components only: "/srv/repo" is not the start of "/srv/repository".
    const bool whole = end == text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) ||
                                               text[end] == '-' || text[end] == '_' || text[end] == '.');
    out.append(text.substr(from, at - from));
    if (whole) {
      if (end == text.size() || text[end] != '/') out.push_back('/');
    } else {
      out.append(root);
    }
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

// ---- existence ----

bool FileExists(const std::string& path) { return FS().Exists(path, false); }

bool DirExists(const std::string& path) { return FS().Exists(path, true); }

Result<std::string> RenameToFreeName(const std::string& from, const std::string& destination) {
  // Bounded: a name taken a thousand times over tells of a fault, not of removals.
  constexpr int kMaxNumber = 1000;
  std::string candidate = destination;
  for (int number = 2;; ++number) {
    Error err = FS().RenameNoReplace(from, candidate);
    if (!err) return {candidate, Error()};
    if (!IsExist(err) || number > kMaxNumber) return {std::string(), err};
    candidate = destination + ".~" + std::to_string(number) + "~";
  }
}

bool FileIsTooSmall(const std::string& path) {
  auto [info, err] = FS().Stat(path);
  if (err) return true;
  if (info.IsDir()) return false;
  return info.Size < 8;
}

Result<std::string> CandidateFileExistence(const std::string& basePath,
                                           const std::vector<std::string>& suffixes) {
  for (const auto& suffix : suffixes) {
    std::string candidate = basePath + suffix;
    if (!FS().Stat(candidate).second) return {candidate, {}};
  }
  return {std::string(), Error("basePath Not found " + basePath)};
}

Error CreatePath(const std::string& path) {
  auto [info, err] = FS().Stat(path);
  if (IsNotExist(err)) {
    FS().MkdirAll(ParentOf(path), 0777);
    auto [file, createErr] = FS().Create(path);
    if (!createErr) file.Close();
  }
  return err;
}

// ---- writing ----

namespace {

std::mutex spaceProbeMutex;
std::function<Result<std::pair<uint64_t, uint64_t>>()> spaceProbe;

Result<std::pair<uint64_t, uint64_t>> RepositorySpace() {
  {
    std::lock_guard lock(spaceProbeMutex);
    if (spaceProbe) return spaceProbe();
  }
  auto [space, err] = StatDisk(RepositoryPath);
  return {{space.All, space.Free}, err};
}

// The floor of a volume of `all` bytes: 1 % of it, at most 256 MiB.
uint64_t FloorOf(uint64_t all) { return std::min<uint64_t>(all / 100, 256ull << 20); }

// Below the floor of the volume once `more` bytes are written.
Error BelowFloor(uint64_t all, uint64_t free, std::string_view disk, uint64_t more = 0) {
  const uint64_t floor = FloorOf(all);
  if (free >= floor && free - floor >= more) return {};
  if (more > 0 && free >= floor) {
    return Error(fmt::format("{}: {}: {} bytes free on {}, {} more would go below its floor of {}", NoRoomText,
                             NoRoomFullReason, free, disk, more, floor),
                 ErrorCause::NoRoom);
  }
  return Error(fmt::format("{}: {}: {} bytes free on {}, below its floor of {}", NoRoomText, NoRoomFullReason, free,
                           disk, floor),
               ErrorCause::NoRoom);
}

// Why a folder takes no writes (a read-only file system, no write access), or 0. Anything
// else (a folder that does not exist yet) is left to the write itself.
int Unwritable(const std::string& folder) {
  if (::access(folder.c_str(), W_OK) == 0) return 0;
  return errno == EROFS || errno == EACCES || errno == EPERM ? errno : 0;
}

}  // namespace

Error CheckRepositoryRoom() { return CheckRepositoryRoomFor(0); }

Error CheckRepositoryRoomFor(uint64_t bytes) {
  if (const int why = Unwritable(RepositoryPath)) {
    return Error(fmt::format("{}: {}: {}", NoRoomText, NoRoomUnwritableReason, ErrnoText(why)), ErrorCause::Unwritable);
  }
  auto [space, err] = RepositorySpace();
  // A disk that cannot be read is not taken for a full one: the write itself tells.
  if (err) return {};
  return BelowFloor(space.first, space.second, "the repository's disk", bytes);
}

Result<uint64_t> RepositoryRoom() {
  auto [space, err] = RepositorySpace();
  if (err) return {0, err};
  const uint64_t floor = FloorOf(space.first);
  return {space.second > floor ? space.second - floor : 0, Error()};
}

Error CheckRoomFor(const std::string& path) {
  if (AbsolutePathIsInRepository(path)) return CheckRepositoryRoom();
  std::string folder = path;
  auto [space, err] = StatDisk(folder);
  while (err && IsNotExist(err) && folder != ParentOf(folder)) {
    folder = ParentOf(folder);
    std::tie(space, err) = StatDisk(folder);
  }
  if (err) return {};
  return BelowFloor(space.All, space.Free, "its disk");
}

bool IsNoRoomError(const Error& err) { return err.Is(ErrorCause::NoRoom) || err.Is(ErrorCause::Unwritable); }

Error NoRoomAnswerOf(const Error& err) {
  const std::string_view reason = err.Is(ErrorCause::Unwritable) ? NoRoomUnwritableReason : NoRoomFullReason;
  return Error(fmt::format("{}: {}", NoRoomText, reason), err.Cause());
}

void SetRepositorySpaceProbe(std::function<Result<std::pair<uint64_t, uint64_t>>()> probe) {
  std::lock_guard lock(spaceProbeMutex);
  spaceProbe = std::move(probe);
}

Error AppendBytes(std::string_view bytes, const std::string& path) { return AppendWith(bytes, path, 0); }

Error AppendString(std::string_view text, const std::string& path) {
  return AppendBytes(text, path);
}

Error AppendBytesAndCreateFileTree(std::string_view bytes, const std::string& path) {
  return RetryWithFileTree(path, [&] { return AppendWith(bytes, path, O_CREAT); });
}

Error AppendStringAndCreateFileTree(std::string_view text, const std::string& path) {
  return AppendBytesAndCreateFileTree(text, path);
}

Result<File> OpenForWriting(const std::string& path, int flags, uint32_t mode) {
  if (AbsolutePathIsInRepository(path)) {
    if (Error full = CheckRepositoryRoom()) return {File(), full};
  }
  return FS().OpenFile(path, flags, mode);
}

Result<File> OpenUnnamedForWriting(const std::string& folder, uint64_t bytes) {
  if (AbsolutePathIsInRepository(folder)) {
    if (Error full = CheckRepositoryRoomFor(bytes)) return {File(), full};
  }
  auto [file, err] = FS().OpenFile(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (!err || !(err.Text().ends_with(ErrnoText(EOPNOTSUPP)) || err.Text().ends_with(ErrnoText(EISDIR)) ||
                err.Text().ends_with(ErrnoText(EINVAL)))) {
    return {std::move(file), err};
  }
  // A file system that makes no unnamed file: a name made and removed at once.
  const std::string path = folder + "/" + TemporaryName("body");
  std::tie(file, err) = FS().OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!err) (void)FS().Remove(path);
  return {std::move(file), err};
}

std::string TemporaryName(std::string_view base) {
  static std::atomic<uint64_t> counter{0};
  return fmt::format(".{}.tmp{}-{}", base, ::getpid(), counter.fetch_add(1));
}

namespace {

// The writer's process id in a temporary name, or 0 when the name is not one.
pid_t WriterOf(std::string_view name) {
  const size_t tmp = name.rfind(".tmp");
  const size_t dash = name.rfind('-');
  if (name.empty() || name[0] != '.' || tmp == std::string_view::npos || dash == std::string_view::npos ||
      dash <= tmp + 4) {
    return 0;
  }
  const std::string_view digits = name.substr(tmp + 4, dash - tmp - 4);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  return ec != std::errc() || end != digits.data() + digits.size() || pid <= 0 ? 0 : pid;
}

// A renamed file keeps its new name through a power cut only once the folder holding
// that name is on disk too; until then it may come back under its old name. By then the
// new content is in place, so a failure is only logged: a write reported as failed would
// have its caller keep old records and hashes beside the new file. It is never retried
// either, so that a folder removed since the rename is not made again. Some FUSE and
// network file systems do not sync folders at all (EINVAL, ENOTSUP): nothing to log.
void SyncFolderOfRename(const std::string& folder) {
  auto [dir, err] = FS().Open(folder);
  if (!err) {
    err = dir.Sync();
    dir.Close();
  }
  if (!err || err.Text().ends_with(ErrnoText(EINVAL)) || err.Text().ends_with(ErrnoText(ENOTSUP))) return;
  Logf("renamed file kept, but its folder is not synced: {}", err.Text());
}

Error WriteThrough(const std::string& folder, const std::string& path, uint32_t mode,
                   const std::function<Error(File&)>& write, const PublishRename& publish) {
  const std::string base(BaseName(path));
  for (int tries = 0;; ++tries) {
    const std::string temp = folder + "/" + TemporaryName(base);
    auto [file, err] = FS().OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (err) {
      // A name left by an earlier process with the same id: take the next one.
      if (tries < 3 && err.Text().ends_with(": file exists")) continue;
      return err;
    }
    Error writeErr = write(file);
    if (!writeErr) writeErr = file.Sync();
    Error closeErr = file.Close();
    if (!writeErr) writeErr = closeErr;
    if (!writeErr) {
      auto rename = [&] { return FS().Rename(temp, path); };
      writeErr = publish ? publish(rename) : rename();
    }
    if (writeErr) {
      FS().Remove(temp);
      return writeErr;
    }
    // Only the folder of the new name: the temporary file's own entry may be lost.
    SyncFolderOfRename(ParentOf(path));
    return {};
  }
}

}  // namespace

std::string TemporaryWritesFolder() { return RepositoryPath + "/tmp/writes"; }

Error WriteFileAtomically(const std::string& path, std::string_view bytes, uint32_t mode) {
  return WriteFileAtomicallyWith(path, mode, [bytes](File& file) { return file.Write(bytes); });
}

Error WriteFileAtomicallyWith(const std::string& path, uint32_t mode, const std::function<Error(File&)>& write,
                              const PublishRename& publish) {
  const std::string parent = ParentOf(path);
  if (AbsolutePathIsInRepository(path)) {
    if (Error full = CheckRepositoryRoom()) return full;
  }
  if (!AbsolutePathIsInRepository(path) || IsInside(parent, RepositoryPath + "/tmp")) {
    return WriteThrough(parent, path, mode, write, publish);
  }
  const std::string folder = TemporaryWritesFolder();
  if (FS().MkdirAll(folder, 0777)) return WriteThrough(parent, path, mode, write, publish);
  Error err = WriteThrough(folder, path, mode, write, publish);
  // A part of the repository mounted from another file system takes no rename from the
  // folder: such a target gets its temporary file beside it.
  if (err && err.Text().ends_with(ErrnoText(EXDEV))) return WriteThrough(parent, path, mode, write, publish);
  return err;
}

void SweepTemporaryWrites() {
  const std::string folder = TemporaryWritesFolder();
  auto [dir, err] = FS().Open(folder);
  if (err) return;
  auto [entries, listErr] = dir.ReadDir();
  if (listErr) return;
  for (const auto& entry : entries) {
    if (entry.IsDir) continue;
    const std::string name = FS().DeAdaptFileName(entry.Name);
    const pid_t writer = WriterOf(name);
    if (writer == 0 || writer == ::getpid()) continue;
    if (::kill(writer, 0) == 0 || errno == EPERM) continue;  // still running
    FS().Remove(folder + "/" + name);
  }
}

Error WriteBytesAndCreateFileTree(std::string_view bytes, const std::string& path) {
  return RetryWithFileTree(path, [&] { return WriteFileAtomically(path, bytes, 0600); });
}

Error SaveJsonText(const std::string& json, const std::string& path) {
  return WriteFileAtomically(path, json, 0600);
}

Error SaveJsonTextAndCreateFileTree(const std::string& json, const std::string& path) {
  return WriteBytesAndCreateFileTree(json, path);
}

// ---- ciphered records ----

namespace {
std::atomic<RecordHashSink*>& HashSinkSlot() {
  static std::atomic<RecordHashSink*> slot{nullptr};
  return slot;
}

// The hash of what a download of the file receives: the "authorities" records are served
// deciphered, every other file (the lists) as stored, sealed.
void RecordHash(std::string_view json, std::string_view sealed, const std::string& path) {
  const std::string_view base = BaseName(path);
  if (base == ".hashmap.json" || base == ".master-hashmap.json") return;
  if (!AbsolutePathIsInRepository(path)) return;
  RecordHashSink* sink = SharedRecordHashSink();
  if (!sink) return;
  const bool servedDeciphered = IsInside(CleanPath(path), CleanPath(RepositoryPath + "/authorities"));
  sink->AddFileHashFromBytes(servedDeciphered ? json : sealed, path);
}
}  // namespace

void SetSharedRecordHashSink(RecordHashSink* sink) {
  HashSinkSlot().store(sink, std::memory_order_release);
}

RecordHashSink* SharedRecordHashSink() { return HashSinkSlot().load(std::memory_order_acquire); }

namespace {
Error SealAndSave(const std::string& json, const std::string& path, const Coder& coder, bool createFileTree) {
  auto [sealed, err] = coder.Encrypt(json);
  if (err) return err;
  Error writeErr =
      createFileTree ? WriteBytesAndCreateFileTree(sealed, path) : WriteFileAtomically(path, sealed, 0600);
  if (writeErr) return writeErr;
  RecordHash(json, sealed, path);
  return {};
}
}  // namespace

Error SaveCipheredJsonText(const std::string& json, const std::string& path, const Coder& coder) {
  return SealAndSave(json, path, coder, false);
}

Error SaveCipheredJsonTextAndCreateFileTree(const std::string& json, const std::string& path,
                                            const Coder& coder) {
  return SealAndSave(json, path, coder, true);
}

Result<DecryptedFile> DecryptFileToBytes(const std::string& path, const Coder& coder) {
  DecryptedFile out;
  auto [file, openErr] = FS().Open(path);
  if (openErr) return {out, openErr};
  auto [info, statErr] = file.Stat();
  if (statErr) return {out, statErr};
  out.Info = info;
  auto [sealed, readErr] = file.ReadAll();
  file.Close();
  if (readErr) return {out, readErr};
  // Opened in place: a large media file is held once, not sealed and plain side by side.
  if (Error err = coder.DecryptInPlace(sealed)) return {out, err};
  out.Plain = std::move(sealed);
  return {std::move(out), {}};
}

Error DecryptAndServeFile(http::ResponseWriter& w, http::Request& r, const std::string& path,
                          const Coder& coder) {
  auto [file, err] = DecryptFileToBytes(path, coder);
  if (err) return err;
  w.Header().Add("Content-Type", http::DetectContentType(file.Plain));
  http::ServeContent(w, r, path, file.Info.ModTime, file.Plain);
  return {};
}

Error EncryptFile(const std::string& source, const std::string& destination, const Coder& coder) {
  auto [plain, readErr] = FS().ReadFile(source);
  if (readErr) return readErr;
  auto [sealed, err] = coder.Encrypt(plain);
  if (err) return err;
  FS().MkdirAll(ParentOf(destination), 0777);
  return WriteFileAtomically(destination, sealed, 0666);
}

Result<Bytes> ReEncryptToBytes(const std::string& source, const Coder& sourceCoder,
                               const Coder& destinationCoder) {
  auto [sealed, readErr] = FS().ReadFile(source);
  if (readErr) {
    return {Bytes(), Errorf("Could not open file '{}', got error '{}'", source, readErr)};
  }
  auto [plain, openErr] = sourceCoder.Decrypt(sealed);
  if (openErr) {
    return {Bytes(), Errorf("Could not decipher file '{}' with DurableCoder, got error '{}'",
                            source, openErr)};
  }
  auto [resealed, sealErr] = destinationCoder.Encrypt(plain);
  if (sealErr) {
    return {Bytes(), Errorf("Could not cipher file '{}' with SharedDurableCoder, got error '{}'",
                            source, sealErr)};
  }
  return {std::move(resealed), {}};
}

Error ReEncrypt(const std::string& source, const std::string& destination,
                const Coder& sourceCoder, const Coder& destinationCoder) {
  auto [bytes, err] = ReEncryptToBytes(source, sourceCoder, destinationCoder);
  if (err) return err;
  if (auto writeErr = WriteFileAtomically(destination, bytes, 0666)) {
    return Errorf("Could not write reciphered file '{}', got error '{}'", source, writeErr);
  }
  return {};
}

// ---- walking ----

Error WalkInNameOrder(const std::string& folder, const NameOrderVisit& visit) {
  auto [dir, err] = FS().Open(folder);
  if (err) return err;
  auto [entries, lerr] = dir.ReadDir();
  if (lerr) return lerr;
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  for (const auto& entry : entries) {
    const std::string name = FS().DeAdaptFileName(entry.Name);
    const std::string path = folder + "/" + name;
    bool enter = entry.IsDir;
    if (auto verr = visit(path, name, entry.IsDir, enter)) return verr;
    if (entry.IsDir && enter) {
      if (auto werr = WalkInNameOrder(path, visit)) return werr;
    }
  }
  return {};
}

bool FolderHoldsFiles(const std::string& folder) {
  // A file in its place is something left; nothing at all is nothing.
  if (!FS().Exists(folder, true)) return FS().Exists(folder, false);
  bool found = false;
  Error err = WalkInNameOrder(folder, [&found](const std::string&, const std::string&, bool isDir, bool&) {
    if (isDir) return Error();
    found = true;
    return Error("holds a file");  // the first one answers
  });
  return found || bool(err);
}

Error IterateInFolder(const std::string& folder, const FileIteratorFunc& callback, bool recursive,
                      bool skipHidden) {
  auto [dir, openErr] = FS().Open(folder);
  if (openErr) return ErrorWithError("opening folder did fail ", openErr);
  auto [entries, listErr] = dir.ReadDir();
  if (listErr) return ErrorWithError("reading file did fail ", listErr);

  struct Named {
    std::string plain;
    bool isDir;
    bool hidden;
  };
  std::vector<Named> named;
  named.reserve(entries.size());
  int count = 0;
  for (const auto& entry : entries) {
    std::string plain(BaseName(FS().DeAdaptPath(folder + "/" + entry.Name)));
    bool hidden = !plain.empty() && plain[0] == '.';
    if (!(skipHidden && hidden)) ++count;
    named.push_back({std::move(plain), entry.IsDir, hidden});
  }

  int index = 0;
  for (const auto& entry : named) {
    if (skipHidden && entry.hidden) continue;
    const std::string path = folder + "/" + entry.plain;
    if (entry.isDir) {
      if (recursive) {
        if (auto err = IterateInFolder(path, callback, recursive, skipHidden)) return err;
      }
    } else if (auto err = callback(index, count, path)) {
      return ErrorWithError(fmt::format("FileIteratorFunc did fail at index {} {}", index, path),
                            err);
    }
    ++index;
  }
  return {};
}

}  // namespace zelvoh::com
