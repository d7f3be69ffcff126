#pragma once
// Request bodies held in memory while they arrive share one budget for the whole
// process: clients that send large bodies and stall hold no more than it, whatever their
// number. A body that finds no room left is refused (503) and the client may try again.
#include <cstdint>
#include <utility>

namespace zelvoh::http {

inline constexpr uint64_t kDefaultBodyMemory = 64ull << 20;

// The budget, read by every server as bodies grow (tests lower it).
void SetBodyMemoryBudget(uint64_t bytes);
uint64_t BodyMemoryBudget();
// Bytes the bodies under way hold now.
uint64_t BodyMemoryHeld();

// One body's share of the budget, given back when the hold goes.
class BodyMemoryHold {
 public:
  BodyMemoryHold() = default;
  ~BodyMemoryHold() { Release(); }
  BodyMemoryHold(BodyMemoryHold&& other) noexcept : held_(std::exchange(other.held_, 0)) {}
  BodyMemoryHold& operator=(BodyMemoryHold&& other) noexcept {
    if (this != &other) {
      Release();
      held_ = std::exchange(other.held_, 0);
    }
    return *this;
  }
  BodyMemoryHold(const BodyMemoryHold&) = delete;
  BodyMemoryHold& operator=(const BodyMemoryHold&) = delete;

  // Takes `bytes` more; false, nothing taken, when the budget has no room for them.
  bool Grow(uint64_t bytes);
  void Release();
  uint64_t Held() const { return held_; }

 private:
  uint64_t held_ = 0;
};

}  // namespace zelvoh::http
