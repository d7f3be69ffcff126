// The records a loop's reactor keeps of its sockets, made before the loop serves.
#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include "http/server_impl.h"

namespace zelvoh::http {

namespace {

// Sockets a loop reserves records for: its share of a busy helper's clients and their
// upstream connections. More are made as needed, as before.
constexpr size_t kSocketRecordsReserved = 512;

}  // namespace

// Asio's reactor keeps a record of every socket a loop has had open at once and reuses
// it, but never frees one while the loop lives. Made during a burst, these small records
// lie scattered among the connections' buffers and keep hundreds of heap pages resident
// after the clients have gone. Made here, at start, they sit together: sockets opened
// and closed at once leave their records on the reactor's free list.
void ReserveSocketRecords(ioLoop& loop) {
  size_t count = kSocketRecordsReserved;
  // The sockets are open together for a moment: a small share of what the process may
  // open, so that nothing else running meanwhile runs out of descriptors.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    count = std::min<size_t>(count, size_t(files.rlim_cur) / 64);
  }
  std::vector<tcp::socket> held;
  held.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    boost::system::error_code ec;
    held.emplace_back(loop.io);
    held.back().open(tcp::v4(), ec);
    if (ec) break;
  }
}

}  // namespace zelvoh::http
