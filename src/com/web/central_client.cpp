/*
 * Signs a client in at a central server: Connect posts the member's ids and key as a form, decodes
 * the JSON answer into a TokenResponse and gives its token to the client.
 */
#include "com/web/central_client.h"

#include "com/core/json_parse.h"
#include "http/client.h"

namespace zelvoh::com {

void to_json(nlohmann::ordered_json& j, const TokenResponse& t) { j = nlohmann::ordered_json{{"token", t.Token}}; }

void from_json(const nlohmann::ordered_json& j, TokenResponse& t) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "a token response is a JSON object", &j);
  // A "token" that is not a string makes get throw a type_error too.
  if (auto it = j.find("token"); it != j.end()) t.Token = it->get<std::string>();
}

Error Connect(http::HttpClient& client, const GidMid& gidMid, const std::string& key) {
  http::Values form;
  form.Set("gid-mid", gidMid.Gid + "-" + gidMid.Mid);
  form.Set("key", key);
  auto [answer, err] = client.PostForm(client.Destination + "/authorities/connect", form);
  if (err) return Errorf("Authorities connection error: {}", err);
  if (answer.Status >= 200 && answer.Status <= 299) {
    auto [token, decodeErr] = DecodeJsonAs<TokenResponse>(answer.Body);
    if (decodeErr) return Errorf("Token response deserialization did fail: {} ", decodeErr);
    // Set only after the status and the decoding have both passed, which keeps the earlier token
    // on failure.
    client.SetToken(token.Token);
    return Error();
  }
  if (answer.Status == 403) return Error("Authorization did fail.");
  return Errorf("Invalid http status: {} ", answer.Status);
}

}  // namespace zelvoh::com
