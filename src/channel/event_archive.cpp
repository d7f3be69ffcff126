#include "channel/event_archive.h"

#include <fmt/format.h>

#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/core/times.h"
#include "com/lists/repository_paths.h"

namespace zelvoh::channel {

std::string EventArchive::Bytes() const {
  return fmt::format("{} {} {} {} {} {}\n", com::InUTC(LocalTime).DateTimeString(), Id, Gid, Did, Mid,
                     Batch ? SharedEventsSerializer().BatchBytes(*Batch, Id) : EventsBytes);
}

EventArchiver::EventArchiver() { thread_ = std::thread([this] { run(); }); }

EventArchiver::~EventArchiver() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void EventArchiver::Archive(EventArchive record) {
  // Written later, on the writer's thread, for the request that queued it.
  if (!record.Payer) record.Payer = http::HeldWriteCounter();
  bool wake;
  {
    std::lock_guard lock(mu_);
    // The writer is woken only when it may be waiting: records queued while it writes
    // are taken in the same run, without a wake-up each.
    wake = queue_.empty();
    queue_.push_back(std::move(record));
    ++queued_;
  }
  if (wake) cv_.notify_one();
}

void EventArchiver::Flush() {
  std::unique_lock lock(mu_);
  uint64_t until = queued_;
  written_.wait(lock, [&] { return done_ >= until; });
}

void EventArchiver::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, everything written
    EventArchive record = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    {
      http::HoldingWriteCounter billed(std::move(record.Payer));
      write(record);
    }
    lock.lock();
    ++done_;
    written_.notify_all();
  }
}

void EventArchiver::write(const EventArchive& record) {
  std::string line = record.Bytes();
  // The ids were checked when the channel was made; the path builder checks them again.
  auto [path, err] = com::EventsPathFor(record.Gid, record.Did, record.LocalTime);
  if (!err) err = com::AppendBytesAndCreateFileTree(line, path);
  // Logged by target and size: the line carries what players and members sent.
  if (err) {
    com::LogJoined("Failed to append ", line.size(), " bytes to ", path.empty() ? "the event archive" : path, ": ",
                   err.Text());
  }
}

EventArchiver& SharedEventArchiver() {
  static EventArchiver* archiver = new EventArchiver();  // lives as long as the process
  return *archiver;
}

}  // namespace zelvoh::channel
