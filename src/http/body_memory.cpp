/*
 * Keeps the accounts of the memory that request bodies hold; it allocates none of it. A caller
 * asks Grow before keeping more bytes, and Release, which the destructor and move assignment also
 * call, gives them back. A hold with pooled_ set is counted in the mutex-guarded pool alone, where
 * a growing body may evict others. Any other hold raises the atomic heldBytes, and one with a
 * member name also raises that member's entry under membersMu. No method holds both mutexes at
 * once.
 */
#include "http/body_memory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zelvoh::http {

// An unadmitted body's place in the small pool; its fields are the pool's (under its lock).
struct BodyMemoryHold::unadmitted {
  // When its last bytes came (steady clock ticks), set without the pool's lock.
  std::atomic<std::chrono::steady_clock::rep> lastCame{0};
  // Moved out when the body is evicted, so it is called at most once, and not at all after an
  // ordinary release.
  std::function<void()> evicted;
  uint64_t held = 0;
  bool settled = false;
  bool gone = false;  // evicted or released: out of the pool
};

namespace {

std::atomic<uint64_t> budgetBytes{kDefaultBodyMemory};
std::atomic<uint64_t> heldBytes{0};

// What each member's bodies hold.
std::mutex membersMu;
std::unordered_map<std::string, uint64_t> heldByMember;

struct unadmittedPool {
  std::mutex mu;
  uint64_t budget = kDefaultUnadmittedBodyMemory;
  uint64_t held = 0;
  std::vector<std::shared_ptr<BodyMemoryHold::unadmitted>> bodies;  // in arrival order

  void remove(const BodyMemoryHold::unadmitted* body) {
    auto it = std::find_if(bodies.begin(), bodies.end(), [&](const auto& b) { return b.get() == body; });
    if (it != bodies.end()) bodies.erase(it);
  }

  // Whether `bytes` more of `grower` fit, once the bodies still coming whose bytes came
  // longest ago, however young, have given way to it; none does when that is not enough.
  bool makeRoom(uint64_t bytes, const BodyMemoryHold::unadmitted& grower, std::vector<std::function<void()>>& evictions) {
    auto yields = [&](const auto& b) { return b.get() != &grower && !b->settled && b->held > 0; };
    // Added up first, so that a growth that cannot fit evicts nobody. With a budget of 100, 90
    // held and stalled bodies of 30 and 20, a growth of 25 passes, since 90 - 50 + 25 = 65. If the
    // 30 stalled first, evicting it gives 60 + 25 = 85, and the other stays.
    uint64_t yielding = 0;
    for (const auto& b : bodies) yielding += yields(b) ? b->held : 0;
    if (bytes > budget || held - yielding + bytes > budget) return false;
    // The test above proved that enough bodies can yield, so each turn finds a victim to
    // dereference.
    while (held + bytes > budget) {
      auto victim = bodies.end();
      for (auto it = bodies.begin(); it != bodies.end(); ++it) {
        if (yields(*it) && (victim == bodies.end() || (*it)->lastCame.load(std::memory_order_relaxed) <
                                                          (*victim)->lastCame.load(std::memory_order_relaxed))) {
          victim = it;
        }
      }
      auto body = *victim;
      bodies.erase(victim);
      held -= body->held;
      body->held = 0;
      body->gone = true;
      if (body->evicted) evictions.push_back(std::move(body->evicted));
    }
    return true;
  }
};

unadmittedPool& unadmittedBodies() {
  static unadmittedPool bodies;
  return bodies;
}

bool growShared(uint64_t bytes) {
  const uint64_t budget = budgetBytes.load(std::memory_order_relaxed);
  uint64_t held = heldBytes.load(std::memory_order_relaxed);
  do {
    // Written as a subtraction because held + bytes could overflow. When another thread changes
    // the counter first, the failed exchange reloads held and this test runs again.
    if (bytes > budget || held > budget - bytes) return false;
  } while (!heldBytes.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace

void SetBodyMemoryBudget(uint64_t bytes) { budgetBytes.store(bytes); }
uint64_t BodyMemoryBudget() { return budgetBytes.load(); }
uint64_t BodyMemoryHeld() { return heldBytes.load(); }

void SetUnadmittedBodyMemoryBudget(uint64_t bytes) {
  std::lock_guard lock(unadmittedBodies().mu);
  unadmittedBodies().budget = bytes;
}

uint64_t UnadmittedBodyMemoryHeld() {
  std::lock_guard lock(unadmittedBodies().mu);
  return unadmittedBodies().held;
}

BodyMemoryHold BodyMemoryHold::ForMember(std::string member) {
  BodyMemoryHold hold;
  hold.member_ = std::move(member);
  return hold;
}

BodyMemoryHold BodyMemoryHold::Unadmitted(std::function<void()> evicted) {
  BodyMemoryHold hold;
  hold.pooled_ = std::make_shared<unadmitted>();
  hold.Progressed();
  hold.pooled_->evicted = std::move(evicted);
  std::lock_guard lock(unadmittedBodies().mu);
  unadmittedBodies().bodies.push_back(hold.pooled_);
  return hold;
}

BodyMemoryHold& BodyMemoryHold::operator=(BodyMemoryHold&& other) noexcept {
  if (this != &other) {
    // Gives back this hold's own bytes before taking over the other's; the other keeps none, so
    // its destructor does not return them twice.
    Release();
    held_ = std::exchange(other.held_, 0);
    member_ = std::move(other.member_);
    pooled_ = std::move(other.pooled_);
  }
  return *this;
}

bool BodyMemoryHold::Grow(uint64_t bytes) {
  if (pooled_) {
    std::vector<std::function<void()>> evictions;
    bool grown = false;
    {
      auto& p = unadmittedBodies();
      std::lock_guard lock(p.mu);
      Progressed();  // it grows: its bytes come
      if (!pooled_->gone && p.makeRoom(bytes, *pooled_, evictions)) {
        p.held += bytes;
        pooled_->held += bytes;
        grown = true;
      }
    }
    // Called outside the lock, since a callback that releases its hold takes the same mutex.
    for (auto& evict : evictions) evict();
    return grown;
  }
  if (!member_.empty()) {
    std::lock_guard lock(membersMu);
    uint64_t& mine = heldByMember[member_];
    // A share of what the other holders leave: however many members hold bodies, the
    // budget is never all taken, and one that holds none finds room.
    const uint64_t budget = budgetBytes.load(std::memory_order_relaxed);
    // Cannot wrap below zero: heldBytes is raised before the member's entry and lowered after it.
    // With a budget of 64 and 32 held by others, the share is 8; with no others it is 16.
    const uint64_t others = heldBytes.load(std::memory_order_relaxed) - mine;
    const uint64_t share = (budget - std::min(budget, others)) / kMemberShareOfBodyMemory;
    if (bytes > share || mine > share - bytes || !growShared(bytes)) {
      // The lookup above creates an entry; one still at zero is dropped, so refused members do not
      // pile up in the map.
      if (mine == 0) heldByMember.erase(member_);
      return false;
    }
    mine += bytes;
    held_ += bytes;
    return true;
  }
  if (!growShared(bytes)) return false;
  held_ += bytes;
  return true;
}

void BodyMemoryHold::Release() {
  if (pooled_) {
    auto& p = unadmittedBodies();
    std::lock_guard lock(p.mu);
    // For an evicted body, makeRoom has already adjusted the pool's total and list.
    if (!pooled_->gone) {
      p.held -= pooled_->held;
      pooled_->held = 0;
      pooled_->gone = true;
      p.remove(pooled_.get());
    }
    pooled_.reset();
    return;
  }
  if (held_ == 0) return;
  if (!member_.empty()) {
    std::lock_guard lock(membersMu);
    auto it = heldByMember.find(member_);
    if (it != heldByMember.end()) {
      it->second -= std::min(it->second, held_);
      if (it->second == 0) heldByMember.erase(it);
    }
  }
  heldBytes.fetch_sub(std::exchange(held_, 0), std::memory_order_relaxed);
}

// Takes no lock: Grow calls it with the pool's mutex held, and locking again would deadlock.
void BodyMemoryHold::Progressed() {
  if (!pooled_) return;
  pooled_->lastCame.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// A settled body still counts against the pool until Release.
void BodyMemoryHold::Settle() {
  if (!pooled_) return;
  std::lock_guard lock(unadmittedBodies().mu);
  pooled_->settled = true;
}

uint64_t BodyMemoryHold::Held() const {
  if (!pooled_) return held_;
  std::lock_guard lock(unadmittedBodies().mu);
  return pooled_->held;
}

}  // namespace zelvoh::http
