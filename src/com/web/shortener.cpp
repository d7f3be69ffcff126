#include "com/web/shortener.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "com/accounts/member_keys.h"

namespace zelvoh::com {

Result<http::Url> Shortener::AddUrlToShortener(TimePoint deadline, const http::Url& target) {
  std::unique_lock lock(mu);
  const auto now = clock_.Now();
  purgeLocked(now);
  // Keys come from the secure random source, so a key cannot be guessed from others.
  ShortenedKey key;
  do {
    key = RandomKey("");
  } while (key.empty() || shortened.count(key) != 0);
  const auto shortText = fmt::format("{}://{}{}/{}", target.Scheme, target.Host, "/s", key);
  shortened[key] = shortenedEntry{target, deadline};
  if (target.Scheme.empty() || target.Host.empty())
    return {http::Url{}, Error(fmt::format("parse \"{}\": missing protocol scheme or host", shortText))};
  auto [parsed, err] = http::ParseUrl(shortText);
  if (err) return {http::Url{}, err};
  return {parsed, Error()};
}

Result<http::Url> Shortener::GetUrl(const ShortenedKey& key) const {
  std::shared_lock lock(mu);
  auto it = shortened.find(key);
  if (it == shortened.end()) return {http::Url{}, ErrUnexistingShortCut};
  if (it->second.expired(clock_.Now())) return {http::Url{}, ErrStTooLate};
  return {it->second.url, Error()};
}

size_t Shortener::Size() const {
  std::shared_lock lock(mu);
  return shortened.size();
}

// Entries long past their deadline are dropped so the table does not grow for ever; the
// sweep runs at most once an hour.
void Shortener::purgeLocked(TimePoint now) {
  if (now < nextPurge_) return;
  nextPurge_ = now + std::chrono::hours(1);
  for (auto it = shortened.begin(); it != shortened.end();) {
    if (it->second.deadline + PurgeAfter < now)
      it = shortened.erase(it);
    else
      ++it;
  }
}

namespace {
std::atomic<Shortener*> sharedShortener{nullptr};
std::mutex sharedShortenerMutex;
}  // namespace

bool SharedShortenerExists() { return sharedShortener.load() != nullptr; }

void EnsureSharedShortener() {
  std::lock_guard lock(sharedShortenerMutex);
  if (!sharedShortener.load()) sharedShortener.store(new Shortener());
}

Shortener& SharedShortener() {
  EnsureSharedShortener();
  return *sharedShortener.load();
}

}  // namespace zelvoh::com
