// The helper binary against clients that hold what they took and stall or trickle, renewing
// each holding it loses: small bodies at the connection cap, sign-in forms in the strangers'
// pool, members' bodies in the memory budget. What stalls or trickles gives way to what
// progresses: another client is answered, a member signs in and edits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/core/coder.h"
#include "com/core/token.h"
#include "http/support.h"
#include "support/renewed_stalls.h"
#include "support/sample_helper.h"
#include "support/temp_dir.h"

using zelvoh::http::testing::RawConnection;
using zelvoh::testing::RenewedStalls;
using namespace std::chrono_literals;

namespace stalled_holdings {

struct Folder {
  zelvoh::testing::TempDir tmp;
};

// The sample's helper, under an open-file limit of `files` when one is given.
struct Layout : Folder, zelvoh::testing::SampleHelper {
  explicit Layout(int files = 0) : SampleHelper(tmp.path(), tmp.path() / "repository", 'b') {
    if (files > 0) launcher = {"/usr/bin/prlimit", "--nofile=" + std::to_string(files) + ":" + std::to_string(files)};
  }
  std::string Head(const std::string& method, const std::string& path, const std::string& type, uint64_t length,
                   const std::string& bearer = "") const {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           (bearer.empty() ? std::string() : "\r\nAuthorization: Bearer " + bearer) + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  // A token that opens for the member, sealed with the environment's shared key set as the
  // helper's own are.
  std::string TokenFor(const std::string& gid, const std::string& mid) const {
    const zelvoh::com::Coder saved = zelvoh::com::SharedDurableCoder;
    zelvoh::com::SharedDurableCoder = zelvoh::com::CoderFrom(env.at("ZELVOH_SHARED_DURABLE_CODER")).first;
    std::string token = zelvoh::com::NewToken(zelvoh::com::GidMid{gid, mid});
    zelvoh::com::SharedDurableCoder = saved;
    return token;
  }
};

const std::string kForm = "application/x-www-form-urlencoded";
const std::string kJson = "application/json";

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(StalledHoldings, StalledSmallBodiesAtTheCapGiveWayToANewClientWithAndWithoutAToken) {
  // Connections get 192 descriptors; more stall than that.
  Layout l(256);
  auto helper = l.ServeManyClients();
  struct Kind {
    std::string name, start;
  };
  const Kind kinds[] = {
      {"no token", l.Head("POST", "/authorities/connect", kForm, 100) + "g"},
      {"the member's token", l.Head("PUT", l.MemberPath(), kJson, 100, l.token) + "{"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // One byte of each 100-byte body, and nothing more until the helper answers (a 408
    // once the body waited its time); each one answered is sent again 0.2 s later.
    RenewedStalls stalls(l.port, 300, kind.start, 200ms);
    ASSERT_TRUE(stalls.AllSent());
    // While they hold the cap, new clients are answered, one after the other, long before
    // the stalled bodies' read time-out ends any of them.
    for (int i = 0; i < 3; ++i) {
      RawConnection newcomer(l.port);
      newcomer.Send("GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) + "\r\n\r\n");
      EXPECT_EQ(StatusLine(newcomer.ReadUntil("\r\n\r\n")), "HTTP/1.1 200 OK") << "newcomer " << i;
    }
    // The stalled ones that gave way were told so and came back.
    EXPECT_GT(stalls.Renewed(), 0u);
  }
  l.StopReading(helper);
}

TEST(StalledHoldings, RenewedSignInFormsLeaveAnotherMembersKeySignInItsAnswer) {
  Layout l;
  auto helper = l.ServeManyClients();
  // Strangers send all but the last 100 bytes of sign-in forms and stall; each one
  // refused is sent again at once, so that the small pool (4 MiB) is always full of young
  // bodies: forms of 64 KiB, and forms of 4 KiB that fill it to the byte.
  struct Kind {
    size_t forms, length;
  };
  const std::string signIn = l.SignInForm();
  ASSERT_FALSE(signIn.empty());
  for (const Kind kind : {Kind{1100, 4096}, Kind{200, 65536}}) {
    SCOPED_TRACE(std::to_string(kind.forms) + " forms of " + std::to_string(kind.length) + " bytes");
    RenewedStalls forms(l.port, kind.forms,
                        l.Head("POST", "/authorities/connect", kForm, kind.length) + std::string(kind.length - 100, 'f'),
                        0ms);
    ASSERT_TRUE(forms.AllSent());
    // Once a form is refused, the pool is full; the member signs in, again and again.
    for (int i = 0; i < 300 && forms.Renewed() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(forms.Renewed(), 0u);
    for (int i = 0; i < 5; ++i) {
      auto signedIn = l.Anonymous("POST", "/authorities/connect", signIn, kForm);
      EXPECT_EQ(signedIn.Status, 200) << "sign-in " << i << ": " << signedIn.Body;
      EXPECT_NE(signedIn.Body.find("\"token\""), std::string::npos) << signedIn.Body;
    }
  }
  l.StopReading(helper);
}

TEST(StalledHoldings, FourMembersStalledBodiesLeaveAnotherMemberItsEdits) {
  Layout l;
  auto helper = l.ServeManyClients();
  // Four members of the sample's account, made as the administrator's clones.
  const std::string adminGidMid = l.MemberPath().substr(std::string("/authorities/member/").size());
  std::vector<std::string> tokens;
  for (int i = 0; i < 4; ++i) {
    auto cloned = l.Call("POST", "/authorities/clone/" + adminGidMid);
    ASSERT_EQ(cloned.Status, 201) << cloned.Body;
    const auto clone = nlohmann::json::parse(cloned.Body);
    tokens.push_back(l.TokenFor(clone.value("gid", ""), clone.value("mid", "")));
  }
  // Each stalls 17 lists of 1 MiB, all but their last 100 bytes sent.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (const std::string& token : tokens) {
    const std::string start =
        l.Head("PUT", "/stocks/list/0.sample.held", kJson, 1 << 20, token) + std::string((1 << 20) - 100, ' ');
    for (int i = 0; i < 17; ++i) {
      stalled.push_back(std::make_unique<RawConnection>(l.port));
      stalled.back()->Send(start);
    }
  }
  // Those beyond their member's share of memory went to disk, where a body that stalls is
  // ended once its window of pace is over (half a minute below the cap); the others hold
  // what they took.
  size_t ended = 0;
  std::vector<bool> answered(stalled.size());
  for (int round = 0; round < 60 && ended == 0; ++round) {
    for (size_t i = 0; i < stalled.size(); ++i) {
      if (answered[i]) continue;
      const std::string status = StatusLine(stalled[i]->ReadFor(10ms));
      answered[i] = !status.empty();
      ended += status == "HTTP/1.1 408 Request Timeout" || status == "HTTP/1.1 503 Service Unavailable";
    }
    if (ended == 0) std::this_thread::sleep_for(500ms);
  }
  EXPECT_GT(ended, 0u);
  // Another member, holding no body, edits itself, makes a list and a member.
  auto edited = l.UpdateOwnNotes("edited while four members stall");
  EXPECT_EQ(edited.Status / 100, 2) << edited.Body;
  EXPECT_EQ(l.OwnMember().value("notes", ""), "edited while four members stall");
  const std::string lid = "0.sample.stalled";
  auto list = l.Call("POST", "/stocks/list/" + lid,
                     nlohmann::ordered_json{{"lid", lid}, {"access", "/sample/o/" + lid + ".json"}, {"name", "Stalled"}}
                         .dump());
  EXPECT_EQ(list.Status / 100, 2) << list.Body;
  EXPECT_EQ(l.Call("POST", "/authorities/clone/" + adminGidMid).Status, 201);
  stalled.clear();
  l.StopReading(helper);
}

// A call on a connection of its own, and how long its answer took.
struct TimedAnswer {
  int status = 0;
  std::string body;
  std::chrono::milliseconds took{};
};
TimedAnswer TimedCall(const std::string& method, const std::string& url, const std::string& body,
                      std::initializer_list<std::pair<std::string, std::string>> headers) {
  zelvoh::http::ClientRequest request;
  request.Method = method;
  request.Url = url;
  request.Body = body;
  request.FollowRedirects = false;
  request.FreshConnection = true;
  request.Timeout = 30s;
  for (const auto& [name, value] : headers) request.Header.Set(name, value);
  const auto from = std::chrono::steady_clock::now();
  auto [response, err] = zelvoh::http::Perform(std::move(request));
  TimedAnswer answer{response.Status, response.Body};
  answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
  EXPECT_FALSE(err) << method << " " << url << ": " << err.Text();
  return answer;
}

TEST(StalledHoldings, TricklingBodiesAtTheCapLeaveAnotherMembersSignInsAndEditsTheirAnswers) {
  // Connections get 960 descriptors; 1,200 trickle.
  Layout l(1024);
  auto helper = l.ServeManyClients();
  const std::string signIn = l.SignInForm();
  ASSERT_FALSE(signIn.empty());
  nlohmann::ordered_json own = l.OwnMember();
  const std::string ownPath = l.MemberPath();
  const std::string adminGidMid = ownPath.substr(std::string("/authorities/member/").size());
  auto cloned = l.Call("POST", "/authorities/clone/" + adminGidMid);
  ASSERT_EQ(cloned.Status, 201) << cloned.Body;
  const auto clone = nlohmann::json::parse(cloned.Body);
  const std::string clonePath = "/authorities/member/" + clone.value("gid", "") + "-" + clone.value("mid", "");
  // Bodies to another member's record, no token, a byte every 0.5 to 0.9 s: of a declared
  // 64 KiB, and in chunks of a byte. Each one answered is sent again 0.2 s later.
  const std::string chunkedHead = "PUT " + clonePath + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) +
                                  "\r\nContent-Type: " + kJson + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto declared = std::make_unique<RenewedStalls>(l.port, 600, l.Head("PUT", clonePath, kJson, 65536), 200ms, "x");
  auto chunked = std::make_unique<RenewedStalls>(l.port, 600, chunkedHead, 200ms, "1\r\nx\r\n");
  ASSERT_TRUE(declared->AllSent());
  ASSERT_TRUE(chunked->AllSent());
  // Once some have given way, the cap is full of them.
  for (int i = 0; i < 1000 && (declared->Renewed() == 0 || chunked->Renewed() == 0); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(declared->Renewed(), 0u);
  ASSERT_GT(chunked->Renewed(), 0u);
  // Meanwhile members' edits whose bodies come slowly, as over a slow link: at 2 KB a
  // second, and in bursts of 4 KiB every 2 s. Each keeps the pace over its recent seconds,
  // and is answered.
  std::string paced, bursts;
  auto pacedBody = [&](const nlohmann::ordered_json& record, size_t piece, std::chrono::milliseconds every) {
    const std::string body = std::string(12 << 10, ' ') + record.dump();
    RawConnection c(l.port);
    c.Send(l.Head("PUT", ownPath, kJson, body.size(), l.token));
    for (size_t at = 0; at < body.size(); at += piece) {
      c.Send(body.substr(at, piece));
      if (at + piece < body.size()) std::this_thread::sleep_for(every);
    }
    return StatusLine(c.ReadUntil("\r\n\r\n"));
  };
  std::thread pacedEdit([&] {
    nlohmann::ordered_json member = own;
    member["notes"] = "sent at 2 KB a second";
    paced = pacedBody(member, 256, 125ms);
    member["notes"] = "sent 4 KiB every 2 s";
    bursts = pacedBody(member, 4 << 10, 2s);
  });
  // The administrator signs in with its key, opens the sign-in page and edits itself, each
  // answered within 3 s.
  const std::string form = "application/x-www-form-urlencoded";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto signedIn = TimedCall("POST", l.address + "/authorities/connect", signIn, {{"Content-Type", form}});
    EXPECT_EQ(signedIn.status, 200) << signedIn.body;
    EXPECT_LT(signedIn.took, 3s);
    const auto page = TimedCall("GET", l.address + "/connect/NoUID/NoUID", "", {});
    EXPECT_EQ(page.status, 200);
    EXPECT_LT(page.took, 3s);
    own["notes"] = "round " + std::to_string(round);
    const auto edited =
        TimedCall("PUT", l.address + ownPath, own.dump(), {{"Authorization", "Bearer " + l.token}, {"Content-Type", kJson}});
    EXPECT_EQ(edited.status / 100, 2) << edited.body;
    EXPECT_LT(edited.took, 3s);
  }
  // Sign-ins sent whole, many at once: each is read and answered, none closed unanswered.
  std::vector<std::unique_ptr<RawConnection>> whole;
  for (int i = 0; i < 40; ++i) {
    whole.push_back(std::make_unique<RawConnection>(l.port));
    whole.back()->Send(l.Head("POST", "/authorities/connect", form, signIn.size()) + signIn);
  }
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(StatusLine(whole[i]->ReadUntil("\r\n\r\n")), "HTTP/1.1 200 OK") << "sign-in " << i;
  }
  pacedEdit.join();
  EXPECT_EQ(paced.rfind("HTTP/1.1 2", 0), 0u) << paced;
  EXPECT_EQ(bursts.rfind("HTTP/1.1 2", 0), 0u) << bursts;
  declared.reset();
  chunked.reset();
  l.StopReading(helper);
}

// Off-line archives on the member's token that each send 1.1 MiB at once and then a byte
// every 0.5 to 0.9 s, renewed as soon as they end, under an open-file limit of 256: what
// they sent at once buys them a few seconds, not hours, so they give way at the cap, and
// another member reads its record while the administrator signs in with its key, each
// answered while the archives go on (before, none was answered at all). Each waits in the
// listener's queue behind the archives renewed before it, a few seconds at this limit.
TEST(StalledHoldings, ArchivesThatSendAMegabyteAtOnceThenTrickleGiveWayAtTheCap) {
  Layout l(256);
  auto helper = l.ServeManyClients();
  const std::string signIn = l.SignInForm();
  ASSERT_FALSE(signIn.empty());
  const std::string ownPath = l.MemberPath();
  auto cloned = l.Call("POST", "/authorities/clone/" + ownPath.substr(std::string("/authorities/member/").size()));
  ASSERT_EQ(cloned.Status, 201) << cloned.Body;
  const auto clone = nlohmann::json::parse(cloned.Body);
  const std::string cloneGid = clone.value("gid", ""), cloneMid = clone.value("mid", "");
  const std::string cloneToken = l.TokenFor(cloneGid, cloneMid);
  const std::string mid = l.OwnMember().value("mid", "");
  const std::string route = "/stocks/offline/data/for/" + l.gidDid + "-" + mid;
  const size_t frontLoad = (1u << 20) + (100u << 10);
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", frontLoad + 4096);
  const std::string start = "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) +
                            "\r\nAuthorization: Bearer " + l.token +
                            "\r\nContent-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            size + std::string(frontLoad, 'f');
  auto trickling = std::make_unique<RenewedStalls>(l.port, 300, start, 200ms, "x", false);
  ASSERT_TRUE(trickling->AllSent());
  // Once some have given way, the cap is full of them.
  for (int i = 0; i < 3000 && trickling->Renewed() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(trickling->Renewed(), 0u);
  const std::string form = "application/x-www-form-urlencoded";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto read = TimedCall("GET", l.address + "/authorities/member/" + cloneGid + "-" + cloneMid, "",
                                {{"Authorization", "Bearer " + cloneToken}});
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_LT(read.took, 10s);
    const auto signedIn = TimedCall("POST", l.address + "/authorities/connect", signIn, {{"Content-Type", form}});
    EXPECT_EQ(signedIn.status, 200) << signedIn.body;
    EXPECT_LT(signedIn.took, 10s);
    const auto version = TimedCall("GET", l.address + "/version", "", {});
    EXPECT_EQ(version.status, 200);
    EXPECT_LT(version.took, 10s);
    fprintf(stderr, "TOOK %lld %lld %lld\n", (long long)read.took.count(), (long long)signedIn.took.count(), (long long)version.took.count());
    std::this_thread::sleep_for(2s);
  }
  trickling.reset();
  l.StopReading(helper);
}

}  // namespace stalled_holdings
