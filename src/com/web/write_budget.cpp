#include "com/web/write_budget.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>

#include "com/accounts/member.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "http/host_port.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/work_pool.h"

namespace zelvoh::com {

const Error ErrWriteBudgetSpent("Too many writes, retry later");

namespace {

std::mutex sharedBudgetMutex;
std::shared_ptr<WriteBudget> sharedBudget;

std::shared_ptr<WriteBudget> processBudget() {
  static const std::shared_ptr<WriteBudget> budget = std::make_shared<WriteBudget>();
  return budget;
}

// The open budget of one acting request: whom its writes are billed to, and the bytes
// its work writes (on a pool, maybe), taken from that requester once the last of its
// work is done.
class requestBudget final : public http::WriteCounter {
 public:
  requestBudget(std::shared_ptr<WriteBudget> budget, std::string address)
      : budget_(std::move(budget)), address_(std::move(address)) {}
  ~requestBudget() override {
    const uint64_t written = written_.load();
    std::lock_guard lock(mu_);
    // Without a member, a client of another machine pays by its address.
    const std::string& payer = billed_ ? member_ : address_;
    if (!payer.empty() && written > taken_) budget_->Charge(payer, written - taken_);
  }
  void AddWritten(uint64_t bytes) override { written_ += bytes; }

  std::optional<Nanoseconds> Bill(const Member& member, uint64_t brought) {
    std::lock_guard lock(mu_);
    if (billed_) return std::nullopt;
    // An internal member's writes are nobody's: member_ stays empty.
    if (!member.IsInternal) {
      std::string requester = "member " + member.Gid + "-" + member.Mid;
      if (auto wait = budget_->Take(requester, brought)) return wait;
      member_ = std::move(requester);
      taken_ = brought;
    }
    billed_ = true;
    return std::nullopt;
  }

 private:
  const std::shared_ptr<WriteBudget> budget_;
  const std::string address_;
  std::mutex mu_;
  bool billed_ = false;
  std::string member_;
  uint64_t taken_ = 0;
  std::atomic<uint64_t> written_{0};
};

void setRetryAfter(http::ResponseWriter& w, Nanoseconds wait) {
  const auto seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
  w.Header().Set("Retry-After", std::to_string(seconds));
}

// The body the request brings is written at least once (an upload, a record): its
// declared length, or the size of a body without one that the server already holds.
uint64_t broughtBy(http::Request& r) {
  if (r.ContentLength > 0) return uint64_t(r.ContentLength);
  if (r.ContentLength < 0 && r.BodyConsumed()) return r.Body().size();
  return 0;
}

}  // namespace

WriteBudget::WriteBudget(const Clock& clock, WriteBudgetLimits limits) : clock_(clock), limits_(limits) {}

void WriteBudget::refillLocked(Bucket& bucket, TimePoint now) const {
  if (now <= bucket.refilled) return;
  const double minutes = std::chrono::duration<double, std::ratio<60>>(now - bucket.refilled).count();
  bucket.requests = std::min(limits_.RequestBurst, bucket.requests + minutes * limits_.RequestsPerMinute);
  bucket.bytes = std::min(limits_.ByteBurst, bucket.bytes + minutes * limits_.BytesPerMinute);
  bucket.refilled = now;
}

WriteBudget::Bucket& WriteBudget::bucketLocked(const std::string& requester, TimePoint now) {
  if (auto it = buckets_.find(requester); it != buckets_.end()) {
    refillLocked(it->second, now);
    return it->second;
  }
  if (buckets_.size() >= limits_.MaxRequesters) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      refillLocked(it->second, now);
      const bool full = it->second.requests >= limits_.RequestBurst && it->second.bytes >= limits_.ByteBurst;
      it = full ? buckets_.erase(it) : std::next(it);
    }
  }
  return buckets_.emplace(requester, Bucket{limits_.RequestBurst, limits_.ByteBurst, now}).first->second;
}

std::optional<Nanoseconds> WriteBudget::Take(const std::string& requester, uint64_t bytes) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  Bucket& bucket = bucketLocked(requester, now);
  if (auto wait = waitLocked(bucket)) return wait;
  bucket.requests -= 1;
  bucket.bytes -= double(bytes);
  return std::nullopt;
}

std::optional<Nanoseconds> WriteBudget::waitLocked(const Bucket& bucket) const {
  if (bucket.requests >= 1 && bucket.bytes > 0) return std::nullopt;
  // The wait until the bucket that lacks most holds a request and a byte again.
  double minutes = 0;
  if (bucket.requests < 1) minutes = std::max(minutes, (1 - bucket.requests) / limits_.RequestsPerMinute);
  if (bucket.bytes <= 0) minutes = std::max(minutes, (1 - bucket.bytes) / limits_.BytesPerMinute);
  return std::chrono::duration_cast<Nanoseconds>(std::chrono::duration<double, std::ratio<60>>(minutes));
}

void WriteBudget::Charge(const std::string& requester, uint64_t bytes) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  bucketLocked(requester, now).bytes -= double(bytes);
}

std::shared_ptr<WriteBudget> SharedWriteBudget() {
  std::lock_guard lock(sharedBudgetMutex);
  return sharedBudget ? sharedBudget : processBudget();
}

void SetSharedWriteBudget(std::shared_ptr<WriteBudget> budget) {
  std::lock_guard lock(sharedBudgetMutex);
  sharedBudget = std::move(budget);
}

std::optional<Nanoseconds> WriteBudget::Wait(const std::string& requester) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  const auto it = buckets_.find(requester);
  if (it == buckets_.end()) return std::nullopt;
  refillLocked(it->second, now);
  return waitLocked(it->second);
}

void ServeWithinWriteBudget(http::ResponseWriter& w, http::Request& r, const std::function<void()>& serve) {
  if (!IsActingMethod(r.Method)) return serve();
  // Opened once per request: a router reached from the entry serves within its budget.
  if (std::dynamic_pointer_cast<requestBudget>(http::HeldWriteCounter())) return serve();
  std::shared_ptr<WriteBudget> budget = SharedWriteBudget();
  std::string address = ClientAddress(r.RemoteAddr);
  address = address.empty() || http::IsLoopbackAddress(address) ? "" : "address " + address;
  if (!address.empty()) {
    if (auto wait = budget->Wait(address)) {
      setRetryAfter(w, *wait);
      RespondMessage(w, r, ErrWriteBudgetSpent.Text(), WriteBudgetSpentStatus);
      return;
    }
  }
  http::HoldingWriteCounter holding(std::make_shared<requestBudget>(std::move(budget), std::move(address)));
  serve();
}

Error BillWritesTo(http::ResponseWriter& w, http::Request& r, const Member& member) {
  auto open = std::dynamic_pointer_cast<requestBudget>(http::HeldWriteCounter());
  if (!open) return Error();
  auto wait = open->Bill(member, broughtBy(r));
  if (!wait) return Error();
  setRetryAfter(w, *wait);
  return ErrWriteBudgetSpent;
}

bool RefusedBeyondWriteBudget(http::ResponseWriter& w, http::Request& r, const Member& member) {
  Error spent = BillWritesTo(w, r, member);
  if (!spent) return false;
  RespondMessage(w, r, spent.Text(), WriteBudgetSpentStatus);
  return true;
}

}  // namespace zelvoh::com
