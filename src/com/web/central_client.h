#pragma once
// What the program's clients of a central server add above the HTTP client: the
// answer of a sign-in and the sign-in itself.
#include <string>

#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/token.h"

namespace zelvoh::http {
class HttpClient;
}

namespace zelvoh::com {

struct TokenResponse {
  com::Token Token;
};
// A peer's answer, refused unless it is an object (null included), so a missing
// token is never taken for an empty one.
ZELVOH_JSON_CODEC(TokenResponse)

// Signs in at Destination + "/authorities/connect" with the member's gid-mid and key and
// keeps the answered token in the client. On any failure the client's token is unchanged.
Error Connect(http::HttpClient& client, const GidMid& gidMid, const std::string& key);

}  // namespace zelvoh::com
