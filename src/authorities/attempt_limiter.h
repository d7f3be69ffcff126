#pragma once
// Slows down the guessing of secrets (member keys, sign-in credentials, PIN codes,
// association codes): the failed checks of one member from one client address are
// counted, and after too many within a window every attempt of that pair is refused for
// a while, the right secret included.
//
//   std::string who = AttemptLimiter::Key(gid + "-" + mid, clientAddress);
//   if (RefusedWhileLockedOut(limiter, w, r, who)) return;
//   ...
//   if (!limiter.Check(who, given, stored)) return RespondMessage(w, r, "Invalid key", 403);
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "com/core/clock.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace zelvoh::authorities {

inline constexpr std::string_view TooManyAttemptsMessage = "Too many attempts";
inline constexpr int TooManyAttemptsStatus = 429;

struct AttemptLimits {
  // Failures within Window that lock the pair out.
  size_t MaxFailures = 5;
  com::Nanoseconds Window = std::chrono::minutes(15);
  // How long a locked pair stays refused.
  com::Nanoseconds Lockout = std::chrono::minutes(15);
  // The most pairs remembered; past it the pairs that matter least are forgotten
  // (unlocked ones with the oldest failures first), so a flood of made-up ids cannot
  // exhaust memory.
  size_t MaxEntries = 100000;
};

class AttemptLimiter {
 public:
  explicit AttemptLimiter(const com::Clock& clock = com::RealClock(), AttemptLimits limits = {});
  AttemptLimiter(const AttemptLimiter&) = delete;
  AttemptLimiter& operator=(const AttemptLimiter&) = delete;

  // The pair's key: who is tried, from where. Count failures only for a subject that
  // exists (a member found), so that made-up ids do not fill the table.
  static std::string Key(std::string_view subject, std::string_view clientAddress);

  // The pair is locked out now.
  bool Blocked(const std::string& key) const;
  // How long the pair stays locked out; zero when it is not.
  com::Nanoseconds LockoutLeft(const std::string& key) const;
  // Counts a failed check; the failure that reaches the limit locks the pair out.
  void Failed(const std::string& key);
  // A passed check forgets the pair's failures.
  void Succeeded(const std::string& key);
  // Compares the secret given with the stored one in constant time and counts the
  // outcome: true when they are equal.
  bool Check(const std::string& key, std::string_view given, std::string_view stored);

 private:
  struct Entry {
    std::vector<com::TimePoint> failures;  // within the window, oldest first
    com::TimePoint lockedUntil{};
  };
  // Drops failures older than the window and a lockout that has passed; true when the
  // entry holds nothing more.
  bool expireLocked(Entry& entry, com::TimePoint now) const;
  void makeRoomLocked(com::TimePoint now);

  const com::Clock& clock_;
  const AttemptLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Answers 429 "Too many attempts" when the pair is locked out, and then returns true.
bool RefusedWhileLockedOut(const AttemptLimiter& limiter, http::ResponseWriter& w, const http::Request& r,
                           const std::string& key);

}  // namespace zelvoh::authorities
