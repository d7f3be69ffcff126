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

RefusalLog::Lines& RefusalLog::linesLocked(const std::string& requester, TimePoint now) {
  auto it = requesters_.find(requester);
  if (it == requesters_.end()) {
    // As many requesters are followed as kinds; past them the others share the lines of
    // those no gate admitted.
    if (!requester.empty() && requesters_.size() >= limits_.MaxKinds) return linesLocked("", now);
    it = requesters_.emplace(requester, Lines{}).first;
    it->second.periodStart = now;
    it->second.who = requester.empty() ? "requesters no gate admitted" : "member " + requester;
  }
  Lines& lines = it->second;
  if (now - lines.periodStart >= limits_.Period) {
    lines.periodStart = now;
    lines.written = 0;
  }
  return lines;
}

bool RefusalLog::roomLocked(const std::string& requester, TimePoint now) {
  return linesLocked(requester, now).written < limits_.MaxRequesterLines;
}

void RefusalLog::writeBeyondLocked(Lines& lines) {
  Entry& beyond = lines.beyond;
  LogLine(CountLine(fmt::format("Refused requests of {} beyond {} lines within {} s, the last: {}", lines.who,
                                limits_.MaxRequesterLines,
                                std::chrono::duration_cast<std::chrono::seconds>(limits_.Period).count(), beyond.line),
                    beyond.counted, limits_.Period));
  beyond.counted = 0;
  beyond.line.clear();
}

void RefusalLog::writeLocked(const std::string& requester, TimePoint now, std::string_view line, uint64_t refusals,
                             std::string_view last) {
  Lines& lines = linesLocked(requester, now);
  if (lines.written < limits_.MaxRequesterLines) {
    lines.written++;
    LogLine(line);
    return;
  }
  Entry& beyond = lines.beyond;
  if (beyond.counted > 0 && now - beyond.periodStart >= limits_.Period) writeBeyondLocked(lines);
  if (beyond.counted == 0) beyond.periodStart = now;
  beyond.counted += refusals;
  beyond.line = last;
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
  for (auto it = requesters_.begin(); it != requesters_.end();) {
    Lines& lines = it->second;
    if (lines.beyond.counted > 0 && now - lines.beyond.periodStart >= limits_.Period) writeBeyondLocked(lines);
    const bool quiet = lines.beyond.counted == 0 && now - lines.periodStart >= limits_.Period;
    it = quiet ? requesters_.erase(it) : std::next(it);
  }
}

void RefusalLog::Note(std::string_view kind, std::string_view line, std::string_view requester) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  if (now >= nextSweep_) flushLocked(now);
  if (auto it = kinds_.find(std::string(kind)); it != kinds_.end()) {
    noteLocked(it->second, now, line, false);
    return;
  }
  // A new kind of a requester past its period's lines: counted with its others, not
  // followed on its own (a scan of distinct paths would fill the kinds).
  const std::string who(requester);
  if (!roomLocked(who, now)) {
    writeLocked(who, now, line, 1, line);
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
  entry.requester = who;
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
  for (auto& [requester, lines] : requesters_) {
    if (lines.beyond.counted > 0) writeBeyondLocked(lines);
  }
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
  SharedRefusalLog().Note(kind, line, member);
}

namespace {

class serverRefusalsLog final : public http::ServerRefusals {
 public:
  void Refused(std::string_view what, std::string_view address, const http::Request* request,
               std::string_view line) override {
    // By address whoever a token names: the server refused before any route, and a
    // client in a loop comes back on a new connection (a new port) each time.
    SharedRefusalLog().Note(fmt::format("http: {} {}", what, address), line,
                            request != nullptr ? admittedMember(*request) : std::string());
  }
};

}  // namespace

http::ServerRefusals& ServerRefusalsLog() {
  static serverRefusalsLog log;
  return log;
}

}  // namespace zelvoh::com
