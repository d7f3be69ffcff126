#pragma once
// What one requester may write: a bucket of requests, and the bytes it may write (records
// and journal alike), refilled over time, so that one member or one device cannot fill the
// repository's disk and so stop every other member's writes and sign-ins. The bounds stand
// well above what a person or a shop does; beyond them the acting request is answered 429
// with Retry-After by the gate that accepts it, before its work starts, and writes nothing.
//
// A request counts for whom it acts: a member, or the device a player's route names (so
// that a chain's players, all on one member's token, neither refuse one another nor their
// member). A device pays its bytes from a share of its own, never from its member's: one
// player's large bodies refuse that player alone. A small part of a member's bytes is kept
// apart for its sign-ins: a large upload that spends the rest does not lock it out.
//
// A request is billed what it took in and kept, once its gate accepted it: the bytes its
// work writes, taken from the payer as they are written. A declared length is never billed
// (the head checks it against the route's limit and the room), a file the request writes
// and removes again is given back, and a request refused before its work (or whose client
// went before its body) so costs one request at most. What the repository keeps for all
// (its index) is written for nobody and never billed.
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
class Headers;
class Request;
class ResponseWriter;
class WriteCounter;
}  // namespace zelvoh::http

namespace zelvoh::com {

struct GidDid;
struct Member;

struct WriteBudgetLimits {
  double RequestsPerMinute = 300;
  double RequestBurst = 300;
  // A member's bytes, besides its reserve below: together the member's whole bound. The
  // burst also bounds the member's bodies spooled to disk at once (SpooledBody).
  double BytesPerMinute = 7.0 * (1 << 20);
  double ByteBurst = 56.0 * (1 << 20);
  // The member's reserve: what its sign-ins still write once its bytes are spent.
  double ReserveBytesPerMinute = 1.0 * (1 << 20);
  double ReserveByteBurst = 8.0 * (1 << 20);
  // A small request brings at most this (a sign-in form): only such may draw on the reserve.
  uint64_t SmallRequestBytes = 64 << 10;
  // A device's own share: what a player's requests write (facts, histories, likes).
  double DeviceBytesPerMinute = 1.0 * (1 << 20);
  double DeviceByteBurst = 8.0 * (1 << 20);
  // The most requesters followed at once; past it the ones whose buckets are full again
  // are forgotten (they are as good as new).
  size_t MaxRequesters = 100000;
};

// Whom one request is billed to.
struct WriteBill {
  // Whose requests it counts for: "member <gid>-<mid>", "device <gid>-<did>", "address <ip>".
  // A device's bytes are those of its share (DeviceBytesPerMinute, DeviceByteBurst).
  std::string Requester;
  // Who pays its bytes; the requester itself when empty.
  std::string Payer;
  // A sign-in: when small, it may draw on the payer's reserve.
  bool MayUseReserve = false;
};

// The requester a device's requests count for, and whose share pays their bytes.
std::string DeviceRequester(const GidDid& device);

// Which of the payer's bytes a request took.
enum class ByteShare { Main, Reserve };

class WriteBudget {
 public:
  explicit WriteBudget(const Clock& clock = RealClock(), WriteBudgetLimits limits = {});
  WriteBudget(const WriteBudget&) = delete;
  WriteBudget& operator=(const WriteBudget&) = delete;

  struct Taken {
    std::optional<Nanoseconds> Wait;  // set when refused: nothing was taken
    ByteShare Share = ByteShare::Main;
  };
  // Takes one request from the requester and `bytes` from the payer when the requester
  // holds a request and the payer some bytes (or, for a small request that may, some
  // reserve). Otherwise nothing is taken, and the wait until it would be is returned.
  Taken Take(const WriteBill& bill, uint64_t bytes);
  // Take of a requester that pays its own bytes, without reserve.
  std::optional<Nanoseconds> Take(const std::string& requester, uint64_t bytes);
  // Takes bytes written after the fact; the bucket may go below empty.
  void Charge(const std::string& payer, uint64_t bytes, ByteShare share = ByteShare::Main);
  // Gives back bytes charged for a file removed again (no more than the bucket holds full).
  void Refund(const std::string& payer, uint64_t bytes, ByteShare share = ByteShare::Main);
  // A member's bodies spooled to disk at once: together within its byte burst, but for
  // one body alone whose declared length its head checked against the route's limit and
  // the room (`declared`). True when the bytes were added to what the member holds.
  bool HoldSpooled(const std::string& member, uint64_t bytes, bool declared);
  void ReleaseSpooled(const std::string& member, uint64_t bytes);
  // The wait until the requester's buckets hold a request and a byte again; nothing
  // when they do now. Nothing is taken.
  std::optional<Nanoseconds> Wait(const std::string& requester);

 private:
  struct Bucket {
    double requests = 0;
    double bytes = 0;
    double reserve = 0;
    TimePoint refilled{};
    bool device = false;
  };
  Bucket& bucketLocked(const std::string& key, TimePoint now);
  double byteBurstOf(const Bucket& bucket) const;
  double bytesPerMinuteOf(const Bucket& bucket) const;
  bool fullLocked(const Bucket& bucket) const;
  // Forgets the requesters whose buckets are full again, when at the most and one of the
  // keys is new.
  void forgetFullLocked(TimePoint now, const std::string& key, const std::string& other = "");
  void refillLocked(Bucket& bucket, TimePoint now) const;
  double minutesUntilRequestLocked(const Bucket& bucket) const;
  double minutesUntilBytesLocked(const Bucket& bucket, bool reserve) const;

  const Clock& clock_;
  const WriteBudgetLimits limits_;
  std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> buckets_;
  std::map<std::string, uint64_t, std::less<>> spooled_;
};

// The budget the handlers share; a test may put its own in place (nullptr puts the
// process's own back).
std::shared_ptr<WriteBudget> SharedWriteBudget();
void SetSharedWriteBudget(std::shared_ptr<WriteBudget> budget);

// The refusal of a request whose budget is spent, answered with its status.
extern const Error ErrWriteBudgetSpent;  // "Too many writes, retry later"
inline constexpr int WriteBudgetSpentStatus = 429;

// Opens the acting request's budget, then serves it: called once, where every request
// passes; within a budget already open it only serves. The request's writes, here and on
// the pools it posts to, are billed as a gate or a sign-in says (see BillWritesTo). A
// request nobody is billed for is billed after the fact to its address when it comes
// from another machine, and refused with 429 and Retry-After before `serve` runs while
// that address's budget is spent; from this machine it is not budgeted. A player of this
// machine is billed as any other. A call lent a budget (WriteBudgetLoan) serves within
// the lender's. Reads are never budgeted.
void ServeWithinWriteBudget(http::ResponseWriter& w, http::Request& r, const std::function<void()>& serve);

// Bills the request being served to the member: the step of every gate once it has
// accepted the member. Takes one request from the member's buckets, which must still hold
// a byte, and what its work writes is taken from them as it is written. An
// internal member's writes are not budgeted (its routes keep their own bounds). When the
// buckets are spent nothing is taken, "Retry-After" is set on w and ErrWriteBudgetSpent
// is returned: the caller answers it with WriteBudgetSpentStatus and writes nothing. A
// request already billed stays as it was billed; outside an open budget (a read, another
// handler) nothing happens.
Error BillWritesTo(http::ResponseWriter& w, http::Request& r, const Member& member);
// The step of a gate that accepted the member for a stored device (a player's route):
// the request counts for the device, given by the ids the registry holds, and the device's
// share pays its bytes. A body too large to be held in memory (an off-line archive) is its
// member's upload: billed to the member, as the helper bills it at its head.
Error BillWritesTo(http::ResponseWriter& w, http::Request& r, const Member& member, const GidDid& device);
// The step of a sign-in or sign-out once its key or token is checked: billed to the
// member it names, from its reserve too when small, so that a member whose upload spent
// its bytes still signs in.
Error BillSignInTo(http::ResponseWriter& w, http::Request& r, const Member& member);
// Each with its refusal answered: true when it answered 429.
bool RefusedBeyondWriteBudget(http::ResponseWriter& w, http::Request& r, const Member& member);
bool RefusedBeyondWriteBudget(http::ResponseWriter& w, http::Request& r, const Member& member, const GidDid& device);
bool RefusedBeyondSignInBudget(http::ResponseWriter& w, http::Request& r, const Member& member);

// One member's large body spooled to disk while its request lasts: its bytes are held
// against the member's bodies under way (WriteBudget::HoldSpooled), and a body of no
// declared length is billed to its request as it grows, given back once the spool is gone
// (a spool is never kept: what the work keeps of it, it writes). All is released with it.
class SpooledBody {
 public:
  explicit SpooledBody(const Member& member);
  ~SpooledBody();
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  // The request's budget, once its head billed it.
  void BillTo(std::shared_ptr<http::WriteCounter> budget);
  // The spool opens for `declared` bytes (-1: unknown); an error when the member's bodies
  // under way leave no room for it.
  Error Open(int64_t declared);
  // The spool grew by `more` bytes; an error when past the member's bodies under way.
  Error Grow(uint64_t more);

 private:
  const std::shared_ptr<WriteBudget> budget_;
  const std::string member_;
  const std::string name_;  // what its growth is billed as
  std::mutex mu_;
  std::shared_ptr<http::WriteCounter> billed_;
  int64_t declared_ = -1;
  uint64_t held_ = 0;
  uint64_t grown_ = 0;
};

// Lends the budget open on this thread, once a gate has billed it, to one call made to
// this process's own API (the pages' calls over loopback), for the loan's lifetime: the
// call is served within it, so that what the page and the call write is billed once. The
// mark set on the call's headers is drawn at random from the secure source, known to this
// process alone (the call reaches this process's own listener), honoured once, and taken
// off the call's request before it is served. Without a billed budget it sets nothing.
class WriteBudgetLoan {
 public:
  explicit WriteBudgetLoan(http::Headers& callHeaders);
  ~WriteBudgetLoan();
  WriteBudgetLoan(const WriteBudgetLoan&) = delete;
  WriteBudgetLoan& operator=(const WriteBudgetLoan&) = delete;

 private:
  std::string mark_;
};

}  // namespace zelvoh::com
