// The administration API's route table as clients reach it through the service router:
// the entry's headers on every answer, the router's own answers, the placeholders and
// the rows whose bodies come later, each behind its gate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "com/web/responders.h"
#include "support/service_fixture.h"

namespace zelvoh::authorities {
namespace {

class ApiRouter : public zelvoh::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    Start();
  }
};

TEST_F(ApiRouter, CreatingAMemberIsNotImplementedForAnyCaller) {
  for (const std::string& token : {std::string(), TN, TI}) {
    auto answer = Call("POST", "/authorities/member", token);
    EXPECT_EQ(answer.Status, 425);
    EXPECT_EQ(answer.Body, com::MessageBody("Not Implemented"));
  }
}

TEST_F(ApiRouter, PlaceholdersAnswerOnlyPastTheirGate) {
  struct Row {
    const char* method;
    std::string path;
    std::string token;
    int status;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"GET", "/authorities/account/" + accTid, TN, 403,
       com::MessageBody(G + "-N N@shop.example is not account admin")},
      {"GET", "/authorities/account/" + accTid, TI, 425, com::MessageBody("Not Implemented")},
      {"DELETE", "/authorities/group/" + G, TN, 403, com::MessageBody(G + "-N N@shop.example is not account admin")},
      {"GET", "/authorities/device/" + G + "/" + D, T, 425, com::MessageBody("Not Implemented")},
      {"GET", "/authorities/device/" + G + "/" + D, TN, 403,
       com::MessageBody("member Nis not allowed to remote control or use the device " + D)},
      {"GET", "/authorities/ensemble/" + G + "/" + E, "", 403,
       com::MessageBody("invalid Token. Error:token not found")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + (" " + row.path));
    auto answer = Call(row.method, row.path, row.token);
    EXPECT_EQ(answer.Status, row.status);
    EXPECT_EQ(answer.Body, row.body);
  }
}

TEST_F(ApiRouter, LaterBodiesStandBehindTheirGates) {
  struct Row {
    const char* method;
    std::string path;
    std::string token;
    int status;
    const char* named;  // the absent body, or nothing for a refusal
  };
  const std::vector<Row> rows = {
      {"GET", "/authorities/map/" + GD(), "", 200, "\"authorities\""},
      {"GET", "/authorities/time", "", 201, "\"unixNano\""},
      {"GET", "/authorities/new/uids/3", T, 201, "\"2\""},
      {"GET", "/authorities/new/uids/3", "", 403, nullptr},
      {"PUT", "/authorities/universes/upsert", T, 403, nullptr},
      {"PUT", "/authorities/universes/upsert", TI, 412, nullptr},
      {"GET", "/authorities/member/" + G + "-M", TN, 401, nullptr},
      {"GET", "/authorities/member/" + G + "-M", T, 200, "\"mid\":\"M\""},
      // Without a "-" the parameter stands for the token's own member.
      {"GET", "/authorities/member/me", TN, 200, "\"mid\":\"N\""},
      {"POST", "/authorities/move/member/" + GDM("M") + "/to/" + G, TN, 401, nullptr},
      {"PUT", "/authorities/ensemble/" + G + "/" + E, TN, 403, nullptr},
      {"GET", "/authorities/appliance/autoconfig/" + GDM() + "/fr_FR/dhcp/Europe/Paris", T, 403, nullptr},
      // Built: past its gate, the archive's own checks answer (no time zones are configured here).
      {"GET", "/authorities/appliance/autoconfig/" + GDM() + "/fr_FR/dhcp/Europe/Paris", TI, 417,
       "Invalid timezone Europe/Paris"},
      {"GET", "/authorities/identification/data/" + GDM(), "", 403, nullptr},
      {"POST", "/authorities/upload/batch/csv/a/b.csv", TI, 412, "Error while extracting \\\"uploadFile\\\""},
      {"PUT", "/authorities/batch/csv/a/b.csv", T, 403, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + (" " + row.path));
    auto answer = Call(row.method, row.path, row.token);
    EXPECT_EQ(answer.Status, row.status) << answer.Body;
    if (row.named) {
      EXPECT_NE(answer.Body.find(row.named), std::string::npos) << answer.Body;
    } else {
      EXPECT_EQ(answer.Body.find("not available in this build"), std::string::npos) << answer.Body;
    }
  }
}

TEST_F(ApiRouter, RouterAnswersCarryTheEntryHeaders) {
  const std::pair<std::string, std::string> localOrigin{"Origin", "http://localhost:3000"};
  auto options = Call("OPTIONS", "/authorities/time", "", "", {localOrigin});
  EXPECT_EQ(options.Status, 200);
  EXPECT_EQ(options.Header.Get("Allow"), "GET, OPTIONS");
  EXPECT_EQ(options.Header.Get("Access-Control-Allow-Origin"), "http://localhost:3000");
  // A page on another port of this host may call with a token, never with the cookie.
  EXPECT_FALSE(options.Header.Has("Access-Control-Allow-Credentials"));
  EXPECT_EQ(options.Header.Get("Access-Control-Allow-Methods"), "DELETE, PUT, POST, GET, OPTIONS");

  auto patch = Call("PATCH", "/authorities/group/" + G, TI, "", {localOrigin});
  EXPECT_EQ(patch.Status, 405);
  EXPECT_EQ(patch.Header.Get("Allow"), "DELETE, GET, OPTIONS, PUT");
  EXPECT_EQ(patch.Header.Get("Access-Control-Allow-Origin"), "http://localhost:3000");

  auto slash = Call("GET", "/authorities/time/", "", "", {localOrigin});
  EXPECT_EQ(slash.Status, 301);
  EXPECT_EQ(slash.Header.Get("Location"), "/authorities/time");
  auto noSlash = Call("GET", "/authorities/snapshots/series/for/presets/7", TI);
  EXPECT_EQ(noSlash.Status, 301);
  EXPECT_EQ(noSlash.Header.Get("Location"), "/authorities/snapshots/series/for/presets/7/");

  auto missing = Call("GET", "/authorities/nothing/here", "", "", {localOrigin});
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, "404 page not found\n");
  for (const auto* answer : {&options, &patch, &slash, &missing}) {
    EXPECT_EQ(answer->Header.Get("Cache-Control"), "no-cache, private, max-age=0");
    EXPECT_EQ(answer->Header.Get("Pragma"), "no-cache");
  }
  EXPECT_EQ(slash.Header.Get("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(missing.Header.Get("Access-Control-Allow-Origin"), "http://localhost:3000");

  // An origin nobody trusts gets no cross-origin header.
  auto foreign = Call("OPTIONS", "/authorities/connect", "", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.Status, 200);
  EXPECT_EQ(foreign.Header.Get("Access-Control-Allow-Origin"), "");
}

TEST_F(ApiRouter, VersionAndReachableNeedNoToken) {
  auto version = Call("GET", "/authorities/version");
  EXPECT_EQ(version.Status, 200);
  EXPECT_TRUE(nlohmann::json::parse(version.Body).contains("version"));
  auto reachable = Call("GET", "/authorities/reachable");
  EXPECT_EQ(reachable.Status, 200);
  EXPECT_EQ(reachable.Body, "");
}

}  // namespace
}  // namespace zelvoh::authorities
