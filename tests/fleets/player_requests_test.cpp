// Requests to players through a real server: the event each route makes, as returned
// with "Respond: true", its input failures, and the answers for devices without channel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channel/channel_support.h"
#include "com/accounts/activities.h"
#include "fleets_fixture.h"
#include "http/url.h"

namespace zelvoh::fleets {
namespace {

// Posts the requests that become player events and compares the resulting text exactly. Ask() has
// the event returned in the answer's body, which needs no subscribed player; the tests that leave
// the header out see the registry's error or read a real stream. Refused input must give an error
// status and no event. The last test looks at the member's activity counter, which some of these
// routes move and others leave alone.
class PlayerRequests : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    Start();
  }
  // "TRUE" works like the "true" of the other tests, so the header's case does not matter. An
  // empty token stands for T.
  http::Response Ask(const std::string& path, const std::string& body = "", const std::string& token = "") {
    return Call("POST", path, token.empty() ? T : token, body, {{"Respond", "TRUE"}});
  }
};

TEST_F(PlayerRequests, EachRouteMakesItsEvent) {
  const std::string gd = GD(), gdm = GDM();
  // The events are listed without their number. They also fix how input is normalized: a width of
  // 0 is dropped, "URL" and "fullscreen" are read whatever their case, unknown keys vanish, keys
  // come out in a fixed order, and the unreadable proof size "ab" becomes 500000.
  struct Case {
    std::string path, body, event;
  } cases[] = {
      {"/fleets/ask/synchronization/" + gd, "", "x syn(0)"},
      {"/fleets/send/" + gd + "/volume", "75", "x inf(volume) 75"},
      {"/fleets/send/" + gd + "/volume", "", "x inf(volume) "},
      {"/fleets/ask/reload/configuration/" + gd, "", "x cnf"},
      {"/fleets/ask/open/url/" + gd, R"({"id":"w1","url":"https://shop.example/a","width":0,"frame":true})",
       R"(x opu [{"id":"w1","url":"https://shop.example/a","frame":true}])"},
      {"/fleets/ask/open/url/" + gd, R"({"URL":"u","id":"w","fullscreen":true,"height":5,"extra":1})",
       R"(x opu [{"id":"w","url":"u","height":5,"fullscreen":true}])"},
      {"/fleets/ask/close/url/" + gd + "/w1", "", R"(x clu [{"id":"w1"}])"},
      {"/fleets/ask/purge/" + gd, R"({"relativePaths":["a/b.mp3","/stocks/c.png"]})",
       R"(x pur ["a/b.mp3", "/stocks/c.png"])"},
      {"/fleets/ask/purge/" + gd, "{}", "x pur []"},
      {"/fleets/ask/proof/" + gdm + "/2000000", "", "x afp (2000000)"},
      {"/fleets/ask/proof/" + gdm + "/ab", "", "x afp (500000)"},
      {"/fleets/ask/auto/update/" + gdm, "", "x aut (true)"},
  };
  for (const auto& c : cases) {
    auto response = Ask(c.path, c.body);
    EXPECT_EQ(response.Status, 201) << c.path << " " << response.Body;
    EXPECT_EQ(response.Header.Get("Content-Type"), "text/plain") << c.path;
    // The number is 0 for each case, although they all address the same device, because each
    // answer numbers its own events.
    EXPECT_EQ(response.Body, "0 " + c.event) << c.path;
  }
}

TEST_F(PlayerRequests, WithoutChannelOrRespondHeader) {
  // No subscriber: the registry's error for every device of the ensemble.
  auto response = Call("POST", "/fleets/ask/synchronization/" + GD(), T);
  EXPECT_EQ(response.Status, 404);
  // Without the Respond header the event needs a channel, and nobody has subscribed.
  EXPECT_EQ(response.Body, "{\"message\": \"dispatcher identified by " + GD() + " does not exist\" }");
  // Respond and Invoke: the text dispatcher of the request delivers the batch itself.
  auto invoked = Call("POST", "/fleets/ask/synchronization/" + GD(), T, "", {{"Respond", "true"}, {"Invoke", "True"}});
  // With Invoke the status is 200, where Respond alone gives 201; the event text keeps the same
  // form.
  EXPECT_EQ(invoked.Status, 200);
  EXPECT_EQ(invoked.Body, "0 x syn(0)");
  // A device the registry does not know: its ensemble cannot be listed.
  auto unknown = Call("POST", "/fleets/ask/synchronization/" + G + "-" + accTid + ".d9", TI, "", {{"Respond", "true"}});
  EXPECT_EQ(unknown.Status, 417);
}

TEST_F(PlayerRequests, InputFailuresSendNothing) {
  auto opu = Ask("/fleets/ask/open/url/" + GD(), "{\"id\": 3");
  EXPECT_EQ(opu.Status, 404);
  auto message = nlohmann::json::parse(opu.Body)["message"].get<std::string>();
  // The message names the group and the member, not the device. What follows the prefix is the
  // parser's own text and is left open.
  EXPECT_EQ(message.rfind("/fleets/open/url/" + G + "-M decoding did fail: ", 0), 0u) << message;

  auto empty = Ask("/fleets/ask/purge/" + GD(), "");
  EXPECT_EQ(empty.Status, 404);
  message = nlohmann::json::parse(empty.Body)["message"].get<std::string>();
  EXPECT_EQ(message.rfind("/fleets/ask/purge/" + G + "-M decoding fail: ", 0), 0u) << message;
  // The last path passes through two layers of escaping: the C++ literal gives a\\..\\b in the
  // JSON, which decodes to a\..\b, so backslashes count as separators too.
  for (const char* path : {"../x", "a/../../etc/passwd", "a/..", "a\\\\..\\\\b"}) {
    // A good path comes first, so a list is refused as a whole when one of its paths climbs.
    auto climbing = Ask("/fleets/ask/purge/" + GD(), std::string(R"({"relativePaths":["ok.mp3",")") + path + "\"]}");
    EXPECT_EQ(climbing.Status, 412) << path;
    EXPECT_EQ(climbing.Body.find("pur"), std::string::npos) << path;
  }
}

TEST_F(PlayerRequests, ProxiesUpdateIsForInternalMembersWithHttpAddresses) {
  const std::string path = "/fleets/ask/proxies/update/" + GDM();
  auto good = Ask(path, R"({"mainHost":"https://main.example","stocksHost":"http://stocks.example:8080"})", TI);
  EXPECT_EQ(good.Status, 201);
  EXPECT_EQ(good.Body, R"(0 x sup ["https://main.example","http://stocks.example:8080"])");

  // The device's remote controller is not enough.
  auto member = Ask(path, R"({"mainHost":"https://main.example","stocksHost":"https://stocks.example"})", T);
  EXPECT_EQ(member.Status, 403);
  EXPECT_EQ(member.Body, "{\"message\": \"member Mis not internal\" }");

  auto missing = Ask(path, R"({"mainHost":"https://main.example"})", TI);
  // A missing address is told apart from a bad one: 417 with the request's body sent back, against
  // 412 for a wrong type or text that is not JSON.
  EXPECT_EQ(missing.Status, 417);
  EXPECT_EQ(missing.Body, R"({"mainHost":"https://main.example"})");
  EXPECT_EQ(Ask(path, R"({"mainHost":1,"stocksHost":"https://s.example"})", TI).Status, 412);
  EXPECT_EQ(Ask(path, "not json", TI).Status, 412);
  // These cover a wrong scheme, no scheme, an empty host, a quote, a user name before the host and
  // a script. The quoted one decodes to a.example","x, which would end the string and add an
  // element to the event's array.
  for (const char* address : {"ftp://main.example", "main.example", "https://", "https://a.example\\\",\\\"x",
                              "https://user@main.example", "javascript:alert(1)"}) {
    // The other address is valid, so the refusal can only come from mainHost.
    auto refused = Ask(path, std::string(R"({"stocksHost":"https://s.example","mainHost":")") + address + "\"}", TI);
    EXPECT_EQ(refused.Status, 412) << address << " " << refused.Body;
  }
}

// A remote control's text and key, a purge path and a player's titles cannot end their
// event: a subscribed player gets each request as one event, whatever the bytes sent.
TEST_F(PlayerRequests, OutsideTextStaysInsideItsEvent) {
  channel::testing::SseClient player(server_->Port(),
                                     "/fleets/subscribe/" + GDM() + "/p?token=" + http::QueryEscape(T));
  ASSERT_NE(player.Head().find("200 OK"), std::string::npos);
  // A complete event as text: if it got out of its carrier, the player would read it as a change
  // of its hosts.
  const std::string sup = R"(x sup ["https://evil.example","https://evil.example"])";
  struct Case {
    std::string path, body, event;
  } cases[] = {
      {"/fleets/send/" + GD() + "/k", "hello\n\ndata: 999 " + sup, "x inf(k) hello  data: 999 " + sup},
      {"/fleets/send/" + GD() + "/k", "a\r\rdata: 1 " + sup + "\r\n", "x inf(k) a  data: 1 " + sup + "  "},
      {"/fleets/send/" + GD() + "/k", "hi\xC2\xA1|!999 " + sup, "x inf(k) hi\\u00a1|!999 " + sup},
      {"/fleets/send/" + GD() + "/" + http::PathEscape("k\n\ndata: 9 x sup"), "x", "x inf(k  data: 9 x sup) x"},
      {"/fleets/ask/purge/" + GD(), R"({"relativePaths":["a\"b.mp3","c\n\ndata: 9.mp3"]})",
       R"(x pur ["a\"b.mp3", "c\n\ndata: 9.mp3"])"},
  };
  for (const auto& c : cases) {
    auto sent = Call("POST", c.path, T, c.body);
    EXPECT_EQ(sent.Status, 201) << c.path << " " << sent.Body;
    auto frame = player.Next();
    ASSERT_TRUE(frame.has_value()) << c.path;
    // One event alone in its frame: its number, then the event.
    const auto blank = frame->find(' ');
    EXPECT_EQ(frame->substr(blank + 1), c.event) << c.path;
  }
  // Nothing else came between them, and nothing after.
  Call("POST", "/fleets/ask/synchronization/" + GD(), T);
  auto last = player.Next();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->substr(last->find(' ') + 1), "x syn(0)");
}

TEST_F(PlayerRequests, MemberActivityExceptForPlayerReports) {
  // Reads the counter at each call, so values taken before and after a request can be compared.
  auto counter = [] { return com::SharedMembersActivitiesStorage().GetLastActivityFor("M").Counter; };
  Ask("/fleets/send/" + GD() + "/volume", "75");
  // The volume report recorded no activity for this group; the configuration reload below is what
  // first brings G in.
  EXPECT_NE(com::SharedMembersActivitiesStorage().GetLastActivityFor("M").Sec.ReqGid, G);
  Ask("/fleets/ask/reload/configuration/" + GD());
  EXPECT_EQ(com::SharedMembersActivitiesStorage().GetLastActivityFor("M").Sec.ReqGid, G);
  const int64_t afterConfigure = counter();
  Ask("/fleets/send/" + GD() + "/volume", "75");
  // The count is taken again once an activity exists, since a report could still raise it while
  // the group stays the same.
  EXPECT_EQ(counter(), afterConfigure);
  Ask("/fleets/ask/synchronization/" + GD());
  EXPECT_EQ(counter(), afterConfigure + 1);
}

}  // namespace
}  // namespace zelvoh::fleets
