#pragma once
// The archive of what players were told: every batch holding a significant instruction,
// once written to a subscriber, becomes one line of the device's journal for its local
// day, "fleets/events/<gid>/<did>/<yyyy>/<mm>/<dd>-<www>.txt" in the repository.
//
// One writer thread takes the records from one queue, so the lines of a file follow the
// order in which the batches were delivered; the channel never waits for the disk.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "channel/events.h"
#include "com/core/clock.h"
#include "com/core/ids.h"
#include "http/work_pool.h"

namespace zelvoh::channel {

struct EventArchive {
  EoiID Id = 0;               // the id the batch was written under
  com::TimePoint LocalTime;   // UTC minus the clock offset of the device's ensemble
  com::Gid Gid;
  com::Did Did;
  com::Mid Mid;
  std::string EventsBytes;    // the whole batch, unfiltered, serialized under Id
  // Or the batch itself, as every channel that archives it shares it: serialized under
  // Id when the line is made.
  std::shared_ptr<const SharedBatch> Batch;
  // Whose write budget the line is billed to: the counter the queuing request held.
  std::shared_ptr<http::WriteCounter> Payer;

  // "<yyyy-mm-dd hh:mm:ss> <id> <gid> <did> <mid> <events>\n"
  std::string Bytes() const;
};

class EventArchiver {
 public:
  EventArchiver();
  // Writes what is queued, then stops.
  ~EventArchiver();
  EventArchiver(const EventArchiver&) = delete;
  EventArchiver& operator=(const EventArchiver&) = delete;

  // Queues the record and returns.
  void Archive(EventArchive record);
  // Returns once every record queued before the call is written (or its failure logged).
  void Flush();

 private:
  void run();
  static void write(const EventArchive& record);

  std::mutex mu_;
  std::condition_variable cv_, written_;
  std::deque<EventArchive> queue_;
  uint64_t queued_ = 0, done_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// The process's archive writer.
EventArchiver& SharedEventArchiver();

}  // namespace zelvoh::channel
