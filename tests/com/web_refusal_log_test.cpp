#include "com/web/refusal_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "com/core/clock.h"
#include "com/core/storage.h"
#include "com/core/token.h"
#include "com/web/responders.h"
#include "com/web/write_room.h"
#include "http/response_recorder.h"
#include "support/process_keys.h"
#include "support/temp_dir.h"
#include "test_support.h"
#include "web_support.h"

namespace zelvoh::com {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// The lines that contain the text.
std::vector<std::string> With(const std::vector<std::string>& lines, std::string_view text) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The count a count line gives, 0 for any other line.
uint64_t CountIn(const std::string& line) {
  std::smatch found;
  if (!std::regex_search(line, found, std::regex("\\((\\d+) more like it within 60 s\\)$"))) return 0;
  return std::stoull(found[1].str());
}

// A loop of one kind: the first at once, then one count line a minute while it lasts;
// quiet for a minute, the kind is forgotten and its next refusal is logged at once.
TEST(RefusalLog, ALoopIsLoggedOnceThenOnceAMinuteWithItsCount) {
  ManualClock clock(TimePoint{} + 1000h);
  RefusalLog log(clock);
  LogCapture capture;
  // 1,200 refusals 50 ms apart: a minute.
  for (int i = 0; i < 1200; i++) {
    log.Note("PUT /authorities/member/:GidMid 507 g-m", "PUT /m answered 507: full");
    clock.Advance(50ms);
  }
  log.Flush();
  // Another minute of it: the count line comes with the one that follows the minute.
  for (int i = 0; i < 1201; i++) {
    log.Note("PUT /authorities/member/:GidMid 507 g-m", "PUT /m answered 507: full");
    clock.Advance(50ms);
  }
  auto lines = With(capture.Lines(), "PUT /m answered 507: full");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(CountIn(lines[0]), 0u);
  EXPECT_EQ(CountIn(lines[1]), 1199u);
  EXPECT_EQ(CountIn(lines[2]), 1200u);
  EXPECT_EQ(log.Kinds(), 1u);

  // The last one waits for the minute to turn; a quiet minute after, the kind is gone.
  clock.Advance(1min);
  log.Flush();
  lines = With(capture.Lines(), "PUT /m answered 507: full");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(CountIn(lines[3]), 1u);
  clock.Advance(1min);
  log.Flush();
  EXPECT_EQ(log.Kinds(), 0u);
  EXPECT_EQ(With(capture.Lines(), "PUT /m answered 507: full").size(), 4u);
  log.Note("PUT /authorities/member/:GidMid 507 g-m", "PUT /m answered 507: full");
  lines = With(capture.Lines(), "PUT /m answered 507: full");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(CountIn(lines[4]), 0u);
}

// Each kind on its own; past the bound, the new kinds share one overflow line and its
// count; the forgotten kinds make room again.
TEST(RefusalLog, KindsAreBoundedAndTheRestCountedUnderOneLine) {
  ManualClock clock(TimePoint{} + 1000h);
  RefusalLog log(clock, RefusalLogLimits{.Period = 1min, .MaxKinds = 3});
  LogCapture capture;
  for (int round = 0; round < 10; round++) {
    for (int kind = 0; kind < 50; kind++) {
      log.Note("kind " + std::to_string(kind), "refused kind " + std::to_string(kind) + ".");
    }
    clock.Advance(1s);
  }
  EXPECT_EQ(log.Kinds(), 3u);
  const auto lines = capture.Lines();
  for (int kind = 0; kind < 3; kind++) {
    EXPECT_EQ(With(lines, "refused kind " + std::to_string(kind) + ".").size(), 1u) << kind;
  }
  const auto overflow = With(lines, "Refused requests of more than 3 kinds at once");
  ASSERT_EQ(overflow.size(), 1u);
  EXPECT_NE(overflow[0].find("refused kind 3."), std::string::npos) << overflow[0];
  EXPECT_EQ(With(lines, "efused ").size(), 4u);

  // The minute turns: one count line per kind and one for the overflow (47 * 10 - 1).
  clock.Advance(1min);
  log.Flush();
  const auto counted = With(capture.Lines(), "efused ");
  ASSERT_EQ(counted.size(), 8u);
  EXPECT_EQ(CountIn(With(counted, "refused kind 1.").back()), 9u);
  EXPECT_EQ(CountIn(With(counted, "Refused requests of more than 3 kinds").back()), 469u);
  // Quiet for a minute: forgotten, and a new kind is followed on its own again.
  clock.Advance(1min);
  log.Flush();
  EXPECT_EQ(log.Kinds(), 0u);
  log.Note("kind 49", "refused kind 49.");
  // The overflow's count line named it as its last; now it has its own.
  EXPECT_EQ(With(capture.Lines(), "refused kind 49.").size(), 2u);
  EXPECT_EQ(With(capture.Lines(), "refused kind 49.").back(), "refused kind 49.");
  EXPECT_EQ(log.Kinds(), 1u);
}

// Each requester a gate admitted writes at most its lines a minute whatever its kinds (a
// scan of distinct paths with a token that opens), and those no gate admitted as many
// together; the rest is counted under one line each as the minute turns, and another
// member's loop of one kind is followed as ever.
TEST(RefusalLog, EachRequestersLinesAreBoundedAMinuteThenCounted) {
  ManualClock clock(TimePoint{} + 1000h);
  RefusalLog log(clock, RefusalLogLimits{.Period = 1min, .MaxKinds = 1024, .MaxRequesterLines = 4});
  LogCapture capture;
  struct Scanner {
    std::string name, requester, address;
  };
  const Scanner scanners[] = {
      {"stranger", "", "192.0.2.50"},
      {"other stranger", "", "192.0.2.51"},
      {"member a", "g-a", ""},
      {"member b", "g-b", ""},
  };
  struct Bound {
    std::string scanned, countLine;
    uint64_t counted;
  };
  const Bound bounds[] = {
      {"stranger", "Refused requests of requesters no gate admitted beyond 4 lines within 60 s", 196},
      {"member a", "Refused requests of member g-a beyond 4 lines within 60 s", 96},
      {"member b", "Refused requests of member g-b beyond 4 lines within 60 s", 96},
  };
  for (int minute = 0; minute < 2; minute++) {
    const std::string suffix = "-" + std::to_string(minute) + "-";
    for (int i = 0; i < 100; i++) {
      for (const auto& s : scanners) {
        const std::string path = "/p/" + s.name + suffix + std::to_string(i);
        log.Note("GET " + path + " 404 " + (s.requester.empty() ? s.address : s.requester), "scan " + path, s.requester);
      }
      log.Note("PUT /m 507 g-c", "member c refused", "g-c");
      clock.Advance(100ms);
    }
    // The two strangers share their lines; each member has its own.
    for (const auto& b : bounds) {
      EXPECT_EQ(With(capture.Lines(), b.scanned + suffix).size(), 4u) << b.scanned << " " << minute;
    }
    EXPECT_EQ(log.Kinds(), 13u);
    clock.Advance(1min);
    log.Flush();
    for (const auto& b : bounds) {
      const auto counted = With(capture.Lines(), b.countLine);
      ASSERT_EQ(counted.size(), size_t(minute + 1)) << b.scanned;
      EXPECT_NE(counted.back().find(", the last: scan /p/"), std::string::npos) << counted.back();
      EXPECT_NE(counted.back().find(suffix + "99"), std::string::npos) << counted.back();
      EXPECT_EQ(CountIn(counted.back()), b.counted) << counted.back();
    }
  }
  // The other member's lines: its first, a count each minute.
  const auto member = With(capture.Lines(), "member c refused");
  ASSERT_EQ(member.size(), 3u);
  EXPECT_EQ(CountIn(member[1]), 99u);
  // Within the minute the kinds followed count on, and new ones past the bound are
  // counted together.
  for (int i = 0; i < 4; i++) log.Note("GET /p/x 404 192.0.2.51", "loop " + std::to_string(i));
  for (int i = 0; i < 10; i++) {
    log.Note("GET /p/y-" + std::to_string(i) + " 404 192.0.2.51", "first of " + std::to_string(i));
  }
  EXPECT_EQ(With(capture.Lines(), "loop ").size(), 1u);
  EXPECT_EQ(With(capture.Lines(), "first of ").size(), 3u);
  log.WriteOut();
  const auto last = With(capture.Lines(), bounds[0].countLine);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(CountIn(last.back()), 7u);
}

// The server's own refusals, told through the HTTP layer's slot: one kind per refusal and
// client address, whatever the port, and the line names no port.
TEST(RefusalLog, TheServersRefusalsAreCountedByAddress) {
  ManualClock clock(TimePoint{} + 1000h);
  RefusalLog log(clock);
  SetSharedRefusalLog(&log);
  http::SetSharedServerRefusals(&ServerRefusalsLog());
  struct Restore {
    ~Restore() {
      http::SetSharedServerRefusals(nullptr);
      SetSharedRefusalLog(nullptr);
    }
  } restore;
  LogCapture capture;
  for (int i = 0; i < 500; i++) {
    http::LogServerRefusal("no memory left for a request body", "192.0.2.40:" + std::to_string(1024 + i));
    http::LogServerRefusal("no memory left for a request head", "[2001:db8::1]:" + std::to_string(1024 + i));
  }
  http::LogServerRefusal("no memory left for a request body", "192.0.2.41:1000");
  clock.Advance(1min);
  log.Flush();
  const auto lines = With(capture.Lines(), "http: no memory left for a request");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "http: no memory left for a request body from 192.0.2.40");
  EXPECT_EQ(lines[1], "http: no memory left for a request head from 2001:db8::1");
  EXPECT_EQ(lines[2], "http: no memory left for a request body from 192.0.2.41");
  EXPECT_EQ(CountIn(With(lines, "192.0.2.40").back()), 499u);
  EXPECT_EQ(CountIn(With(lines, "2001:db8::1").back()), 499u);
}

// Many threads at once lose no refusal: the first line and the counts add up.
TEST(RefusalLog, ThreadsAtOnceLoseNoCount) {
  ManualClock clock(TimePoint{} + 1000h);
  RefusalLog log(clock);
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 500; i++) log.Note("kind " + std::to_string(t % 2), "threaded " + std::to_string(t % 2));
    });
  }
  for (auto& thread : threads) thread.join();
  clock.Advance(1min);
  log.Flush();
  for (const std::string kind : {"threaded 0", "threaded 1"}) {
    const auto lines = With(capture.Lines(), kind);
    ASSERT_EQ(lines.size(), 2u) << kind;
    EXPECT_EQ(CountIn(lines[1]) + 1, 2000u) << kind;
  }
}

// The kind of a request: its route's pattern when a router matched one, else its path
// with tokens hidden and bounded; its requester the member of a token that opens (head,
// query or cookie), else its address.
TEST(RefusalLog, ARequestsRouteAndRequester) {
  zelvoh::testing::TempDir repository;
  zelvoh::testing::FreshProcessKeys keys(repository.Path());
  const Token token = NewToken(GidMid{"acc.kind.g", "m7"});
  ASSERT_GE(token.size(), 64u);
  auto r = http::Request::New("PUT", "/fleets/x" + token + ".json?token=" + token);
  r.RemoteAddr = "192.0.2.9:5000";
  const std::string route = RefusedRoute(r);
  EXPECT_EQ(route, "/fleets/x<token>.json");
  EXPECT_EQ(RefusedRoute(http::Request::New("GET", "/" + std::string(4000, 'z'))).size(), 160u);
  r.RoutePattern = "/fleets/:Name";
  EXPECT_EQ(RefusedRoute(r), "/fleets/:Name");
  // The query's token opens.
  EXPECT_EQ(RefusedRequester(r), "acc.kind.g-m7");
  auto anonymous = http::Request::New("GET", "/nothing");
  anonymous.RemoteAddr = "192.0.2.9:5001";
  EXPECT_EQ(RefusedRequester(anonymous), "192.0.2.9");
  anonymous.Header.Set("Authorization", "Bearer " + token);
  EXPECT_EQ(RefusedRequester(anonymous), "acc.kind.g-m7");
}

// Below the floor, a loop of refused record writes gives one line, whatever its length;
// another requester's refusals have their own line; no token of the path reaches the log.
TEST(RefusalLog, RefusedWritesBelowTheFloorAreLoggedOnceAMinute) {
  zelvoh::testing::TempDir repository;
  zelvoh::testing::FreshProcessKeys keys(repository.Path());
  SetRepositorySpaceProbe([] { return Result<std::pair<uint64_t, uint64_t>>{{1ull << 30, 4096}, Error()}; });
  ManualClock clock(TimePoint{} + 1000h);
  RefusalLog log(clock);
  SetSharedRefusalLog(&log);
  struct Restore {
    ~Restore() {
      SetSharedRefusalLog(nullptr);
      SetRepositorySpaceProbe(nullptr);
    }
  } restore;
  const Token token = NewToken(GidMid{"acc.floor.g", "m1"});
  ASSERT_GE(token.size(), 64u);
  LogCapture capture;
  for (int i = 0; i < 2000; i++) {
    auto r = http::Request::New("PUT", "/fleets/floor/" + token + "/x" + token);
    r.RemoteAddr = "192.0.2.20:" + std::to_string(1000 + i);
    r.Header.Set("Authorization", "Bearer " + token);
    r.RoutePattern = "/fleets/floor/:Token/:Name";
    http::ResponseRecorder w;
    ASSERT_TRUE(RefuseWithoutRoom(w, r));
    ASSERT_EQ(w.Code(), 507);
  }
  auto other = http::Request::New("PUT", "/fleets/floor/a/b");
  other.RemoteAddr = "192.0.2.21:1000";
  other.RoutePattern = "/fleets/floor/:Token/:Name";
  http::ResponseRecorder w;
  ASSERT_TRUE(RefuseWithoutRoom(w, other));
  const auto lines = With(capture.Lines(), "answered 507");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("PUT /fleets/floor/<token>/x<token> answered 507: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("4096 bytes free"), std::string::npos) << lines[0];
  // The minute turns: the count.
  clock.Advance(1min);
  log.Flush();
  const auto counted = With(capture.Lines(), "answered 507");
  ASSERT_EQ(counted.size(), 3u);
  EXPECT_EQ(CountIn(counted[2]), 1999u);
  for (const auto& line : capture.Lines()) EXPECT_EQ(line.find(token.substr(0, 64)), std::string::npos) << line;
}

// A record write that meets a full disk after the room guard let it pass answers as the
// guard does, wherever the failure is answered, by the storage layer's mark; a text with
// the same words and no mark (a request's id echoed) keeps its status, and the log never
// says the disk is full for it.
TEST(RefusalLog, AWriteThatFindsNoRoomAnswers507WithTheGuardsText) {
  const std::string floorText =
      "insufficient storage: the disk is full: 12 bytes free on the repository's disk, below its floor of 100";
  const struct {
    std::string text;
    ErrorCause cause;
    int status;
    int answered;
    std::string message;
  } cases[] = {
      {"Member m not committed: rename /r/m.json: no space left on device", ErrorCause::NoRoom, 500, 507,
       "insufficient storage: the disk is full"},
      {"write /r/x.json: disk quota exceeded", ErrorCause::NoRoom, 417, 507, "insufficient storage: the disk is full"},
      {"Group g not committed: " + floorText, ErrorCause::NoRoom, 417, 507, "insufficient storage: the disk is full"},
      {"insufficient storage: the repository cannot be written: read-only file system", ErrorCause::Unwritable, 500,
       507, "insufficient storage: the repository cannot be written"},
      {"addPackage: tar.Untar" + floorText, ErrorCause::NoRoom, 507, 507, "insufficient storage: the disk is full"},
      {"open /r/x.json: no such file or directory", ErrorCause::Other, 404, 404,
       "open /r/x.json: no such file or directory"},
      {"the words insufficient storage alone", ErrorCause::Other, 500, 500, "the words insufficient storage alone"},
      {"Endpoints \"/x: no space left on device/\" are disabled", ErrorCause::Other, 410, 410,
       "Endpoints \"/x: no space left on device/\" are disabled"},
      {"unknown id " + floorText, ErrorCause::Other, 404, 404, "unknown id " + floorText},
      {"written: no space left on device", ErrorCause::NoRoom, 200, 200, "written: no space left on device"},
  };
  int client = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture capture;
    auto r = http::Request::New("PUT", "/authorities/member/g-m");
    // Each from an address of its own: one requester's refusals are logged once a minute.
    r.RemoteAddr = "192.0.2." + std::to_string(30 + ++client) + ":1000";
    const Error err(c.text, c.cause);
    http::ResponseRecorder error;
    RespondErrorAsAMessage(error, r, err, c.status);
    EXPECT_EQ(error.Code(), c.answered);
    EXPECT_EQ(nlohmann::json::parse(error.Body())["message"], c.message);
    http::ResponseRecorder encoded;
    RespondJsonEncodedError(encoded, r, err, c.status);
    EXPECT_EQ(encoded.Code(), c.answered);
    if (c.answered == 507) {
      EXPECT_EQ(nlohmann::json::parse(encoded.Body())["message"], c.message);
    }
    // A plain message is answered as given, whatever its words.
    http::ResponseRecorder message;
    RespondMessage(message, r, c.text, c.status);
    EXPECT_EQ(message.Code(), c.status);
    const auto full = With(capture.Lines(), "the disk is full");
    if (c.cause == ErrorCause::Other) {
      EXPECT_TRUE(full.empty()) << full.front();
    } else if (c.answered == 507) {
      EXPECT_FALSE(With(capture.Lines(), "answered 507: insufficient storage").empty());
    }
  }
}

}  // namespace
}  // namespace zelvoh::com
