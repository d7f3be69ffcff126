#include "com/core/token.h"

#include <cctype>
#include <chrono>

#include "com/core/json_fields.h"
#include "com/core/strings.h"
#include "com/core/utf8.h"
#include "http/request.h"
#include "http/url.h"

namespace zelvoh::com {

namespace {

constexpr uint64_t kFormTokenBodyLimit = 1 << 20;

// What the request's head tells: "Authorization", the query's "token" and the cookie.
class HeadCarrier : public TokenCarrier {
 public:
  explicit HeadCarrier(const http::Request& r) : head_(r) {}
  bool HasAuthorization() const override { return !head_.Header.Values("Authorization").empty(); }
  std::string Authorization() const override { return head_.Header.Get("Authorization"); }
  std::string FormToken() override { return head_.Query().Get("token"); }
  bool HasCookie() const override { return !head_.CookieNamed("zelvo-token").second; }
  std::string Cookie() const override {
    auto [cookie, err] = head_.CookieNamed("zelvo-token");
    return err ? std::string() : cookie.Value;
  }

 private:
  const http::Request& head_;
};

class RequestCarrier final : public HeadCarrier {
 public:
  explicit RequestCarrier(http::Request& r) : HeadCarrier(r), r_(r) {}
  std::string FormToken() override {
    // The look-up neither waits for nor holds a large body: only a small form body is
    // read, declared or chunked and come whole, and it is kept for the handler to read
    // again. Any other body holds no form value, so it is left unread (a check made
    // before the body came relies on it).
    const auto size = r_.BodySize();
    if (!r_.FormInBody() || !size || *size > kFormTokenBodyLimit) return HeadCarrier::FormToken();
    r_.Body();
    return r_.FormValue("token");
  }

 private:
  http::Request& r_;
};

// Tried in this order when a token is opened.
const Coder* const kTokenCoders[] = {&SharedDurableCoder, &DurableCoder, &CurrentCoder, &PreviousCoder};

}  // namespace

ZonedTime TokenPayload::CreationTime() const { return UnixTimeFromString(Ts); }

std::string TokenPayload::CreationTimeString() const { return CreationTime().DateTimeString(); }

void JsonFields(JsonIo& io, TokenPayload& v) {
  io("gid", v.Gid);
  io("mid", v.Mid);
  io("ts", v.Ts);
}

TokenPayload NewTokenPayload(const GidMid& gidMid, const Clock& clock) {
  auto secs = std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  return TokenPayload{gidMid.Gid, gidMid.Mid, std::to_string(secs)};
}

SealedToken SealToken(const TokenPayload& payload) {
  SealedToken sealed;
  auto [json, jsonErr] = detail::JsonText(payload);
  if (jsonErr) {
    sealed.EncodingError = jsonErr;
    return sealed;
  }
  auto [token, err] = SharedDurableCoder.EncryptHexString(json);
  if (err) {
    sealed.EncryptionError = err;
    return sealed;
  }
  sealed.Token = std::move(token);
  return sealed;
}

Token NewToken(const GidMid& gidMid, const Clock& clock) { return SealToken(NewTokenPayload(gidMid, clock)).Token; }

Token TokenStringFrom(TokenCarrier& carrier) {
  std::string text;
  if (carrier.HasAuthorization()) {
    text = carrier.Authorization();
  } else {
    std::string form = carrier.FormToken();
    if (form.size() > 8) text = form;
  }
  if (text.empty() && carrier.HasCookie()) text = carrier.Cookie();
  if (HasPrefix(text, "Bearer ")) text.erase(0, 7);
  return text;
}

Token TokenStringFrom(http::Request& r) {
  RequestCarrier carrier(r);
  return TokenStringFrom(carrier);
}

Error DecodeTokenPayloadFromToken(const Coder& coder, std::string_view token, TokenPayload& payload) {
  if (token.empty()) return Error("token not found");
  Error err = coder.DecryptJsonHexString(token, payload);
  if (IsNoUID(payload.Mid)) {
    payload = NoTokenPayload;
    return Error("void field found");
  }
  if (err) return WithPrefix("decryptJsonHexString: ", err);
  return Error();
}

Result<Token> decodeTokenPayloadFromRequest(const Coder& coder, TokenCarrier& carrier, TokenPayload& payload) {
  Token token = TokenStringFrom(carrier);
  return {token, DecodeTokenPayloadFromToken(coder, token, payload)};
}

Result<Token> DecodeToken(TokenCarrier& carrier, TokenPayload& payload) {
  Result<Token> last;
  for (const Coder* coder : kTokenCoders) {
    last = decodeTokenPayloadFromRequest(*coder, carrier, payload);
    if (!last.second) return last;
  }
  return last;
}

Result<Token> DecodeToken(http::Request& r, TokenPayload& payload) {
  RequestCarrier carrier(r);
  return DecodeToken(carrier, payload);
}

Result<Token> DecodeHeadToken(const http::Request& r, TokenPayload& payload) {
  HeadCarrier carrier(r);
  return DecodeToken(carrier, payload);
}

Result<TokenPayload> TokenPayloadOf(std::string_view token) {
  TokenPayload payload;
  Error last;
  for (const Coder* coder : kTokenCoders) {
    last = DecodeTokenPayloadFromToken(*coder, token, payload);
    if (!last) break;
  }
  return {payload, last};
}

namespace {

constexpr size_t kTokenShortest = 64;

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// One character of a path as decoded: a byte, or a "%xx" escape (a path is read decoded).
struct pathChar {
  size_t length;
  bool hex;
};

pathChar pathCharAt(std::string_view text, size_t at) {
  if (text[at] == '%') {
    if (auto [decoded, err] = http::PathUnescape(text.substr(at, 3)); !err && decoded.size() == 1) {
      return {3, isHex(decoded[0])};
    }
  }
  return {1, isHex(text[at])};
}

// Copies text to out with every run of kTokenShortest hexadecimal characters or more, as
// decoded, written "<token>", wherever the run stands (a whole segment, or inside a longer
// one such as "x<token>" or "<token>.json"). Linear in the text.
void appendHidingRuns(std::string& out, std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    pathChar c = pathCharAt(text, at);
    if (!c.hex) {
      out += text.substr(at, c.length);
      at += c.length;
      continue;
    }
    size_t end = at;
    size_t decoded = 0;
    for (; c.hex; c = end < text.size() ? pathCharAt(text, end) : pathChar{0, false}) {
      end += c.length;
      decoded++;
    }
    if (decoded >= kTokenShortest) {
      out += "<token>";
    } else {
      out += text.substr(at, end - at);
    }
    at = end;
  }
}

// Whether a query key reads "token", escaped or not.
bool isTokenKey(std::string_view key) {
  auto [decoded, err] = http::QueryUnescape(key);
  return ToLowerAscii(err ? key : std::string_view(decoded)) == "token";
}

}  // namespace

std::string TokensHidden(std::string_view pathOrUrl) {
  std::string out;
  out.reserve(pathOrUrl.size());
  size_t question = pathOrUrl.find('?');
  appendHidingRuns(out, pathOrUrl.substr(0, question));
  if (question == std::string_view::npos) return out;
  out += '?';
  std::string_view query = pathOrUrl.substr(question + 1);
  size_t start = 0;
  while (true) {
    size_t end = query.find('&', start);
    std::string_view pair = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t equal = pair.find('=');
    if (equal != std::string_view::npos && isTokenKey(pair.substr(0, equal))) {
      appendHidingRuns(out, pair.substr(0, equal + 1));
      out += "<token>";
    } else {
      appendHidingRuns(out, pair);
    }
    if (end == std::string_view::npos) return out;
    out += '&';
    start = end + 1;
  }
}

}  // namespace zelvoh::com
