#include "com/core/disk_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "com/core/file_system.h"
#include "com/core/log.h"

namespace zelvoh::com {

std::string GBDiskState::AllInGbString() const { return fmt::format("{:.3f}", All); }
std::string GBDiskState::UsedInGbString() const { return fmt::format("{:.3f}", Used); }
std::string GBDiskState::FreeInGbString() const { return fmt::format("{:.3f}", Free); }

void to_json(OJson& j, const GBDiskState& v) {
  j = OJson::object();
  j["host"] = v.Host;
  j["name"] = v.Name;
  j["allGb"] = v.All;
  j["usedGb"] = v.Used;
  j["freeGb"] = v.Free;
  j["freePercentage"] = v.FreePercentage;
}

void from_json(const OJson& j, GBDiskState& v) {
  if (!ExpectObject(j, "GBDiskState")) return;
  ReadKey(j, "host", v.Host);
  ReadKey(j, "name", v.Name);
  ReadKey(j, "allGb", v.All);
  ReadKey(j, "usedGb", v.Used);
  ReadKey(j, "freeGb", v.Free);
  ReadKey(j, "freePercentage", v.FreePercentage);
}

namespace {

std::counting_semaphore<10>& DirectoryReads() {
  static std::counting_semaphore<10> slots(10);
  return slots;
}

Result<std::vector<DiskEntry>> ReadEntries(const std::string& folder) {
  std::vector<DiskEntry> entries;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {entries, OsError("open", folder, errno)};
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int code = errno;
    ::close(fd);
    return {entries, OsError("open", folder, code)};
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      int code = errno;
      ::closedir(dir);
      if (code != 0) return {entries, OsError("readdirent", folder, code)};
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    DiskEntry entry{std::string(name), false, 0};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.IsDir = S_ISDIR(st.st_mode);
      entry.Size = st.st_size;
    } else {
      entry.IsDir = e->d_type == DT_DIR;
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const DiskEntry& a, const DiskEntry& b) { return a.Name < b.Name; });
  return {entries, {}};
}

// What the walks hand to the counting loop: a file size or an error.
class Queue {
 public:
  void Send(std::variant<int64_t, Error> item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    ready_.notify_one();
  }
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  // Waits until an item comes, the queue closes or the deadline passes.
  enum class Got { Item, Closed, Timeout };
  template <typename Deadline>
  Got Take(std::variant<int64_t, Error>& out, const Deadline* deadline) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !items_.empty() || closed_; };
    if (deadline != nullptr) {
      if (!ready_.wait_until(lock, *deadline, ready)) return Got::Timeout;
    } else {
      ready_.wait(lock, ready);
    }
    if (items_.empty()) return Got::Closed;
    out = std::move(items_.front());
    items_.pop_front();
    return Got::Item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::variant<int64_t, Error>> items_;
  bool closed_ = false;
};

void walkDir(const std::string& folder, Queue& queue) {
  auto [entries, err] = dirEntries(folder);
  if (err) {
    queue.Send(err);
    return;
  }
  for (const auto& entry : entries) {
    if (entry.IsDir) {
      walkDir(folder + "/" + entry.Name, queue);
    } else {
      queue.Send(entry.Size);
    }
  }
}

}  // namespace

Result<std::vector<DiskEntry>> dirEntries(const std::string& folder) {
  DirectoryReads().acquire();
  auto result = ReadEntries(folder);
  DirectoryReads().release();
  return result;
}

DiskUsageCount DiskUsage(const std::vector<std::string>& folders, bool verbose) {
  using SteadyClock = std::chrono::steady_clock;
  const auto start = SteadyClock::now();
  DiskUsageCount count;
  if (folders.empty()) return count;

  Queue queue;
  std::vector<std::thread> walks;
  walks.reserve(folders.size());
  for (const auto& folder : folders) {
    walks.emplace_back([&queue, folder] { walkDir(folder, queue); });
  }
  std::thread closer([&] {
    for (auto& walk : walks) walk.join();
    queue.Close();
  });

  auto nextTick = start + std::chrono::seconds(1);
  for (;;) {
    std::variant<int64_t, Error> item;
    auto got = queue.Take(item, verbose ? &nextTick : nullptr);
    if (got == Queue::Got::Closed) break;
    if (got == Queue::Got::Timeout) {
      Logf("{} files", count.Files);
      nextTick += std::chrono::seconds(1);
      continue;
    }
    if (auto* size = std::get_if<int64_t>(&item)) {
      count.Files += 1;
      count.Bytes += *size;
    } else if (auto& err = std::get<Error>(item)) {
      LogLine(err.Text());
    }
  }
  closer.join();
  count.Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start);
  return count;
}

}  // namespace zelvoh::com
