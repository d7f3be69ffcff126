// The player handler's route table as a client sees it: every row answers, through its
// gate, either its body or the message naming a body not built yet.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fleets_fixture.h"

namespace zelvoh::fleets {
namespace {

class RouteTable : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    members[1].Permissions = com::Permissions{"canUseVirtualInstances"};
    Start();
  }
};

TEST_F(RouteTable, EveryRowReachesItsBodyThroughItsGate) {
  const std::string gdm = GDM("I");
  struct Row {
    std::string method, path, token;
    int status;
  };
  // The last rows to be built: each answers from its own body, none as a body not built.
  const Row rows[] = {
      {"POST", "/fleets/appliance/installation/report/" + gdm + "/ok", TI, 412},
      {"POST", "/fleets/appliance/installation/did/start/for/" + gdm, TI, 200},
      {"POST", "/fleets/player/hashmap/diff/report/" + GDM() + "/1", T, 412},
  };
  for (const auto& row : rows) {
    auto response = Call(row.method, row.path, row.token);
    EXPECT_EQ(response.Status, row.status) << row.method << " " << row.path << " " << response.Body;
    EXPECT_EQ(response.Body.find("not available in this build"), std::string::npos) << row.path;
  }
}

TEST_F(RouteTable, GatesRefuseBeforeTheBody) {
  // No token: the gate's own refusal, not the body.
  auto play = Call("POST", "/fleets/play/" + GD());
  EXPECT_EQ(play.Status, 403);
  EXPECT_EQ(play.Body.find("play\\\""), std::string::npos) << play.Body;
  // A member of the group without rights on the device.
  auto denied = Call("POST", "/fleets/play/" + GD(), TN);
  EXPECT_EQ(denied.Status, 403);
  EXPECT_NE(denied.Body.find("is not allowed to remote control the device " + D), std::string::npos) << denied.Body;
  // Internal members only.
  EXPECT_EQ(Call("GET", "/fleets/metrics", T).Status, 403);
}

TEST_F(RouteTable, OpenRoutesCommentAndRouterAnswers) {
  EXPECT_EQ(Call("GET", "/fleets/reachable").Status, 200);
  auto version = Call("GET", "/fleets/version");
  EXPECT_EQ(version.Status, 200);
  EXPECT_TRUE(nlohmann::json::parse(version.Body).contains("version"));

  for (const char* method : {"POST", "PUT", "DELETE"}) {
    auto comment = Call(method, "/fleets/comment/" + GDM() + "/media/1/p/c/a/b.mp3");
    EXPECT_EQ(comment.Status, 425) << method;
    EXPECT_EQ(comment.Body, "{\"message\": \"Not Implemented\" }");
  }

  // The pre-flight of a row that declares one, the router's own answer for one that does not.
  auto preflight = Call("OPTIONS", "/fleets/play/" + GD(), "", "", {{"Origin", "http://localhost:8972"}});
  EXPECT_EQ(preflight.Status, 200);
  EXPECT_EQ(preflight.Body, "");
  EXPECT_EQ(preflight.Header.Get("Access-Control-Allow-Headers"),
            "Content-Type, Cache-Control, Content-Verb, Authorization, AuthorizationCiphered, Respond, Invoke");
  auto sse = Call("OPTIONS", "/fleets/subscribe/" + GDM() + "/p", "", "", {{"Origin", "http://localhost:8972"}});
  EXPECT_EQ(sse.Header.Get("Access-Control-Allow-Headers"),
            "Content-Type, Cache-Control, Content-Verb, Authorization, Pragma");
  auto automatic = Call("OPTIONS", "/fleets/canary/report", "", "", {{"Origin", "http://localhost:8972"}});
  EXPECT_EQ(automatic.Status, 200);
  EXPECT_EQ(automatic.Header.Get("Allow"), "OPTIONS, POST");

  auto wrongMethod = Call("GET", "/fleets/play/" + GD(), T);
  EXPECT_EQ(wrongMethod.Status, 405);
  EXPECT_EQ(Call("GET", "/fleets/nothing/here").Status, 404);
  // Every answer is marked not cacheable.
  EXPECT_EQ(wrongMethod.Header.Get("Pragma"), "no-cache");
}

}  // namespace
}  // namespace zelvoh::fleets
