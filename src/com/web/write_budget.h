#pragma once
// What one requester may write: a bucket of requests, and the bytes it may write (records
// and journal alike), refilled over time, so that one member or one device cannot fill the
// repository's disk and so stop every other member's writes and sign-ins. The bounds stand
// well above what a person or a shop does; beyond them the acting request is answered 429
// with Retry-After by the gate that accepts it, before its work starts, and writes nothing.
//
// A request counts for whom its route names: a member, or the device a player's route
// names (so that a chain's players, all on one member's token, neither refuse one another
// nor their member), whatever the framing or the size of its body. What its work writes
// is paid from the same one's share: a device's from a share of its own, never from its
// member's, so one player's large bodies refuse that player alone. A small part of a
// member's bytes is kept apart for its sign-ins.
//
// Uploads draw on shares of their own. A body that went to disk because it is large (over
// what is held in memory, or chunked past it) is an upload, paid with all its work writes
// (the spool, its copies, an unpacking, even those removed again: the disk wore) from the
// upload share of whom its route names, the device of a player's route as much as a
// member, whatever its gate then answers; so no upload, honest or failed, makes its
// member's edits, sign-ins or its players' reports wait, and a chain's helpers each have
// their own. A body the server writes to disk only because memory is short is no upload:
// it is billed as one held in memory. These shares bound the disk's wear, not its room: a
// writes-a-day figure far below a shop disk's rated endurance, with a burst that takes the
// largest body a route takes with its work. An account's uploads together are bounded
// too, by a total that grows with the devices its registry holds, so that a token naming
// many devices cannot pass it.
//
// A request is billed, once its body is on disk or its gate accepted it: an upload what
// its body and its work wrote; any other the larger of what it brought and what its work
// writes and keeps, taken as it is written (its own temporary copies cost nothing more).
// A body held in memory, a declared length (checked at the head against the route's
// limit, then the room) and a request refused before its work cost one request at most.
// What the repository keeps for all (its index) is written for nobody and never billed.
//
// Bodies spooled to disk while they arrive are bounded by the room they take, not by a
// rate: a requester whose upload share is spent brings none (429 with Retry-After), and one
// account's bodies under way at once, counted with the room their work will take besides
// (an archive's copy and its unpacking), hold at most a share of the disk's room above
// its floor, so that several members of one account cannot take it all; a lone body that
// fits the room is always taken, however large within its route's limit. A body refused
// gives its hold back at once. The floor itself stays the one refusal for want of room
// (507).
#include <chrono>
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
  // A member's bytes, besides its reserve below: together the member's whole bound.
  double BytesPerMinute = 7.0 * (1 << 20);
  double ByteBurst = 56.0 * (1 << 20);
  // The member's reserve: what its sign-ins still write once its bytes are spent.
  double ReserveBytesPerMinute = 1.0 * (1 << 20);
  double ReserveByteBurst = 8.0 * (1 << 20);
  // A small request brings at most this (a sign-in form): only such may draw on the reserve.
  uint64_t SmallRequestBytes = 64 << 10;
  // A device's own share: what a player's requests write (facts, histories, likes,
  // acknowledgements).
  double DeviceBytesPerMinute = 1.0 * (1 << 20);
  double DeviceByteBurst = 8.0 * (1 << 20);
  // An upload share, of a member or of a device a route names. 16 GiB a day is a twentieth
  // of what a small shop SSD is rated to take (a 256 GB disk of 150 TB written over five
  // years: about 80 GB a day), and four times a busy chain's day of archives; the burst
  // takes the largest body a route takes (1 GiB) with what its work writes (its copy and
  // unpacking), or a chain's helpers' archives sent at once.
  double UploadBytesPerMinute = 16.0 * (1ull << 30) / (24 * 60);
  double UploadByteBurst = 4.0 * (1ull << 30);
  // An account's uploads together: twice one share, so that no one member or device
  // spends it alone, and this much more for each device its registry holds.
  double AccountUploadBytesPerMinutePerDevice = 1.0 * (1ull << 30) / (24 * 60);
  double AccountUploadByteBurstPerDevice = 256.0 * (1 << 20);
  // The share of the disk's room above its floor that one account's bodies spooled at
  // once may hold, and the wait a body refused beyond it is told.
  double SpoolShare = 0.5;
  std::chrono::seconds SpoolShareWait{10};
  // The most requesters followed at once; past it the ones whose buckets are full again
  // are forgotten (they are as good as new).
  size_t MaxRequesters = 100000;
};

// The limits with the upload shares sized on `bytesPerDay` a day (the default's 16 GiB):
// a quarter of it at once, and an account's share of each device a sixteenth.
WriteBudgetLimits UploadWearLimits(double bytesPerDay);
// Those of the deployment settings (UPLOAD_WEAR_MIB_PER_DAY), what the process's budget has.
WriteBudgetLimits WriteBudgetLimitsOfSettings();

// Whom one request is billed to.
struct WriteBill {
  // Whose requests it counts for: "member <gid>-<mid>", "device <gid>-<did>", "address <ip>".
  // A device's bytes are those of its share (DeviceBytesPerMinute, DeviceByteBurst).
  std::string Requester;
  // Who pays its bytes; the requester itself when empty.
  std::string Payer;
  // A sign-in: when small, it may draw on the payer's reserve.
  bool MayUseReserve = false;
  // Its bytes are an upload's, asked at the head when its body was let onto the disk:
  // only a request is taken now, so that uploads let in together are all served.
  bool BytesAdmitted = false;
};

// The requester a device's requests count for, and whose share pays their bytes.
std::string DeviceRequester(const GidDid& device);
// The upload share of a requester (a member's, a device's): what the bodies its routes
// brought to disk, and their work, pay.
std::string UploadPayerOf(const std::string& requester);
// The upload share of a member.
std::string UploadPayer(const Member& member);
// The total of an account's uploads.
std::string AccountUploads(const std::string& accTid);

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
  // Adds `bytes` to what one account's bodies spooled at once hold (counted with the room
  // their work will take), for a spool that holds `own` of it already: always when the
  // account's other spools hold nothing (a lone body, bounded by the floor alone), else
  // while the account's spools together stay within SpoolShare of the disk's `room` above
  // its floor and what they hold. True when added.
  bool HoldSpooled(const std::string& account, uint64_t own, uint64_t bytes, uint64_t room);
  void ReleaseSpooled(const std::string& account, uint64_t bytes);
  std::chrono::seconds SpoolShareWait() const { return limits_.SpoolShareWait; }
  // The wait until the requester's buckets hold a request and a byte again; nothing
  // when they do now. Nothing is taken.
  std::optional<Nanoseconds> Wait(const std::string& requester);
  // The wait until the payer's bytes hold a byte again, whatever its requests.
  std::optional<Nanoseconds> BytesWait(const std::string& payer);
  // The wait until the requester holds a request again, whatever its bytes; nothing when it
  // does now. Nothing is taken.
  std::optional<Nanoseconds> RequestsWait(const std::string& requester);
  // Sets how many devices the account's registry holds, which sizes the total of its
  // uploads (AccountUploads).
  void AccountDevices(const std::string& accountUploads, size_t devices);

 private:
  struct Bucket {
    double requests = 0;
    double bytes = 0;
    double reserve = 0;
    TimePoint refilled{};
    enum class Kind { Member, Device, Upload, AccountUploads } kind = Kind::Member;
    size_t devices = 0;  // an account's total: the devices its registry holds
  };
  Bucket& bucketLocked(const std::string& key, TimePoint now);
  // The bytes a bucket of its kind holds at most, and what it gets back a minute.
  struct ByteRate {
    double burst;
    double perMinute;
  };
  ByteRate byteRateOf(const Bucket& bucket) const;
  double byteBurstOf(const Bucket& bucket) const;
  double bytesPerMinuteOf(const Bucket& bucket) const;
  bool fullLocked(const Bucket& bucket) const;
  // Forgets the requesters whose buckets are full again, when at the most and one of the
  // keys is new.
  void forgetFullLocked(TimePoint now, const std::string& key, const std::string& other = "");
  void refillLocked(Bucket& bucket, TimePoint now) const;
  // The wait until the key's bytes hold a byte again, and a request when `requests`.
  std::optional<Nanoseconds> waitFor(const std::string& key, bool requests);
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
// a byte (unless its body's bytes were let in at its head), and what its work writes is
// taken from them as it is written. An internal member's writes are not budgeted (its
// routes keep their own bounds). When the buckets are spent nothing is taken,
// "Retry-After" is set on w and ErrWriteBudgetSpent is returned: the caller answers it
// with WriteBudgetSpentStatus and writes nothing. A request already billed stays as it was
// billed; outside an open budget (a read, another handler) nothing happens.
Error BillWritesTo(http::ResponseWriter& w, http::Request& r, const Member& member);
// The step of a gate that accepted the member for a stored device (a player's route):
// the request counts for the device, given by the ids the registry holds, and the device's
// share pays its bytes. A body that went to disk as an upload (an off-line archive, a large
// acknowledgement) is the device's too, paid from its upload share.
Error BillWritesTo(http::ResponseWriter& w, http::Request& r, const Member& member, const GidDid& device);
// The step of a sign-in or sign-out once its key or token is checked: billed to the
// member it names, from its reserve too when small, so that a member whose upload spent
// its bytes still signs in.
Error BillSignInTo(http::ResponseWriter& w, http::Request& r, const Member& member);
// Each with its refusal answered: true when it answered 429.
bool RefusedBeyondWriteBudget(http::ResponseWriter& w, http::Request& r, const Member& member);
bool RefusedBeyondWriteBudget(http::ResponseWriter& w, http::Request& r, const Member& member, const GidDid& device);
bool RefusedBeyondSignInBudget(http::ResponseWriter& w, http::Request& r, const Member& member);

// One member's body spooled to disk while it arrives. A large one is an upload: it opens
// only while the upload share of whom its route names (the request's budget tells, once
// its gate was asked at the head; else the member) and its account's total hold a byte,
// and all it writes is paid from both, whatever the route's gate answers. One spilled to
// disk because memory is short is no upload until it grows past what memory holds. Either
// holds its bytes, times the room its route's work takes of them (`roomFactor`: the spool,
// then an archive's copy and unpacking), against its account's bodies under way
// (WriteBudget::HoldSpooled) until its request ended (the spool is let go of) or it was
// refused. A refusal is marked ErrorCause::Busy, with its wait: no full disk, the floor
// refuses those.
class SpooledBody {
 public:
  explicit SpooledBody(const Member& member, uint32_t roomFactor = 1);
  ~SpooledBody();
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  // The request's budget, opened at its head: the upload is paid by whom its route named.
  void BillTo(std::shared_ptr<http::WriteCounter> budget);
  // The spool opens for `declared` bytes (-1: unknown), held whole when declared; a
  // `spill` is a small body that goes to disk only because memory is short.
  Error Open(int64_t declared, bool spill = false);
  // The spool grows by `more` bytes: a body of no declared length is held as it grows, and
  // an upload's bytes are paid as they are written, whether or not the body then comes
  // whole. A spill that grows past what memory holds becomes an upload (and may be refused
  // as one).
  Error Grow(uint64_t more);
  // The body came whole, `size` bytes: its bytes are its request's; its hold stays until the
  // spool is let go of, once the route's work is done.
  void Ended(uint64_t size);
  // The wait the client of the last refusal is told.
  std::chrono::seconds Wait();
  // The upload share that pays it ("upload device <gid>-<did>", "upload member ...").
  std::string Payer();

 private:
  Error holdLocked(uint64_t bytes);
  void releaseLocked();
  // An upload is let in while its shares hold a byte; then its request is told so.
  Error admitUploadLocked();
  void announceUploadLocked();

  const std::shared_ptr<WriteBudget> budget_;
  const bool internal_;  // an internal member's uploads are not budgeted
  std::string upload_;
  const std::string accTid_;
  const std::string account_;
  const uint32_t roomFactor_;
  std::mutex mu_;
  std::shared_ptr<http::WriteCounter> billed_;
  int64_t declared_ = -1;
  bool spill_ = false;  // on disk for want of memory, no upload yet
  uint64_t held_ = 0;
  uint64_t written_ = 0;  // paid so far
  std::chrono::seconds wait_{1};
};

// Asks a route's gate at a body's head, within the request's budget opened there: whom
// the gate bills is noted as whom the route names (its upload share pays the body), and
// nothing is taken; it bills for real once the body came. A requester whose requests are
// spent is refused there, as its bill would be, before its body is stored. True when the
// gate answered.
bool AskedAtHead(const std::function<bool()>& gate);

// The refusal of a body its upload share, its account's total or its account's share of the room keeps
// off the disk for now, answered as every write beyond the budget is: 429 with Retry-After
// `wait` and ErrWriteBudgetSpent's words.
void RespondUploadRefused(http::ResponseWriter& w, http::Request& r, std::chrono::seconds wait);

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
