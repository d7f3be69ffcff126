// The descriptors the process leaves to connections, and the records a loop's reactor
// keeps of its sockets, made before the loop serves.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "http/server_impl.h"

namespace zelvoh::http {

namespace {

// Sockets a loop reserves records for: its share of a busy helper's clients and their
// upstream connections. More are made as needed, as before.
constexpr size_t kSocketRecordsReserved = 512;

// Descriptors kept for the process's own files, pipes, listeners and logs, whatever
// the clients hold.
constexpr size_t kFixedReserve = 64;

std::atomic<uint64_t> connectionMemory{kDefaultConnectionMemory};

size_t openFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return size_t(1) << 20;
  return size_t(files.rlim_cur);
}

}  // namespace

std::atomic<int64_t>& ConnectionDescriptors() {
  static std::atomic<int64_t> held{0};
  return held;
}

void SetConnectionMemory(uint64_t bytes) { connectionMemory.store(bytes); }

// The descriptors the connections hold are counted as they are taken (a body spooled to
// a file, an upstream connection), so connections get all that the fixed reserve leaves,
// within the connections' memory ceiling (a descriptor counted for one room: a connection
// holding two keeps more than one anyway).
size_t ConnectionCap() {
  const size_t limit = openFileLimit();
  const size_t withinMemory = size_t(connectionMemory.load(std::memory_order_relaxed) / kConnectionRoom);
  return std::max<size_t>(8, std::min(limit - std::min(limit, kFixedReserve), withinMemory));
}

// A stream holds one descriptor: streams may take three quarters of the connections'
// room, so that 10,000 players fit under an open-file limit of 20,000, and the last
// quarter stays for other clients' requests (each holding up to two descriptors).
size_t EventStreamCap() {
  const size_t room = ConnectionCap();
  return std::max<size_t>(4, room - room / 4);
}

// Asio's reactor keeps a record of every socket a loop has had open at once and reuses
// it, but never frees one while the loop lives. Made during a burst, these small records
// lie scattered among the connections' buffers and keep hundreds of heap pages resident
// after the clients have gone. Made here, at start, they sit together: sockets opened
// and closed at once leave their records on the reactor's free list.
void ReserveSocketRecords(ioLoop& loop) {
  // The sockets are open together for a moment: a small share of what the process may
  // open, shared by every loop reserving at the same time (many may start at once), so
  // that nothing else running meanwhile runs out of descriptors.
  static std::atomic<size_t> heldNow{0};
  size_t budget = openFileLimit() / 64;
  size_t count = 0;
  size_t held = heldNow.load();
  do {
    count = std::min(kSocketRecordsReserved, budget - std::min(budget, held));
  } while (!heldNow.compare_exchange_weak(held, held + count));
  {
    std::vector<tcp::socket> sockets;
    sockets.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      boost::system::error_code ec;
      sockets.emplace_back(loop.io);
      sockets.back().open(tcp::v4(), ec);
      if (ec) break;
    }
  }
  heldNow -= count;
}

}  // namespace zelvoh::http
