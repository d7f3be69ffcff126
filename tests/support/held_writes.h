#pragma once
// A plain file system, except that operations on a path holding `fragment` wait until
// released: work that reaches them holds its thread meanwhile. A test installs it with
// com::SetFS and checks what the server does while a route waits in the middle of its
// write; the fixture takes it out (SetFS(nullptr)) once the server's threads stopped,
// and keeps the object itself for any thread that loaded it just before.
#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "com/core/file_system.h"

namespace zelvoh::testing {

class HeldFileSystem final : public com::FileSystem {
 public:
  // `reads`: opens for reading are held too (a page's template), not only writes.
  explicit HeldFileSystem(std::string fragment, bool reads = false) : fragment_(std::move(fragment)), reads_(reads) {}
  Error MkdirAll(const std::string& name, uint32_t mode) override {
    hold(name);
    return FileSystem::MkdirAll(name, mode);
  }
  Result<com::File> Open(const std::string& name) override {
    if (reads_) hold(name);
    return FileSystem::Open(name);
  }
  Result<com::File> OpenFile(const std::string& name, int flags, uint32_t mode) override {
    if (reads_ || (flags & (O_WRONLY | O_RDWR)) != 0) hold(name);
    return FileSystem::OpenFile(name, flags, mode);
  }
  Error Rename(const std::string& oldName, const std::string& newName) override {
    hold(newName);
    return FileSystem::Rename(oldName, newName);
  }
  Result<com::FileInfo> Stat(const std::string& name) override {
    hold(name);
    return FileSystem::Stat(name);
  }
  Error WriteFile(const std::string& name, std::string_view data, uint32_t mode) override {
    hold(name);
    return FileSystem::WriteFile(name, data, mode);
  }
  // Waits until `count` operations were held since the last Hold(); false after 30 s.
  bool WaitHeld(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= count; });
  }
  // Lets every held operation through, and those to come until the next Hold().
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Holds the operations to come again.
  void Hold() {
    std::lock_guard lock(mu_);
    released_ = false;
    held_ = 0;
  }

 private:
  void hold(const std::string& path) {
    if (path.find(fragment_) == std::string::npos) return;
    std::unique_lock lock(mu_);
    if (released_) return;
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  const std::string fragment_;
  const bool reads_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

}  // namespace zelvoh::testing
