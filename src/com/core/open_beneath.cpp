// The one confined open of repository files: every part of the path is resolved beneath
// the root by the open itself, so no check-then-open window is left for a link swap.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "com/core/file_system.h"
#include "com/core/safe_path.h"
#include "com/core/unique_fd.h"

namespace zelvoh::com {
namespace {

// As the kernel's own limit on links followed in one resolution.
constexpr int kBeneathMaxLinks = 40;

// Set once the kernel said it has no openat2: the walk is used from then on.
std::atomic<bool> beneathNoOpenat2{false};

std::deque<std::string> beneathParts(std::string_view relative) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    if (slash > start) parts.emplace_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

int openat2Beneath(int rootFd, const std::string& relative, int flags, uint32_t mode) {
  struct open_how how {};
  how.flags = uint64_t(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = int(::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The link's target when `name` in the folder is a symbolic link.
bool readLinkAt(int dirFd, const std::string& name, std::string& target) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlinkat(dirFd, name.c_str(), buffer, sizeof buffer);
  if (n < 0 || size_t(n) >= sizeof buffer) return false;
  target.assign(buffer, size_t(n));
  return true;
}

// The walk: one part at a time with O_NOFOLLOW from the folder reached so far. A link is
// read and its target walked in its place: ".." climbs the folders actually walked (never
// above the root) and an absolute target must name a place inside the root.
int walkBeneath(int rootFd, const std::string& root, const std::string& realRoot, const std::string& relative,
                int flags, uint32_t mode) {
  std::vector<UniqueFd> folders;  // folders walked below the root, deepest last
  auto current = [&] { return folders.empty() ? rootFd : folders.back().get(); };
  std::deque<std::string> rest = beneathParts(relative);
  int links = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (folders.empty()) {
        errno = EXDEV;
        return -1;
      }
      folders.pop_back();
      continue;
    }
    const bool last = rest.empty();
    int fd;
    do {
      fd = last ? ::openat(current(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                : ::openat(current(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      if (last) return fd;
      folders.emplace_back(fd);
      continue;
    }
    const int openErrno = errno;
    std::string target;
    if ((openErrno != ELOOP && openErrno != ENOTDIR) || !readLinkAt(current(), part, target)) {
      errno = openErrno;
      return -1;
    }
    if (++links > kBeneathMaxLinks || target.empty()) {
      errno = ELOOP;
      return -1;
    }
    if (target.front() == '/') {
      const std::string cleaned = CleanPath(target);
      std::string inside;
      if (IsInside(cleaned, realRoot)) {
        inside = cleaned.substr(std::min(cleaned.size(), realRoot.size()));
      } else if (IsInside(cleaned, root)) {
        inside = cleaned.substr(std::min(cleaned.size(), root.size()));
      } else {
        errno = EXDEV;
        return -1;
      }
      folders.clear();
      auto parts = beneathParts(inside);
      rest.insert(rest.begin(), parts.begin(), parts.end());
      continue;
    }
    auto parts = beneathParts(target);
    rest.insert(rest.begin(), parts.begin(), parts.end());
  }
  // Everything was "." or "..": the folder reached itself.
  return ::openat(current(), ".", flags | O_CLOEXEC, mode);
}

Result<int> openBeneath(const std::string& root, const std::string& path, int flags, uint32_t mode,
                        bool tryOpenat2) {
  const std::string cleanRoot = CleanPath(root);
  const std::string cleanPath = CleanPath(path);
  if (!IsInside(cleanPath, cleanRoot)) return {-1, OsError("open", path, EXDEV)};
  std::string relative = cleanPath.substr(std::min(cleanPath.size(), cleanRoot.size()));
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  // g++ 12 warns -Wrestrict on the plain form here (a known false positive).
  if (relative.empty()) relative.assign(1, '.');

  UniqueFd rootFd(::open(cleanRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.get() < 0) return {-1, OsError("open", path, errno)};

  if (tryOpenat2 && !beneathNoOpenat2.load(std::memory_order_relaxed)) {
    int fd = openat2Beneath(rootFd.get(), relative, flags, mode);
    if (fd >= 0) return {fd, Error()};
    const int code = errno;
    if (code == ENOSYS) {
      beneathNoOpenat2.store(true, std::memory_order_relaxed);
    } else if (code != EXDEV) {
      // EXDEV is also an absolute link, which may still lead inside: the walk decides.
      return {-1, OsError("open", path, code)};
    }
  }
  char real[PATH_MAX];
  const std::string realRoot = ::realpath(cleanRoot.c_str(), real) != nullptr ? std::string(real) : cleanRoot;
  int fd = walkBeneath(rootFd.get(), cleanRoot, realRoot, relative, flags, mode);
  if (fd < 0) return {-1, OsError("open", path, errno)};
  return {fd, Error()};
}

}  // namespace

Result<UniqueFd> OpenFolderBeneath(int root, std::string_view relative, const std::string& shown, uint32_t mode) {
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return {UniqueFd(), OsError("open", shown, errno)};
  std::string walked = shown;
  for (const auto& part : beneathParts(relative)) {
    if (part == ".") continue;
    walked += "/" + part;
    if (part == "..") return {UniqueFd(), OsError("open", walked, EXDEV)};
    int fd = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), part.c_str(), mode) != 0 && errno != EEXIST) {
        return {UniqueFd(), OsError("mkdir", walked, errno)};
      }
      fd = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return {UniqueFd(), OsError("open", walked, errno)};
    current = UniqueFd(fd);
  }
  return {std::move(current), Error()};
}

Result<int> OpenBeneath(const std::string& root, const std::string& path, int flags, uint32_t mode) {
  return openBeneath(root, path, flags, mode, true);
}

Result<int> OpenBeneathByWalk(const std::string& root, const std::string& path, int flags, uint32_t mode) {
  return openBeneath(root, path, flags, mode, false);
}

}  // namespace zelvoh::com
