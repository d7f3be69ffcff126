#pragma once
// Short links: a long URL stored under a random key until a deadline, answered as the
// target's scheme and host followed by "/s/" and the key.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "com/core/clock.h"
#include "com/core/credentials.h"  // ErrStTooLate
#include "com/core/error.h"
#include "http/url.h"

namespace zelvoh::com {

using ShortenedKey = std::string;

inline const Error ErrUnexistingShortCut{"unexisting shortcut"};

struct shortenedEntry {
  http::Url url;
  TimePoint deadline;
  bool expired(TimePoint now) const { return deadline < now; }
};

class Shortener {
 public:
  explicit Shortener(const Clock& clock = RealClock()) : clock_(clock) {}

  Result<http::Url> AddUrlToShortener(TimePoint deadline, const http::Url& target);
  Result<http::Url> GetUrl(const ShortenedKey& key) const;
  size_t Size() const;

  // An entry stays this long past its deadline, answering "too late", before it is dropped.
  static constexpr std::chrono::hours PurgeAfter{24};

 private:
  void purgeLocked(TimePoint now);

  const Clock& clock_;
  mutable std::shared_mutex mu;
  std::map<ShortenedKey, shortenedEntry> shortened;
  TimePoint nextPurge_{};
};

// The process's one store; made by the preflight (EnsureSharedShortener) when missing.
Shortener& SharedShortener();
bool SharedShortenerExists();
void EnsureSharedShortener();

}  // namespace zelvoh::com
