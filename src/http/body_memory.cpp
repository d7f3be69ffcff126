#include "http/body_memory.h"

#include <atomic>

namespace zelvoh::http {

namespace {

std::atomic<uint64_t> budgetBytes{kDefaultBodyMemory};
std::atomic<uint64_t> heldBytes{0};

}  // namespace

void SetBodyMemoryBudget(uint64_t bytes) { budgetBytes.store(bytes); }
uint64_t BodyMemoryBudget() { return budgetBytes.load(); }
uint64_t BodyMemoryHeld() { return heldBytes.load(); }

bool BodyMemoryHold::Grow(uint64_t bytes) {
  const uint64_t budget = budgetBytes.load(std::memory_order_relaxed);
  uint64_t held = heldBytes.load(std::memory_order_relaxed);
  do {
    if (bytes > budget || held > budget - bytes) return false;
  } while (!heldBytes.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  held_ += bytes;
  return true;
}

void BodyMemoryHold::Release() {
  if (held_ == 0) return;
  heldBytes.fetch_sub(std::exchange(held_, 0), std::memory_order_relaxed);
}

}  // namespace zelvoh::http
