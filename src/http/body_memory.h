#pragma once
// Request bodies held in memory while they arrive share one budget for the whole
// process: clients that send large bodies and stall hold no more than it, whatever their
// number. A body that finds no room left is refused (503) and the client may try again.
//
// Where the server knows whom a body is for, the budget is partitioned: an admitted
// member's bodies hold at most a share of what the others leave, so that however many
// members hold bodies, one holding none always finds room; the small bodies of callers no
// gate admitted have a small pool of their own, which never draws on the budget. When
// that pool is full, the body that brought nothing for longest gives way to the one that
// grows, whatever their ages, so that stalled bodies cannot keep a sign-in out.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace zelvoh::http {

inline constexpr uint64_t kDefaultBodyMemory = 64ull << 20;
inline constexpr uint64_t kDefaultUnadmittedBodyMemory = 4ull << 20;
// A member holds at most what the others leave of the budget divided by this.
inline constexpr uint64_t kMemberShareOfBodyMemory = 4;

// The budget, read by every server as bodies grow (tests lower it).
void SetBodyMemoryBudget(uint64_t bytes);
uint64_t BodyMemoryBudget();
// Bytes the bodies under way hold now (the unadmitted pool apart).
uint64_t BodyMemoryHeld();
// The pool of the bodies no gate admitted (tests lower it), and what it holds now.
void SetUnadmittedBodyMemoryBudget(uint64_t bytes);
uint64_t UnadmittedBodyMemoryHeld();

// One body's share of a budget, given back when the hold goes.
class BodyMemoryHold {
 public:
  // A body of nobody in particular: the budget alone bounds it.
  BodyMemoryHold() = default;
  // A member's body: the member's bodies together hold at most its share of what the
  // other holders leave of the budget.
  static BodyMemoryHold ForMember(std::string member);
  // A body no gate admitted, in the small pool. When that pool has no room for what
  // another body grows by, the one whose bytes last came longest ago loses its room to it
  // and `evicted` is called, from whichever thread grew; the evicted hold grows no more.
  static BodyMemoryHold Unadmitted(std::function<void()> evicted);

  ~BodyMemoryHold() { Release(); }
  BodyMemoryHold(BodyMemoryHold&& other) noexcept { *this = std::move(other); }
  BodyMemoryHold& operator=(BodyMemoryHold&& other) noexcept;
  BodyMemoryHold(const BodyMemoryHold&) = delete;
  BodyMemoryHold& operator=(const BodyMemoryHold&) = delete;

  // Takes `bytes` more; false, nothing taken, when there is no room for them.
  bool Grow(uint64_t bytes);
  void Release();
  // Bytes of the body came: it gives way after those that stalled before.
  void Progressed();
  // The body is whole: it no longer gives way to a newcomer.
  void Settle();
  uint64_t Held() const;

  struct unadmitted;

 private:
  uint64_t held_ = 0;
  std::string member_;
  std::shared_ptr<unadmitted> pooled_;
};

}  // namespace zelvoh::http
