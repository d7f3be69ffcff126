#pragma once
// What one requester may write: a bucket of requests and a bucket of bytes (records and
// journal alike), refilled over time, so that one member cannot fill the repository's
// disk and so stop every other member's writes and sign-ins. The bounds stand well above
// what a person does; beyond them the acting request is answered 429 with Retry-After
// before it starts, and writes nothing.
//
// The bytes a request's work writes are known only once it is done: the request takes
// one request and the bytes it brings from the buckets when both still hold some, and
// what its work wrote beyond that is taken when it ends, so the next requests wait.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "com/core/clock.h"

namespace zelvoh::http {
class Request;
class ResponseWriter;
}  // namespace zelvoh::http

namespace zelvoh::com {

struct WriteBudgetLimits {
  double RequestsPerMinute = 300;
  double RequestBurst = 300;
  double BytesPerMinute = 8.0 * (1 << 20);
  double ByteBurst = 64.0 * (1 << 20);
  // The most requesters followed at once; past it the ones whose buckets are full again
  // are forgotten (they are as good as new).
  size_t MaxRequesters = 100000;
};

class WriteBudget {
 public:
  explicit WriteBudget(const Clock& clock = RealClock(), WriteBudgetLimits limits = {});
  WriteBudget(const WriteBudget&) = delete;
  WriteBudget& operator=(const WriteBudget&) = delete;

  // Takes one request and `bytes` from the requester's buckets when it holds a request
  // and some bytes: nothing returned. Otherwise nothing is taken, and the wait until it
  // does is returned.
  std::optional<Nanoseconds> Take(const std::string& requester, uint64_t bytes);
  // Takes bytes written after the fact; the bucket may go below empty.
  void Charge(const std::string& requester, uint64_t bytes);

 private:
  struct Bucket {
    double requests = 0;
    double bytes = 0;
    TimePoint refilled{};
  };
  Bucket& bucketLocked(const std::string& requester, TimePoint now);
  void refillLocked(Bucket& bucket, TimePoint now) const;

  const Clock& clock_;
  const WriteBudgetLimits limits_;
  std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> buckets_;
};

// The budget the handlers share; a test may put its own in place (nullptr puts the
// process's own back).
std::shared_ptr<WriteBudget> SharedWriteBudget();
void SetSharedWriteBudget(std::shared_ptr<WriteBudget> budget);

// Who an acting request writes for: "member <gid>-<mid>" for a token that opens on a
// member of the registry, "address <ip>" for another client; empty when its writes are
// not budgeted: a read, an internal member (its routes keep their own bounds), a client
// of this machine without a member token (the pages' own calls to the API, the local
// players of the helper).
std::string WriteRequester(http::Request& r);

// Serves the request within its requester's budget: refused with 429 and Retry-After
// before `serve` runs when the budget is spent; otherwise what its work writes, here
// and on the pools it posts to, is counted against the budget.
void ServeWithinWriteBudget(http::ResponseWriter& w, http::Request& r, const std::function<void()>& serve);

}  // namespace zelvoh::com
