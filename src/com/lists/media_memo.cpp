// Media looked up many at once (a list of thousands of tracks stored in its original
// form): a folder that holds many of them is read once, and each base finds its first
// candidate among the names read, instead of one examination per candidate name.
#include "com/lists/media_memo.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>
#include <typeinfo>

#include "com/core/file_system.h"
#include "com/core/storage.h"

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

namespace zelvoh::com {

namespace {

thread_local MediaMemo* current = nullptr;

// The answer for a base without any candidate: the look-up's own, with no extension to try.
Error candidateNotFound(const std::string& base) { return CandidateFileExistence(base, {}).second; }

// Fewer bases than this in one folder are looked up name by name: reading the folder
// would cost more.
constexpr size_t kCandidateListingMinBases = 8;
// A folder is read only when it is not much larger than the bases it answers for: its
// size in bytes per base, a rough count of its entries whatever the file system.
constexpr int64_t kCandidateListingBytesPerBase = 512;

// Whether the folder's names compare byte for byte, so that a listing holds exactly the
// names a look-up finds: not on file systems that may fold case or normalise names, nor
// in a folder that folds case (XFS can be made case-insensitive as a whole, which no
// folder flag shows, so it is looked up name by name).
bool candidateListingNamesExact(int folderFd) {
  struct statfs info {};
  if (::fstatfs(folderFd, &info) != 0) return false;
  switch (static_cast<uint32_t>(info.f_type)) {
    case EXT4_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      break;
    default:
      return false;
  }
  int flags = 0;
  return !(::ioctl(folderFd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL));
}

// Where the file system in use keeps a folder, and whether the names in it are kept
// scrambled. False for a file system whose look-ups do something else (a test's, or
// one that logs each look-up).
struct candidateFolderNames {
  std::string stored;
  bool scrambled = false;
};
bool candidateFolderNaming(const std::string& folder, candidateFolderNames& naming) {
  IFileSystem& fs = FS();
  if (typeid(fs) == typeid(FileSystem)) {
    naming = {folder, false};
    return true;
  }
  if (typeid(fs) != typeid(HelperFileSystem) || static_cast<HelperFileSystem&>(fs).Log) return false;
  naming.stored = fs.AdaptPath(folder);
  // Every name of one folder is kept the same way: a probe name shows which.
  const std::string probe = "candidatenameprobe";
  const std::string scrambledProbe = ScrambleName(probe);
  if (scrambledProbe == probe) return false;
  const std::string adapted = fs.AdaptPath(folder + "/" + probe);
  if (adapted == naming.stored + "/" + scrambledProbe) {
    naming.scrambled = true;
  } else if (adapted != naming.stored + "/" + probe) {
    return false;
  }
  return true;
}

// Answers the members (distinct bases of the folder, as positions in basePaths) from one
// reading of the folder. False, with nothing answered, when the folder cannot be read
// in a way that gives the answers of the look-ups.
bool candidateFolderAnswers(const std::string& folder, const std::vector<size_t>& members,
                            const std::vector<std::string>& basePaths, const std::vector<std::string>& suffixes,
                            std::vector<Result<std::string>>& out) {
  candidateFolderNames naming;
  if (!candidateFolderNaming(folder, naming)) return false;
  const int fd = ::open(naming.stored.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A look-up below a missing folder, or below a file, finds nothing either.
    if (errno != ENOENT && errno != ENOTDIR) return false;
    for (size_t i : members) out[i] = {std::string(), candidateNotFound(basePaths[i])};
    return true;
  }
  File dir(fd, naming.stored);
  struct stat folderInfo {};
  if (::fstat(fd, &folderInfo) != 0 ||
      folderInfo.st_size > static_cast<int64_t>(members.size()) * kCandidateListingBytesPerBase)
    return false;
  if (!candidateListingNamesExact(fd)) return false;

  std::vector<std::string> stems;
  stems.reserve(members.size());
  for (size_t i : members) {
    const std::string_view stem = std::string_view(basePaths[i]).substr(folder.size() + 1);
    stems.push_back(naming.scrambled ? ScrambleName(stem) : std::string(stem));
  }
  std::unordered_map<std::string_view, size_t> wanted;
  wanted.reserve(stems.size());
  for (size_t m = 0; m < stems.size(); ++m) wanted.emplace(stems[m], m);
  std::vector<std::string> storedSuffixes;
  for (const auto& suffix : suffixes) storedSuffixes.push_back(naming.scrambled ? ScrambleName(suffix) : suffix);

  auto [entries, err] = dir.ReadDir();
  if (err) return false;
  // Bit k: the base followed by suffix k exists.
  std::vector<uint64_t> present(members.size(), 0);
  for (const auto& entry : entries) {
    const std::string_view name = entry.Name;
    for (size_t k = 0; k < storedSuffixes.size(); ++k) {
      if (!name.ends_with(storedSuffixes[k])) continue;
      auto it = wanted.find(name.substr(0, name.size() - storedSuffixes[k].size()));
      if (it == wanted.end()) continue;
      // A link is found only when what it leads to can be examined.
      struct stat info {};
      if (!entry.IsDir && !entry.IsRegular && ::fstatat(fd, entry.Name.c_str(), &info, 0) != 0) continue;
      present[it->second] |= uint64_t{1} << k;
    }
  }
  // Examining a name needs search permission on the folder, which reading it does not:
  // one name found is examined the way a look-up does.
  for (size_t m = 0; m < members.size(); ++m) {
    if (!present[m]) continue;
    const std::string name = stems[m] + storedSuffixes[std::countr_zero(present[m])];
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, 0) != 0) return false;
    break;
  }
  for (size_t m = 0; m < members.size(); ++m) {
    const std::string& base = basePaths[members[m]];
    out[members[m]] = present[m] ? Result<std::string>{base + suffixes[std::countr_zero(present[m])], {}}
                                 : Result<std::string>{std::string(), candidateNotFound(base)};
  }
  return true;
}

}  // namespace

std::vector<Result<std::string>> CandidateFilesExistence(const std::vector<std::string>& basePaths,
                                                         const std::vector<std::string>& suffixes) {
  constexpr size_t none = SIZE_MAX;
  std::vector<Result<std::string>> out(basePaths.size());
  std::vector<char> answered(basePaths.size(), 0);
  // A repeated base takes the answer of its first occurrence.
  std::vector<size_t> repeatOf(basePaths.size(), none);
  std::unordered_map<std::string_view, size_t> firstOf;
  std::unordered_map<std::string_view, std::vector<size_t>> byFolder;
  size_t longestSuffix = 0;
  for (const auto& suffix : suffixes) longestSuffix = std::max(longestSuffix, suffix.size());
  const bool listable = !suffixes.empty() && suffixes.size() <= 64;
  for (size_t i = 0; i < basePaths.size(); ++i) {
    const std::string& base = basePaths[i];
    auto [first, inserted] = firstOf.try_emplace(base, i);
    if (!inserted) {
      repeatOf[i] = first->second;
      continue;
    }
    const size_t slash = base.rfind('/');
    // Names the system would cut or refuse are looked up one by one, as ever.
    if (!listable || slash == std::string::npos || slash == 0 || base.find('\0') != std::string::npos ||
        base.size() + longestSuffix >= PATH_MAX)
      continue;
    byFolder[std::string_view(base).substr(0, slash)].push_back(i);
  }
  for (const auto& [folder, members] : byFolder) {
    if (members.size() < kCandidateListingMinBases) continue;
    if (candidateFolderAnswers(std::string(folder), members, basePaths, suffixes, out))
      for (size_t i : members) answered[i] = 1;
  }
  for (size_t i = 0; i < basePaths.size(); ++i)
    if (repeatOf[i] == none && !answered[i]) out[i] = CandidateFileExistence(basePaths[i], suffixes);
  for (size_t i = 0; i < basePaths.size(); ++i)
    if (repeatOf[i] != none) out[i] = out[repeatOf[i]];
  return out;
}



MediaMemo::MediaMemo() : outer_(current) {
  if (current == nullptr) current = this;
}

MediaMemo::~MediaMemo() {
  if (current == this) current = outer_;
}

MediaMemo* MediaMemo::Current() { return current; }

MediaMemo::Lent::Lent(MediaMemo* memo) : saved_(current) { current = memo; }

MediaMemo::Lent::~Lent() { current = saved_; }

MediaMemo* MediaMemo::For(const std::vector<std::string>& extensions) {
  if (!current) return nullptr;
  // A memo serves one list of extensions, the first it is asked with.
  if (!current->extensions_) current->extensions_ = &extensions;
  return current->extensions_ == &extensions ? current : nullptr;
}

Result<std::string> FindMediaFile(const std::string& basePath, const std::vector<std::string>& extensions) {
  MediaMemo* memo = MediaMemo::For(extensions);
  if (!memo) return CandidateFileExistence(basePath, extensions);
  auto it = memo->found_.find(basePath);
  if (it == memo->found_.end()) it = memo->found_.emplace(basePath, CandidateFileExistence(basePath, extensions)).first;
  return it->second;
}

std::vector<const Result<std::string>*> FindMediaFilesHeld(std::vector<std::string> basePaths,
                                                           const std::vector<std::string>& extensions,
                                                           std::vector<Result<std::string>>& held) {
  std::vector<const Result<std::string>*> out(basePaths.size());
  MediaMemo* memo = MediaMemo::For(extensions);
  if (!memo) {
    held = CandidateFilesExistence(basePaths, extensions);
    for (size_t i = 0; i < held.size(); ++i) out[i] = &held[i];
    return out;
  }
  std::vector<std::string> unknown;
  std::vector<size_t> unknownAt;
  for (size_t i = 0; i < basePaths.size(); ++i) {
    if (auto it = memo->found_.find(basePaths[i]); it != memo->found_.end()) {
      out[i] = &it->second;
    } else {
      unknown.push_back(std::move(basePaths[i]));
      unknownAt.push_back(i);
    }
  }
  if (unknown.empty()) return out;
  auto answers = CandidateFilesExistence(unknown, extensions);
  // The memo's entries stay where they are while it grows.
  for (size_t j = 0; j < unknown.size(); ++j)
    out[unknownAt[j]] = &memo->found_.try_emplace(std::move(unknown[j]), std::move(answers[j])).first->second;
  return out;
}

std::vector<Result<std::string>> FindMediaFiles(const std::vector<std::string>& basePaths,
                                                const std::vector<std::string>& extensions) {
  std::vector<Result<std::string>> held;
  auto answers = FindMediaFilesHeld(basePaths, extensions, held);
  if (held.size() == answers.size()) return held;
  std::vector<Result<std::string>> out;
  out.reserve(answers.size());
  for (const auto* answer : answers) out.push_back(*answer);
  return out;
}

}  // namespace zelvoh::com
