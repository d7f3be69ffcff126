// Connections that wait: between requests, for the rest of a request head, or for more of
// a body. The record of them, from which the one waiting longest is closed at the
// connection cap, and the budget the heads in flight grow into.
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

waitList& listOf(ioLoop& loop, const idleLink& link) { return link.body ? loop.bodyWaits : loop.idleWaits; }

void unlinkWaiting(ioLoop& loop, idleLink& link) {
  waitList& list = listOf(loop, link);
  (link.older ? link.older->newer : list.oldest) = link.newer;
  (link.newer ? link.newer->older : list.newest) = link.older;
  link.older = link.newer = nullptr;
  link.listed = false;
}

// The loop's connection that may close first: the one idle longest, or a body stalled
// longer; null when none may.
idleLink* firstToGiveWay(ioLoop& loop, std::chrono::steady_clock::time_point stalledBefore) {
  idleLink* idle = loop.idleWaits.oldest;
  idleLink* body = loop.bodyWaits.oldest;
  if (body && body->since > stalledBefore) body = nullptr;
  if (!idle || (body && body->since < idle->since)) return body;
  return idle;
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

void ioLoop::waitBegins(idleLink& link, bool body) {
  std::lock_guard lock(idleMu);
  if (link.listed) return;
  link.round++;
  link.since = std::chrono::steady_clock::now();
  link.listed = true;
  link.body = body;
  waitList& list = listOf(*this, link);
  link.older = list.newest;
  link.newer = nullptr;
  (list.newest ? list.newest->newer : list.oldest) = &link;
  list.newest = &link;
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
    // Each loop's lists are in order: the oldest of their first ones is the process's.
    const auto stalledBefore = std::chrono::steady_clock::now() - kBodyStall;
    ioLoop* oldest = nullptr;
    auto since = std::chrono::steady_clock::time_point::max();
    for (ioLoop* loop : listedLoops()) {
      std::lock_guard idle(loop->idleMu);
      idleLink* first = firstToGiveWay(*loop, stalledBefore);
      if (first && first->since < since) {
        since = first->since;
        oldest = loop;
      }
    }
    if (!oldest) return false;
    std::shared_ptr<SessionBase> session;
    uint64_t round = 0;
    {
      std::lock_guard idle(oldest->idleMu);
      idleLink* link = firstToGiveWay(*oldest, stalledBefore);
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
