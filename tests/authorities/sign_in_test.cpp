// Sign-in with a key through the service as clients reach it: who is signed in, the
// refusals in their order, the token and its cookie, what the sign-in records, and the
// limit on wrong keys.
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "authorities/session_support.h"

namespace zelvoh::authorities::testing {
namespace {

// Exercises sign-in with a key over a running server, from the form a client posts to the traces
// it leaves in the activity, the member's file and the journal. The server is started in SetUp, so
// a test that adds members later has to store the account again. Keys are not renewed by this kind
// of sign-in, which lets the tests use the same key repeatedly. Time moves only when a test
// advances the clock, and this makes the cookie dates and the lockout exact. Separate fixtures
// further down start the server on IPv6 or with a single I/O thread.
class SignIn : public SessionsFixture {
 protected:
  void SetUp() override {
    SessionsFixture::SetUp();
    Start();
  }
  // Sends the form without a token, as a client that is not signed in yet.
  http::Response Connect(std::initializer_list<std::pair<std::string, std::string>> values,
                         const std::string& path = "/authorities/connect") {
    return CallForm("POST", path, "", values);
  }
};

// A member can be named by gid-mid, or by a gid with a mid, an e-mail or a phone. The e-mail is
// matched after trimming its spaces. When several are given the mid decides: the "mid wins" row
// names N beside M's e-mail and phone, and N is signed in.
TEST_F(SignIn, FindsTheMemberAndRefusesInOrder) {
  const std::string key = "0123456789";
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> form;
    std::string path;
    int status;
    std::string body;    // the exact answer of a refusal
    std::string signedIn;  // the member of the token on success
  };
  // M signs in three times with the same key, which works because the key stays as it is. The list
  // holds a single wrong key for M, well under the five that lock a member out. A key given only
  // in the query counts as no key.
  const std::vector<Row> rows = {
      {"gid-mid", {{"gid-mid", G + "-M"}, {"key", key}}, "", 200, "", "M"},
      {"e-mail", {{"gid", G}, {"email", " M@shop.example "}, {"key", key}}, "", 200, "", "M"},
      {"phone", {{"gid", G}, {"phone", "0600000001"}, {"key", key}}, "", 200, "", "M"},
      {"mid wins", {{"gid", G}, {"mid", "N"}, {"email", "M@shop.example"}, {"phone", "0600000001"}, {"key", key}},
       "", 200, "", "N"},
      {"no key", {{"gid-mid", G + "-M"}}, "", 403, MessageOf("No key"), ""},
      {"blank key", {{"gid-mid", G + "-M"}, {"key", "  "}}, "", 403, MessageOf("No key"), ""},
      {"key in the query only", {{"gid-mid", G + "-M"}}, "/authorities/connect?key=" + key, 403, MessageOf("No key"),
       ""},
      {"unknown member", {{"gid-mid", G + "-X"}, {"key", key}}, "", 403, MessageOf("Invalid member"), ""},
      {"unknown e-mail", {{"gid", G}, {"email", "nobody@shop.example"}, {"key", key}}, "", 403,
       MessageOf("Invalid member"), ""},
      {"wrong key", {{"gid-mid", G + "-M"}, {"key", "0123456780"}}, "", 403, MessageOf("Invalid key"), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The request is built by hand because Connect takes an initializer_list, which cannot be made
    // from the row's vector.
    http::Values form;
    for (const auto& [k, v] : row.form) form.Add(k, v);
    http::ClientRequest request;
    request.Method = "POST";
    // An empty path in a row stands for the plain connect route.
    request.Url = Url(row.path.empty() ? "/authorities/connect" : row.path);
    request.Body = form.Encode();
    request.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    auto answer = Send(std::move(request));
    EXPECT_EQ(answer.Status, row.status) << answer.Body;
    if (row.status != 200) {
      EXPECT_EQ(answer.Body, row.body);
      EXPECT_FALSE(TokenCookieOf(answer)) << "a refusal sets no cookie";
      continue;
    }
    auto token = nlohmann::json::parse(answer.Body).at("token").get<std::string>();
    auto payload = OpenedToken(token);
    EXPECT_EQ(payload["gid"], G);
    EXPECT_EQ(payload["mid"], row.signedIn);
  }
}

TEST_F(SignIn, AnswersATokenOfGidMidTsAndItsCookie) {
  auto answer = Connect({{"gid-mid", G + "-M"}, {"key", "0123456789"}});
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  auto body = nlohmann::ordered_json::parse(answer.Body);
  // The token is the only thing in the answer; the member and its rights are not sent along.
  ASSERT_EQ(body.size(), 1u);
  const std::string token = body.at("token");
  // The token must be lower-case hexadecimal throughout.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

  auto payload = OpenedToken(token);
  std::vector<std::string> keys;
  for (const auto& item : payload.items()) keys.push_back(item.key());
  // The order of the keys is compared too, which needs the ordered_json that OpenedToken returns.
  EXPECT_EQ(keys, (std::vector<std::string>{"gid", "mid", "ts"}));
  EXPECT_EQ(payload["ts"], "1780315200");

  auto cookie = TokenCookieOf(answer);
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->value, token);
  EXPECT_EQ(cookie->attributes["Path"], "/");
  EXPECT_TRUE(cookie->attributes.count("HttpOnly"));
  EXPECT_EQ(cookie->attributes["SameSite"], "Lax");
  // 365 days of 24 hours from the test clock: 2026-06-01 12:00:00 UTC gives 2027-06-01 12:00:00
  // UTC.
  EXPECT_EQ(cookie->attributes["Expires"], http::HttpDate(SessionEpoch + std::chrono::hours(24 * 365)));
}

TEST_F(SignIn, CookieLastsADayForAMultiAccountAdminWhoKeepsItsKey) {
  // K1 has both properties and gets the short cookie; K2 and K3 have one each and get the usual
  // year, which shows that neither is enough alone.
  struct Row {
    const char* mid;
    bool keepsKey;
    bool multiAccountAdmin;
    std::chrono::hours lifetime;
  };
  const Row rows[] = {
      {"K1", true, true, std::chrono::hours(24)},
      {"K2", true, false, std::chrono::hours(24 * 365)},
      {"K3", false, true, std::chrono::hours(24 * 365)},
  };
  for (const auto& row : rows) {
    com::Member m = MakeMember(row.mid);
    m.DontResetTheKeyAutomatically = row.keepsKey;
    if (row.multiAccountAdmin) m.Permissions.push_back("multiAccountAdmin");
    members.push_back(m);
  }
  // SetUp has already started the server, so the members added here must be stored before they can
  // sign in.
  StoreAccount();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mid);
    auto answer = Connect({{"gid-mid", G + "-" + row.mid}, {"key", "0123456789"}});
    ASSERT_EQ(answer.Status, 200) << answer.Body;
    auto cookie = TokenCookieOf(answer);
    ASSERT_TRUE(cookie);
    // For K1 this is 2026-06-02 12:00:00 UTC, for K2 and K3 a year of 365 days after the epoch.
    EXPECT_EQ(cookie->attributes["Expires"], http::HttpDate(SessionEpoch + row.lifetime));
  }
}

TEST_F(SignIn, RecordsTheActivityTheIdentificationAndTheJournal) {
  auto answer = Connect({{"gid-mid", G + "-M"}, {"key", "0123456789"}});
  ASSERT_EQ(answer.Status, 200) << answer.Body;

  auto activity = com::SharedMembersActivitiesStorage().GetLastActivityFor("M");
  EXPECT_EQ(activity.Sec.ReqGid, G);
  EXPECT_EQ(activity.Sec.RemoteAddr, "127.0.0.1");
  EXPECT_EQ(activity.Sec.Locale, "fr_FR");

  auto [member, err] = com::SharedAccountStorage().GetMember(com::GidMid{G, "M"});
  ASSERT_FALSE(err) << err.Text();
  // The stored member is read again after the call, so the flag has been kept and not just set on
  // a copy.
  EXPECT_TRUE(member.HasBeenIdentified);

  auto connected = LatestOn(com::TransactionsNatures.DidConnect, "M");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->TypeOfObject, "Member");
  // The details are JSON kept as text, so each has to be parsed before its fields can be read.
  auto sec = nlohmann::json::parse(connected->GetDetailString("sec"));
  EXPECT_EQ(sec["gid"], G);
  EXPECT_EQ(sec["remoteAddr"], "127.0.0.1");
  EXPECT_EQ(sec["tokenPayload"]["mid"], "M");
  EXPECT_EQ(sec["token"], "") << "the journal keeps no bearer token";
  auto recorded = nlohmann::json::parse(connected->GetDetailString("member"));
  EXPECT_EQ(recorded["mid"], "M");
  // The record carries the member with the flag already set, so it describes the state after
  // identification.
  EXPECT_TRUE(recorded["hasBeenIdentified"].get<bool>());
  // Only the end of the link is compared, which leaves the host in front of it free.
  EXPECT_TRUE(connected->GetDetailString("memberLink").ends_with("/e/u/edit/" + G + "-M"))
      << connected->GetDetailString("memberLink");
}

TEST_F(SignIn, AnIdentifiedMemberIsNotWrittenAgainAtItsNextSignIn) {
  const std::string file = Full(AccountFile("members/M.json"));
  // The inode number identifies the file itself. It changes when a write puts a new file in place
  // of the old one, so this check holds as long as members are stored in that way.
  auto inodeOf = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return info.st_ino;
  };
  ASSERT_EQ(Connect({{"gid-mid", G + "-M"}, {"key", "0123456789"}}).Status, 200);
  // Taken after the first sign-in, which sets HasBeenIdentified and may write the file. The second
  // has nothing to change and must leave the same file.
  const auto written = inodeOf();
  ASSERT_EQ(Connect({{"gid-mid", G + "-M"}, {"key", "0123456789"}}).Status, 200);
  EXPECT_EQ(inodeOf(), written);
  EXPECT_TRUE(com::SharedAccountStorage().GetMember(com::GidMid{G, "M"}).first.HasBeenIdentified);
}

// The limit counts per member and comes before the key: after five wrong keys even the right one
// gets 429.
TEST_F(SignIn, FiveWrongKeysLockTheMemberOutForAWhile) {
  for (int i = 0; i < 5; ++i) {
    auto wrong = Connect({{"gid-mid", G + "-M"}, {"key", "9999999999"}});
    ASSERT_EQ(wrong.Status, 403) << wrong.Body;
  }
  auto locked = Connect({{"gid-mid", G + "-M"}, {"key", "0123456789"}});
  EXPECT_EQ(locked.Status, 429);
  EXPECT_EQ(locked.Body, MessageOf("Too many attempts"));
  EXPECT_FALSE(TokenCookieOf(locked));
  // Another member from the same address is not concerned.
  EXPECT_EQ(Connect({{"gid-mid", G + "-N"}, {"key", "0123456789"}}).Status, 200);

  // The wrong keys were all sent at the same clock time. After 14 minutes the right key is still
  // refused, after 15 it passes, so the refused tries in between do not prolong the lockout.
  clock.Advance(std::chrono::minutes(14));
  EXPECT_EQ(Connect({{"gid-mid", G + "-M"}, {"key", "0123456789"}}).Status, 429);
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(Connect({{"gid-mid", G + "-M"}, {"key", "0123456789"}}).Status, 200);
}

// Whether this machine can listen on the IPv6 loopback address.
bool Ipv6LoopbackWorks() {
  // The call fails where the system has no IPv6 at all.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Zeroed, so the port is 0 and the system picks a free one; the probe cannot collide with a port
  // in use.
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // A system may know IPv6 and still lack the loopback address, which only the bind reveals. The
  // result is kept so that the socket can be closed before returning.
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// Derives from SessionsFixture and not from SignIn, whose SetUp would already have started the
// server on the default address.
class SignInOverIpv6 : public SessionsFixture {};

TEST_F(SignInOverIpv6, RecordsTheWholeAddress) {
  // GTEST_SKIP returns from the test body, so nothing below runs on a machine without the address.
  if (!Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback here";
  Start("::1");
  auto answer = CallForm("POST", "/authorities/connect", "", {{"gid-mid", G + "-M"}, {"key", "0123456789"}});
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  // "::1" consists mostly of colons, so cutting a port off at a colon without minding the brackets
  // would damage it.
  EXPECT_EQ(com::SharedMembersActivitiesStorage().GetLastActivityFor("M").Sec.RemoteAddr, "::1");
  auto connected = LatestOn(com::TransactionsNatures.DidConnect, "M");
  ASSERT_TRUE(connected);
  EXPECT_EQ(nlohmann::json::parse(connected->GetDetailString("sec"))["remoteAddr"], "::1");
  EXPECT_EQ(connected->Sec.RemoteAddr, "::1");
}

// With one I/O thread, a sign-in, a sign-in from credentials or a sign-out whose journal
// append is held leaves the server answering other requests; each ends once let through.
class SignInOnOneIoThread : public SessionsFixture {
 protected:
  void SetUp() override {
    // Must be set before Start, which creates the server. With more threads another one could
    // answer and hide a blocked one.
    ioThreads = 1;
    SessionsFixture::SetUp();
    Start();
  }
  // The order matters: the base TearDown stops the server and waits for the handler's background
  // work, which may still write through the held file system. Only then is it taken out of use,
  // and that must happen before the member is destroyed with the fixture.
  void TearDown() override {
    SessionsFixture::TearDown();
    com::SetFS(nullptr);
  }
  zelvoh::testing::HeldFileSystem journal{".trs"};
};

TEST_F(SignInOnOneIoThread, AHeldJournalWriteHoldsNoOtherRequest) {
  const std::string token = TokenFor("M");
  struct Row {
    const char* name;
    std::function<http::Response()> call;
  };
  // The calls are kept as functions because each must start only once the hold is set. They run on
  // another thread, and capturing by reference is fine since the helper waits for the answer
  // before it returns.
  const std::vector<Row> rows = {
      {"sign-in",
       [&] { return CallForm("POST", "/authorities/connect", "", {{"gid-mid", G + "-M"}, {"key", "0123456789"}}); }},
      {"sign-in from credentials", [&] { return AutoConnect("false", CredentialsOf("N")); }},
      {"sign-out", [&] { return Call("DELETE", "/authorities/connect", token); }},
  };
  // Installed after the start and after the token is made, so that only the calls under test meet
  // the hold.
  com::SetFS(&journal);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row sets and releases its own hold. The 200 shows that the delayed call still completes
    // normally once its write goes through.
    EXPECT_EQ(CallWhileOthersAreServed(journal, row.call).Status, 200);
  }
}

}  // namespace
}  // namespace zelvoh::authorities::testing
