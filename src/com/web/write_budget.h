#pragma once
// What one requester may write: a bucket of requests and a bucket of bytes (records and
// journal alike), refilled over time, so that one member cannot fill the repository's
// disk and so stop every other member's writes and sign-ins. The bounds stand well above
// what a person does; beyond them the acting request is answered 429 with Retry-After
// by the gate that accepts its member, before its work starts, and writes nothing.
//
// The bytes a request's work writes are known only once it is done: the request takes
// one request and the bytes it brings from the buckets when both still hold some, and
// what its work wrote beyond that is taken when it ends, so the next requests wait.
// What the repository keeps for all (its index) is written for nobody and never billed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "com/core/clock.h"
#include "com/core/error.h"

namespace zelvoh::http {
class Request;
class ResponseWriter;
}  // namespace zelvoh::http

namespace zelvoh::com {

struct Member;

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
  // The wait until the requester's buckets hold a request and a byte again; nothing
  // when they do now. Nothing is taken.
  std::optional<Nanoseconds> Wait(const std::string& requester);

 private:
  struct Bucket {
    double requests = 0;
    double bytes = 0;
    TimePoint refilled{};
  };
  Bucket& bucketLocked(const std::string& requester, TimePoint now);
  void refillLocked(Bucket& bucket, TimePoint now) const;
  std::optional<Nanoseconds> waitLocked(const Bucket& bucket) const;

  const Clock& clock_;
  const WriteBudgetLimits limits_;
  std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> buckets_;
};

// The budget the handlers share; a test may put its own in place (nullptr puts the
// process's own back).
std::shared_ptr<WriteBudget> SharedWriteBudget();
void SetSharedWriteBudget(std::shared_ptr<WriteBudget> budget);

// The refusal of a request whose member's budget is spent, answered with its status.
extern const Error ErrWriteBudgetSpent;  // "Too many writes, retry later"
inline constexpr int WriteBudgetSpentStatus = 429;

// Opens the acting request's budget, then serves it: called once, where every request
// passes; within a budget already open it only serves. The request's writes, here and on
// the pools it posts to, go to the member that a gate accepts for it (or that a sign-in
// names, see BillWritesTo). A request no member is billed for is billed after the fact
// to its address when it comes from another machine, and refused with 429 and
// Retry-After before `serve` runs while that address's budget is spent; from this
// machine (the pages' own calls to the API) it is not budgeted. A player of this machine
// is billed to the member its token names, as any other. Reads are never budgeted.
void ServeWithinWriteBudget(http::ResponseWriter& w, http::Request& r, const std::function<void()>& serve);

// Bills the request being served to the member: the step of every gate once it has
// accepted the member, and of a sign-in once its key is checked. Takes one request and
// the bytes the request brings from the member's buckets, and what its work writes
// beyond them is taken when it ends. An internal member's writes are not budgeted (its
// routes keep their own bounds). When the buckets are spent nothing is taken,
// "Retry-After" is set on w and ErrWriteBudgetSpent is returned: the caller answers it
// with WriteBudgetSpentStatus and writes nothing. A request already billed stays with
// its member; outside an open budget (a read, another handler) nothing happens.
Error BillWritesTo(http::ResponseWriter& w, http::Request& r, const Member& member);
// BillWritesTo with its refusal answered: true when it answered 429.
bool RefusedBeyondWriteBudget(http::ResponseWriter& w, http::Request& r, const Member& member);

}  // namespace zelvoh::com
