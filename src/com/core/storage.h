#pragma once
// Storage helpers on top of the process-wide file system FS(): JSON record files,
// appends to logs and journals, existence and size tests, folder walks, and the path
// forms the repository code shares. Whole files and records are written to a
// temporary file beside the target and then renamed over it, so a crash or a failed
// write never leaves a torn file: readers see the old content or the new one.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/core/coder.h"
#include "com/core/error.h"
#include "com/core/file_system.h"

namespace zelvoh::com {

// A list of file paths.
class FPathS : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  FPathS(std::vector<std::string> paths) : std::vector<std::string>(std::move(paths)) {}

  // Orders by base name (the part after the last "/"), byte by byte.
  static bool Less(const std::string& a, const std::string& b);
  void Sort();
  bool Contains(std::string_view path) const;
  // First position of an equal path, -1 when absent.
  int IndexOf(std::string_view path) const;
  // Keeps the accepted paths in order; each refused path goes to onRejected with the
  // predicate's reason.
  FPathS Filter(const std::function<std::pair<bool, std::string>(const std::string&)>& accept,
                const std::function<void(const std::string&, const std::string&)>& onRejected) const;
  // Without the first occurrence of the path.
  FPathS DeleteOrdered(std::string_view path) const;
};

// The paths without repeats, each at its first occurrence.
std::vector<std::string> Unique(const FPathS& paths);
std::vector<std::string> Unique(FPathS&& paths);

// Repository files stored ciphered: those whose relative path starts with the prefix
// and whose extension is one of the target's.
struct cipherTargets {
  std::string prefix;
  Extensions extensions;
};
extern const std::vector<cipherTargets> ServerCipheredTargets;
extern const std::vector<cipherTargets> HelperCipheredTargets;
// Whether the repository-relative path (beginning with "/") is a target's file. The
// prefix test is textual, as the stored repositories were laid out by it.
bool shouldCipher(std::string_view relativePath, const std::vector<cipherTargets>& targets);

// Whether this process keeps the repository file at the relative path sealed with its
// durable key set: the helper keeps every media and artwork it stores so, whether it
// downloaded the file or made it from an upload, and its reads open them.
bool KeptSealed(std::string_view relativePath);
// The bytes to store at the absolute path destination for the plain content: sealed
// with the durable key set where the path is kept sealed, the content itself otherwise.
Result<std::string> StoredFormOf(const std::string& destination, std::string plain);
// Turns the finished plain file at file (not yet where readers look) into the stored
// form of destination. Returns the hash of the plain content, which the repository index
// records whatever the stored form.
Result<uint64_t> ToStoredForm(const std::string& file, const std::string& destination);
// The plain content of a repository file, opened when the path is kept sealed.
Result<std::string> ReadPlainContent(const std::string& path);

// A plain copy of a repository file for the programs that read files by name (ffmpeg,
// the tag reader): the file itself when it is stored plain, otherwise an opened copy among
// the temporary writes, removed with this object.
class PlainCopy {
 public:
  static Result<PlainCopy> Of(const std::string& path);
  PlainCopy(PlainCopy&& other) noexcept;
  PlainCopy& operator=(PlainCopy&& other) = delete;
  PlainCopy(const PlainCopy&) = delete;
  PlainCopy& operator=(const PlainCopy&) = delete;
  ~PlainCopy();
  const std::string& Path() const { return path_; }

 private:
  PlainCopy(std::string path, bool owned) : path_(std::move(path)), owned_(owned) {}
  std::string path_;
  bool owned_ = false;
};

// "./x" made absolute from the working folder, cleaned, "~" and "~/x" resolved against
// the home folder (left as they are when no home folder is known).
std::string Expand(std::string_view path);
// Expand, then any other relative path taken from the working folder: the form the
// repository and configuration paths given at start are kept in, so that every later
// comparison of paths (stored names, includes, the index's root) meets one form.
std::string ExpandAbsolute(std::string_view path);
// The path below root, beginning with "/" ("/" for the root itself); empty when the
// path is not inside root (whole components compared, after Expand of both).
std::string RelativePathIn(std::string_view absolutePath, std::string_view root);
// Whether the path is RepositoryPath or lies below it (whole components).
bool AbsolutePathIsInRepository(std::string_view path);
// The text with each path below the repository folder named from the repository root
// ("/stocks/..."), the folder itself as "/": answers and the journal never show the
// server's folders.
std::string RepositoryRelativeText(std::string_view text);

bool FileExists(const std::string& path);
bool DirExists(const std::string& path);
// True for a path that cannot be examined or a file under 8 bytes; false for a folder.
bool FileIsTooSmall(const std::string& path);
// The first basePath+suffix that exists; else "basePath Not found " and the base path.
Result<std::string> CandidateFileExistence(const std::string& basePath,
                                           const std::vector<std::string>& suffixes);
// When the path does not exist, creates its folders and the file, empty; answers the
// examination's error.
Error CreatePath(const std::string& path);

// Renames to destination, or, when that name is taken, to the first free name of
// destination followed by ".~2~", ".~3~", ... (numbered as backups are), so an entry
// moved there earlier is never replaced. Answers the name used.
Result<std::string> RenameToFreeName(const std::string& from, const std::string& destination);

// The repository's disk keeps a floor of free space (1 % of the volume, at most 256 MiB):
// below it every write into the repository is refused before it starts, so that a full
// disk never takes half a record or a journal line. A repository that cannot be written
// at all (a read-only file system, a folder without write access) is refused the same
// way. The error's text is NoRoomText, ": ", the reason (one of the two below), ": " and
// the figures or the system's word, and it is marked (ErrorCause::NoRoom or Unwritable);
// the routers answer it with 507.
inline constexpr std::string_view NoRoomText = "insufficient storage";
inline constexpr std::string_view NoRoomFullReason = "the disk is full";
inline constexpr std::string_view NoRoomUnwritableReason = "the repository cannot be written";
Error CheckRepositoryRoom();
// CheckRepositoryRoom for a write of `bytes` known before it starts: refused when those
// bytes would take the disk below its floor.
Error CheckRepositoryRoomFor(uint64_t bytes);
// The bytes the repository's disk takes before its floor (none below it); an error when
// its space cannot be read.
Result<uint64_t> RepositoryRoom();
// The same floor on the volume that holds `path` (the repository's check for a path in
// the repository); a path that does not exist yet is judged by its nearest folder.
Error CheckRoomFor(const std::string& path);
// Whether a write found no room or the repository takes no writes: the mark the room
// guard and the file operations (ENOSPC, EDQUOT) set, kept through every wrapping. The
// responders answer such a failure 507, as the room guard does.
bool IsNoRoomError(const Error& err);
// What an answer says of a failure IsNoRoomError tells: the room guard's own words,
// NoRoomText and the reason, whatever step found the disk full. The figures, the paths
// and the step are for the log, not for whoever reads the answer.
Error NoRoomAnswerOf(const Error& err);
// Replaces the reading of the repository disk's total and free bytes (tests); an empty
// function restores the system's.
void SetRepositorySpaceProbe(std::function<Result<std::pair<uint64_t, uint64_t>>()> probe);

// Appends to an existing file (a missing file is an error).
Error AppendString(std::string_view text, const std::string& path);
Error AppendBytes(std::string_view bytes, const std::string& path);
// The same, creating the folders and the file (mode 0600) when they are missing. The
// file is opened once with create and append and never truncated, so writers racing on
// a new file each add their bytes.
Error AppendStringAndCreateFileTree(std::string_view text, const std::string& path);
Error AppendBytesAndCreateFileTree(std::string_view bytes, const std::string& path);

// Opens a file for a write streamed a piece at a time (a download): below the floor of
// free space a file of the repository is refused before it is made, as every other write
// of the storage layer. Its bytes are counted as every write of a File is.
Result<File> OpenForWriting(const std::string& path, int flags, uint32_t mode);
// An unnamed file in the folder (mode 0600, gone once closed) for a write of `bytes` (0
// when unknown), open for reading and writing: in the repository refused before it is
// made when those bytes would take the disk below its floor.
Result<File> OpenUnnamedForWriting(const std::string& folder, uint64_t bytes);

// Replaces the whole file through a temporary file and a rename. For a file inside the
// repository the temporary file lies in TemporaryWritesFolder(), so a walk of the
// repository never meets a half-written file (beside the target when a rename across
// file systems is refused).
Error WriteFileAtomically(const std::string& path, std::string_view bytes, uint32_t mode);
// The same with the content written by `write` into the open temporary file (a large
// upload copied a piece at a time); its error abandons the write and is answered.
// `publish`, when given, is handed the rename into place to run (under a lock of the
// caller's, beside what must change with it) and answers its error.
using PublishRename = std::function<Error(const std::function<Error()>& rename)>;
Error WriteFileAtomicallyWith(const std::string& path, uint32_t mode, const std::function<Error(File&)>& write,
                              const PublishRename& publish = nullptr);
// ".<base>.tmp<pid>-<n>": a hidden name, unique in the process, whose writer's process id
// tells a leftover from a live write.
std::string TemporaryName(std::string_view base);
// The repository's folder for temporary files of whole-file writes: below "/tmp", which
// the hash index leaves out, and on the file system of the repository.
std::string TemporaryWritesFolder();
// Removes the temporary files left there by writers that no longer run (a crash, a kill).
void SweepTemporaryWrites();
// Writes the whole file (mode 0600), creating its folders when the path is missing.
Error WriteBytesAndCreateFileTree(std::string_view bytes, const std::string& path);

// The JSON text of a record, compact, keys in declared order.
template <typename T>
Result<std::string> CompactJson(const T& record) {
  return detail::JsonText(record);
}

// Parses JSON text into a record (its from_json keeps what missing keys leave).
template <typename T>
Error DecodeJson(std::string_view text, T& record) {
  return detail::FromJsonText(text, record);
}

// Saves the JSON text as a whole file (mode 0600).
Error SaveJsonText(const std::string& json, const std::string& path);
Error SaveJsonTextAndCreateFileTree(const std::string& json, const std::string& path);

template <typename T>
Error LoadFromJsonFile(T& record, const std::string& path) {
  auto [bytes, err] = FS().ReadFile(path);
  if (err) return err;
  return DecodeJson(bytes, record);
}

template <typename T>
Error SaveToJsonFile(const T& record, const std::string& path) {
  auto [json, err] = CompactJson(record);
  if (err) return err;
  return SaveJsonText(json, path);
}

template <typename T>
Error SaveToJsonFileAndCreateFileTree(const T& record, const std::string& path) {
  auto [json, err] = CompactJson(record);
  if (err) return err;
  return SaveJsonTextAndCreateFileTree(json, path);
}

// ---- ciphered record files: the record's compact JSON sealed with a key set ----

// Where saved records report the hash of their plain JSON, and purged records have their
// entry forgotten: the repository hash index fills this slot when it is created; until
// then nothing is recorded.
class RecordHashSink {
 public:
  virtual ~RecordHashSink() = default;
  // plainPath is the absolute plain path of a file inside the repository.
  virtual void AddFileHashFromBytes(std::string_view plainBytes, const std::string& plainPath) = 0;
  // relativePath is below the repository root, beginning with "/".
  virtual void RemoveFileHashAt(const std::string& relativePath) = 0;
};
void SetSharedRecordHashSink(RecordHashSink* sink);
RecordHashSink* SharedRecordHashSink();

// Seals the JSON text and writes it (mode 0600); a file inside the repository other
// than the index files gets the hash of the plain JSON recorded once it is written.
Error SaveCipheredJsonText(const std::string& json, const std::string& path, const Coder& coder);
Error SaveCipheredJsonTextAndCreateFileTree(const std::string& json, const std::string& path,
                                            const Coder& coder);

template <typename T>
Error SaveToCipheredJsonFile(const T& record, const std::string& path, const Coder& coder) {
  auto [json, err] = CompactJson(record);
  if (err) return err;
  return SaveCipheredJsonText(json, path, coder);
}

template <typename T>
Error SaveToCipheredJsonFileAndCreateFileTree(const T& record, const std::string& path,
                                              const Coder& coder) {
  auto [json, err] = CompactJson(record);
  if (err) return err;
  return SaveCipheredJsonTextAndCreateFileTree(json, path, coder);
}

struct DecryptedFile {
  Bytes Plain;
  FileInfo Info;
};
// Reads a sealed file through FS and opens it with the key set.
Result<DecryptedFile> DecryptFileToBytes(const std::string& path, const Coder& coder);

template <typename T>
Error LoadFromCipheredJsonFile(T& record, const std::string& path, const Coder& coder) {
  auto [file, err] = DecryptFileToBytes(path, coder);
  if (err) return err;
  return DecodeJson(file.Plain, record);
}

// Serves a sealed file in plain: the type sniffed from the plain bytes is added to
// "Content-Type", then conditional requests and byte ranges are answered with the
// file's modification time. On a failure nothing is written and the error is answered.
Error DecryptAndServeFile(http::ResponseWriter& w, http::Request& r, const std::string& path,
                          const Coder& coder);

// Seals a whole file into the destination (mode 0666, its folder made when missing).
Error EncryptFile(const std::string& source, const std::string& destination, const Coder& coder);
// A sealed file opened with one key set and sealed again with another.
Result<Bytes> ReEncryptToBytes(const std::string& source, const Coder& sourceCoder,
                               const Coder& destinationCoder);
Error ReEncrypt(const std::string& source, const std::string& destination,
                const Coder& sourceCoder, const Coder& destinationCoder);

// Called with the entry's index within its folder, the number of entries counted in
// that folder and the path made of the folder and the entry's plain name.
using FileIteratorFunc = std::function<Error(int index, int count, const std::string& path)>;

// Walks a folder depth first through FS, the entries of each folder in the order of their
// stored names; visit sees plain names and paths and answers, for a folder, whether to
// enter it. Links are neither files nor folders and are not followed. A visit's error
// ends the walk and is answered.
using NameOrderVisit = std::function<Error(const std::string& path, const std::string& name, bool isDir, bool& enter)>;
Error WalkInNameOrder(const std::string& folder, const NameOrderVisit& visit);

// Whether anything but folders is left below the folder: a file, a link, or what cannot
// be read (a folder that cannot be listed may hold files). A missing folder holds nothing.
bool FolderHoldsFiles(const std::string& folder);

// Walks a folder through FS in listing order, into subfolders when recursive, skipping
// names that begin with "." when asked.
Error IterateInFolder(const std::string& folder, const FileIteratorFunc& callback, bool recursive,
                      bool skipHidden);

}  // namespace zelvoh::com
