// Each body-reading route takes a body of the size it needs: a larger one is refused with
// the read error, and a declared length past the cap is refused before the body is sent.
#include <gtest/gtest.h>

#include <string>

#include "fleets/route_bodies.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets {
namespace {

class RouteBodies : public testing::FleetsFixture {};

// A JSON object of about `size` bytes.
std::string bodyOf(uint64_t size) { return "{\"line1\":\"" + std::string(size, 'x') + "\"}"; }

TEST_F(RouteBodies, EachRouteRefusesABodyPastItsCap) {
  Start();
  struct Row {
    std::string path, token;
    uint64_t cap;
    int status;
  };
  const Row rows[] = {
      {"/fleets/player/state/" + GD(), T, ReportBodyLimit, 404},
      {"/fleets/playing/" + GD() + "/media/cat/grp/track.mp3", T, ReportBodyLimit, 404},
      {"/fleets/canary/report", TI, ReportBodyLimit, 403},
      {"/fleets/shell/acknowledge/execution/" + GDM() + "/00", T, AcknowledgementBodyLimit, 412},
      {"/fleets/patch/acknowledge/shell/reception/" + GDM() + "/wifi", T, AcknowledgementBodyLimit, 412},
      {"/fleets/patch/acknowledge/shell/execution/" + GDM() + "/wifi", T, AcknowledgementBodyLimit, 412},
      {"/fleets/tracks/from/L/send/to/a/" + G, TI, SelectionBodyLimit, 412},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto refused = Call("POST", row.path, row.token, bodyOf(row.cap));
    EXPECT_EQ(refused.Status, row.status);
    EXPECT_NE(refused.Body.find("http: request body too large"), std::string::npos) << refused.Body.substr(0, 200);
    // Just under the cap the body is read and judged on its content.
    auto read = Call("POST", row.path, row.token, bodyOf(row.cap - 64));
    EXPECT_EQ(read.Body.find("request body too large"), std::string::npos) << read.Body.substr(0, 200);
  }
  // A small state report still goes through (no player listens: 205).
  EXPECT_EQ(Call("POST", "/fleets/player/state/" + GD(), T, R"({"volume":42})").Status, 205);
}

TEST_F(RouteBodies, ADeclaredLengthPastTheCapIsRefusedBeforeTheBodyArrives) {
  Start();
  http::testing::RawConnection raw(server_->Port());
  // 30 MiB announced, a few bytes sent: the answer comes without the rest.
  raw.Send("POST /fleets/player/state/" + GD() + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + T +
           "\r\nContent-Type: application/json\r\nContent-Length: 31457280\r\n\r\n{\"volume\":");
  const std::string answer = raw.ReadUntil("too large");
  EXPECT_NE(answer.find("HTTP/1.1 404"), std::string::npos) << answer;
  EXPECT_NE(answer.find("http: request body too large"), std::string::npos) << answer;
}

TEST_F(RouteBodies, AStateReportOfManyKeysIsReadInOnePass) {
  Start();
  // Repeated and unknown keys of a report under its cap: read once, the last value kept.
  std::string body = "{";
  for (int i = 0; i < 5000; i++) body += "\"k" + std::to_string(i) + "\":0,";
  body += "\"volume\":7,\"volume\":9}";
  ASSERT_LT(body.size(), ReportBodyLimit);
  auto state = Call("POST", "/fleets/player/state/" + GD(), T, body, {{"Respond", "true"}});
  EXPECT_EQ(state.Status, 201);
  EXPECT_NE(state.Body.find("\"volume\":9"), std::string::npos) << state.Body;
}

}  // namespace
}  // namespace zelvoh::fleets
