// Connections that wait: between requests, for the rest of a request head, or for more of
// a body. The record of them, from which the one idle longest of those that may give way is
// closed at the connection cap, and the budget the heads in flight grow into.
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/server_impl.h"

namespace zelvoh::http {

void BodyPace::Brought(uint64_t bytes, WaitClock::time_point at) {
  if (bytes == 0) return;
  // More than the window's worth pays for no more than the window; the product stays in range.
  const uint64_t windowBytes =
      kLeastBodyRate * uint64_t(std::chrono::ceil<std::chrono::seconds>(window).count());
  const auto pays = std::chrono::nanoseconds(std::min(bytes, windowBytes) * 1'000'000'000ull / kLeastBodyRate);
  paidUntil = std::min(std::max(paidUntil, at - arrears) + pays, at + window);
}

WaitClock::time_point IdleSince(const WaitState& wait) {
  return wait.kind == WaitKind::Body ? wait.pace.paidUntil : wait.since;
}

bool MayGiveWay(WaitKind kind, WaitClock::time_point idleSince, WaitClock::time_point now) {
  if (kind == WaitKind::KeptAlive) return idleSince <= now;
  return idleSince + kIdleBeforeGivingWay <= now;
}

namespace {

std::atomic<uint64_t> headBudget{kDefaultHeadMemory};
std::atomic<uint64_t> headHeld{0};

std::mutex loopsMu;
std::vector<ioLoop*>& listedLoops() {
  static std::vector<ioLoop*> loops;
  return loops;
}

// Connections that gave way and drain what their client still sends, in the order they
// began to; one that ended meanwhile is dropped as it is met.
std::mutex drainsMu;
std::deque<std::weak_ptr<SessionBase>>& givenWayDrains() {
  static std::deque<std::weak_ptr<SessionBase>> drains;
  return drains;
}

// The bodies' heap, by the instant each is idle since: each link knows its place.
bool waitsLess(const idleLink* a, const idleLink* b) { return a->idleSince < b->idleSince; }

void placeInHeap(std::vector<idleLink*>& heap, size_t at, idleLink* link) {
  heap[at] = link;
  link->heapAt = at;
}

void heapUp(std::vector<idleLink*>& heap, size_t at) {
  idleLink* link = heap[at];
  while (at > 0 && waitsLess(link, heap[(at - 1) / 2])) {
    placeInHeap(heap, at, heap[(at - 1) / 2]);
    at = (at - 1) / 2;
  }
  placeInHeap(heap, at, link);
}

void heapDown(std::vector<idleLink*>& heap, size_t at) {
  idleLink* link = heap[at];
  for (;;) {
    size_t child = 2 * at + 1;
    if (child >= heap.size()) break;
    if (child + 1 < heap.size() && waitsLess(heap[child + 1], heap[child])) child++;
    if (!waitsLess(heap[child], link)) break;
    placeInHeap(heap, at, heap[child]);
    at = child;
  }
  placeInHeap(heap, at, link);
}

waitList& listOf(ioLoop& loop, const idleLink& link) {
  return link.wait.kind == WaitKind::KeptAlive ? loop.keptAliveWaits : loop.headWaits;
}

void linkWaiting(ioLoop& loop, idleLink& link) {
  link.idleSince = IdleSince(link.wait);
  link.listed = true;
  if (link.wait.kind == WaitKind::Body) {
    loop.bodyWaits.push_back(&link);
    heapUp(loop.bodyWaits, loop.bodyWaits.size() - 1);
    return;
  }
  // The lists stay in order: what is added is idle since the latest instant yet.
  waitList& list = listOf(loop, link);
  link.older = list.newest;
  link.newer = nullptr;
  (list.newest ? list.newest->newer : list.oldest) = &link;
  list.newest = &link;
}

void unlinkWaiting(ioLoop& loop, idleLink& link) {
  link.listed = false;
  if (link.wait.kind == WaitKind::Body) {
    auto& heap = loop.bodyWaits;
    const size_t at = link.heapAt;
    idleLink* last = heap.back();
    heap.pop_back();
    if (last == &link) return;
    placeInHeap(heap, at, last);
    heapUp(heap, at);
    heapDown(heap, last->heapAt);
    return;
  }
  waitList& list = listOf(loop, link);
  (link.older ? link.older->newer : list.oldest) = link.newer;
  (link.newer ? link.newer->older : list.newest) = link.older;
  link.older = link.newer = nullptr;
}

// The loop's connection idle longest of those that may give way now: the first of each
// kind is the one idle longest of its kind. Null when none may.
idleLink* firstToGiveWay(ioLoop& loop, WaitClock::time_point now) {
  idleLink* first = nullptr;
  for (idleLink* link : {loop.keptAliveWaits.oldest, loop.headWaits.oldest,
                         loop.bodyWaits.empty() ? nullptr : loop.bodyWaits.front()}) {
    if (link && MayGiveWay(link->wait.kind, link->idleSince, now) && (!first || waitsLess(link, first))) first = link;
  }
  return first;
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

void ioLoop::waitBegins(idleLink& link, WaitState wait) {
  std::lock_guard lock(idleMu);
  if (link.listed) return;
  link.round++;
  link.wait = wait;
  link.wait.since = WaitClock::now();
  linkWaiting(*this, link);
}

void ioLoop::headBegins(idleLink& link) {
  std::lock_guard lock(idleMu);
  if (link.wait.kind != WaitKind::KeptAlive) return;
  if (link.listed) unlinkWaiting(*this, link);
  link.round++;
  link.wait = WaitState{WaitKind::Head, WaitClock::now()};
  linkWaiting(*this, link);
}

void ioLoop::waitEnds(idleLink& link) {
  std::lock_guard lock(idleMu);
  // A wait taken off the list for a close has ended too: the close lets it be.
  link.round++;
  if (link.listed) unlinkWaiting(*this, link);
}

std::optional<WaitKind> ioLoop::stillGivesWay(idleLink& link, uint64_t round) {
  std::lock_guard lock(idleMu);
  if (link.round == round) return link.wait.kind;
  // Bytes of a body came meanwhile: one that trickles still goes, one that stalled goes on.
  if (!link.listed || link.wait.kind != WaitKind::Body || !MayGiveWay(WaitKind::Body, link.idleSince, WaitClock::now())) {
    return std::nullopt;
  }
  unlinkWaiting(*this, link);
  return WaitKind::Body;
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

size_t WaitsListed(WaitKind kind) {
  std::lock_guard lock(loopsMu);
  size_t count = 0;
  for (ioLoop* loop : listedLoops()) {
    std::lock_guard idle(loop->idleMu);
    if (kind == WaitKind::Body) {
      count += loop->bodyWaits.size();
      continue;
    }
    const waitList& list = kind == WaitKind::KeptAlive ? loop->keptAliveWaits : loop->headWaits;
    for (const idleLink* link = list.oldest; link; link = link->newer) count++;
  }
  return count;
}

void ListGiveWayDrain(std::weak_ptr<SessionBase> session) {
  std::lock_guard lock(drainsMu);
  auto& drains = givenWayDrains();
  while (!drains.empty() && drains.front().expired()) drains.pop_front();
  drains.push_back(std::move(session));
}

bool EndGiveWayDrain() {
  std::shared_ptr<SessionBase> session;
  {
    std::lock_guard lock(drainsMu);
    auto& drains = givenWayDrains();
    while (!session && !drains.empty()) {
      session = drains.front().lock();
      drains.pop_front();
    }
  }
  if (!session) return false;
  session->Close();
  return true;
}

std::atomic<int64_t>& ReclaimsUnderWay() {
  static std::atomic<int64_t> count{0};
  return count;
}

bool RoomForOneMoreDescriptor() {
  const int64_t held = ConnectionDescriptors().load(std::memory_order_relaxed) -
                       ReclaimsUnderWay().load(std::memory_order_relaxed);
  if (held < int64_t(ConnectionCap())) return true;
  // Closes under way at once stay as few as the listener lets them be.
  if (ReclaimsUnderWay().load(std::memory_order_relaxed) >= kReclaimsAtOnce) return false;
  return ReclaimWaitingConnection();
}

namespace {

// The requests waiting for a descriptor, by ticket, the first come first.
std::mutex turnsMu;
struct waitingTurn {
  uint64_t ticket;
  WaitClock::time_point since;
};
std::deque<waitingTurn> turns;
std::map<std::string, size_t, std::less<>> turnsOfOwner;
uint64_t nextTicket = 0;
std::atomic<size_t> turnsWaiting{0};
// A request was served from the queue since a new connection was last accepted.
std::atomic<bool> acceptorsTurn{false};

// Leaves the queue (the lock held).
void leaveTurns(const std::string& owner, uint64_t ticket) {
  turns.erase(std::find_if(turns.begin(), turns.end(), [ticket](const waitingTurn& t) { return t.ticket == ticket; }));
  turnsWaiting.store(turns.size(), std::memory_order_relaxed);
  auto it = turnsOfOwner.find(owner);
  if (--it->second == 0) turnsOfOwner.erase(it);
}

}  // namespace

DescriptorTurn::DescriptorTurn(const std::string& owner) : owner_(owner) {
  std::lock_guard lock(turnsMu);
  size_t& waiting = turnsOfOwner[owner_];
  if (waiting >= kDescriptorWaitsPerOwner) return;
  waiting++;
  queued_ = true;
  ticket_ = nextTicket++;
  turns.push_back({ticket_, WaitClock::now()});
  turnsWaiting.store(turns.size(), std::memory_order_relaxed);
}

DescriptorTurn::~DescriptorTurn() {
  if (!queued_) return;
  std::lock_guard lock(turnsMu);
  leaveTurns(owner_, ticket_);
}

bool DescriptorTurn::Take() {
  if (!queued_) return false;
  std::lock_guard lock(turnsMu);
  if (turns.front().ticket != ticket_) return false;
  if (!RoomForOneMoreDescriptor()) {
    // Connections that gave way and still drain their client's bytes close for it, as
    // they do for a client waiting to be accepted.
    if (ReclaimsUnderWay().load(std::memory_order_relaxed) >= kReclaimsAtOnce) EndGiveWayDrain();
    return false;
  }
  leaveTurns(owner_, ticket_);
  queued_ = false;
  acceptorsTurn.store(true, std::memory_order_relaxed);
  return true;
}

bool DescriptorsAwaited() { return turnsWaiting.load(std::memory_order_relaxed) > 0; }

bool NewConnectionWaitsItsTurn() {
  if (!DescriptorsAwaited() || acceptorsTurn.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(turnsMu);
  return !turns.empty() && turns.front().since + kDescriptorPriorityAfter <= WaitClock::now();
}

void NewConnectionTookItsTurn() { acceptorsTurn.store(false, std::memory_order_relaxed); }

bool ReclaimWaitingConnection() {
  std::lock_guard lock(loopsMu);
  for (;;) {
    const auto now = WaitClock::now();
    ioLoop* chosen = nullptr;
    auto since = WaitClock::time_point::max();
    for (ioLoop* loop : listedLoops()) {
      std::lock_guard idle(loop->idleMu);
      idleLink* first = firstToGiveWay(*loop, now);
      if (first && first->idleSince < since) {
        since = first->idleSince;
        chosen = loop;
      }
    }
    if (!chosen) return false;
    std::shared_ptr<SessionBase> session;
    uint64_t round = 0;
    {
      std::lock_guard idle(chosen->idleMu);
      idleLink* link = firstToGiveWay(*chosen, now);
      if (!link) continue;
      unlinkWaiting(*chosen, *link);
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
