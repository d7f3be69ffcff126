#include "com/core/token.h"

#include <chrono>

#include "com/core/json_fields.h"
#include "com/core/strings.h"
#include "http/request.h"

namespace zelvoh::com {

namespace {

constexpr uint64_t kFormTokenBodyLimit = 1 << 20;

class RequestCarrier final : public TokenCarrier {
 public:
  explicit RequestCarrier(http::Request& r) : r_(r) {}
  bool HasAuthorization() const override { return !r_.Header.Values("Authorization").empty(); }
  std::string Authorization() const override { return r_.Header.Get("Authorization"); }
  std::string FormToken() override {
    // The look-up neither waits for nor holds a large body: only a small body of a
    // method that carries one is read, and it is kept for the handler to read again.
    bool carriesBody = r_.Method == "POST" || r_.Method == "PUT" || r_.Method == "PATCH";
    if (!carriesBody || r_.ContentLength < 0 || uint64_t(r_.ContentLength) > kFormTokenBodyLimit) {
      return r_.Query().Get("token");
    }
    r_.Body();
    return r_.FormValue("token");
  }
  bool HasCookie() const override { return !r_.CookieNamed("zelvo-token").second; }
  std::string Cookie() const override {
    auto [cookie, err] = r_.CookieNamed("zelvo-token");
    return err ? std::string() : cookie.Value;
  }

 private:
  http::Request& r_;
};

// Tried in this order when a token is opened.
const Coder* const kTokenCoders[] = {&SharedDurableCoder, &DurableCoder, &CurrentCoder, &PreviousCoder};

}  // namespace

ZonedTime TokenPayload::CreationTime() const { return UnixTimeFromString(Ts); }

std::string TokenPayload::CreationTimeString() const { return CreationTime().DateTimeString(); }

void to_json(nlohmann::ordered_json& j, const TokenPayload& p) {
  j = nlohmann::ordered_json{{"gid", p.Gid}, {"mid", p.Mid}, {"ts", p.Ts}};
}

void from_json(const nlohmann::ordered_json& j, TokenPayload& p) {
  if (!ExpectObject(j, "TokenPayload")) return;
  ReadKey(j, "gid", p.Gid);
  ReadKey(j, "mid", p.Mid);
  ReadKey(j, "ts", p.Ts);
}

Token NewToken(const GidMid& gidMid, const Clock& clock) {
  auto secs = std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  TokenPayload payload{gidMid.Gid, gidMid.Mid, std::to_string(secs)};
  auto [token, err] = SharedDurableCoder.EncryptJsonHexString(payload);
  return err ? Token() : token;
}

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
  if (err) return Error("decryptJsonHexString: " + err.Text());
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

Result<TokenPayload> TokenPayloadOf(std::string_view token) {
  TokenPayload payload;
  Error last;
  for (const Coder* coder : kTokenCoders) {
    last = DecodeTokenPayloadFromToken(*coder, token, payload);
    if (!last) break;
  }
  return {payload, last};
}

}  // namespace zelvoh::com
