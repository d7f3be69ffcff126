#pragma once
// Every repository file operation goes through the process-wide file system FS().
// FileSystem uses paths unchanged; HelperFileSystem (the local helper's) stores every
// name below the repository root under a scrambled name and adapts each path it is
// given, so code above works with plain paths only. Errors read like the system's:
// "open /a/b: no such file or directory".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>

#include "base/path_text.h"
#include "com/core/clock.h"
#include "com/core/error.h"

namespace zelvoh::http {
class Request;
class ResponseWriter;
}  // namespace zelvoh::http

namespace zelvoh::com {

// What Stat tells of a path.
struct FileInfo {
  std::string Name;   // base name
  int64_t Size = 0;
  uint32_t Mode = 0;  // type and permission bits, as in st_mode
  TimePoint ModTime;
  // The inode and its last status change: a file rewritten with its old size and
  // modification time put back (tar -x, cp -p) still differs here.
  uint64_t Inode = 0;
  TimePoint ChangeTime;

  bool IsDir() const;
  bool IsRegular() const;
  uint32_t Perm() const { return Mode & 0777; }
};

// One entry of a folder listing: its stored name and whether it is a folder or a
// regular file (links are neither).
struct DirEntry {
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;  // read only when asked for
  bool IsRegular = false;
};

// The entries of an open folder, "." and ".." left out, in the order the system gives
// them. With sizes, each entry is examined (without following links) for its kind and
// size. The descriptor stays the caller's, open.
Result<std::vector<DirEntry>> ReadDirEntries(int folderFd, const std::string& name, bool withSizes);

// An open file or folder; closed when destroyed.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // The descriptor, now the caller's to close.
  int Release() { return std::exchange(fd_, -1); }
  // The path the file was opened with (the stored path in the helper).
  const std::string& Name() const { return name_; }

  // Up to n bytes; 0 at the end of the file.
  Result<size_t> Read(char* buffer, size_t n);
  // The rest of the file.
  Result<std::string> ReadAll();
  // Writes all of data.
  Error Write(std::string_view data);
  Result<FileInfo> Stat() const;
  // The entries of an open folder in the order the system gives them ("." and ".." left out).
  Result<std::vector<DirEntry>> ReadDir();
  Error Sync();
  Error Close();

 private:
  int fd_ = -1;
  std::string name_;
};

class IFileSystem {
 public:
  virtual ~IFileSystem() = default;

  virtual std::string AdaptPath(const std::string& path) = 0;
  // Creates the file or empties it, open for reading and writing, mode 0666.
  virtual Result<File> Create(const std::string& name) = 0;
  virtual std::string DeAdaptFileName(const std::string& name) = 0;
  virtual std::string DeAdaptPath(const std::string& path) = 0;
  // The path can be examined and is a folder exactly when isFolder is set.
  virtual bool Exists(const std::string& path, bool isFolder) = 0;
  virtual Error Mkdir(const std::string& name, uint32_t mode) = 0;
  // Creates a folder and its missing parents; an existing folder is no error.
  virtual Error MkdirAll(const std::string& name, uint32_t mode) = 0;
  virtual Result<File> Open(const std::string& name) = 0;
  // flags are the open(2) flags (O_RDONLY, O_WRONLY, O_APPEND, O_CREAT, O_TRUNC, ...).
  virtual Result<File> OpenFile(const std::string& name, int flags, uint32_t mode) = 0;
  virtual Result<std::string> ReadFile(const std::string& name) = 0;
  virtual Error Remove(const std::string& name) = 0;
  // Removes the path and everything below it; a missing path is no error.
  virtual Error RemoveAll(const std::string& name) = 0;
  virtual Error Rename(const std::string& oldName, const std::string& newName) = 0;
  // Renames only when newName names nothing yet; else fails with an error IsExist knows,
  // whatever the two entries are (a file never replaces a file, nor a folder an empty one).
  virtual Error RenameNoReplace(const std::string& oldName, const std::string& newName) = 0;
  // Serves the file over HTTP: content type, conditional requests, byte ranges; a
  // missing file gets the usual 404.
  virtual void ServeFile(http::ResponseWriter& w, http::Request& r, const std::string& name) = 0;
  virtual Result<FileInfo> Stat(const std::string& name) = 0;
  // Sets the modification time of the file (a link itself, not what it points at).
  virtual Error SetModTime(const std::string& name, TimePoint modTime) = 0;
  // Writes the whole file, creating it with the mode or emptying it first.
  virtual Error WriteFile(const std::string& name, std::string_view data, uint32_t mode) = 0;
};

// Paths used unchanged.
class FileSystem : public IFileSystem {
 public:
  std::string AdaptPath(const std::string& path) override { return path; }
  Result<File> Create(const std::string& name) override;
  std::string DeAdaptFileName(const std::string& name) override { return name; }
  std::string DeAdaptPath(const std::string& path) override { return path; }
  bool Exists(const std::string& path, bool isFolder) override;
  Error Mkdir(const std::string& name, uint32_t mode) override;
  Error MkdirAll(const std::string& name, uint32_t mode) override;
  Result<File> Open(const std::string& name) override;
  Result<File> OpenFile(const std::string& name, int flags, uint32_t mode) override;
  Result<std::string> ReadFile(const std::string& name) override;
  Error Remove(const std::string& name) override;
  Error RemoveAll(const std::string& name) override;
  Error Rename(const std::string& oldName, const std::string& newName) override;
  Error RenameNoReplace(const std::string& oldName, const std::string& newName) override;
  void ServeFile(http::ResponseWriter& w, http::Request& r, const std::string& name) override;
  Result<FileInfo> Stat(const std::string& name) override;
  Error SetModTime(const std::string& name, TimePoint modTime) override;
  Error WriteFile(const std::string& name, std::string_view data, uint32_t mode) override;
};

// The local helper's file system: below the repository root every non-empty path
// segment is stored under its scrambled name (one fixed substitution of the 65 symbols
// a-z, A-Z, 0-9, "-", "_", "."; the dot maps to itself, other characters stay).
// Segments are joined with "/", the only separator; "\" is an ordinary character.
class HelperFileSystem : public IFileSystem {
 public:
  // The root is RepositoryPath unless one is given (tests).
  explicit HelperFileSystem(std::optional<std::string> root = std::nullopt)
      : root_(std::move(root)) {}

  // When set, every operation logs one line.
  bool Log = false;

  std::string AdaptPath(const std::string& path) override;
  Result<File> Create(const std::string& name) override;
  std::string DeAdaptFileName(const std::string& name) override;
  std::string DeAdaptPath(const std::string& path) override;
  bool Exists(const std::string& path, bool isFolder) override;
  Error Mkdir(const std::string& name, uint32_t mode) override;
  Error MkdirAll(const std::string& name, uint32_t mode) override;
  Result<File> Open(const std::string& name) override;
  Result<File> OpenFile(const std::string& name, int flags, uint32_t mode) override;
  Result<std::string> ReadFile(const std::string& name) override;
  Error Remove(const std::string& name) override;
  Error RemoveAll(const std::string& name) override;
  Error Rename(const std::string& oldName, const std::string& newName) override;
  Error RenameNoReplace(const std::string& oldName, const std::string& newName) override;
  // The content type comes from the plain name's extension, else from the stored
  // file's first 512 bytes.
  void ServeFile(http::ResponseWriter& w, http::Request& r, const std::string& name) override;
  Result<FileInfo> Stat(const std::string& name) override;
  Error SetModTime(const std::string& name, TimePoint modTime) override;
  Error WriteFile(const std::string& name, std::string_view data, uint32_t mode) override;

  // Scrambles (or unscrambles) every non-empty segment below the preserved path, for a
  // path that lies below it by whole components (IsInside); any other path, and every
  // path when no preserved path is set, is returned as it is.
  std::string obfuscatePath(const std::string& path, const std::string& preserved) const;
  std::string deObfuscatePath(const std::string& path, const std::string& preserved) const;

 private:
  const std::string& Root() const;
  // The error of an operation on `stored` with the file named by its plain path (or the
  // plain path of the folder of it the error names), as the caller knows it.
  Error plainNamed(Error err, const std::string& stored) const;
  std::optional<std::string> root_;
  FileSystem base_;
};

// The process-wide file system: a plain FileSystem until UseHelperFileSystem().
IFileSystem& FS();
// Makes a HelperFileSystem (Log off) the process-wide FS; done once at the helper's
// start, before any file is touched.
void UseHelperFileSystem();
// Replaces FS (tests); nullptr restores the plain file system.
void SetFS(IFileSystem* fs);
// A plain file system that always sees the real names.
FileSystem& StdFS();
// A helper file system used directly, whatever FS holds.
HelperFileSystem& HelperFS();

// The substitution of the helper names: plain to scrambled and back.
std::string ScrambleName(std::string_view name);
std::string UnscrambleName(std::string_view name);
// The two 65-symbol alphabets of the helper names.
extern const std::string_view HelperPlainAlphabet;
extern const std::string_view HelperScrambledAlphabet;

// The system's text for an errno value, starting in lower case like our other error
// texts. Every error of a file operation is made from it, so IsNotExist recognises them.
std::string ErrnoText(int code);
// "op path: text", as "open /a/b: no such file or directory"; a write that found no room
// (ENOSPC, EDQUOT) is marked so (ErrorCause::NoRoom).
Error OsError(std::string_view op, std::string_view path, int code);
// True when err is a file system error for a path that does not exist.
bool IsNotExist(const Error& err);
// True when err is a file system error for a path that exists already.
bool IsExist(const Error& err);
// The ten-character form of directory listings ("-rwxr-xr-x", "drwx------", "Lrwxrwxrwx").
std::string ModeString(uint32_t mode);
// "\" turned into "/", then split at "/", empty segments kept.
std::vector<std::string> splitPathSeparator(std::string_view path);
// What follows the last "/" (the whole path when there is none).
std::string_view BaseName(std::string_view path);
// What precedes the last "/": "/" for a name right below the root, "." when there is no "/".
std::string ParentOf(std::string_view path);

// A list of file-name extensions, each with its leading dot.
class Extensions : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // Exact, case-sensitive membership.
  bool Contains(std::string_view extension) const;
};

// Inline here, so that they are initialised before any table of another file that is built
// from them (the order of initialisation across files is not defined).
inline const Extensions ValidMediaExtensions = {".m4a", ".mp4", ".mov",  ".mp3", ".flac",
                                                ".webm", ".wav", ".aiff", ".aif"};
inline const Extensions AudioExtensions = {".m4a", ".mp3", ".flac", ".webm",
                                           ".wav", ".aiff", ".aif"};
inline const Extensions ArtworksExtensions = {".png", ".jpg", ".gif", ".svg"};
inline const Extensions CryptableExtensions = {".png",  ".jpg",  ".gif", ".svg",  ".m4a", ".mp3",
                                               ".flac", ".webm", ".wav", ".aiff", ".aif"};
inline const Extensions WebExtensions = {".url"};

// The path's extension is one of WebExtensions.
bool IsWeb(std::string_view path);

// Legacy scrambling: only used to find files an older installation stored under it.
std::string LegacyObfuscateRelPath(std::string_view relativePath);
std::string LegacyObfuscateAbsPath(std::string_view path, std::string_view preserved,
                                   bool codeLastSegment);
std::string CodeStringToAX(std::string_view text);
std::string encodeUint64AX(uint64_t value);

}  // namespace zelvoh::com
