#include "com/core/token.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "http/request.h"

namespace zelvoh::com {
namespace {

using namespace std::chrono_literals;

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SharedDurableCoder = NewRandomCoder().first;
    DurableCoder = NewRandomCoder().first;
    CurrentCoder = NewRandomCoder().first;
    PreviousCoder = NewRandomCoder().first;
  }
};

http::Request Post(const std::string& body) {
  auto r = http::Request::New("POST", "/x", body);
  r.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  return r;
}

TEST_F(TokenTest, NewTokenOpens) {
  ManualClock clock(TimePoint(1700000000s));
  Token token = NewToken(GidMid{"0.shop.g1", "m1"}, clock);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string json = R"({"gid":"0.shop.g1","mid":"m1","ts":"1700000000"})";
  EXPECT_EQ(token.size(), 2 * json.size() + 32);
  EXPECT_EQ(SharedDurableCoder.DecryptHexString(token).first, json);

  auto [payload, err] = TokenPayloadOf(token);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(payload, (TokenPayload{"0.shop.g1", "m1", "1700000000"}));

  auto r = http::Request::New("GET", "/x");
  r.Header.Set("Authorization", token);
  TokenPayload fromRequest;
  auto [text, decodeErr] = DecodeToken(r, fromRequest);
  EXPECT_FALSE(decodeErr) << decodeErr.Text();
  EXPECT_EQ(text, token);
  EXPECT_EQ(fromRequest, payload);
}

TEST_F(TokenTest, NewTokenTakesTheCurrentTime) {
  Token token = NewToken(GidMid{"g", "m"});
  auto [payload, err] = TokenPayloadOf(token);
  ASSERT_FALSE(err);
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(std::stoll(payload.Ts) - now), 1);
}

TEST_F(TokenTest, WhereTheRequestCarriesIt) {
  const std::string token = "0123456789abcdef";
  struct Case {
    std::string name, authorization, body, cookie, want;
    bool hasAuthorization = false;
  } cases[] = {
      {"header", token, "", "", token, true},
      {"bearer header", "Bearer " + token, "", "", token, true},
      {"bearer not at start", "x Bearer " + token, "", "", "x Bearer " + token, true},
      {"form", "", "token=" + token, "", token},
      {"cookie", "", "", token, token},
      {"header beats form and cookie", "H" + token, "token=F" + token, "C" + token, "H" + token, true},
      {"form beats cookie", "", "token=F" + token, "C" + token, "F" + token},
      {"short form value ignored", "", "token=12345678", token, token},
      {"short form value, no cookie", "", "token=12345678", "", ""},
      {"empty header falls to the cookie, not the form", "", "token=F" + token, "C" + token, "C" + token, true},
      {"bearer cookie", "", "", "Bearer " + token, token},
      {"nothing", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = Post(c.body);
    if (c.hasAuthorization) r.Header.Add("authorization", c.authorization);
    if (!c.cookie.empty()) r.Header.Add("Cookie", "other=1; zelvo-token=" + c.cookie);
    EXPECT_EQ(TokenStringFrom(r), c.want) << c.name;
  }
}

TEST_F(TokenTest, TokenInTheQueryString) {
  auto r = http::Request::New("GET", "/x?token=0123456789");
  EXPECT_EQ(TokenStringFrom(r), "0123456789");
}

TEST_F(TokenTest, KeySetOrder) {
  TokenPayload payload{"g", "m", "1"};
  const Coder* coders[] = {&SharedDurableCoder, &DurableCoder, &CurrentCoder, &PreviousCoder};
  for (const Coder* coder : coders) {
    Token token = coder->EncryptJsonHexString(payload).first;
    TokenPayload out;
    auto [text, err] = TokenPayloadOf(token);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(text, payload);
    auto r = http::Request::New("GET", "/x");
    r.Header.Set("Authorization", "Bearer " + token);
    EXPECT_FALSE(DecodeToken(r, out).second);
    EXPECT_EQ(out, payload);
  }
  Coder stranger = NewRandomCoder().first;
  Token token = stranger.EncryptJsonHexString(payload).first;
  auto [out, err] = TokenPayloadOf(token);
  EXPECT_EQ(err.Text(), "decryptJsonHexString: cipher: message authentication failed");
}

TEST_F(TokenTest, OpeningFailures) {
  TokenPayload payload;
  EXPECT_EQ(DecodeTokenPayloadFromToken(SharedDurableCoder, "", payload).Text(), "token not found");
  auto r = http::Request::New("GET", "/x");
  EXPECT_EQ(DecodeToken(r, payload).second.Text(), "token not found");

  Token voidMember = SharedDurableCoder.EncryptJsonHexString(TokenPayload{"g", "NoUID", "1"}).first;
  payload = TokenPayload{"x", "y", "z"};
  EXPECT_EQ(DecodeTokenPayloadFromToken(SharedDurableCoder, voidMember, payload).Text(), "void field found");
  EXPECT_EQ(payload, NoTokenPayload);

  // After a failed opening a payload already holding "NoUID" is void too.
  payload = NoTokenPayload;
  EXPECT_EQ(DecodeTokenPayloadFromToken(SharedDurableCoder, "zz", payload).Text(), "void field found");

  payload = TokenPayload{};
  Error err = DecodeTokenPayloadFromToken(SharedDurableCoder, "zz", payload);
  EXPECT_EQ(err.Text().rfind("decryptJsonHexString: ", 0), 0u) << err.Text();

  // Missing keys keep the caller's values.
  Token partial = SharedDurableCoder.EncryptJsonHexString(nlohmann::ordered_json{{"mid", "m"}}).first;
  payload = TokenPayload{"keep", "", "7"};
  EXPECT_FALSE(DecodeTokenPayloadFromToken(SharedDurableCoder, partial, payload));
  EXPECT_EQ(payload, (TokenPayload{"keep", "m", "7"}));
}

TEST_F(TokenTest, CreationTime) {
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  TokenPayload p{"g", "m", "0"};
  EXPECT_EQ(p.CreationTimeString(), "1970-01-01 01:00:00");
  p.Ts = "1700000000";
  EXPECT_EQ(p.CreationTimeString(), "2023-11-14 23:13:20");
  p.Ts = "not a number";
  EXPECT_EQ(p.CreationTime().Instant, TimePoint{});
  unsetenv("TZ");
  tzset();
}

TEST_F(TokenTest, TokensHiddenFromLogText) {
  Token token = NewToken(GidMid{"acc.one.g", "m1"});
  ASSERT_GE(token.size(), 64u);
  std::string hex63(63, 'a');
  // Each character as a "%xx" escape, as a client may write any of them.
  auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    return out;
  };
  const std::string half = token.substr(0, token.size() / 2);
  struct {
    std::string in, out;
  } cases[] = {
      {"/update/g-d-m/" + token, "/update/g-d-m/<token>"},
      {"/execute/shell/commands/aGVscGVy/g-d-m/" + token + "/" + token + "/",
       "/execute/shell/commands/aGVscGVy/g-d-m/<token>/<token>/"},
      {"/x?token=short&a=1", "/x?token=<token>&a=1"},
      {"/x?TOKEN=" + token, "/x?TOKEN=<token>"},
      {"/x?a=" + token + "&b", "/x?a=<token>&b"},
      {"/stocks/" + hex63 + "/x.mp3", "/stocks/" + hex63 + "/x.mp3"},  // digests and ids stay
      // Inside a longer segment, whole or beside other text.
      {"/fleets/x" + token, "/fleets/x<token>"},
      {"/fleets/" + token + ".json", "/fleets/<token>.json"},
      {"/a/pre-" + token + "-post/b", "/a/pre-<token>-post/b"},
      {"/a?a=x" + token + ".json&b=" + token, "/a?a=x<token>.json&b=<token>"},
      {"/a?x" + token + "=1", "/a?x<token>=1"},
      // Long text that is no token: not hexadecimal, or hexadecimal runs shorter than one.
      {"/a/" + std::string(100, 'z') + "/b", "/a/" + std::string(100, 'z') + "/b"},
      {"/a/" + hex63 + "g" + hex63, "/a/" + hex63 + "g" + hex63},
      {"/a?q=" + hex63 + "-" + hex63, "/a?q=" + hex63 + "-" + hex63},
      // Escaped, whole or in part, it is the same token once decoded.
      {"/p/" + escaped(token) + "/x", "/p/<token>/x"},
      {"/p/" + escaped(half) + token.substr(half.size()), "/p/<token>"},
      {"/x?%74oken=short&a=" + escaped(token), "/x?%74oken=<token>&a=<token>"},
      {"/a/" + escaped(hex63), "/a/" + escaped(hex63)},
      {"/a/" + hex63 + "%2F" + hex63 + "%4", "/a/" + hex63 + "%2F" + hex63 + "%4"},
      {"/p/q", "/p/q"},
      {"", ""},
      {"/a?", "/a?"},
  };
  for (const auto& c : cases) EXPECT_EQ(TokensHidden(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelvoh::com
