/*
 * Counts failed checks in one map, under two keys for every failure: the subject with its client
 * address, and the subject alone with "*" for the address. The first leads to a fixed lockout, the
 * second to a short growing delay, and a caller is refused while either still runs. A caller
 * builds the key with Key, asks RefusedWhileLockedOut before testing the secret, then reports the
 * outcome through Check, or through Failed and Succeeded. One mutex guards the map, and the
 * methods ending in Locked expect it to be held.
 */
#include "authorities/attempt_limiter.h"

#include <algorithm>

#include <arpa/inet.h>
#include <iterator>
#include <tuple>

#include "com/core/coder.h"
#include "com/web/responders.h"

namespace zelvoh::authorities {

// The clock is kept by reference, so it must outlive the limiter.
AttemptLimiter::AttemptLimiter(const com::Clock& clock, AttemptLimits limits) : clock_(clock), limits_(limits) {}

namespace {

// An IPv6 client is counted by its /64: one host usually holds the whole of it.
std::string CountedAddress(std::string_view clientAddress) {
  if (clientAddress.find(':') == std::string_view::npos) return std::string(clientAddress);
  in6_addr address{};
  if (inet_pton(AF_INET6, std::string(clientAddress).c_str(), &address) != 1) return std::string(clientAddress);
  // Clears the low 8 of the 16 bytes: 2001:db8:1:2:aaaa::1 and 2001:db8:1:2::9 both count as
  // 2001:db8:1:2::/64.
  std::fill(std::begin(address.s6_addr) + 8, std::end(address.s6_addr), 0);
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, &address, text, sizeof text)) return std::string(clientAddress);
  return std::string(text) + "/64";
}

// The key that counts a subject's failures from every address.
std::string SubjectKeyOf(std::string_view key) {
  const size_t blank = key.rfind(' ');
  return std::string(key.substr(0, blank == std::string_view::npos ? key.size() : blank)) + " *";
}

// The subject's own delay after `failures` failures from anywhere: nothing up to twice
// what one address may try, then one second doubling with each failure, up to a minute. It slows a
// guesser that rotates its addresses without ever locking the member out.
com::Nanoseconds SubjectDelay(size_t failures, size_t freeFailures) {
  if (failures < freeFailures) return com::Nanoseconds(0);
  // With 10 free failures, the 9th gives no delay, the 10th 1 s, the 13th 8 s, and the 16th 64 s,
  // cut to a minute below.
  const size_t doublings = std::min<size_t>(failures - freeFailures, 6);
  return std::min<com::Nanoseconds>(std::chrono::seconds(1ll << doublings), std::chrono::minutes(1));
}

}  // namespace

std::string AttemptLimiter::Key(std::string_view subject, std::string_view clientAddress) {
  // An address holds no blank: the last blank parts the two, so two pairs never share a key.
  std::string key(subject);
  key += ' ';
  key += CountedAddress(clientAddress);
  return key;
}

bool AttemptLimiter::Blocked(const std::string& key) const { return LockoutLeft(key) > com::Nanoseconds::zero(); }

com::Nanoseconds AttemptLimiter::LockoutLeft(const std::string& key) const {
  const com::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  com::Nanoseconds left = com::Nanoseconds::zero();
  // The longer of the two waits counts. Entries that have run out are passed over here, not
  // erased.
  for (const std::string& k : {key, SubjectKeyOf(key)}) {
    auto it = entries_.find(k);
    if (it != entries_.end() && it->second.lockedUntil > now) {
      left = std::max(left, std::chrono::duration_cast<com::Nanoseconds>(it->second.lockedUntil - now));
    }
  }
  return left;
}

void AttemptLimiter::Failed(const std::string& key) {
  const com::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  {
    // The subject is counted first, so a failure counts for it even when the pair is already
    // locked out and the method returns early.
    auto it = entries_.find(SubjectKeyOf(key));
    if (it == entries_.end()) {
      makeRoomLocked(now);
      it = entries_.emplace(SubjectKeyOf(key), Entry{}).first;
    }
    Entry& subject = it->second;
    expireLocked(subject, now);
    subject.failures.push_back(now);
    // A zero delay gives `now`, which LockoutLeft does not take as locked.
    subject.lockedUntil =
        now + std::chrono::duration_cast<com::TimePoint::duration>(SubjectDelay(subject.failures.size(), 2 * limits_.MaxFailures));
  }
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // This may erase the subject's entry added above, so no reference to that entry may be used
    // from here on.
    makeRoomLocked(now);
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& entry = it->second;
  expireLocked(entry, now);
  // A failure during a lockout does not lengthen it.
  if (entry.lockedUntil > now) return;
  entry.failures.push_back(now);
  if (entry.failures.size() >= limits_.MaxFailures) {
    entry.lockedUntil = now + std::chrono::duration_cast<com::TimePoint::duration>(limits_.Lockout);
    // The pair starts again from zero once the lockout ends.
    entry.failures.clear();
  }
}

void AttemptLimiter::Succeeded(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
  // Other addresses keep their own pair entries; only the shared count goes.
  entries_.erase(SubjectKeyOf(key));
}

bool AttemptLimiter::Check(const std::string& key, std::string_view given, std::string_view stored) {
  if (!com::SecretsEqual(given, stored)) {
    Failed(key);
    return false;
  }
  Succeeded(key);
  return true;
}

bool RefusedWhileLockedOut(const AttemptLimiter& limiter, http::ResponseWriter& w, const http::Request& r,
                           const std::string& key) {
  if (!limiter.Blocked(key)) return false;
  com::RespondMessage(w, r, TooManyAttemptsMessage, TooManyAttemptsStatus);
  return true;
}

bool AttemptLimiter::expireLocked(Entry& entry, com::TimePoint now) const {
  const auto window = std::chrono::duration_cast<com::TimePoint::duration>(limits_.Window);
  // Failures are stored oldest first, so everything before the first recent one can go. One
  // exactly a window old is dropped.
  auto firstKept = std::find_if(entry.failures.begin(), entry.failures.end(),
                                [&](com::TimePoint t) { return now - t < window; });
  entry.failures.erase(entry.failures.begin(), firstKept);
  if (entry.lockedUntil <= now) entry.lockedUntil = com::TimePoint{};
  return entry.failures.empty() && entry.lockedUntil == com::TimePoint{};
}

void AttemptLimiter::makeRoomLocked(com::TimePoint now) {
  if (entries_.size() < limits_.MaxEntries) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = expireLocked(it->second, now) ? entries_.erase(it) : std::next(it);
  }
  // Still full: forget a tenth at once, so that the next insertions do not sort again.
  const size_t keep = limits_.MaxEntries - std::max<size_t>(1, limits_.MaxEntries / 10);
  if (entries_.size() <= keep) return;
  using Rank = std::tuple<bool, com::TimePoint, std::string_view>;
  // Sorts unlocked entries before locked ones, then the oldest first; the key breaks ties.
  std::vector<Rank> ranks;
  ranks.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) {
    // A pair's failures are cleared when it locks, so the end of its lockout stands in for them.
    com::TimePoint last = entry.failures.empty() ? entry.lockedUntil : entry.failures.back();
    ranks.emplace_back(entry.lockedUntil > now, last, key);
  }
  const size_t drop = entries_.size() - keep;
  // With 100000 entries and the default limit, the 10000 that matter least move to the front
  // without a full sort.
  std::nth_element(ranks.begin(), ranks.begin() + drop, ranks.end());
  // The ranks hold views into the map's keys, so the keys are copied before erasing frees them.
  std::vector<std::string> dropped;
  dropped.reserve(drop);
  for (size_t i = 0; i < drop; ++i) dropped.emplace_back(std::get<2>(ranks[i]));
  for (const auto& key : dropped) entries_.erase(key);
}

}  // namespace zelvoh::authorities
