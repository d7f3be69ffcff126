#include "com/web/refusal_log.h"

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "com/core/log.h"
#include "com/core/token.h"
#include "com/core/utf8.h"
#include "com/web/request_helpers.h"
#include "http/request.h"

namespace zelvoh::com {

namespace {

// How often the count lines of ended periods are looked for, at most.
constexpr auto kRefusalFlushEvery = std::chrono::seconds(5);

}  // namespace

RefusalLog::RefusalLog(const Clock& clock, RefusalLogLimits limits) : clock_(clock), limits_(limits) {}

std::string RefusalLog::CountLine(std::string_view line, uint64_t count, Nanoseconds period) {
  // The count stays within the log's bound of an entry, whatever the line's length.
  return fmt::format("{} ({} more like it within {} s)", EllipsizeBytes(line, base::MaxLogEntry - 64), count,
                     std::chrono::duration_cast<std::chrono::seconds>(period).count());
}

bool RefusalLog::unadmittedRoomLocked(TimePoint now) {
  if (now - unadmittedPeriodStart_ >= limits_.Period) {
    unadmittedPeriodStart_ = now;
    unadmittedLines_ = 0;
  }
  return unadmittedLines_ < limits_.MaxUnadmittedLines;
}

void RefusalLog::writeUnadmittedCountLocked() {
  LogLine(CountLine(fmt::format("Refused requests of requesters no gate admitted beyond {} lines within {} s, the last: {}",
                                limits_.MaxUnadmittedLines,
                                std::chrono::duration_cast<std::chrono::seconds>(limits_.Period).count(),
                                unadmittedCounted_.line),
                    unadmittedCounted_.counted, limits_.Period));
  unadmittedCounted_.counted = 0;
  unadmittedCounted_.line.clear();
}

void RefusalLog::writeLocked(Requester requester, TimePoint now, std::string_view line, uint64_t refusals,
                             std::string_view last) {
  if (requester == Requester::Admitted) {
    LogLine(line);
    return;
  }
  if (unadmittedRoomLocked(now)) {
    unadmittedLines_++;
    LogLine(line);
    return;
  }
  Entry& counted = unadmittedCounted_;
  if (counted.counted > 0 && now - counted.periodStart >= limits_.Period) writeUnadmittedCountLocked();
  if (counted.counted == 0) counted.periodStart = now;
  counted.counted += refusals;
  counted.line = last;
}

void RefusalLog::noteLocked(Entry& entry, TimePoint now, std::string_view line, bool isNew) {
  if (isNew || (now - entry.periodStart >= limits_.Period && entry.counted == 0)) {
    entry.periodStart = now;
    entry.counted = 0;
    writeLocked(entry.requester, now, line, 1, line);
    return;
  }
  if (now - entry.periodStart < limits_.Period) {
    entry.counted++;
    entry.line = line;
    return;
  }
  // The period ended with some counted: this one closes it.
  writeLocked(entry.requester, now, CountLine(line, entry.counted + 1, limits_.Period), entry.counted + 1, line);
  entry.periodStart = now;
  entry.counted = 0;
  entry.line.clear();
}

void RefusalLog::flushLocked(TimePoint now) {
  nextSweep_ = now + std::chrono::duration_cast<TimePoint::duration>(limits_.Period) / 4;
  auto closeOrForget = [&](Entry& entry) {
    if (now - entry.periodStart < limits_.Period) return false;
    if (entry.counted == 0) return true;
    writeLocked(entry.requester, now, CountLine(entry.line, entry.counted, limits_.Period), entry.counted, entry.line);
    entry.periodStart = now;
    entry.counted = 0;
    entry.line.clear();
    return false;
  };
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    it = closeOrForget(it->second) ? kinds_.erase(it) : std::next(it);
  }
  if (overflowOpen_ && closeOrForget(overflow_)) overflowOpen_ = false;
  if (unadmittedCounted_.counted > 0 && now - unadmittedCounted_.periodStart >= limits_.Period) {
    writeUnadmittedCountLocked();
  }
}

void RefusalLog::Note(std::string_view kind, std::string_view line, Requester requester) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  if (now >= nextSweep_) flushLocked(now);
  if (auto it = kinds_.find(std::string(kind)); it != kinds_.end()) {
    noteLocked(it->second, now, line, false);
    return;
  }
  // A new kind of a requester no gate admitted, past the period's lines: counted with the
  // others, not followed on its own (a scan of distinct paths would fill the kinds).
  if (requester == Requester::Unadmitted && !unadmittedRoomLocked(now)) {
    writeLocked(requester, now, line, 1, line);
    return;
  }
  if (kinds_.size() >= limits_.MaxKinds) flushLocked(now);
  if (kinds_.size() >= limits_.MaxKinds) {
    const bool isNew = !overflowOpen_;
    overflowOpen_ = true;
    noteLocked(overflow_, now,
               fmt::format("Refused requests of more than {} kinds at once: the others counted here, the last: {}",
                           limits_.MaxKinds, line),
               isNew);
    return;
  }
  Entry& entry = kinds_[std::string(kind)];
  entry.requester = requester;
  noteLocked(entry, now, line, true);
}

void RefusalLog::Flush() {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  flushLocked(now);
}

void RefusalLog::WriteOut() {
  std::lock_guard lock(mu_);
  auto writeOut = [&](Entry& entry) {
    if (entry.counted == 0) return;
    LogLine(CountLine(entry.line, entry.counted, limits_.Period));
    entry.counted = 0;
  };
  for (auto& kind : kinds_) writeOut(kind.second);
  if (overflowOpen_) writeOut(overflow_);
  if (unadmittedCounted_.counted > 0) writeUnadmittedCountLocked();
}

size_t RefusalLog::Kinds() {
  std::lock_guard lock(mu_);
  return kinds_.size();
}

namespace {

RefusalLog& processRefusalLog() {
  // Used up to the process's end, by the request threads and its own.
  static RefusalLog* own = [] {
    auto* log = new RefusalLog(RealClock());
    std::thread([log] {
      while (true) {
        std::this_thread::sleep_for(kRefusalFlushEvery);
        log->Flush();
      }
    }).detach();
    // The counts still open at an orderly exit, before the logger writes out its last lines.
    std::atexit([] { processRefusalLog().WriteOut(); });
    return log;
  }();
  return *own;
}

std::atomic<RefusalLog*> replacedRefusalLog{nullptr};

}  // namespace

RefusalLog& SharedRefusalLog() {
  RefusalLog* replaced = replacedRefusalLog.load();
  return replaced != nullptr ? *replaced : processRefusalLog();
}

void SetSharedRefusalLog(RefusalLog* log) { replacedRefusalLog.store(log); }

std::string RefusedPath(std::string_view path) { return EllipsizeBytes(TokensHidden(path), kRefusedPathBound); }

std::string RefusedRoute(const http::Request& r) {
  if (!r.RoutePattern.empty()) return r.RoutePattern;
  return RefusedPath(r.RawPath);
}

namespace {

// The member a token of the request's head opens for, as "gid-mid"; empty when none does.
std::string admittedMember(const http::Request& r) {
  TokenPayload payload = NoTokenPayload;
  if (auto [token, err] = DecodeHeadToken(r, payload); !err) return payload.Gid + "-" + payload.Mid;
  return "";
}

}  // namespace

std::string RefusedRequester(const http::Request& r) {
  std::string member = admittedMember(r);
  return member.empty() ? ClientAddress(r.RemoteAddr) : member;
}

void LogRefusal(const http::Request& r, int status, std::string_view line) {
  const std::string member = admittedMember(r);
  const std::string kind = fmt::format("{} {} {} {}", r.Method, RefusedRoute(r), status,
                                       member.empty() ? ClientAddress(r.RemoteAddr) : member);
  SharedRefusalLog().Note(kind, line, member.empty() ? Requester::Unadmitted : Requester::Admitted);
}

namespace {

class serverRefusalsLog final : public http::ServerRefusals {
 public:
  void Refused(std::string_view what, std::string_view address, const http::Request* request,
               std::string_view line) override {
    // By address whoever a token names: the server refused before any route, and a
    // client in a loop comes back on a new connection (a new port) each time.
    const bool admitted = request != nullptr && !admittedMember(*request).empty();
    SharedRefusalLog().Note(fmt::format("http: {} {}", what, address), line,
                            admitted ? Requester::Admitted : Requester::Unadmitted);
  }
};

}  // namespace

http::ServerRefusals& ServerRefusalsLog() {
  static serverRefusalsLog log;
  return log;
}

}  // namespace zelvoh::com
