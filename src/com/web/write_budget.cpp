#include "com/web/write_budget.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "com/accounts/account_storage.h"
#include "com/accounts/member.h"
#include "com/core/ids.h"
#include "com/core/random.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "http/headers.h"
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
  static const std::shared_ptr<WriteBudget> budget =
      std::make_shared<WriteBudget>(RealClock(), WriteBudgetLimitsOfSettings());
  return budget;
}

// The open budget of one acting request: whom it is billed to, the body it brought to the
// disk, and the bytes its work writes (on a pool, maybe). The files written are followed,
// so that one removed within the request gives its bytes back; the payer is charged the
// larger of the body and what is kept, as they change. An upload's shares are charged all
// that was written instead, removed or not: the disk wore.
class requestBudget final : public http::WriteCounter {
 public:
  requestBudget(std::shared_ptr<WriteBudget> budget, std::string address)
      : budget_(std::move(budget)), address_(std::move(address)) {}
  ~requestBudget() override {
    std::lock_guard lock(mu_);
    // Without a payer, a client of another machine pays by its address what its work kept.
    if (!billed_ && !onDisk_ && !address_.empty() && kept_ > 0) budget_->Charge(address_, kept_);
  }
  void AddWritten(uint64_t bytes, std::string_view file) override {
    std::lock_guard lock(mu_);
    if (!file.empty()) {
      if (auto it = files_.find(file); it != files_.end()) {
        it->second += bytes;
      } else if (files_.size() < kFollowedFiles) {
        files_.emplace(file, bytes);
      }
    }
    kept_ += bytes;
    worked_ += bytes;
    settleLocked();
  }
  void Removed(std::string_view path) override {
    std::lock_guard lock(mu_);
    uint64_t back = 0;
    for (auto it = files_.lower_bound(path); it != files_.end();) {
      const std::string_view file = it->first;
      if (!file.starts_with(path)) break;
      if (file.size() != path.size() && file[path.size()] != '/' && !path.ends_with('/')) {
        ++it;
        continue;
      }
      back += it->second;
      it = files_.erase(it);
    }
    kept_ -= std::min(kept_, back);
    settleLocked();
  }

  bool Billed() {
    std::lock_guard lock(mu_);
    return billed_;
  }

  // While a gate is asked at the body's head, its bill is only noted: whom the route names.
  void AskingAtHead(bool asking) {
    std::lock_guard lock(mu_);
    atHead_ = asking;
  }
  // The requester the gate asked at the head billed ("" when none did, or an internal member).
  std::string NamedAtHead() {
    std::lock_guard lock(mu_);
    return named_;
  }

  // Its body goes to disk as an upload, let in while `upload` and the account's
  // `uploads` held a byte: those pay what the request writes, whatever its gate answers.
  void OnDisk(std::string upload, std::string uploads) {
    std::lock_guard lock(mu_);
    onDisk_ = true;
    upload_ = std::move(upload);
    uploads_ = std::move(uploads);
    settleLocked();
  }
  // The body brought `bytes` more to the disk, whatever the work makes of them.
  void TookIn(uint64_t bytes) {
    std::lock_guard lock(mu_);
    broughtIn_ += bytes;
    settleLocked();
  }

  std::optional<Nanoseconds> Bill(const Member& member, WriteBill bill) {
    std::lock_guard lock(mu_);
    if (billed_) return std::nullopt;
    if (atHead_) {
      if (member.IsInternal) return std::nullopt;
      if (named_.empty()) named_ = bill.Requester;
      // Its bytes are its upload share's affair, asked as the body comes; a request it
      // cannot make now is refused before a byte of its body is stored.
      return budget_->RequestsWait(bill.Requester);
    }
    // An upload whose route's gate was not asked at its head is paid by whom the gate
    // names now: what it was charged moves there.
    if (onDisk_ && named_.empty() && !upload_.empty() && !member.IsInternal) {
      if (std::string named = UploadPayerOf(bill.Requester); named != upload_) {
        budget_->Refund(upload_, charged_);
        budget_->Charge(named, charged_);
        upload_ = std::move(named);
      }
    }
    // An internal member's writes are nobody's: payer_ stays empty.
    if (!member.IsInternal) {
      // One request, and a byte left unless the body's bytes were let in at its head: what
      // the work writes is taken as it is written.
      bill.BytesAdmitted = bill.BytesAdmitted || onDisk_;
      const WriteBudget::Taken taken = budget_->Take(bill, 0);
      if (taken.Wait) return taken.Wait;
      payer_ = bill.Payer.empty() ? bill.Requester : bill.Payer;
      share_ = taken.Share;
    }
    billed_ = true;
    settleLocked();
    return std::nullopt;
  }

 private:
  // The most files of one request followed; beyond them a removal gives nothing back.
  static constexpr size_t kFollowedFiles = 100000;

  // Charges the payer what is due now, or gives back what no longer is: an upload's
  // shares all that was written once its body is on disk, whoever its gate accepts; else
  // the one its gate billed the larger of what came and what is kept.
  void settleLocked() {
    if (onDisk_) {
      const uint64_t due = broughtIn_ + worked_;
      if (!upload_.empty() && due > charged_) {
        budget_->Charge(upload_, due - charged_);
        budget_->Charge(uploads_, due - charged_);
      }
      charged_ = std::max(charged_, due);
      return;
    }
    if (payer_.empty() || !billed_) return;
    const uint64_t due = std::max(broughtIn_, kept_);
    if (due > charged_) budget_->Charge(payer_, due - charged_, share_);
    if (due < charged_) budget_->Refund(payer_, charged_ - due, share_);
    charged_ = due;
  }

  const std::shared_ptr<WriteBudget> budget_;
  const std::string address_;
  std::mutex mu_;
  bool billed_ = false;
  bool atHead_ = false;
  std::string named_;
  bool onDisk_ = false;
  std::string upload_;   // empty: an internal member's, not budgeted
  std::string uploads_;  // the account's total
  std::string payer_;
  ByteShare share_ = ByteShare::Main;
  uint64_t broughtIn_ = 0;  // the body it brought to the disk
  uint64_t kept_ = 0;       // what its work wrote and did not remove
  uint64_t worked_ = 0;     // all its work wrote
  uint64_t charged_ = 0;    // what the payer was charged
  std::map<std::string, uint64_t, std::less<>> files_;
};

// The budgets lent to calls under way, by their mark.
constexpr std::string_view kLoanHeader = "Zelvoh-Write-Budget-Loan";
std::mutex loansMutex;
std::map<std::string, std::weak_ptr<requestBudget>, std::less<>> loans;

// The budget lent to the request, taken off it with its mark whatever it names.
std::shared_ptr<requestBudget> takeLoan(http::Request& r) {
  if (!r.Header.Has(kLoanHeader)) return nullptr;
  const std::string mark = r.Header.Get(kLoanHeader);
  r.Header.Del(kLoanHeader);
  std::lock_guard lock(loansMutex);
  const auto it = loans.find(mark);
  if (it == loans.end()) return nullptr;
  std::shared_ptr<requestBudget> lent = it->second.lock();
  loans.erase(it);
  return lent;
}

void setRetryAfter(http::ResponseWriter& w, Nanoseconds wait) {
  const auto seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
  w.Header().Set("Retry-After", std::to_string(seconds));
}

std::shared_ptr<requestBudget> openBudget() {
  return std::dynamic_pointer_cast<requestBudget>(http::HeldWriteCounter());
}

std::string memberRequester(const Member& member) { return "member " + member.Gid + "-" + member.Mid; }

Error billOpenBudget(http::ResponseWriter& w, const Member& member, const WriteBill& bill) {
  auto open = openBudget();
  if (!open) return Error();
  auto wait = open->Bill(member, bill);
  if (!wait) return Error();
  setRetryAfter(w, *wait);
  return ErrWriteBudgetSpent;
}

bool answeredSpent(http::ResponseWriter& w, http::Request& r, const Error& spent) {
  if (!spent) return false;
  RespondErrorAsAMessage(w, r, spent, WriteBudgetSpentStatus);
  return true;
}

// Minutes until `have` reaches `need` at `perMinute`: none when it has; a day at most.
double minutesUntil(double have, double need, double perMinute) {
  if (have >= need) return 0;
  if (perMinute <= 0) return 24 * 60;
  return std::min(24.0 * 60, (need - have) / perMinute);
}

// Why a body is not let onto the disk for now.
Error spoolsUnderWayError() {
  return Error("the account's uploads under way hold their share of the disk", ErrorCause::Busy);
}
Error uploadsSpentError() { return Error("the uploads spent their share", ErrorCause::Busy); }

Nanoseconds waitOf(double minutes) {
  return std::chrono::duration_cast<Nanoseconds>(std::chrono::duration<double, std::ratio<60>>(minutes));
}

}  // namespace

WriteBudget::WriteBudget(const Clock& clock, WriteBudgetLimits limits) : clock_(clock), limits_(limits) {}

namespace {
constexpr std::string_view kDevicePrefix = "device ";
constexpr std::string_view kUploadPrefix = "upload ";
constexpr std::string_view kAccountUploadsPrefix = "uploads account ";
}  // namespace

WriteBudgetLimits UploadWearLimits(double bytesPerDay) {
  WriteBudgetLimits limits;
  constexpr double minutesADay = 24 * 60;
  limits.UploadBytesPerMinute = bytesPerDay / minutesADay;
  limits.UploadByteBurst = bytesPerDay / 4;
  limits.AccountUploadBytesPerMinutePerDevice = bytesPerDay / 16 / minutesADay;
  limits.AccountUploadByteBurstPerDevice = bytesPerDay / 64;
  return limits;
}

WriteBudgetLimits WriteBudgetLimitsOfSettings() {
  constexpr int64_t defaultMiB = 16 << 10;
  return UploadWearLimits(double(DeploymentSettingPositive(settings::UploadWearMiBPerDay, defaultMiB)) * (1 << 20));
}

std::string DeviceRequester(const GidDid& device) { return std::string(kDevicePrefix) + device.Gid + "-" + device.Did; }

std::string UploadPayerOf(const std::string& requester) { return std::string(kUploadPrefix) + requester; }

std::string UploadPayer(const Member& member) { return UploadPayerOf(memberRequester(member)); }

std::string AccountUploads(const std::string& accTid) { return std::string(kAccountUploadsPrefix) + accTid; }

WriteBudget::ByteRate WriteBudget::byteRateOf(const Bucket& bucket) const {
  switch (bucket.kind) {
    case Bucket::Kind::Device:
      return {limits_.DeviceByteBurst, limits_.DeviceBytesPerMinute};
    case Bucket::Kind::Upload:
      return {limits_.UploadByteBurst, limits_.UploadBytesPerMinute};
    case Bucket::Kind::AccountUploads: {
      const double devices = double(bucket.devices);
      return {2 * limits_.UploadByteBurst + devices * limits_.AccountUploadByteBurstPerDevice,
              2 * limits_.UploadBytesPerMinute + devices * limits_.AccountUploadBytesPerMinutePerDevice};
    }
    case Bucket::Kind::Member:
      break;
  }
  return {limits_.ByteBurst, limits_.BytesPerMinute};
}

double WriteBudget::byteBurstOf(const Bucket& bucket) const { return byteRateOf(bucket).burst; }

double WriteBudget::bytesPerMinuteOf(const Bucket& bucket) const { return byteRateOf(bucket).perMinute; }

bool WriteBudget::fullLocked(const Bucket& bucket) const {
  return bucket.requests >= limits_.RequestBurst && bucket.bytes >= byteBurstOf(bucket) &&
         bucket.reserve >= limits_.ReserveByteBurst;
}

void WriteBudget::refillLocked(Bucket& bucket, TimePoint now) const {
  if (now <= bucket.refilled) return;
  const double minutes = std::chrono::duration<double, std::ratio<60>>(now - bucket.refilled).count();
  bucket.requests = std::min(limits_.RequestBurst, bucket.requests + minutes * limits_.RequestsPerMinute);
  bucket.bytes = std::min(byteBurstOf(bucket), bucket.bytes + minutes * bytesPerMinuteOf(bucket));
  bucket.reserve = std::min(limits_.ReserveByteBurst, bucket.reserve + minutes * limits_.ReserveBytesPerMinute);
  bucket.refilled = now;
}

void WriteBudget::forgetFullLocked(TimePoint now, const std::string& key, const std::string& other) {
  if (buckets_.size() < limits_.MaxRequesters) return;
  // Only a newcomer needs room.
  if (buckets_.contains(key) && (other.empty() || buckets_.contains(other))) return;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refillLocked(it->second, now);
    it = fullLocked(it->second) ? buckets_.erase(it) : std::next(it);
  }
}

WriteBudget::Bucket& WriteBudget::bucketLocked(const std::string& key, TimePoint now) {
  if (auto it = buckets_.find(key); it != buckets_.end()) {
    refillLocked(it->second, now);
    return it->second;
  }
  const Bucket::Kind kind = key.starts_with(kDevicePrefix)           ? Bucket::Kind::Device
                           : key.starts_with(kUploadPrefix)         ? Bucket::Kind::Upload
                           : key.starts_with(kAccountUploadsPrefix) ? Bucket::Kind::AccountUploads
                                                                    : Bucket::Kind::Member;
  Bucket fresh{limits_.RequestBurst, 0, limits_.ReserveByteBurst, now, kind};
  fresh.bytes = byteBurstOf(fresh);
  return buckets_.emplace(key, fresh).first->second;
}

double WriteBudget::minutesUntilRequestLocked(const Bucket& bucket) const {
  return minutesUntil(bucket.requests, 1, limits_.RequestsPerMinute);
}

double WriteBudget::minutesUntilBytesLocked(const Bucket& bucket, bool reserve) const {
  // A byte back: more than none.
  const double main = bucket.bytes > 0 ? 0 : minutesUntil(bucket.bytes, 1, bytesPerMinuteOf(bucket));
  if (!reserve) return main;
  return std::min(main, bucket.reserve > 0 ? 0 : minutesUntil(bucket.reserve, 1, limits_.ReserveBytesPerMinute));
}

WriteBudget::Taken WriteBudget::Take(const WriteBill& bill, uint64_t bytes) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  forgetFullLocked(now, bill.Requester, bill.Payer);
  // Both stay where they are while the other is added.
  Bucket& requester = bucketLocked(bill.Requester, now);
  Bucket& payer = bill.Payer.empty() ? requester : bucketLocked(bill.Payer, now);
  const bool reserve = bill.MayUseReserve && bytes <= limits_.SmallRequestBytes;
  std::optional<ByteShare> share;
  if (payer.bytes > 0) {
    share = ByteShare::Main;
  } else if (reserve && payer.reserve > 0) {
    share = ByteShare::Reserve;
  }
  if (bill.BytesAdmitted) share = ByteShare::Main;
  if (requester.requests < 1 || !share) {
    return {waitOf(std::max(minutesUntilRequestLocked(requester), minutesUntilBytesLocked(payer, reserve)))};
  }
  requester.requests -= 1;
  (*share == ByteShare::Main ? payer.bytes : payer.reserve) -= double(bytes);
  return {std::nullopt, *share};
}

std::optional<Nanoseconds> WriteBudget::Take(const std::string& requester, uint64_t bytes) {
  return Take(WriteBill{requester, "", false}, bytes).Wait;
}

void WriteBudget::Charge(const std::string& payer, uint64_t bytes, ByteShare share) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  forgetFullLocked(now, payer);
  Bucket& bucket = bucketLocked(payer, now);
  (share == ByteShare::Main ? bucket.bytes : bucket.reserve) -= double(bytes);
}

void WriteBudget::Refund(const std::string& payer, uint64_t bytes, ByteShare share) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  // A payer forgotten meanwhile is full again: nothing to give back.
  const auto it = buckets_.find(payer);
  if (it == buckets_.end()) return;
  Bucket& bucket = it->second;
  refillLocked(bucket, now);
  if (share == ByteShare::Main) {
    bucket.bytes = std::min(byteBurstOf(bucket), bucket.bytes + double(bytes));
  } else {
    bucket.reserve = std::min(limits_.ReserveByteBurst, bucket.reserve + double(bytes));
  }
}

bool WriteBudget::HoldSpooled(const std::string& account, uint64_t own, uint64_t bytes, uint64_t room) {
  std::lock_guard lock(mu_);
  uint64_t& held = spooled_[account];
  const bool alone = held <= own;
  // The share is of the room as it was before the account's spools took their part of it.
  if (!alone && double(held + bytes) > limits_.SpoolShare * (double(room) + double(held))) {
    if (held == 0) spooled_.erase(account);
    return false;
  }
  held += bytes;
  if (held == 0) spooled_.erase(account);
  return true;
}

void WriteBudget::ReleaseSpooled(const std::string& account, uint64_t bytes) {
  std::lock_guard lock(mu_);
  const auto it = spooled_.find(account);
  if (it == spooled_.end()) return;
  it->second -= std::min(it->second, bytes);
  if (it->second == 0) spooled_.erase(it);
}

std::optional<Nanoseconds> WriteBudget::Wait(const std::string& requester) { return waitFor(requester, true); }

std::optional<Nanoseconds> WriteBudget::BytesWait(const std::string& payer) { return waitFor(payer, false); }

std::optional<Nanoseconds> WriteBudget::RequestsWait(const std::string& requester) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  const auto it = buckets_.find(requester);
  if (it == buckets_.end()) return std::nullopt;
  refillLocked(it->second, now);
  if (it->second.requests >= 1) return std::nullopt;
  return waitOf(minutesUntilRequestLocked(it->second));
}

void WriteBudget::AccountDevices(const std::string& accountUploads, size_t devices) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  forgetFullLocked(now, accountUploads);
  // Refilled at the size it had until now; a full total stays full, one that shrinks keeps
  // no more than it holds.
  Bucket& bucket = bucketLocked(accountUploads, now);
  const bool full = bucket.bytes >= byteBurstOf(bucket);
  bucket.devices = devices;
  if (full) bucket.bytes = byteBurstOf(bucket);
  bucket.bytes = std::min(bucket.bytes, byteBurstOf(bucket));
}

std::optional<Nanoseconds> WriteBudget::waitFor(const std::string& key, bool requests) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  const auto it = buckets_.find(key);
  if (it == buckets_.end()) return std::nullopt;
  refillLocked(it->second, now);
  const Bucket& bucket = it->second;
  if ((!requests || bucket.requests >= 1) && bucket.bytes > 0) return std::nullopt;
  return waitOf(std::max(requests ? minutesUntilRequestLocked(bucket) : 0.0, minutesUntilBytesLocked(bucket, false)));
}

std::shared_ptr<WriteBudget> SharedWriteBudget() {
  std::lock_guard lock(sharedBudgetMutex);
  return sharedBudget ? sharedBudget : processBudget();
}

void SetSharedWriteBudget(std::shared_ptr<WriteBudget> budget) {
  std::lock_guard lock(sharedBudgetMutex);
  sharedBudget = std::move(budget);
}

void ServeWithinWriteBudget(http::ResponseWriter& w, http::Request& r, const std::function<void()>& serve) {
  // A loan's mark is this process's own: it goes no further than here.
  std::shared_ptr<requestBudget> lent = takeLoan(r);
  if (!IsActingMethod(r.Method)) return serve();
  // Opened once per request: a router reached from the entry serves within its budget.
  if (openBudget()) return serve();
  // A page's call to this API is served within the page's budget: billed once.
  if (lent) {
    http::HoldingWriteCounter holding(std::move(lent));
    return serve();
  }
  std::shared_ptr<WriteBudget> budget = SharedWriteBudget();
  std::string address = ClientAddress(r.RemoteAddr);
  address = address.empty() || http::IsLoopbackAddress(address) ? "" : "address " + address;
  if (!address.empty()) {
    if (auto wait = budget->Wait(address)) {
      setRetryAfter(w, *wait);
      RespondErrorAsAMessage(w, r, ErrWriteBudgetSpent, WriteBudgetSpentStatus);
      return;
    }
  }
  http::HoldingWriteCounter holding(std::make_shared<requestBudget>(std::move(budget), std::move(address)));
  serve();
}

Error BillWritesTo(http::ResponseWriter& w, http::Request&, const Member& member) {
  return billOpenBudget(w, member, WriteBill{memberRequester(member), "", false});
}

Error BillWritesTo(http::ResponseWriter& w, http::Request&, const Member& member, const GidDid& device) {
  return billOpenBudget(w, member, WriteBill{DeviceRequester(device), "", false});
}

Error BillSignInTo(http::ResponseWriter& w, http::Request&, const Member& member) {
  return billOpenBudget(w, member, WriteBill{memberRequester(member), "", true});
}

bool RefusedBeyondWriteBudget(http::ResponseWriter& w, http::Request& r, const Member& member) {
  return answeredSpent(w, r, BillWritesTo(w, r, member));
}

bool RefusedBeyondWriteBudget(http::ResponseWriter& w, http::Request& r, const Member& member, const GidDid& device) {
  return answeredSpent(w, r, BillWritesTo(w, r, member, device));
}

bool RefusedBeyondSignInBudget(http::ResponseWriter& w, http::Request& r, const Member& member) {
  return answeredSpent(w, r, BillSignInTo(w, r, member));
}

SpooledBody::SpooledBody(const Member& member, uint32_t roomFactor)
    : budget_(SharedWriteBudget()),
      internal_(member.IsInternal),
      upload_(UploadPayer(member)),
      accTid_(AccTidOf(member.Gid)),
      account_("account " + accTid_),
      roomFactor_(std::max<uint32_t>(1, roomFactor)) {}

SpooledBody::~SpooledBody() { budget_->ReleaseSpooled(account_, held_); }

void SpooledBody::BillTo(std::shared_ptr<http::WriteCounter> budget) {
  std::lock_guard lock(mu_);
  billed_ = std::move(budget);
  // The route's gate, asked at the head, named whom its bytes are for: a player's route
  // its device, so that a chain's helpers and appliances each pay their own.
  if (auto open = std::dynamic_pointer_cast<requestBudget>(billed_)) {
    if (std::string named = open->NamedAtHead(); !named.empty()) upload_ = UploadPayerOf(named);
  }
}

Error SpooledBody::admitUploadLocked() {
  if (internal_) return Error();
  // A requester whose uploads spent their share, or an account whose uploads spent its
  // total, brings nothing more to the disk until some came back.
  const std::string uploads = AccountUploads(accTid_);
  budget_->AccountDevices(uploads, SharedAccountStorage().DeviceCountInAccount(accTid_));
  std::optional<Nanoseconds> wait = budget_->BytesWait(upload_);
  if (auto total = budget_->BytesWait(uploads); total && (!wait || *total > *wait)) wait = total;
  if (wait) {
    wait_ = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(*wait));
    return uploadsSpentError();
  }
  return Error();
}

void SpooledBody::announceUploadLocked() {
  if (internal_) return;
  if (auto open = std::dynamic_pointer_cast<requestBudget>(billed_)) open->OnDisk(upload_, AccountUploads(accTid_));
}

Error SpooledBody::Open(int64_t declared, bool spill) {
  std::lock_guard lock(mu_);
  declared_ = declared;
  spill_ = spill;
  if (!spill) {
    if (Error err = admitUploadLocked()) return err;
  }
  if (declared > 0) {
    if (Error err = holdLocked(uint64_t(declared))) return err;
  }
  if (!spill) announceUploadLocked();
  return Error();
}

Error SpooledBody::Grow(uint64_t more) {
  std::lock_guard lock(mu_);
  // A declared body was held whole at its head.
  if (declared_ < 0) {
    if (Error err = holdLocked(more)) return err;
  }
  written_ += more;
  auto open = std::dynamic_pointer_cast<requestBudget>(billed_);
  // A spill past what memory holds is a large body: an upload from its first byte.
  if (spill_ && written_ >= http::kInMemoryBody) {
    spill_ = false;
    if (Error err = admitUploadLocked()) {
      releaseLocked();
      return err;
    }
    announceUploadLocked();
    if (open) open->TookIn(written_);
    return Error();
  }
  // What goes to disk is paid as it is written, also by a body that never comes whole (one
  // refused, cut off or gone quiet).
  if (!spill_ && open) open->TookIn(more);
  return Error();
}

Error SpooledBody::holdLocked(uint64_t bytes) {
  // A disk whose space cannot be read bounds nothing here: its writes tell.
  auto [room, err] = RepositoryRoom();
  if (err) room = std::numeric_limits<uint64_t>::max() / 4;
  const uint64_t needs = bytes > UINT64_MAX / roomFactor_ ? UINT64_MAX / 4 : bytes * roomFactor_;
  if (!budget_->HoldSpooled(account_, held_, needs, room)) {
    wait_ = budget_->SpoolShareWait();
    // A refused body gives its hold back at once, while what it still sends is drained:
    // the account's other upload is then alone, and taken.
    releaseLocked();
    return spoolsUnderWayError();
  }
  held_ += needs;
  return Error();
}

void SpooledBody::releaseLocked() {
  budget_->ReleaseSpooled(account_, held_);
  held_ = 0;
}

void SpooledBody::Ended(uint64_t size) {
  std::lock_guard lock(mu_);
  // The hold stays while the route's work copies and unpacks the body: it goes with the
  // spool, once the request ended.
  auto open = std::dynamic_pointer_cast<requestBudget>(billed_);
  if (!spill_ && open) open->TookIn(size - std::min(size, written_));
  written_ = std::max(written_, size);
}

std::chrono::seconds SpooledBody::Wait() {
  std::lock_guard lock(mu_);
  return wait_;
}

std::string SpooledBody::Payer() {
  std::lock_guard lock(mu_);
  return upload_;
}

bool AskedAtHead(const std::function<bool()>& gate) {
  struct asking {
    std::shared_ptr<requestBudget> open = openBudget();
    asking() {
      if (open) open->AskingAtHead(true);
    }
    ~asking() {
      if (open) open->AskingAtHead(false);
    }
  } scope;
  return gate();
}

void RespondUploadRefused(http::ResponseWriter& w, http::Request& r, std::chrono::seconds wait) {
  setRetryAfter(w, wait);
  RespondErrorAsAMessage(w, r, ErrWriteBudgetSpent, WriteBudgetSpentStatus);
}

WriteBudgetLoan::WriteBudgetLoan(http::Headers& callHeaders) {
  auto open = openBudget();
  // A page no gate billed pays by its address: its call is billed as its own.
  if (!open || !open->Billed()) return;
  mark_ = fmt::format("{:016x}{:016x}", SecureRandUint64(), SecureRandUint64());
  {
    std::lock_guard lock(loansMutex);
    loans[mark_] = open;
  }
  callHeaders.Set(kLoanHeader, mark_);
}

WriteBudgetLoan::~WriteBudgetLoan() {
  if (mark_.empty()) return;
  std::lock_guard lock(loansMutex);
  loans.erase(mark_);
}

}  // namespace zelvoh::com
