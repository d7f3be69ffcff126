/*
 * Puts tokens on HTTP requests, passes route parameters beside them and compares the security
 * context that extraction returns. The token supplies a payload and the default ids, the route
 * parameters can override those ids, and the registry and the blocker decide whether the member is
 * refused. ExtractAllSecWithoutControl serves the tests about ids and request data, ExtractSec
 * those about refusals and the caller's extra check. The last tests fill a Sec by hand to try its
 * accessors and the request log line. The blocker is shared, so its rules have to be emptied after
 * each test.
 */
#include "com/web/sec_context.h"

#include <gtest/gtest.h>

#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/member.h"
#include "com/web/blocking_rules.h"
#include "test_support.h"
#include "web_support.h"

namespace zelvoh::com {
namespace {

using testing::LogCapture;
using testing::WebRegistryFixture;

class SecContextTest : public ::testing::Test {
 protected:
  // The m1 rule set in MemberRefusalsAndTheExtraCheck would otherwise outlive that test and get m1
  // refused in later ones.
  void TearDown() override { SharedBlocker().UpdateRules({}); }

  // Plays the router's part: the pairs are what a matched route would have captured, so no route
  // has to be registered.
  static http::Params ParamsOf(std::initializer_list<std::pair<std::string, std::string>> items) {
    http::Params params;
    for (const auto& [key, value] : items) params.Add(key, value);
    return params;
  }

  // The path is arbitrary here, because the ids under test are handed over as Params and not read
  // from the URL.
  static http::Request WithToken(const std::string& token) {
    auto r = http::Request::New("GET", "/fleets/x");
    r.Header.Set("Authorization", "Bearer " + token);
    return r;
  }

  // Supplies the account 0.shop with the members and devices the tests look up. TearDown runs
  // before it is destroyed.
  WebRegistryFixture registry;
  testing::OriginListsFixture lists{"", ""};
};

TEST_F(SecContextTest, RequestedIdsFromRouteParametersAndToken) {
  struct Case {
    http::Params params;
    // Expected ReqAcctId, ReqGid, ReqEid, ReqDid and ReqMid, in this order.
    std::string acc, gid, eid, did, mid;
  };
  const std::string N = "NoUID";
  // The account is the gid without its last part: 0.z.g5 gives 0.z, while "ab" has no dot and
  // leaves the token's 0.shop. A query tail stuck to the gid is cut off. A void group is filled
  // from the token when the member is the token's own (NoUID-m1 gives 0.shop.g1) but stays void
  // for another one (NoUID-other). The device in Gid-Did wins over Did, d7 over d8, unless it is
  // NoUID; then d8 is taken.
  Case cases[] = {
      {ParamsOf({}), "0.shop", "0.shop.g1", N, N, "m1"},
      // "Gid" alone decides; the composite parameters are not read.
      {ParamsOf({{"Gid", "0.x.g2"}, {"Gid-Did-Mid", "0.y.g3-d3-m3"}}), "0.x", "0.x.g2", N, N, "m1"},
      {ParamsOf({{"Gid", "0.x.g2"}, {"Did", "d9"}}), "0.x", "0.x.g2", N, "d9", "m1"},
      {ParamsOf({{"Gid", "NoUID"}}), "0.shop", "0.shop.g1", N, N, "m1"},
      {ParamsOf({{"Gid", "0.x.g2?lastEoiID=4"}}), "0.x", "0.x.g2", N, N, "m1"},
      {ParamsOf({{"Gid", "ab"}}), "0.shop", "ab", N, N, "m1"},
      // Four parts set nothing; the token fills group and member.
      {ParamsOf({{"Gid-Did-Mid", "a.b.c-x-d-m"}}), "0.shop", "0.shop.g1", N, N, "m1"},
      {ParamsOf({{"Gid-Did-Mid", "0.z.g5-d7-m1"}}), "0.z", "0.z.g5", N, "d7", "m1"},
      {ParamsOf({{"Gid-Did-Mid", "0.z.g5-d7-other"}}), "0.z", "0.z.g5", N, "d7", "other"},
      {ParamsOf({{"Gid-Mid", "0.z.g5-m1"}}), "0.z", "0.z.g5", N, N, "m1"},
      {ParamsOf({{"Gid-Mid", "NoUID-m1"}}), "0.shop", "0.shop.g1", N, N, "m1"},
      {ParamsOf({{"Gid-Mid", "NoUID-other"}}), N, N, N, N, "other"},
      {ParamsOf({{"Gid-Mid", "0.z.g5-other"}}), "0.z", "0.z.g5", N, N, "other"},
      {ParamsOf({{"Gid-Did", "0.z.g5-d7"}, {"Did", "d8"}}), "0.z", "0.z.g5", N, "d7", "m1"},
      {ParamsOf({{"Gid-Did", "0.z.g5-NoUID"}, {"Did", "d8"}}), "0.z", "0.z.g5", N, "d8", "m1"},
      {ParamsOf({{"Gid-Did", "0.z.g5-"}}), "0.z", "0.z.g5", N, N, "m1"},
      {ParamsOf({{"AccTid", "9.acc"}, {"Eid", "e1"}}), "9.acc", "0.shop.g1", "e1", N, "m1"},
      {ParamsOf({{"Gid", ""}, {"Gid-Did", "0.z.g5-d7"}}), "0.z", "0.z.g5", N, "d7", "m1"},
  };
  // The same token serves all cases, so differences between the results come from the parameters
  // alone.
  const std::string token = WebRegistryFixture::TokenFor("0.shop.g1", "m1");
  for (const auto& c : cases) {
    auto r = WithToken(token);
    auto [sec, err] = ExtractAllSecWithoutControl(r, c.params);
    // The cases carry no names, so a failure is identified by the parameters it was given.
    std::string label;
    for (const auto& p : c.params.Items()) label += p.Key + "=" + p.Value + " ";
    EXPECT_FALSE(err) << label << err.Text();
    EXPECT_EQ(sec.ReqAcctId, c.acc) << label;
    EXPECT_EQ(sec.ReqGid, c.gid) << label;
    EXPECT_EQ(sec.ReqEid, c.eid) << label;
    EXPECT_EQ(sec.ReqDid, c.did) << label;
    EXPECT_EQ(sec.ReqMid, c.mid) << label;
    EXPECT_EQ(sec.Token, token);
    // The payload keeps the token's ids whatever the route asked for: with Gid 0.x.g2, ReqGid
    // becomes 0.x.g2 while Payload.Gid stays 0.shop.g1.
    EXPECT_EQ(sec.Payload.Gid, "0.shop.g1");
    EXPECT_EQ(sec.Payload.Mid, "m1");
  }
}

// Each request carries the token in a single place, so a pass shows that this very source was
// read. The Authorization header works with and without the Bearer prefix.
TEST_F(SecContextTest, TokenSources) {
  const std::string token = WebRegistryFixture::TokenFor("0.shop.g1", "m1");
  auto header = http::Request::New("GET", "/x");
  header.Header.Set("Authorization", token);
  auto bearer = WithToken(token);
  auto query = http::Request::New("GET", "/x?token=" + token);
  auto form = http::Request::New("POST", "/x", "token=" + token);
  form.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto cookie = http::Request::New("GET", "/x");
  cookie.Header.Add("Cookie", "zelvo-token=" + token);
  // Pointers, because a braced list of requests would copy them and hand them out as const.
  for (auto* r : {&header, &bearer, &query, &form, &cookie}) {
    auto [sec, err] = ExtractAllSecWithoutControl(*r, {});
    EXPECT_FALSE(err) << r->RequestUri << " " << err.Text();
    EXPECT_EQ(sec.Token, token);
    EXPECT_EQ(sec.ReqMid, "m1");
  }
}

TEST_F(SecContextTest, UnopenableTokensGiveNoSec) {
  Coder stranger = NewRandomCoder().first;
  // A proper payload encrypted by another coder: the text is well formed, yet it fails in
  // decryption with the same error beginning as text that is not hex.
  auto foreign = stranger.EncryptJsonHexString(TokenPayload{"0.shop.g1", "m1", "1"}).first;
  struct {
    std::string token;  // "" for none
    std::string error;  // expected text, or its beginning when it ends with "*"
  } cases[] = {
      {"", "invalid Token. Error:token not found"},
      {WebRegistryFixture::TokenFor("0.shop.g1", "NoUID"), "invalid Token. Error:void field found"},
      {"zz-not-hex", "invalid Token. Error:decryptJsonHexString: *"},
      {foreign, "invalid Token. Error:decryptJsonHexString: *"},
  };
  for (const auto& c : cases) {
    auto r = c.token.empty() ? http::Request::New("GET", "/x") : WithToken(c.token);
    bool checked = false;
    auto [sec, err] = ExtractSec(r, ParamsOf({{"Gid", "0.x.g2"}}), [&](http::Request&, const Sec&) {
      checked = true;
      // An empty Error raises no objection, so a refusal here can come only from the token.
      return Error();
    });
    ASSERT_TRUE(err) << c.token;
    if (c.error.back() == '*') {
      // Searching backwards from position 0 can match only at the start, which makes this a
      // "begins with" test. The star is cut off first.
      EXPECT_EQ(err.Text().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.error);
    }
    EXPECT_EQ(sec, NoSec());
    EXPECT_FALSE(checked);
  }
  EXPECT_EQ(NoSec().Locale, "fr_FR");
  EXPECT_EQ(NoSec().Payload.Mid, "NoUID");
}

// The member's state is judged before the extra check runs, so a deactivated or blocked member
// never reaches it. Tokens open properly in all four cases.
TEST_F(SecContextTest, MemberRefusalsAndTheExtraCheck) {
  struct {
    std::string mid;
    bool blockM1;
    std::string error;
    bool checkRuns;
  } cases[] = {
      {"m1", false, "", true},
      {"m2", false, "member is deactivated", false},
      {"m1", true, "member is blocked", false},
      {"gone", false, "", true},  // not in the registry: only the check decides
  };
  for (const auto& c : cases) {
    // Every round installs its own rules, the empty list included, so the m1 rule lasts for its
    // own case only.
    SharedBlocker().UpdateRules(c.blockM1 ? std::vector<BlockTarget>{{"0.shop", "m1"}} : std::vector<BlockTarget>{});
    auto r = WithToken(WebRegistryFixture::TokenFor("0.shop.g1", c.mid));
    bool checked = false;
    auto [sec, err] = ExtractSec(r, {}, [&](http::Request&, const Sec& s) {
      checked = true;
      EXPECT_EQ(s.ReqMid, c.mid);
      return Error();
    });
    EXPECT_EQ(err.Text(), c.error) << c.mid;
    EXPECT_EQ(checked, c.checkRuns) << c.mid;
    EXPECT_EQ(sec.ReqMid, c.mid);  // the finished context, also when refused
    EXPECT_EQ(sec.ReqGid, "0.shop.g1");
  }
  auto r = WithToken(WebRegistryFixture::TokenFor("0.shop.g1", "m1"));
  // The check's error reaches the caller unchanged and the context is still filled: the part after
  // the dash, 0.shop.d1, becomes ReqDid.
  auto [sec, err] = ExtractSec(r, ParamsOf({{"Gid-Did", "0.shop.g1-0.shop.d1"}}),
                               [](http::Request&, const Sec&) { return Error("not for you"); });
  EXPECT_EQ(err.Text(), "not for you");
  EXPECT_EQ(sec.ReqDid, "0.shop.d1");
}

TEST_F(SecContextTest, RequestData) {
  struct {
    std::string remote, address;
  } cases[] = {{"10.0.0.7:443", "10.0.0.7"}, {"[::1]:5000", "::1"}};
  // The port is dropped, and for IPv6 the brackets too: [::1]:5000 gives ::1.
  for (const auto& c : cases) {
    auto r = http::Request::New("GET", "/x?locale=it_IT");
    r.Header.Set("Authorization", WebRegistryFixture::TokenFor("0.shop.g1", "m1"));
    r.Header.Set("User-Agent", "Player/2.1");
    r.RemoteAddr = c.remote;
    r.Host = "api.example.com";
    // Decides the scheme put before the host in sec.Host, here https.
    r.Tls = true;
    auto [sec, err] = ExtractAllSecWithoutControl(r, {});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(sec.RemoteAddr, c.address);
    EXPECT_EQ(sec.UserAgent, "Player/2.1");
    EXPECT_EQ(sec.Host, "https://api.example.com");
    EXPECT_EQ(sec.Locale, "it_IT");
  }
}

// The payload names m1 and the request m3, so an accessor that reads the wrong one of the two
// shows up.
TEST_F(SecContextTest, Accessors) {
  Sec sec = NoSec();
  sec.Payload = TokenPayload{"0.shop.g1", "m1", "1"};
  sec.ReqAcctId = "0.shop";
  sec.ReqGid = "0.shop.g1";
  sec.ReqDid = "0.shop.d1";
  sec.ReqMid = "m3";
  EXPECT_EQ(sec.ReqAccTid(), "0.shop");
  EXPECT_EQ(sec.ReqAccPrefix(), "0");
  EXPECT_EQ(NoSec().ReqAccPrefix(), "NoUID");
  EXPECT_EQ(sec.ReqGidMid().String(), "0.shop.g1-m3");
  EXPECT_EQ(sec.ReqGidDid().GidDidString(), "0.shop.g1-0.shop.d1");
  EXPECT_EQ(sec.ReqGidDidMid().String(), "0.shop.g1-0.shop.d1-m3");
  EXPECT_EQ(sec.Member().Mid, "m3");
  EXPECT_EQ(sec.PayloadMember().Mid, "m1");
  EXPECT_EQ(sec.Device().first.Did, "0.shop.d1");
  EXPECT_FALSE(sec.Device().second);
  // The ensemble is reached through the requested device: 0.shop.d1 leads to 0.shop.e1.
  EXPECT_EQ(sec.Ensemble().Eid, "0.shop.e1");
  EXPECT_EQ(sec.Description(), "E12 - Shop 0.shop.g1-0.shop.d1-m3 ann@shop.example");

  sec.ReqDid = "0.shop.d2";  // an ensemble without a name
  EXPECT_EQ(sec.Description(), "E13 - 0.shop.g1-0.shop.d2-m3 ann@shop.example");

  // For ids not in the registry, Device reports an error beside the void device; Ensemble and
  // Member just return their void objects.
  sec.ReqDid = "0.shop.d404";
  sec.ReqMid = "gone";
  auto [device, err] = sec.Device();
  EXPECT_TRUE(err);
  EXPECT_EQ(device.Did, NoDevice().Did);
  EXPECT_EQ(sec.Ensemble().Eid, NoEnsemble().Eid);
  EXPECT_EQ(sec.Member().Mid, NoBody().Mid);
  sec.Payload.Mid = "gone";
  EXPECT_EQ(sec.PayloadMember().Mid, NoBody().Mid);
}

TEST_F(SecContextTest, LogRequestWithSec) {
  auto logged = [](const std::string& did) {
    LogCapture log;
    auto r = http::Request::New("GET", "/s/subscribe");
    r.Host = "localhost:8972";
    r.RemoteAddr = "10.0.0.7:443";
    r.Header.Set("Authorization", WebRegistryFixture::TokenFor("0.shop.g1", "m1"));
    Sec sec = NoSec();
    sec.ReqGid = "0.shop.g1";
    sec.ReqDid = did;
    LogRequestWithSec(r, "[Subscribe]", sec);
    // Anything but exactly one logged line gives "?", which fails the comparison without indexing
    // an empty list.
    return log.Lines().size() == 1 ? log.Lines()[0] : std::string("?");
  };
  EXPECT_EQ(logged("0.shop.d1"), "[Subscribe] 10.0.0.7 X1 0.shop.g1 m1  Shop -> GET http://localhost:8972/s/subscribe");
  // Without a device the name Shop drops out of the line and the rest stays as it was.
  EXPECT_EQ(logged("NoUID"), "[Subscribe] 10.0.0.7 X1 0.shop.g1 m1  -> GET http://localhost:8972/s/subscribe");
}

}  // namespace
}  // namespace zelvoh::com
