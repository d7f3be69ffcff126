#include "com/web/write_budget.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>

#include "com/accounts/account_storage.h"
#include "com/core/ids.h"
#include "com/core/token.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "http/host_port.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/work_pool.h"

namespace zelvoh::com {

namespace {

constexpr std::string_view kWriteBudgetSpent = "Too many writes, retry later";
constexpr int kWriteBudgetStatus = 429;

std::mutex sharedBudgetMutex;
std::shared_ptr<WriteBudget> sharedBudget;

std::shared_ptr<WriteBudget> processBudget() {
  static const std::shared_ptr<WriteBudget> budget = std::make_shared<WriteBudget>();
  return budget;
}

// The bytes a request's work writes beyond those it brought, taken from its requester's
// budget once the last of its work (on a pool, maybe) is done.
class budgetedWrites final : public http::WriteCounter {
 public:
  budgetedWrites(std::shared_ptr<WriteBudget> budget, std::string requester, uint64_t taken)
      : budget_(std::move(budget)), requester_(std::move(requester)), taken_(taken) {}
  ~budgetedWrites() override {
    const uint64_t written = written_.load();
    if (written > taken_) budget_->Charge(requester_, written - taken_);
  }
  void AddWritten(uint64_t bytes) override { written_ += bytes; }

 private:
  std::shared_ptr<WriteBudget> budget_;
  std::string requester_;
  uint64_t taken_;
  std::atomic<uint64_t> written_{0};
};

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
  if (bucket.requests >= 1 && bucket.bytes > 0) {
    bucket.requests -= 1;
    bucket.bytes -= double(bytes);
    return std::nullopt;
  }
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

std::string WriteRequester(http::Request& r) {
  if (!IsActingMethod(r.Method)) return "";
  // The token the gates take, but never from the body: it is not in hand before the
  // route's rule reads it, and reading it here would wait on the client. A token sent
  // only in a form body leaves its requester known by its address.
  TokenPayload payload{"", "", ""};
  if (auto [token, err] = DecodeTokenOutsideBody(r, payload); !err) {
    auto [member, missing] = SharedAccountStorage().GetMember(GidMid{payload.Gid, payload.Mid});
    if (!missing) return member.IsInternal ? "" : "member " + member.Gid + "-" + member.Mid;
  }
  const std::string address = ClientAddress(r.RemoteAddr);
  if (address.empty() || http::IsLoopbackAddress(address)) return "";
  return "address " + address;
}

void ServeWithinWriteBudget(http::ResponseWriter& w, http::Request& r, const std::function<void()>& serve) {
  const std::string requester = WriteRequester(r);
  if (requester.empty()) return serve();
  std::shared_ptr<WriteBudget> budget = SharedWriteBudget();
  // The body it brings is written at least once (an upload, a record): its declared
  // length, or the size of a body without one that the server already holds.
  uint64_t brought = r.ContentLength > 0 ? uint64_t(r.ContentLength) : 0;
  if (r.ContentLength < 0 && r.BodyConsumed()) brought = r.Body().size();
  if (auto wait = budget->Take(requester, brought)) {
    const auto seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(*wait).count());
    w.Header().Set("Retry-After", std::to_string(seconds));
    RespondMessage(w, r, kWriteBudgetSpent, kWriteBudgetStatus);
    return;
  }
  http::HoldingWriteCounter holding(std::make_shared<budgetedWrites>(std::move(budget), requester, brought));
  serve();
}

}  // namespace zelvoh::com
