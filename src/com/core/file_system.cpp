/*
 * Wraps POSIX file calls in descriptor-owning File objects and in two interchangeable file
 * systems: one takes paths as given, the other stores names below a root in substituted form. A
 * call on the second maps its path first, passes it to a base file system, then puts the plain
 * names back into the error text. Opening, making folder trees, renaming and serving resolve
 * repository paths beneath the root. FS() returns the instance installed last, through one atomic
 * pointer. OsError puts the system message at the end of the text, and IsNotExist and IsExist read
 * that ending. Path helpers and an older one-way name coding close the code.
 */
#include "com/core/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/unique_fd.h"
#include "http/content_type.h"
#include "http/response_writer.h"
#include "http/serve_file.h"
#include "http/work_pool.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/core/utf8.h"

namespace zelvoh::com {

namespace {

// Mode keeps the file type bits as well as the permissions, which IsDir and IsRegular depend on.
// Name is what follows the last slash of the path passed in, so a path with a trailing slash gives
// an empty Name.
FileInfo InfoFrom(const struct stat& st, std::string_view path) {
  FileInfo info;
  info.Name = std::string(BaseName(path));
  info.Size = st.st_size;
  info.Mode = st.st_mode;
  info.ModTime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.Inode = static_cast<uint64_t>(st.st_ino);
  info.ChangeTime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  return info;
}

std::string Outcome(const Error& err) { return err ? err.Text() : std::string("OK"); }

}  // namespace

bool FileInfo::IsDir() const { return S_ISDIR(Mode); }
bool FileInfo::IsRegular() const { return S_ISREG(Mode); }

// ---- File ----

File::File(File&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) {
  // The source gives up its descriptor, or its destructor would close the one this object now
  // owns.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // Moving an object onto itself would otherwise close its descriptor and then mark it as closed.
  if (this != &other) {
    // A descriptor still held here has no other owner, so it is closed before it is overwritten.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    other.fd_ = -1;
  }
  return *this;
}

// The result of this close is lost. A caller who must know whether the data arrived calls Close
// first, as WriteFile does.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// One successful read, which may bring fewer than n bytes. Zero bytes with no error means the end
// of the file, and a read interrupted by a signal is repeated.
Result<size_t> File::Read(char* buffer, size_t n) {
  if (fd_ < 0) return {0, OsError("read", name_, EBADF)};
  for (;;) {
    ssize_t got = ::read(fd_, buffer, n);
    if (got >= 0) return {static_cast<size_t>(got), {}};
    if (errno != EINTR) return {0, OsError("read", name_, errno)};
  }
}

// Reads from the current position to the end. On a failure the bytes read so far come back
// together with the error, so check the error before using the text.
Result<std::string> File::ReadAll() {
  std::string out;
  struct stat st {};
  // The size is just a hint for the reservation. The loop below runs until a read returns zero, so
  // a file that grew meanwhile, or one that reports size 0, is still read to its end.
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buffer[64 * 1024];
  for (;;) {
    auto [n, err] = Read(buffer, sizeof buffer);
    if (err) return {std::move(out), err};
    if (n == 0) return {std::move(out), {}};
    out.append(buffer, n);
  }
}

// The kernel may take only part of the data, so the loop goes on with the rest: of 10 bytes with 4
// taken, 6 are offered next. After an error the parts already written stay in the file and stay
// counted.
Error File::Write(std::string_view data) {
  if (fd_ < 0) return OsError("write", name_, EBADF);
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return OsError("write", name_, errno);
    }
    data.remove_prefix(static_cast<size_t>(put));
    // Counted with the request whose work this is, for its writer's budget.
    http::CountWritten(static_cast<uint64_t>(put), name_);
  }
  return {};
}

// Asks the descriptor, not the path, so the answer is about the opened file even if its name has
// since been renamed or removed. Only Name comes from the path used at opening.
Result<FileInfo> File::Stat() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    return {FileInfo{}, OsError("stat", name_, fd_ < 0 ? EBADF : errno)};
  }
  return {InfoFrom(st, name_), {}};
}

Result<std::vector<DirEntry>> ReadDirEntries(int folderFd, const std::string& name, bool withSizes) {
  std::vector<DirEntry> entries;
  if (folderFd < 0) return {entries, OsError("readdirent", name, EBADF)};
  // fdopendir takes over its descriptor and closedir closes it, so a duplicate is handed over and
  // the caller keeps folderFd open. The duplicate shares its read position with folderFd, hence
  // the rewind below: without it a second listing would begin where the first one ended.
  int dupFd = ::dup(folderFd);
  if (dupFd < 0) return {entries, OsError("readdirent", name, errno)};
  DIR* dir = ::fdopendir(dupFd);
  if (dir == nullptr) {
    // Saved first, since close may overwrite errno.
    int code = errno;
    ::close(dupFd);
    return {entries, OsError("readdirent", name, code)};
  }
  ::rewinddir(dir);
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It
    // must be cleared before each call, or an older error would look like a failed listing.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int code = errno;
      ::closedir(dir);
      if (code != 0) return {entries, OsError("readdirent", name, code)};
      return {entries, {}};
    }
    std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    DirEntry out{std::string(entryName), entry->d_type == DT_DIR, 0, entry->d_type == DT_REG};
    // Some file systems don't report the type in the entry, so it is looked up even when no sizes
    // are wanted. Links aren't followed: a link to a folder counts neither as a folder nor as a
    // regular file. If the lookup fails, say because the entry has just been removed, the entry is
    // still listed with size 0.
    if (withSizes || entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        out.IsDir = S_ISDIR(st.st_mode);
        out.IsRegular = S_ISREG(st.st_mode);
        out.Size = st.st_size;
      }
    }
    entries.push_back(std::move(out));
  }
}

// Sizes aren't asked for here, so Size stays 0 unless the entry's type was unknown and had to be
// looked up. Callers who need sizes use ReadDirEntries with withSizes set.
Result<std::vector<DirEntry>> File::ReadDir() { return ReadDirEntries(fd_, name_, false); }

Error File::Sync() {
  if (fd_ < 0) return OsError("sync", name_, EBADF);
  if (::fsync(fd_) != 0) return OsError("sync", name_, errno);
  return {};
}

Error File::Close() {
  if (fd_ < 0) return OsError("close", name_, EBADF);
  int fd = fd_;
  // Cleared before the close, so that neither the destructor nor a second Close touches a number
  // the system may already have given to another file. A second Close reports EBADF.
  fd_ = -1;
  // On Linux the descriptor is released even when close is interrupted, so EINTR counts as success
  // and the call isn't repeated.
  if (::close(fd) != 0 && errno != EINTR) return OsError("close", name_, errno);
  return {};
}

// ---- FileSystem ----

Result<File> FileSystem::Create(const std::string& name) {
  // An existing file is emptied as it is opened. The process umask still takes its bits off 0666.
  return OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

bool FileSystem::Exists(const std::string& path, bool isFolder) {
  // No FileInfo and no error text: existence is asked by the thousand (media, artworks).
  struct stat st {};
  // Links are followed. Whatever isn't a folder answers to isFolder false, and a path that can't
  // be examined counts as missing whichever kind is asked for.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) == isFolder;
}

Error FileSystem::Mkdir(const std::string& name, uint32_t mode) {
  if (::mkdir(name.c_str(), mode) != 0) return OsError("mkdir", name, errno);
  return {};
}

namespace {

// The repository root when `name` lies inside it: files there are opened beneath it.
bool repositoryFile(const std::string& name, std::string& root) {
  // With no repository set, no path counts as lying inside one, and the callers fall back to the
  // plain system calls.
  if (RepositoryPath.empty()) return false;
  // The root is filled in before the test, so callers may rely on it only when the result is true.
  root = CleanPath(RepositoryPath);
  return IsInside(CleanPath(name), root);
}

}  // namespace

Error FileSystem::MkdirAll(const std::string& name, uint32_t mode) {
  struct stat st {};
  // Below the repository a folder that exists is reached as the confined open reaches
  // it, and missing ones are made by a walk that follows no link: a link planted on the
  // way cannot make folders outside.
  if (std::string root; repositoryFile(name, root) && CleanPath(name) != root) {
    const std::string clean = CleanPath(name);
    // O_PATH is enough to learn that the folder is there without opening it for reading. This
    // spares the walk below in the common case of an existing folder.
    if (auto [fd, err] = OpenBeneath(root, clean, O_PATH | O_DIRECTORY, 0); !err) {
      ::close(fd);
      return {};
    }
    // The root itself is made by the ordinary way further down: its clean name equals the root, so
    // the nested call skips this branch and can't loop.
    if (auto err = MkdirAll(root, mode)) return err;
    UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.get() < 0) return OsError("open", root, errno);
    // The walk gets the part below the root: with root "/repo" and clean path "/repo/a/b" that is
    // "/a/b". It relies on both being in clean form, otherwise the cut would fall in the wrong
    // place.
    return OpenFolderBeneath(rootFd.get(), std::string_view(clean).substr(root.size()), root, mode).second;
  }
  if (::stat(name.c_str(), &st) == 0) {
    // Something of that name exists already. A folder, or a link to one, is what was asked for;
    // anything else is reported as ENOTDIR.
    if (S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", name, ENOTDIR);
  }
  // Parent first, the way down from the first missing folder.
  size_t end = name.size();
  while (end > 1 && name[end - 1] == '/') --end;
  // Trailing and doubled slashes are passed over: "/a/b//c/" has its last real slash at index 5,
  // and the parent becomes "/a/b". The recursion stops at a name with no slash, or one whose only
  // slash is the leading one.
  size_t slash = name.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 1 && name[parentEnd - 1] == '/') --parentEnd;
    if (auto err = MkdirAll(name.substr(0, parentEnd), mode)) return err;
  }
  if (::mkdir(name.c_str(), mode) != 0) {
    // Another process may have made the folder since the check above, so a folder found now counts
    // as success. The code is kept because lstat may change errno.
    int code = errno;
    if (::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", name, code);
  }
  return {};
}

Result<File> FileSystem::Open(const std::string& name) { return OpenFile(name, O_RDONLY, 0); }

// Paths in the repository are opened beneath its root, others directly. Either way the returned
// File owns the descriptor, and a failure returns an empty File with the error.
Result<File> FileSystem::OpenFile(const std::string& name, int flags, uint32_t mode) {
  if (std::string root; repositoryFile(name, root)) {
    auto [fd, err] = OpenBeneath(root, name, flags, mode);
    if (err) return {File(), err};
    return {File(fd, name), Error()};
  }
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs this process starts. An open interrupted by a
    // signal is tried again.
    fd = ::open(name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {File(), OsError("open", name, errno)};
  return {File(fd, name), Error()};
}

Result<std::string> FileSystem::ReadFile(const std::string& name) {
  auto [file, err] = Open(name);
  if (err) return {std::string(), err};
  auto result = file.ReadAll();
  return result;
}

Error FileSystem::Remove(const std::string& name) {
  // A file the request wrote and removes again is no write of its own: its counter hears of it.
  if (::unlink(name.c_str()) == 0) {
    http::CountRemoved(name);
    return {};
  }
  // Kept so that the more telling of two errors is returned. For a folder that isn't empty, unlink
  // says EISDIR and rmdir says ENOTEMPTY, and ENOTEMPTY is reported.
  int code = errno;
  if (::rmdir(name.c_str()) == 0) return {};
  // rmdir of a file says ENOTDIR: then the unlink error is the real one.
  if (errno != ENOTDIR) code = errno;
  return OsError("remove", name, code);
}

// An empty name does nothing and succeeds, and so does a path that isn't there. Links inside the
// tree are removed themselves, not what they point to. After a failure part of the tree may
// already be gone.
Error FileSystem::RemoveAll(const std::string& name) {
  if (name.empty()) return {};
  std::error_code ec;
  std::filesystem::remove_all(name, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return OsError("unlinkat", name, ec.value());
  }
  http::CountRemoved(name);
  return {};
}

namespace {

// A name to rename: below the repository, its folder opened beneath the root and the
// base name in it, so that no link met on the way can lead the rename out; elsewhere the
// path as it is.
struct RenamedName {
  // Holds the folder open until the rename is done, since name is relative to it. Empty for a path
  // used as it is.
  UniqueFd folder;
  std::string name;
  int At() const { return folder.get() >= 0 ? folder.get() : AT_FDCWD; }
};

// With root "/repo", the path "/repo/a/x.txt" becomes the opened folder "/repo/a" and the name
// "x.txt". The root itself keeps its full path, because its parent lies outside the root.
Result<RenamedName> renamedName(const std::string& path) {
  RenamedName placed;
  std::string root;
  const std::string clean = CleanPath(path);
  // The order matters: repositoryFile fills in root, and the comparison after it needs that value.
  if (!repositoryFile(path, root) || clean == root) {
    placed.name = path;
    return {std::move(placed), Error()};
  }
  auto [fd, err] = OpenBeneath(root, ParentOf(clean), O_PATH | O_DIRECTORY, 0);
  if (err) return {std::move(placed), err};
  placed.folder.reset(fd);
  placed.name = std::string(BaseName(clean));
  return {std::move(placed), Error()};
}

}  // namespace

// Both names are placed before anything is changed, so a folder that can't be opened leaves the
// files as they were. An existing target file is replaced in one step. A target on another file
// system fails with EXDEV; nothing is copied.
Error FileSystem::Rename(const std::string& oldName, const std::string& newName) {
  auto [from, fromErr] = renamedName(oldName);
  if (fromErr) return fromErr;
  auto [to, toErr] = renamedName(newName);
  if (toErr) return toErr;
  if (::renameat(from.At(), from.name.c_str(), to.At(), to.name.c_str()) != 0) {
    return OsError("rename", oldName + " " + newName, errno);
  }
  return {};
}

Error FileSystem::RenameNoReplace(const std::string& oldName, const std::string& newName) {
  auto [from, fromErr] = renamedName(oldName);
  if (fromErr) return fromErr;
  auto [to, toErr] = renamedName(newName);
  if (toErr) return toErr;
  // The kernel checks and renames in one step, so two callers aiming at the same target can't both
  // succeed. The loser gets EEXIST, which IsExist recognises.
  if (::renameat2(from.At(), from.name.c_str(), to.At(), to.name.c_str(), RENAME_NOREPLACE) == 0) return {};
  int code = errno;
  // A file system without the flag: checked first, then renamed (a narrow window only there).
  if (code == EINVAL || code == ENOSYS) {
    // Links aren't followed, so even a link pointing nowhere counts as an existing target. The
    // result is EEXIST, as the flag would have given, and callers need not know which way was
    // taken.
    struct stat st {};
    if (::fstatat(to.At(), to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      code = EEXIST;
    } else if (::renameat(from.At(), from.name.c_str(), to.At(), to.name.c_str()) == 0) {
      return {};
    } else {
      code = errno;
    }
  }
  return OsError("rename", oldName + " " + newName, code);
}

// A repository file is opened here, beneath the root, and served from that descriptor, so its path
// isn't resolved a second time by other rules. Other files are served by their path.
void FileSystem::ServeFile(http::ResponseWriter& w, http::Request& r, const std::string& name) {
  std::string root;
  if (!repositoryFile(name, root)) {
    http::ServeFile(w, r, name);
    return;
  }
  auto [fd, err] = OpenBeneath(root, name, O_RDONLY, 0);
  // Any refusal but a missing file (a link leading out, a loop) is a forbidden one.
  http::ServeOpenedFile(w, r, name, fd, !err ? 0 : IsNotExist(err) ? ENOENT : EACCES);
}

// Links are followed: size, mode and times are those of the target, while Name comes from the path
// given.
Result<FileInfo> FileSystem::Stat(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return {FileInfo{}, OsError("stat", name, errno)};
  return {InfoFrom(st, name), {}};
}

Error FileSystem::SetModTime(const std::string& name, TimePoint modTime) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(modTime.time_since_epoch()).count();
  // UTIME_OMIT leaves the access time as it is; only the second entry, the modification time, is
  // set.
  struct timespec times[2] = {{0, UTIME_OMIT}, {}};
  times[1].tv_sec = static_cast<time_t>(sinceEpoch / 1000000000);
  times[1].tv_nsec = static_cast<long>(sinceEpoch % 1000000000);
  // Division rounds towards zero, so a time before 1970 leaves a negative remainder, which
  // utimensat refuses. 1.5 seconds before the epoch gives -1 s and -500000000 ns, corrected here
  // to -2 s and 500000000 ns.
  if (times[1].tv_nsec < 0) {
    times[1].tv_sec -= 1;
    times[1].tv_nsec += 1000000000;
  }
  if (::utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return OsError("chtimes", name, errno);
  return {};
}

// The old content is gone once the open succeeds, so a failed write leaves a shortened file.
// Nothing is forced to disk here; a caller who needs that uses File::Sync.
Error FileSystem::WriteFile(const std::string& name, std::string_view data, uint32_t mode) {
  auto [file, err] = OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (err) return err;
  Error writeErr = file.Write(data);
  // Closed even after a failed write. The write error comes first as the cause, but a close error
  // counts too, since some file systems report a failed write only then.
  Error closeErr = file.Close();
  return writeErr ? writeErr : closeErr;
}

// ---- helper names ----

const std::string_view HelperPlainAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";
// Must hold the same characters as the plain alphabet, each once: the mapping goes by position,
// and a missing or doubled character would make names impossible to turn back. The dot is last in
// both, so it maps to itself and extensions stay separated. Names already stored depend on this
// order.
const std::string_view HelperScrambledAlphabet =
    "GzR-cqtSDMAX8jPCpZ1oVNKBbIWg_0kEuwJnf7Q3aelr64Hi25vhy9OsmTLxdFUY.";

namespace {

struct SubstitutionTables {
  std::array<char, 256> scramble{};
  std::array<char, 256> unscramble{};
  SubstitutionTables() {
    // Each byte first maps to itself, so those outside the alphabet, such as spaces, slashes and
    // the bytes of non-ASCII letters, pass through unchanged.
    for (int c = 0; c < 256; ++c) {
      scramble[c] = static_cast<char>(c);
      unscramble[c] = static_cast<char>(c);
    }
    for (size_t k = 0; k < HelperPlainAlphabet.size(); ++k) {
      // char may be signed, and a negative value must not become an index.
      auto from = static_cast<unsigned char>(HelperPlainAlphabet[k]);
      auto to = static_cast<unsigned char>(HelperScrambledAlphabet[k]);
      scramble[from] = static_cast<char>(to);
      unscramble[to] = static_cast<char>(from);
    }
  }
};

// Built at the first call and shared afterwards; the language guarantees that concurrent first
// calls build it once.
const SubstitutionTables& Tables() {
  static const SubstitutionTables tables;
  return tables;
}

std::string Substitute(std::string_view text, const std::array<char, 256>& table) {
  std::string out(text);
  for (char& c : out) c = table[static_cast<unsigned char>(c)];
  return out;
}

// Empty parts are kept, so JoinSlash restores the exact text: "/a//b" gives "", "a", "", "b". An
// empty path gives one empty part.
std::vector<std::string> SplitSlash(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      parts.emplace_back(path.substr(i));
      return parts;
    }
    parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
}

std::string JoinSlash(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// Where the preserved path's components end in `parts` (the path's own segments): its
// components matched one by one, empty and "." segments passed over, so "/repo//a" and a
// root written "/repo/" count the same. npos when they do not match.
size_t SegmentsOfRoot(const std::vector<std::string>& parts, const std::string& cleanRoot) {
  std::vector<std::string> rootParts;
  for (auto& part : SplitSlash(cleanRoot)) {
    if (!part.empty() && part != ".") rootParts.push_back(std::move(part));
  }
  // For the root "/repo" and the parts "", "repo", "", "a" of "/repo//a", the empty first part is
  // skipped, "repo" matches at index 1, and 2 is returned. The second empty part is left to the
  // caller.
  size_t i = 0;
  for (const auto& want : rootParts) {
    while (i < parts.size() && (parts[i].empty() || parts[i] == ".")) ++i;
    if (i == parts.size() || parts[i] != want) return std::string::npos;
    ++i;
  }
  return i;
}

// The segment rule: below the preserved path, every non-empty segment is substituted.
// Whether a path lies below it is judged on whole components, so a sibling folder that
// merely starts with the same text ("/repo-old", "/repo2") keeps its names.
std::string TransformBelow(const std::string& path, const std::string& preserved,
                           const std::array<char, 256>& table) {
  // No root set: nothing is stored scrambled.
  if (preserved.empty() || !IsInside(path, preserved)) return path;
  const std::string cleanRoot = CleanPath(preserved);
  std::vector<std::string> parts = SplitSlash(path);
  // A path that climbs with ".." is taken in its clean form, the form IsInside judged:
  // "/repo/../repo/a" must not scramble the second "repo".
  for (const auto& part : parts) {
    if (part == "..") {
      parts = SplitSlash(CleanPath(path));
      break;
    }
  }
  const size_t n = SegmentsOfRoot(parts, cleanRoot);
  if (n == std::string::npos) return path;
  // Empty segments are passed over so that doubled slashes survive: below "/repo", the path
  // "/repo//a" keeps both slashes and has only "a" substituted. A "." segment stays as it is,
  // because the dot maps to itself.
  for (size_t i = n; i < parts.size(); ++i) {
    if (!parts[i].empty()) parts[i] = Substitute(parts[i], table);
  }
  return JoinSlash(parts);
}

}  // namespace

// For a single name, with no root taken into account. UnscrambleName undoes it exactly, and the
// length in bytes stays the same.
std::string ScrambleName(std::string_view name) { return Substitute(name, Tables().scramble); }
std::string UnscrambleName(std::string_view name) {
  return Substitute(name, Tables().unscramble);
}

// Not to be applied twice: a stored path given again is substituted again and names another file.
// The methods below therefore take plain paths and map them once.
std::string HelperFileSystem::obfuscatePath(const std::string& path,
                                            const std::string& preserved) const {
  return TransformBelow(path, preserved, Tables().scramble);
}

std::string HelperFileSystem::deObfuscatePath(const std::string& path,
                                              const std::string& preserved) const {
  return TransformBelow(path, preserved, Tables().unscramble);
}

// Without a root of its own the object reads RepositoryPath at each call, so a later change of
// that setting takes effect at once.
const std::string& HelperFileSystem::Root() const { return root_ ? *root_ : RepositoryPath; }

// Gives the caller an error that speaks of the plain path. It searches the text for the stored
// path, then for its parent folders, and replaces each whole occurrence of the first one found.
// The text around the names is copied as it is, so the system message stays at the end for
// IsNotExist and IsExist.
Error HelperFileSystem::plainNamed(Error err, const std::string& stored) const {
  if (!err) return err;
  const std::string& text = err.Text();
  // Where the text names `named` as a whole: not the start of a longer name ("x.json"
  // of "x.json.tmp").
  auto wholeAt = [&text](const std::string& named, size_t from) {
    for (size_t at = text.find(named, from); at != std::string::npos; at = text.find(named, at + 1)) {
      const size_t end = at + named.size();
      // In "open /repo/x: no such file" the name is followed by a colon, which is outside the
      // alphabet, so it is whole. In "/repo/x.tmp" a dot follows, and the search goes on.
      if (end == text.size() || HelperPlainAlphabet.find(text[end]) == std::string_view::npos) return at;
    }
    return std::string::npos;
  };
  // The longest of the stored path and its folders that the text names (a failed
  // MkdirAll names the folder it stopped at), down to the root.
  const size_t rootSize = CleanPath(Root()).size();
  // The longest path is tried first, since its folders also occur inside it and would leave the
  // last part untranslated. The loop stops at the root, whose own name is stored plainly.
  for (size_t cut = stored.size(); cut != std::string::npos && cut > rootSize; cut = stored.rfind('/', cut - 1)) {
    const std::string named = stored.substr(0, cut);
    size_t at = wholeAt(named, 0);
    if (at == std::string::npos) continue;
    const std::string plain = deObfuscatePath(named, Root());
    std::string out;
    size_t from = 0;
    for (; at != std::string::npos; at = wholeAt(named, from)) {
      out.append(text, from, at - from);
      out += plain;
      from = at + named.size();
    }
    out.append(text, from, std::string::npos);
    return err.Rewritten(std::move(out));
  }
  return err;
}

// The way into storage: each operation below passes its plain path through here before calling
// base_.
std::string HelperFileSystem::AdaptPath(const std::string& path) {
  std::string adapted = obfuscatePath(path, Root());
  if (Log) com::Log("[HelperFileSystem] AdaptPath(", path, ") ->", adapted);
  return adapted;
}

std::string HelperFileSystem::DeAdaptPath(const std::string& path) {
  std::string plain = deObfuscatePath(path, Root());
  if (Log) com::Log("[HelperFileSystem] DeAdaptPath(", path, ")  ->", plain);
  return plain;
}

// For a bare name, such as one from a folder listing, where no root is there to tell which part is
// stored.
std::string HelperFileSystem::DeAdaptFileName(const std::string& name) {
  std::string plain = UnscrambleName(name);
  if (Log) com::Log("[HelperFileSystem] DeAdaptFileName(", name, ")  ->", plain);
  return plain;
}

Result<File> HelperFileSystem::Create(const std::string& name) {
  const std::string stored = AdaptPath(name);
  auto result = base_.Create(stored);
  // Translated before the log line and the return, so both show the plain name.
  result.second = plainNamed(std::move(result.second), stored);
  if (Log) com::Log("[HelperFileSystem] Create(", name, ") ->", Outcome(result.second));
  return result;
}

// Uses this object's own Stat with the plain path, because Stat does the mapping. Any failure
// counts as missing.
bool HelperFileSystem::Exists(const std::string& path, bool isFolder) {
  auto [info, err] = Stat(path);
  return !err && info.IsDir() == isFolder;
}

Error HelperFileSystem::Mkdir(const std::string& name, uint32_t mode) {
  const std::string stored = AdaptPath(name);
  Error err = plainNamed(base_.Mkdir(stored, mode), stored);
  if (Log) com::Log("[HelperFileSystem] Mkdir(", name, ",", ModeString(mode), ") ->", Outcome(err));
  return err;
}

Error HelperFileSystem::MkdirAll(const std::string& name, uint32_t mode) {
  const std::string stored = AdaptPath(name);
  Error err = plainNamed(base_.MkdirAll(stored, mode), stored);
  if (Log) {
    com::Log("[HelperFileSystem] MkdirAll(", name, ",", ModeString(mode), ") ->", Outcome(err));
  }
  return err;
}

// The File was opened under the stored path. Names from its ReadDir are therefore in stored form,
// and DeAdaptFileName turns them back.
Result<File> HelperFileSystem::Open(const std::string& name) {
  const std::string stored = AdaptPath(name);
  auto result = base_.Open(stored);
  result.second = plainNamed(std::move(result.second), stored);
  if (Log) com::Log("[HelperFileSystem] Open(", name, ") ->", Outcome(result.second));
  return result;
}

Result<File> HelperFileSystem::OpenFile(const std::string& name, int flags, uint32_t mode) {
  const std::string stored = AdaptPath(name);
  auto result = base_.OpenFile(stored, flags, mode);
  result.second = plainNamed(std::move(result.second), stored);
  if (Log) {
    com::Log("[HelperFileSystem] OpenFile(", name, ",", flags, ",", ModeString(mode), ") ->",
             Outcome(result.second));
  }
  return result;
}

Result<std::string> HelperFileSystem::ReadFile(const std::string& name) {
  const std::string stored = AdaptPath(name);
  auto result = base_.ReadFile(stored);
  result.second = plainNamed(std::move(result.second), stored);
  if (Log) com::Log("[HelperFileSystem] ReadFile(", name, ") ->", Outcome(result.second));
  return result;
}

Error HelperFileSystem::Remove(const std::string& name) {
  const std::string stored = AdaptPath(name);
  Error err = plainNamed(base_.Remove(stored), stored);
  if (Log) com::Log("[HelperFileSystem] Remove(", name, ") ->", Outcome(err));
  return err;
}

Error HelperFileSystem::RemoveAll(const std::string& name) {
  const std::string stored = AdaptPath(name);
  Error err = plainNamed(base_.RemoveAll(stored), stored);
  if (Log) com::Log("[HelperFileSystem] RemoveAll(", name, ") ->", Outcome(err));
  return err;
}

Error HelperFileSystem::Rename(const std::string& oldName, const std::string& newName) {
  std::string from = AdaptPath(oldName);
  std::string to = AdaptPath(newName);
  // The base error names both paths, so the text is translated once for each. The log line below
  // shows the stored names.
  Error err = plainNamed(plainNamed(base_.Rename(from, to), from), to);
  if (Log) com::Log("[HelperFileSystem] Rename(", from, ",", to, ") ->", Outcome(err));
  return err;
}

Error HelperFileSystem::RenameNoReplace(const std::string& oldName, const std::string& newName) {
  std::string from = AdaptPath(oldName);
  std::string to = AdaptPath(newName);
  Error err = plainNamed(plainNamed(base_.RenameNoReplace(from, to), from), to);
  if (Log) com::Log("[HelperFileSystem] RenameNoReplace(", from, ",", to, ") ->", Outcome(err));
  return err;
}

void HelperFileSystem::ServeFile(http::ResponseWriter& w, http::Request& r,
                                 const std::string& name) {
  const std::string stored = AdaptPath(name);
  // Taken from the plain name, since the stored extension is substituted and says nothing about
  // the type.
  const std::string extension = ExtensionOf(name);
  std::string contentType = extension.empty() ? std::string() : http::TypeByExtension(extension);
  if (contentType.empty()) {
    if (auto [file, err] = base_.Open(stored); !err) {
      char head[512];
      size_t got = 0;
      // One read may bring fewer bytes than asked for, so reading goes on until 512 are there or
      // the file ends. After a read error the type is judged from what has arrived.
      while (got < sizeof head) {
        auto [n, readErr] = file.Read(head + got, sizeof head - got);
        if (readErr || n == 0) break;
        got += n;
      }
      contentType = http::DetectContentType(std::string_view(head, got));
    }
  }
  if (Log) com::Log("[HelperFileSystem] ServeFile(", name, ",", contentType, ")");
  // Set before the base call, which sends the response, as headers must go out ahead of the body.
  // If the file couldn't be opened no type is set, and the base call answers the failure.
  if (!contentType.empty()) w.Header().Set("Content-Type", contentType);
  base_.ServeFile(w, r, stored);
}

// The FileInfo is passed on as base_ built it, from the stored path; only the error text is
// translated.
Result<FileInfo> HelperFileSystem::Stat(const std::string& name) {
  const std::string stored = AdaptPath(name);
  auto result = base_.Stat(stored);
  result.second = plainNamed(std::move(result.second), stored);
  if (Log) com::Log("[HelperFileSystem] Stat(", name, ") ->", Outcome(result.second));
  return result;
}

Error HelperFileSystem::SetModTime(const std::string& name, TimePoint modTime) {
  const std::string stored = AdaptPath(name);
  Error err = plainNamed(base_.SetModTime(stored, modTime), stored);
  if (Log) com::Log("[HelperFileSystem] SetModTime(", name, ") ->", Outcome(err));
  return err;
}

Error HelperFileSystem::WriteFile(const std::string& name, std::string_view data,
                                  uint32_t mode) {
  const std::string stored = AdaptPath(name);
  Error err = plainNamed(base_.WriteFile(stored, data, mode), stored);
  // The log line gives the number of bytes, not the data itself.
  if (Log) {
    com::Log("[HelperFileSystem] WriteFile(", name, "<", data.size(), "Bytes>", ",",
             ModeString(mode), ") ->", Outcome(err));
  }
  return err;
}

// ---- process-wide instances ----

namespace {
FileSystem& PlainFS() {
  static FileSystem fs;
  return fs;
}
// Made at the first call and pointing to the plain file system, so FS() works even before anything
// has been installed.
std::atomic<IFileSystem*>& CurrentFS() {
  static std::atomic<IFileSystem*> current{&PlainFS()};
  return current;
}
}  // namespace

// The acquire pairs with the release in the two setters: a thread that sees a new pointer also
// sees the object behind it fully built. A reference already fetched keeps its old target after a
// switch.
IFileSystem& FS() { return *CurrentFS().load(std::memory_order_acquire); }

void UseHelperFileSystem() {
  // Static, so the installed pointer stays valid after this returns, and a second call installs
  // the same object.
  static HelperFileSystem helper;
  CurrentFS().store(&helper, std::memory_order_release);
}

// Null brings back the plain file system. No ownership is taken: the object must live as long as
// it can still be reached through FS().
void SetFS(IFileSystem* fs) {
  CurrentFS().store(fs != nullptr ? fs : &PlainFS(), std::memory_order_release);
}

// Plain whatever has been installed: SetFS and UseHelperFileSystem don't affect it.
FileSystem& StdFS() {
  static FileSystem fs;
  return fs;
}

// A separate object from the one UseHelperFileSystem installs, usable without changing what FS()
// returns.
HelperFileSystem& HelperFS() {
  static HelperFileSystem fs;
  return fs;
}

// ---- small path helpers ----

std::string ErrnoText(int code) {
  std::string text = std::strerror(code);
  // "No such file or directory" reads "no such file ...", an acronym stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Gives "open /repo/x: no such file or directory". The message must stay last, because IsNotExist
// and IsExist compare the ending. A full disk and an exhausted quota share the cause NoRoom.
Error OsError(std::string_view op, std::string_view path, int code) {
  const bool noRoom = code == ENOSPC || code == EDQUOT;
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(code)), noRoom ? ErrorCause::NoRoom : ErrorCause::Other);
}

// Works on text, so words put in front of an error do no harm, while words added behind it make
// the test fail. An empty error gives false.
bool IsNotExist(const Error& err) {
  static const std::string suffix = ": " + ErrnoText(ENOENT);
  return err && HasSuffix(err.Text(), suffix);
}

bool IsExist(const Error& err) {
  static const std::string suffix = ": " + ErrnoText(EEXIST);
  return err && HasSuffix(err.Text(), suffix);
}

// Type and special letters come first, or one "-" if there are none, then nine permission letters.
// Plain 0755 gives "-rwxr-xr-x", and the same bits on a folder give "drwxr-xr-x".
std::string ModeString(uint32_t mode) {
  std::string out;
  if (S_ISDIR(mode)) out.push_back('d');
  if (S_ISLNK(mode)) out.push_back('L');
  if (S_ISBLK(mode) || S_ISCHR(mode)) out.push_back('D');
  if (S_ISFIFO(mode)) out.push_back('p');
  if (S_ISSOCK(mode)) out.push_back('S');
  if (mode & S_ISUID) out.push_back('u');
  if (mode & S_ISGID) out.push_back('g');
  if (S_ISCHR(mode)) out.push_back('c');
  if (mode & S_ISVTX) out.push_back('t');
  if (out.empty()) out.push_back('-');
  static constexpr char letters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // Goes from bit 8, the owner's read right, down to bit 0, the others' execute right.
    out.push_back((mode & (1u << (8 - i))) ? letters[i] : '-');
  }
  return out;
}

// Backslashes count as separators too, so paths written in the Windows manner split alike. Empty
// parts are kept, as in SplitSlash.
std::vector<std::string> splitPathSeparator(std::string_view path) {
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  return SplitSlash(slashed);
}

// Returns a view into the path, so the caller's string must outlive it. "/a/b" gives "b", and
// "/a/b/" gives an empty name.
std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".", so the result can be opened as a folder in
// each case.
std::string ParentOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// An exact comparison: upper and lower case differ, and a leading dot must be written as it is in
// the list.
bool Extensions::Contains(std::string_view extension) const {
  for (const auto& e : *this) {
    if (e == extension) return true;
  }
  return false;
}

bool IsWeb(std::string_view path) {
  std::string ext = ExtensionOf(path);
  return !ext.empty() && WebExtensions.Contains(ext);
}

// ---- legacy scrambling ----

namespace {
// Upper-case letters and digits; 37 digits are needed and there are only 36 such
// symbols, so the last one repeats the first. Legacy codes are only ever produced to
// look for old files, never decoded.
constexpr std::string_view LegacyAlphabet = "UZQDM2GJ4XEWN71658K39SFPC0OYIVAHLTBRU";

}  // namespace

std::string encodeUint64AX(uint64_t value) {
  const uint64_t base = LegacyAlphabet.size();
  // The loop below would produce no digit for zero.
  if (value == 0) return std::string(1, LegacyAlphabet[0]);
  std::string digits;
  while (value > 0) {
    // Digits come out lowest first and are reversed at the end. 97 is 2 * 37 + 23, so the symbols
    // at 23 and 2 are collected and the result reads "QP".
    digits.push_back(LegacyAlphabet[value % base]);
    value /= base;
  }
  return std::string(digits.rbegin(), digits.rend());
}

// Codes follow each other with no separator: "ab" gives "QP" and "QC", joined to "QPQC".
std::string CodeStringToAX(std::string_view text) {
  std::string out;
  for (char32_t rune : DecodeRunes(text)) out += encodeUint64AX(rune);
  return out;
}

std::string LegacyObfuscateAbsPath(std::string_view path, std::string_view preserved,
                                   bool codeLastSegment) {
  std::vector<std::string> parts = SplitSlash(path);
  // Segments are counted, not compared, so the path must begin with the preserved one in the same
  // spelling. "/repo" counts as 2 ("" and "repo"), and coding starts at the third part. A trailing
  // slash would add one and leave a folder uncoded.
  const size_t n = SplitSlash(preserved).size();
  for (size_t i = n; i < parts.size(); ++i) {
    std::string& part = parts[i];
    if (part.empty()) continue;
    const bool last = i + 1 == parts.size();
    if (!last) {
      part = CodeStringToAX(part);
      continue;
    }
    // Folders are coded in either case; the flag decides only about the last segment.
    if (!codeLastSegment) continue;
    std::string ext = ExtensionOf(part);
    if (ext.empty()) {
      part = CodeStringToAX(part);
    } else {
      // The old extension is dropped, not coded: with ".jpg" as its extension, "/repo/a/x.jpg"
      // becomes "/repo/QP/DX.aes". "x.png" in that folder gets the same name.
      part = CodeStringToAX(std::string_view(part).substr(0, part.size() - ext.size())) + ".aes";
    }
  }
  return JoinSlash(parts);
}

std::string LegacyObfuscateRelPath(std::string_view relativePath) {
  const bool code = CryptableExtensions.Contains(ExtensionOf(relativePath));
  // Joined without a separator, so the relative path must bring its own leading slash; otherwise
  // its first folder would merge with the repository's name and stay uncoded.
  std::string whole = RepositoryPath + std::string(relativePath);
  return LegacyObfuscateAbsPath(whole, RepositoryPath, code);
}

}  // namespace zelvoh::com
