// Sign-in from ciphered credentials, sign-out, token renewal and the token check,
// through the service as clients reach them.
#include <gtest/gtest.h>

#include "authorities/session_support.h"
#include "http/response_recorder.h"

namespace zelvoh::authorities::testing {
namespace {

// Checks the life of a session after the first sign-in: connecting from ciphered credentials,
// replacing a current sign-in, signing out, renewing a token and reflecting it. SetUp adds members
// whose flags and permissions steer those decisions, then starts the server, so the tests find a
// complete account. Most tests send real requests and read the token, the cookie, the member's
// activity and the journal afterwards; two call the handler directly, to set a remote address or
// to reach a step that requests do not reach alone. Credentials embed the key stored when they are
// made, so a test must mind when it creates them.
class Sessions : public SessionsFixture {
 protected:
  // K keeps its key after use, A is an account admin, V holds a permission that raises its level,
  // and R holds the same one but is marked as replicated. Start comes last so that the served
  // account includes them all.
  void SetUp() override {
    SessionsFixture::SetUp();
    com::Member keeper = MakeMember("K");
    keeper.DontResetTheKeyAutomatically = true;
    members.push_back(keeper);
    com::Member admin = MakeMember("A");
    members.push_back(admin);
    accountAdmins.push_back("A");
    com::Member programmer = MakeMember("V");
    programmer.Permissions.push_back("canUseVirtualInstances");
    members.push_back(programmer);
    com::Member replicated = MakeMember("R");
    replicated.Permissions.push_back("canUseVirtualInstances");
    replicated.HasBeenAutoReplicated = true;
    members.push_back(replicated);
    Start();
  }
  // at throws when the answer has no token, so a missing one fails the test at once instead of
  // passing on as empty text.
  static std::string TokenIn(const http::Response& answer) {
    return nlohmann::json::parse(answer.Body).at("token").get<std::string>();
  }
};

// Connecting from credentials renews the member's key, so the same credentials no longer match the
// second time. A member with DontResetTheKeyAutomatically keeps its key and can use them again.
TEST_F(Sessions, CredentialsServeOnceUnlessTheMemberKeepsItsKey) {
  const std::string once = CredentialsOf("M");
  auto first = AutoConnect("false", once);
  ASSERT_EQ(first.Status, 200) << first.Body;
  EXPECT_EQ(OpenedToken(TokenIn(first))["mid"], "M");
  ASSERT_TRUE(TokenCookieOf(first));
  auto second = AutoConnect("false", once);
  EXPECT_EQ(second.Status, 403);
  EXPECT_EQ(second.Body, MessageOf("Invalid key"));
  auto [member, err] = com::SharedAccountStorage().GetMember(com::GidMid{G, "M"});
  ASSERT_FALSE(err) << err.Text();
  // The old key is gone, replaced by another of the same ten characters in length.
  EXPECT_NE(member.Key, "0123456789");
  EXPECT_EQ(member.Key.size(), 10u);

  const std::string lasting = CredentialsOf("K");
  EXPECT_EQ(AutoConnect("false", lasting).Status, 200);
  EXPECT_EQ(AutoConnect("false", lasting).Status, 200);
}

TEST_F(Sessions, RefusesCredentialsInOrder) {
  struct Row {
    const char* name;
    std::string replace, credentials, token;
    int status;
    std::string body;
  };
  // No row signs anyone in, so M's key is not renewed and the rows stay independent of each other.
  // The first row sends unreadable credentials together with a current sign-in: getting the
  // replacement message rather than "Invalid credentials" shows which check runs first. In the row
  // answered with 406, A asks to replace V and is refused, so being an account admin does not lift
  // A to V's level.
  const std::vector<Row> rows = {
      // The current sign-in is checked before the credentials are read.
      {"current sign-in kept", "false", "00ff", TN, 403, MessageOf("Session replacement is not allowed")},
      {"unreadable", "false", "00ff", "", 403, MessageOf("Invalid credentials")},
      {"expired", "false", CredentialsOf("M", -std::chrono::seconds(1)), "", 410, MessageOf("too late")},
      {"lower level replacing", "true", CredentialsOf("A"), TokenFor("V"), 406,
       MessageOf("attempt to shouldReplace a member with higher level.")},
      {"unknown member", "false",
       com::NewCredentials(G, "X", "0123456789", std::chrono::hours(1), clock).CipheredHexString(), "", 403,
       MessageOf("Invalid member")},
      {"wrong key", "false",
       com::NewCredentials(G, "M", "1111111111", std::chrono::hours(1), clock).CipheredHexString(), "", 403,
       MessageOf("Invalid key")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = AutoConnect(row.replace, row.credentials, row.token);
    EXPECT_EQ(answer.Status, row.status);
    EXPECT_EQ(answer.Body, row.body);
    // A refusal must not touch the browser's token cookie, whichever check stopped the request.
    EXPECT_FALSE(TokenCookieOf(answer));
  }
}

TEST_F(Sessions, ReplacesTheCurrentSignInWhenAllowed) {
  // Asked to, by a member of the same or a higher level.
  auto replaced = AutoConnect("true", CredentialsOf("A"), TN);
  // TN signs in N, so the token must now name A, the member of the credentials.
  ASSERT_EQ(replaced.Status, 200) << replaced.Body;
  EXPECT_EQ(OpenedToken(TokenIn(replaced))["mid"], "A");
  // A replicated sign-in gives way without being asked, whatever the level.
  auto fromReplica = AutoConnect("false", CredentialsOf("M"), TokenFor("R"));
  ASSERT_EQ(fromReplica.Status, 200) << fromReplica.Body;
  EXPECT_EQ(OpenedToken(TokenIn(fromReplica))["mid"], "M");
}

// K keeps its key, so the two calls with the same credentials differ only in the parameter, and
// the key cannot be what decides.
TEST_F(Sessions, ExpiredCredentialsPassOnlyWhenLinksArePersistent) {
  const std::string expired = CredentialsOf("K", -std::chrono::hours(1));
  EXPECT_EQ(AutoConnect("false", expired).Status, 410);
  // The server runs in this process and sees the change at once. The fixture's TearDown puts the
  // saved value back.
  com::Params.PersistentAutoConnection = true;
  EXPECT_EQ(AutoConnect("false", expired).Status, 200);
}

// This request comes from the loopback address, and the description in its form is taken as that
// of the real client.
TEST_F(Sessions, TakesTheMemberPagesCallersDescription) {
  auto answer = AutoConnect("false", CredentialsOf("M"), "",
                            {{"remoteAddr", "[2001:db8::7]:443"},
                             {"userAgent", "Caller/1.0"},
                             {"host", "https://pages.example"},
                             {"locale", "de_DE"}});
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  auto activity = com::SharedMembersActivitiesStorage().GetLastActivityFor("M");
  // The brackets and the port are cut off: "[2001:db8::7]:443" is recorded as "2001:db8::7".
  EXPECT_EQ(activity.Sec.RemoteAddr, "2001:db8::7");
  EXPECT_EQ(activity.Sec.UserAgent, "Caller/1.0");
  EXPECT_EQ(activity.Sec.Host, "https://pages.example");
  EXPECT_EQ(activity.Sec.Locale, "de_DE");
  auto connected = LatestOn(com::TransactionsNatures.DidConnect, "M");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->Sec.RemoteAddr, "2001:db8::7");
}

// The counterpart of the previous test: the same fields sent from a remote address are ignored,
// and the values come from the connection and the headers.
TEST_F(Sessions, AnotherClientCannotDescribeItselfAsSomeoneElse) {
  http::Values form;
  form.Add("remoteAddr", "10.9.9.9");
  form.Add("userAgent", "Forged/1.0");
  form.Add("host", "https://forged.example");
  auto r = http::Request::New("POST", "/authorities/auto-connect/false", form.Encode());
  r.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.Header.Set("AuthorizationCiphered", CredentialsOf("M"));
  r.Header.Set("User-Agent", "Browser/2.0");
  r.Host = "api.example";
  // The handler is called directly because the remote address of a call to the test server would
  // be the loopback one.
  r.RemoteAddr = "[2001:db8::5]:4711";
  http::ResponseRecorder w;
  api->ServeHTTP(w, r);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  auto activity = com::SharedMembersActivitiesStorage().GetLastActivityFor("M");
  EXPECT_EQ(activity.Sec.RemoteAddr, "2001:db8::5");
  EXPECT_EQ(activity.Sec.UserAgent, "Browser/2.0");
  EXPECT_EQ(activity.Sec.Host, "http://api.example");
}

TEST_F(Sessions, NoTokenIsIssuedForAMemberTheRegistryDoesNotHold) {
  auto r = http::Request::New("POST", "/authorities/associate/fr_FR");
  r.Host = "127.0.0.1";
  http::ResponseRecorder w;
  // Enters after the credentials have been checked, with a mid that the account lacks. This step
  // must look the member up itself and leave neither a cookie nor a journal record when that
  // fails.
  api->onConnectionSuccess(w, r, G, "X", "fr_FR", "Agent/1", "127.0.0.1", "http://127.0.0.1");
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(w.Body(), MessageOf("Invalid member"));
  EXPECT_TRUE(w.SentHeader().Values("Set-Cookie").empty());
  EXPECT_FALSE(LatestOn(com::TransactionsNatures.DidConnect, "X"));
}

TEST_F(Sessions, SignOutClearsTheCookieWithOrWithoutAToken) {
  for (const std::string& token : {std::string(), T}) {
    SCOPED_TRACE(token.empty() ? "anonymous" : "signed in");
    auto answer = Call("DELETE", "/authorities/connect", token);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, "");
    auto cookie = TokenCookieOf(answer);
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->value, "");
    // One nanosecond before the clock's present, so the cookie has already expired when it
    // arrives.
    EXPECT_EQ(cookie->attributes["Expires"], http::HttpDate(SessionEpoch - std::chrono::nanoseconds(1)));
  }
  // Only the pass with the token can have left this record, since the anonymous one names no
  // member.
  auto disconnected = LatestOn(com::TransactionsNatures.DidDisconnect, "M");
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(nlohmann::json::parse(disconnected->GetDetailString("member"))["mid"], "M");
  EXPECT_TRUE(disconnected->GetDetailString("memberLink").ends_with("/e/u/edit/" + G + "-M"));
}

TEST_F(Sessions, RefreshGivesANewTokenOfTheSameMember) {
  auto answer = Call("PUT", "/authorities/refresh", T);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  const std::string token = TokenIn(answer);
  EXPECT_NE(token, T);
  auto payload = OpenedToken(token);
  EXPECT_EQ(payload["gid"], G);
  EXPECT_EQ(payload["mid"], "M");
  // ts is text, not a number, and equals SessionEpoch because the clock has not moved.
  EXPECT_EQ(payload["ts"], "1780315200");
  auto cookie = TokenCookieOf(answer);
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->value, token);

  auto anonymous = Call("PUT", "/authorities/refresh");
  EXPECT_EQ(anonymous.Status, 403);
  EXPECT_FALSE(TokenCookieOf(anonymous));
}

TEST_F(Sessions, ReflectAnswersTheContextOfConcordantCredentials) {
  const std::string credentials = CredentialsOf("M");
  auto answer = Call("GET", "/authorities/reflect/" + credentials, T);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  // Checks the raw text, since parsing would lose the tab indentation.
  EXPECT_NE(answer.Body.find("\n\t\"sec\": {"), std::string::npos) << answer.Body;
  auto body = nlohmann::ordered_json::parse(answer.Body);
  EXPECT_EQ(body.begin().key(), "sec");
  EXPECT_EQ(body["sec"]["mid"], "M");
  EXPECT_EQ(body["member"]["mid"], "M");

  // The credentials are M's while the token is N's, so the two do not agree.
  auto discordant = Call("GET", "/authorities/reflect/" + credentials, TN);
  EXPECT_EQ(discordant.Status, 403);
  EXPECT_EQ(discordant.Body, MessageOf("token and ciphered credentials are discordant"));
  auto expired = Call("GET", "/authorities/reflect/" + CredentialsOf("M", -std::chrono::seconds(1)), T);
  // An expired credential gives 403 here, whereas auto-connect answers 410 with the same message.
  EXPECT_EQ(expired.Status, 403);
  EXPECT_EQ(expired.Body, MessageOf("too late"));
}

}  // namespace
}  // namespace zelvoh::authorities::testing
