/*
 * Follows a token from making to opening: a small JSON payload is sealed with a key set and
 * written as hexadecimal, found again in a request's header, form, query or cookie, opened with
 * one of four key sets, and blotted out of text meant for logs. Sealing and opening use global
 * coders, which the fixture replaces before each test. The body tests also watch that the search
 * for a token leaves unread a body that is incomplete or too large.
 */
#include "com/core/token.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "http/request.h"

namespace zelvoh::com {
namespace {

using namespace std::chrono_literals;

// The four coders are globals, filled with fresh random keys before each test, so a token opens
// only with the coder that sealed it and none made in one test opens in the next.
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
  // The token is the sealed JSON in hexadecimal and nothing else: 48 bytes of JSON plus 16 bytes
  // that the sealing adds make 64 bytes, so 128 characters.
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
  // The order is header, form, cookie, with two exceptions. A header that is present but empty
  // skips the form and goes to the cookie, so hasAuthorization has to tell an empty header from a
  // missing one. A form value of eight characters is taken as no token, and the cookie is used if
  // there is one. "Bearer " is cut only at the start of the value.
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

// A body of unknown length that is still arriving: its size is not known.
class arrivingBody : public http::BodySource {
 public:
  explicit arrivingBody(std::string body) : body_(std::move(body)) {}
  // Hands out what is left, at most size bytes, and returns 0 without an error once the text is
  // used up, which marks the end.
  Result<size_t> Read(char* buffer, size_t size) override {
    const size_t n = std::min(size, body_.size() - offset_);
    std::memcpy(buffer, body_.data() + offset_, n);
    offset_ += n;
    return {n, {}};
  }

 private:
  std::string body_;
  size_t offset_ = 0;
};

// An unnamed file holding the text, for a body spooled to disk.
int SpooledFile(const std::string& text) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char name[] = "/tmp/token-body-XXXXXX";
  const int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  ::unlink(name);
  EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  return fd;
}

// A form's token is read from its body, url-encoded or multipart, whether its length was
// declared or it came chunked and is now whole (in memory or spooled); a body still
// arriving, cut at its limit or larger than a form is left unread, the head's token taken.
TEST_F(TokenTest, AFormsTokenIsReadFromItsBodyWhateverItsFraming) {
  const std::string token(40, 'f');
  const std::string urlEncoded = "a=1&token=" + token;
  const std::string multipart = "--zz\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + token +
                                "\r\n--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.tar\"\r\n\r\n" +
                                std::string(3000, 'd') + "\r\n--zz--\r\n";
  // The padding is 2 << 20 = 2097152 bytes. The token comes before it, so the form is passed over
  // for its size and not because the token was out of reach.
  const std::string large = "token=" + token + "&pad=" + std::string(2 << 20, 'p');
  enum class Framing { Declared, ChunkedInMemory, ChunkedSpooled, ChunkedArriving, ChunkedCut };
  struct Case {
    const char* name;
    std::string type, body;
    Framing framing;
    bool read;
  };
  const Case cases[] = {
      {"declared url-encoded", "application/x-www-form-urlencoded", urlEncoded, Framing::Declared, true},
      {"chunked url-encoded", "application/x-www-form-urlencoded", urlEncoded, Framing::ChunkedInMemory, true},
      {"chunked url-encoded, spooled", "application/x-www-form-urlencoded", urlEncoded, Framing::ChunkedSpooled, true},
      {"declared multipart", "multipart/form-data; boundary=zz", multipart, Framing::Declared, true},
      {"chunked multipart", "multipart/form-data; boundary=zz", multipart, Framing::ChunkedInMemory, true},
      {"chunked multipart, spooled", "multipart/form-data; boundary=zz", multipart, Framing::ChunkedSpooled, true},
      {"chunked, still arriving", "application/x-www-form-urlencoded", urlEncoded, Framing::ChunkedArriving, false},
      {"chunked, cut at its limit", "application/x-www-form-urlencoded", urlEncoded, Framing::ChunkedCut, false},
      {"chunked, larger than a form", "application/x-www-form-urlencoded", large, Framing::ChunkedInMemory, false},
      {"declared, larger than a form", "application/x-www-form-urlencoded", large, Framing::Declared, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The query holds a different token, so the result shows which source was used.
    auto r = http::Request::New("POST", "/x?token=fromTheQuery", c.body);
    r.Header.Set("Content-Type", c.type);
    // -1 stands for a length that was not declared. ChunkedInMemory needs no more than this, as
    // the body given to New stays in place.
    if (c.framing != Framing::Declared) r.ContentLength = -1;
    switch (c.framing) {
      case Framing::ChunkedSpooled:
        r.SetBodySource(http::FileBody(SpooledFile(c.body), c.body.size()));
        break;
      case Framing::ChunkedArriving:
        r.SetBodySource(std::make_unique<arrivingBody>(c.body));
        break;
      case Framing::ChunkedCut:
        // All the bytes are there, token included, but the source carries an error saying the body
        // was cut, and that alone must keep it unread.
        r.SetBodySource(http::FileBody(SpooledFile(c.body), c.body.size(), http::BodyTooLarge()));
        break;
      default:
        break;
    }
    EXPECT_EQ(TokenStringFrom(r), c.read ? token : "fromTheQuery");
    // What was read stays for the handler; what was not is left unread.
    EXPECT_EQ(r.BodyConsumed(), c.read);
    // The search for the token has already read the multipart body; the file part must still be
    // there for a handler that asks later, with its 3000 bytes.
    if (c.read && c.type == "multipart/form-data; boundary=zz") {
      auto [file, err] = r.FormFileFor("file");
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(file->Size, 3000u);
    }
  }
}

TEST_F(TokenTest, TokenInTheQueryString) {
  auto r = http::Request::New("GET", "/x?token=0123456789");
  EXPECT_EQ(TokenStringFrom(r), "0123456789");
}

TEST_F(TokenTest, KeySetOrder) {
  TokenPayload payload{"g", "m", "1"};
  const Coder* coders[] = {&SharedDurableCoder, &DurableCoder, &CurrentCoder, &PreviousCoder};
  // Each key set in turn seals a token, and both ways of opening must find the right one unaided.
  // A key set outside the four fails with the authentication error.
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

  // "NoUID" in the payload marks it as void: the token decrypts, yet opening fails and the
  // caller's x, y, z are replaced by NoTokenPayload.
  Token voidMember = SharedDurableCoder.EncryptJsonHexString(TokenPayload{"g", "NoUID", "1"}).first;
  payload = TokenPayload{"x", "y", "z"};
  EXPECT_EQ(DecodeTokenPayloadFromToken(SharedDurableCoder, voidMember, payload).Text(), "void field found");
  EXPECT_EQ(payload, NoTokenPayload);

  // After a failed opening a payload already holding "NoUID" is void too.
  payload = NoTokenPayload;
  EXPECT_EQ(DecodeTokenPayloadFromToken(SharedDurableCoder, "zz", payload).Text(), "void field found");

  // An empty payload holds no "NoUID", so the decryption's own error comes through instead of
  // "void field found".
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
  // tzset makes the C library read TZ again; without it the earlier zone could stay in use. The
  // same call after unsetenv keeps Paris time out of later tests.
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
  // A run of 63 hexadecimal digits is kept as it is, while a whole token, here at least 64, is
  // hidden.
  std::string hex63(63, 'a');
  // Each character as a "%xx" escape, as a client may write any of them.
  auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    return out;
  };
  const std::string half = token.substr(0, token.size() / 2);
  // A value named token is hidden whatever it holds, even "short", and the name may be escaped:
  // %74 is t. Elsewhere only a long enough run of hexadecimal is hidden, and runs are measured on
  // the decoded text. In hex63 + "%2F" + hex63 the escape decodes to a slash that parts two runs
  // of 63; read undecoded, 2F and the digits after it would make one run of 65. The unfinished
  // "%4" at the end stays as written.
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
