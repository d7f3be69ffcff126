#pragma once
// A small file system of its own for one test: a memory file system mounted on a folder
// of the test, filled to below its floor of free space, left without a free inode (bytes
// free, no file can be made) or made read-only on demand, and unmounted when the test
// ends. Mounting takes the right to mount (root, or a user
// namespace): where it is refused, Mounted() is false and the test says so and skips.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace zelvoh::testing {

class SmallDisk {
 public:
  SmallDisk(const std::string& folder, uint64_t bytes) : folder_(folder), bytes_(bytes) {
    std::filesystem::create_directories(folder_);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options().c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& WhyNot() const { return why_; }

  uint64_t Free() const {
    struct statvfs fs {};
    if (::statvfs(folder_.c_str(), &fs) != 0) return 0;
    return uint64_t(fs.f_bavail) * fs.f_frsize;
  }
  // The floor of free space the program keeps on a disk of this size.
  uint64_t Floor() const { return std::min<uint64_t>(bytes_ / 100, 256ull << 20); }

  // Writes a filler file until half the floor is left free; true when it is so.
  bool FillBelowFloor() {
    FillLeaving(Floor() / 2);
    return Free() < Floor();
  }
  // Adds to the filler file until about `free` bytes are left free.
  void FillLeaving(uint64_t free) {
    const uint64_t now = Free();
    if (now <= free) return;
    const int fd = ::open((folder_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string block(64 * 1024, 'f');
    uint64_t left = now - free;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
      left -= n;
    }
    ::close(fd);
  }
  void RemoveFiller() { std::filesystem::remove(folder_ + "/filler"); }

  // Lets the file system hold only the files it holds now: its bytes stay free, but no
  // file or folder can be made. True when none is left.
  bool UseUpInodes() {
    struct statvfs fs {};
    if (::statvfs(folder_.c_str(), &fs) != 0) return false;
    inodes_ = uint64_t(fs.f_files - fs.f_ffree);
    if (!remount(0)) return false;
    return ::statvfs(folder_.c_str(), &fs) == 0 && fs.f_ffree == 0;
  }
  // Lets the file system make only `more` files or folders besides those it holds now.
  bool LeaveInodes(uint64_t more) {
    struct statvfs fs {};
    if (::statvfs(folder_.c_str(), &fs) != 0) return false;
    inodes_ = uint64_t(fs.f_files - fs.f_ffree) + more;
    return remount(0);
  }
  // Room for files again.
  bool GiveBackInodes() {
    inodes_ = 1u << 20;
    return remount(0);
  }

  bool SetReadOnly(bool readOnly) { return remount(readOnly ? MS_RDONLY : 0); }

 private:
  bool remount(unsigned long more) {
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | more;
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", flags, options().c_str()) == 0;
  }
  std::string options() const {
    return "size=" + std::to_string(bytes_) + ",mode=0755" + (inodes_ ? ",nr_inodes=" + std::to_string(inodes_) : "");
  }

  std::string folder_;
  uint64_t bytes_;
  bool mounted_ = false;
  std::string why_;
  uint64_t inodes_ = 0;  // the file system's own count until one is set
};

}  // namespace zelvoh::testing
