// The account rules reach the facts storage through their slot; they read the fields a
// synthesis writes in records.
#include <memory>
#include <mutex>
#include <vector>

#include "channel/facts.h"
#include "com/accounts/synthesis.h"

namespace zelvoh::channel {

namespace {

// The record part of the channel's synthesis.
com::Synthesis recordOf(const std::shared_ptr<const Synthesis>& s) { return *s; }

class Slot final : public com::FactsStorage {
 public:
  explicit Slot(channel::FactsStorage& storage) : storage_(storage) {}
  com::Synthesis SynthesisFor(const com::Gid& gid, const com::Did& did, com::Nanoseconds depth,
                              int64_t maxHistorySize, bool forced) override {
    return recordOf(storage_.SynthesisFor({gid, did}, depth, maxHistorySize, forced));
  }
  com::Synthesis LoadHistoryFrom(const com::Gid& gid, const com::Did& did, com::TimePoint start,
                                 com::Nanoseconds depth, bool forced, int64_t historySize) override {
    return recordOf(storage_.LoadHistoryFrom({gid, did}, start, depth, forced, historySize));
  }

 private:
  channel::FactsStorage& storage_;
};

}  // namespace

void FillFactsSlot(FactsStorage& storage) {
  // Views are kept for the process: a reader may still hold the one replaced.
  static std::mutex mu;
  static std::vector<std::unique_ptr<Slot>> views;
  std::lock_guard lock(mu);
  views.push_back(std::make_unique<Slot>(storage));
  com::SetSharedFactsStorage(views.back().get());
}

}  // namespace zelvoh::channel
