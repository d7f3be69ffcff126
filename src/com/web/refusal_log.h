#pragma once
// Refused requests come in loops: a player retrying a write the full disk refuses, a
// script walking pages that do not exist, a page signing out again and again. Each kind of
// refusal (its route, its status and its requester) is logged at once the first time, then
// counted: while the loop lasts, one line a period (a minute) says how many came, so the
// log grows by a line a minute per kind, not by a line per request. The lines of each
// requester are bounded a period besides, those of requesters no gate admitted together:
// a scanner asking a new path each time makes a new kind each time, so past a few lines a
// period its refusals are counted under one line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "com/core/clock.h"
#include "http/server_refusals.h"

namespace zelvoh::http {
class Request;
}

namespace zelvoh::com {

struct RefusalLogLimits {
  Nanoseconds Period = std::chrono::minutes(1);
  // The most kinds followed at once; past it (once the idle ones are forgotten) the
  // refusals of new kinds are counted together under one overflow line.
  size_t MaxKinds = 1024;
  // The most lines a period for the refusals of one requester a gate admitted, and for
  // those of the requesters no gate admitted together, whatever their kinds; the others
  // are counted under one line.
  size_t MaxRequesterLines = 16;
};

// The most bytes of a request's path a refusal's kind or line holds.
inline constexpr size_t kRefusedPathBound = 160;

class RefusalLog {
 public:
  explicit RefusalLog(const Clock& clock = RealClock(), RefusalLogLimits limits = {});
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // One refusal of that kind, with its log line: logged now when it is the first of its
  // kind for a period, else counted. One that comes after a period that counted some
  // writes the count line in its stead and opens the next period. `requester` names whom
  // a gate admitted (a token of the head opened for it); empty, no gate admitted it.
  void Note(std::string_view kind, std::string_view line, std::string_view requester = {});
  // Writes the count line of each kind whose period has ended having counted some, and
  // forgets the kinds that stayed quiet for a whole period. Called when the minute turns.
  void Flush();
  // Writes the count line of every kind that counted some, its period ended or not: the
  // counts are not lost to a stop.
  void WriteOut();
  // The kinds followed now (tests).
  size_t Kinds();

  // The line written for `count` refusals like `line` counted over the period.
  static std::string CountLine(std::string_view line, uint64_t count, Nanoseconds period);
  inline static constexpr std::string_view OverflowKind = "\x01overflow";

 private:
  struct Entry {
    TimePoint periodStart{};
    uint64_t counted = 0;
    std::string line;  // the last one counted
    std::string requester;
  };
  // The lines one requester (or every one no gate admitted) wrote this period, and what
  // it was refused beyond them (counted under the requester's name).
  struct Lines {
    std::string who;  // as the count line names it
    TimePoint periodStart{};
    size_t written = 0;
    Entry beyond;
  };
  void noteLocked(Entry& entry, TimePoint now, std::string_view line, bool isNew);
  void flushLocked(TimePoint now);
  // Writes a line that tells of `refusals` refusals, the last being `last`; past the
  // period's bound for its requester, counts them under one line instead.
  void writeLocked(const std::string& requester, TimePoint now, std::string_view line, uint64_t refusals,
                   std::string_view last);
  // The requester's lines, its period turned; those of the requesters no gate admitted
  // when too many are followed.
  Lines& linesLocked(const std::string& requester, TimePoint now);
  // True while the requester's lines are within the period's bound.
  bool roomLocked(const std::string& requester, TimePoint now);
  void writeBeyondLocked(Lines& lines);

  const Clock& clock_;
  const RefusalLogLimits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> kinds_;
  // Shared by every requester: its lines are bounded with those no gate admitted.
  Entry overflow_;
  bool overflowOpen_ = false;
  TimePoint nextSweep_{};
  // By requester; "" for those no gate admitted.
  std::unordered_map<std::string, Lines> requesters_;
};

// The process's refusal log, whose count lines a thread of its own writes as the
// minutes turn; a test may put its own in place (nullptr puts the process's own back).
RefusalLog& SharedRefusalLog();
void SetSharedRefusalLog(RefusalLog* log);

// A request's path (or URL) as a refusal's line shows it: tokens hidden, cut to the bound.
std::string RefusedPath(std::string_view path);
// What names a request's route in a refusal's kind: the registered pattern of the route
// that matched, or, when none did, its RefusedPath.
std::string RefusedRoute(const http::Request& r);
// Who refusals are counted for: "gid-mid" of the member whose token (header, query or
// cookie; a body is never read for it) opens, else the client address.
std::string RefusedRequester(const http::Request& r);
// Logs the line of a refused request (or of a request that loops the same way, as a
// sign-out without a session) through the shared refusal log, its kind made of the
// request's route, the status and its requester. The line is kept as given: it must hide
// tokens already (TokensHidden).
void LogRefusal(const http::Request& r, int status, std::string_view line);

// The server's own refusals of clients (no room for a head or a body, no thread for a
// request), counted by what was refused and the client's address: the slot the HTTP
// layer tells them to, for the program to fill.
http::ServerRefusals& ServerRefusalsLog();

}  // namespace zelvoh::com
