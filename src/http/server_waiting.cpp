// Connections that wait: between requests, or for the rest of a request head. The record
// of them, from which the one waiting longest is closed at the connection cap, and the
// budget the heads in flight grow into.
#include <algorithm>
#include <atomic>
#include <vector>

#include "http/server_impl.h"

namespace zelvoh::http {

namespace {

std::atomic<uint64_t> headBudget{kDefaultHeadMemory};
std::atomic<uint64_t> headHeld{0};

std::mutex loopsMu;
std::vector<ioLoop*>& listedLoops() {
  static std::vector<ioLoop*> loops;
  return loops;
}

void unlinkWaiting(ioLoop& loop, idleLink& link) {
  (link.older ? link.older->newer : loop.idleOldest) = link.newer;
  (link.newer ? link.newer->older : loop.idleNewest) = link.older;
  link.older = link.newer = nullptr;
  link.listed = false;
}

}  // namespace

void SetHeadMemoryBudget(uint64_t bytes) { headBudget.store(bytes); }
uint64_t HeadMemoryHeld() { return headHeld.load(); }

bool HeadMemoryHold::Cover(uint64_t bytes) {
  if (bytes <= held_) return true;
  const uint64_t more = bytes - held_;
  const uint64_t budget = headBudget.load(std::memory_order_relaxed);
  uint64_t held = headHeld.load(std::memory_order_relaxed);
  do {
    if (more > budget || held > budget - more) return false;
  } while (!headHeld.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
  held_ = bytes;
  return true;
}

void HeadMemoryHold::Settle(uint64_t bytes) {
  if (bytes >= held_) return;
  headHeld.fetch_sub(held_ - bytes, std::memory_order_relaxed);
  held_ = bytes;
}

void ioLoop::waitBegins(idleLink& link) {
  std::lock_guard lock(idleMu);
  if (link.listed) return;
  link.round++;
  link.since = std::chrono::steady_clock::now();
  link.listed = true;
  link.older = idleNewest;
  link.newer = nullptr;
  (idleNewest ? idleNewest->newer : idleOldest) = &link;
  idleNewest = &link;
}

void ioLoop::waitEnds(idleLink& link) {
  std::lock_guard lock(idleMu);
  // A wait taken off the list for a close has ended too: the close lets it be.
  link.round++;
  if (link.listed) unlinkWaiting(*this, link);
}

bool ioLoop::stillWaiting(idleLink& link, uint64_t round) {
  std::lock_guard lock(idleMu);
  return link.round == round;
}

void ListLoop(ioLoop& loop) {
  std::lock_guard lock(loopsMu);
  listedLoops().push_back(&loop);
}

void UnlistLoop(ioLoop& loop) {
  std::lock_guard lock(loopsMu);
  auto& loops = listedLoops();
  loops.erase(std::remove(loops.begin(), loops.end(), &loop), loops.end());
}

std::atomic<int64_t>& ReclaimsUnderWay() {
  static std::atomic<int64_t> count{0};
  return count;
}

bool ReclaimWaitingConnection() {
  std::lock_guard lock(loopsMu);
  for (;;) {
    // Each loop's list is in order: the oldest of their first ones is the process's.
    ioLoop* oldest = nullptr;
    auto since = std::chrono::steady_clock::time_point::max();
    for (ioLoop* loop : listedLoops()) {
      std::lock_guard idle(loop->idleMu);
      if (loop->idleOldest && loop->idleOldest->since < since) {
        since = loop->idleOldest->since;
        oldest = loop;
      }
    }
    if (!oldest) return false;
    std::shared_ptr<SessionBase> session;
    uint64_t round = 0;
    {
      std::lock_guard idle(oldest->idleMu);
      idleLink* link = oldest->idleOldest;
      if (!link) continue;
      unlinkWaiting(*oldest, *link);
      round = link->round;
      // One that is ending (its last owner let go) is only passed over: it closes anyway.
      session = link->session->weak_from_this().lock();
    }
    if (!session) continue;
    session->Reclaim(round);
    return true;
  }
}

}  // namespace zelvoh::http
