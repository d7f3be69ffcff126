/*
 * Measures folders and volumes. DiskUsage starts one thread per folder; each walks its tree and
 * sends file sizes or errors into a shared queue, and the calling thread alone adds them up, so
 * the counters need no lock. A closing thread ends the queue once the walks are done, which ends
 * the counting loop. Listings pass through a process-wide semaphore that bounds how many folders
 * are open at once.
 */
#include "com/core/disk_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
#include "com/core/hand_over_queue.h"
#include "com/core/log.h"

namespace zelvoh::com {

std::string GBDiskState::AllInGbString() const { return fmt::format("{:.3f}", All); }
std::string GBDiskState::UsedInGbString() const { return fmt::format("{:.3f}", Used); }
std::string GBDiskState::FreeInGbString() const { return fmt::format("{:.3f}", Free); }

void JsonFields(JsonIo& io, GBDiskState& v) {
  io("host", v.Host);
  io("name", v.Name);
  io("allGb", v.All);
  io("usedGb", v.Used);
  io("freeGb", v.Free);
  io("freePercentage", v.FreePercentage);
}

namespace {

// A function-local static, so it is built on first use and shared by every caller in the process.
std::counting_semaphore<10>& DirectoryReads() {
  static std::counting_semaphore<10> slots(10);
  return slots;
}

Result<std::vector<DiskEntry>> ReadEntries(const std::string& folder) {
  // O_DIRECTORY makes the open fail on anything but a folder, and that failure is reported like
  // any other.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {{}, OsError("open", folder, errno)};
  auto result = ReadDirEntries(fd, folder, true);
  ::close(fd);
  std::sort(result.first.begin(), result.first.end(),
            [](const DiskEntry& a, const DiskEntry& b) { return a.Name < b.Name; });
  return result;
}

// What the walks hand to the counting loop: a file size or an error.
using Found = std::variant<int64_t, Error>;
using Queue = HandOverQueue<Found>;

// Depth first, on one thread. dirEntries gives its slot back before the descent begins; holding it
// across the recursion could leave deep walks waiting on one another for slots.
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
  // Joining happens on a thread of its own so that the caller is free to receive meanwhile. The
  // queue is closed only after the last walk has ended, so no walk sends to a closed queue.
  std::thread closer([&] {
    for (auto& walk : walks) walk.join();
    queue.Close();
  });

  auto nextTick = start + std::chrono::seconds(1);
  for (;;) {
    Found item;
    Queue::Got got = Queue::Got::Closed;
    if (verbose) {
      got = queue.ReceiveUntil(item, nextTick);
    } else if (auto next = queue.Receive()) {
      item = std::move(*next);
      got = Queue::Got::Item;
    }
    if (got == Queue::Got::Closed) break;
    if (got == Queue::Got::Timeout) {
      Logf("{} files", count.Files);
      // Advances from the previous tick rather than from now, so the time spent logging does not
      // make the ticks drift.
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
  // The closing thread uses the local queue and thread list, so it must end before they are
  // destroyed.
  closer.join();
  count.Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start);
  return count;
}

Result<DiskSpace> StatDisk(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return {DiskSpace(), OsError("statfs", path, errno)};
  // Block counts are in units of f_frsize: 1000 blocks of 4096 make 4096000 bytes. Widening before
  // the product keeps it from overflowing where those types are narrower.
  return {DiskSpace{static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize, static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize},
          Error()};
}

}  // namespace zelvoh::com
